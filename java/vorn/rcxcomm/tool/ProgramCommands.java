package vorn.rcxcomm.tool;

import static vorn.rcxcomm.tool.CommandLine.number;

import java.io.IOException;
import java.util.List;
import java.util.Locale;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.RcxImage;
import vorn.rcxcomm.RcxImageFormatException;
import vorn.rcxcomm.internal.Printable;
import vorn.rcxcomm.internal.Protocol;
import vorn.rcxcomm.tool.RcxTool.Failure;
import vorn.rcxcomm.tool.RcxTool.Job;
import vorn.rcxcomm.tool.RcxTool.UsageException;
import vorn.rcxcomm.tool.RcxTool.WriteError;

/** The commands about the RCX's programs: selecting, starting and stopping them, clearing them, an image's contents. */
final class ProgramCommands {
    private static final int PROGRAM_SLOTS = Protocol.PROGRAM_SLOTS;

    private ProgramCommands() {}

    static Job job(String name, List<String> args) throws UsageException, IOException {
        return switch (name) {
            case "run" -> {
                int task = number(args.get(0), "run", 0, Protocol.TASKS - 1);
                yield rcx -> rcx.startTask(task);
            }
            case "stop" -> Rcx::stopAllTasks;
            case "program" -> {
                int slot = number(args.get(0), "program", 1, PROGRAM_SLOTS);
                yield rcx -> rcx.selectProgram(slot);
            }
            case "clear" -> {
                // Asked before the tower is woken, so that no answers cost nothing; "clear" also clears screens.
                if (!args.contains("--yes") && !Shell.confirm(CLEAR_QUESTION)) {
                    yield new RcxTool.TowerlessJob(rcx -> Messages.info("clear: nothing deleted"
                            + (Shell.isRunning() ? " (Ctrl-L clears the screen)" : "")));
                }
                yield ProgramCommands::clear;
            }
            case "image" -> {
                RcxImage image = TransferCommands.read(args.get(0), RcxImage::read);
                yield rcx -> image(image);
            }
            default -> throw new IllegalArgumentException("no command " + name + " here");
        };
    }

    static final String CLEAR_QUESTION = "clear: stop all tasks, delete all five programs and the datalog?";

    // The program that was selected stays selected: clearing changes what the slots hold, not which is chosen.
    private static void clear(Rcx rcx) throws Failure, IOException {
        int selected = rcx.getProgram();
        rcx.stopAllTasks();
        for (int slot = 1; slot <= PROGRAM_SLOTS; slot++) {
            rcx.deleteProgram(slot);
        }
        rcx.setDatalogSize(0);
        rcx.selectProgram(selected >= 1 && selected <= PROGRAM_SLOTS ? selected : 1);
        Messages.info("clear: stopped all tasks, deleted programs 1 to " + PROGRAM_SLOTS + " and the datalog");
    }

    /** An image's contents, one item a line: its target, tasks, subroutines, sounds, variables, and the sum. */
    private static void image(RcxImage image) throws WriteError {
        Output.println(String.format(Locale.ROOT, "%-15s%s", "target", image.targetName()));
        for (List<RcxImage.Chunk> list : List.of(image.tasks(), image.subroutines(), image.sounds())) {
            for (RcxImage.Chunk c : list) {
                Output.println(String.format(Locale.ROOT, "%-15s%5d bytes  %s", c, c.code().length,
                        c.name() == null ? "" : Printable.of(c.name())).stripTrailing());
            }
        }
        for (var v : image.variables().entrySet()) {
            Output.println(String.format(Locale.ROOT, "%-15s%s", "variable " + v.getKey(), Printable.of(v.getValue())));
        }
        Output.println(image.summary());
        try {
            image.checkForRcx();
        } catch (RcxImageFormatException e) {
            Messages.info(e.getMessage() + ": download refuses it");
        }
    }
}
