package vorn.rcxcomm.tool;

import static vorn.rcxcomm.tool.CommandLine.choice;
import static vorn.rcxcomm.tool.CommandLine.number;

import java.io.IOException;
import java.time.LocalTime;
import java.util.List;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.internal.Protocol;
import vorn.rcxcomm.tool.RcxTool.Failure;
import vorn.rcxcomm.tool.RcxTool.Job;
import vorn.rcxcomm.tool.RcxTool.UsageException;

/** The commands that are one request to the RCX: ask it, read its values, set its settings. */
final class RequestCommands {
    private RequestCommands() {}

    static Job job(String name, List<String> args) throws UsageException {
        return switch (name) {
            case "ping" -> RequestCommands::ping;
            case "battery" -> RequestCommands::battery;
            case "versions" -> rcx -> Output.println(rcx.versions().toString());
            case "get" -> get(args);
            case "set" -> {
                int variable = number(args.get(0), "set's variable", 0, Source.VARIABLE.last);
                int value = number(args.get(1), "set's value", Short.MIN_VALUE, Short.MAX_VALUE);
                yield rcx -> rcx.setVariable(variable, value);
            }
            case "message" -> {
                int message = number(args.get(0), "message", 0, 255);
                yield rcx -> rcx.sendMessage(message);
            }
            case "sound" -> {
                int sound = number(args.get(0), "sound", 0, Protocol.SOUNDS - 1);
                yield rcx -> rcx.playSound(sound);
            }
            case "time" -> time(args);
            case "range" -> {
                boolean far = choice(args.get(0), "range", "near", "far") == 1;
                yield rcx -> rcx.setTransmitterRange(far);
            }
            case "sleep" -> {
                int minutes = number(args.get(0), "sleep", 0, 255);
                yield rcx -> rcx.setPowerDownDelay(minutes);
            }
            case "off" -> Rcx::powerOff;
            default -> throw new IllegalArgumentException("no command " + name + " here");
        };
    }

    private static void ping(Rcx rcx) throws Failure, IOException {
        if (!rcx.ping()) {
            throw new Failure(rcx.port() + ": no RCX answers; check that it is on, in range and facing the tower",
                    ExitStatus.NO_RCX);
        }
        Output.println("alive");
    }

    private static void battery(Rcx rcx) throws Failure, IOException {
        int mv = rcx.batteryMillivolts();
        // Not String.format: its first use costs a JVM tens of milliseconds, a fifth of a wake-up.
        int centivolts = (mv + 5) / 10;
        Output.println(mv + " mV (" + centivolts / 100 + "." + centivolts / 10 % 10 + centivolts % 10 + " V)");
    }

    private static Job time(List<String> args) throws UsageException {
        if (args.isEmpty() || args.get(0).equals("now")) {
            return rcx -> {
                LocalTime now = LocalTime.now();
                rcx.setTime(now.getHour(), now.getMinute());
            };
        }
        String text = args.get(0);
        if (!text.matches("[0-9]{1,2}:[0-9]{2}")) {
            throw new UsageException("time takes HH:MM (00:00 to 23:59) or now, not '" + text + "'");
        }
        int hours = Integer.parseInt(text.substring(0, text.indexOf(':')));
        int minutes = Integer.parseInt(text.substring(text.indexOf(':') + 1));
        if (hours > 23 || minutes > 59) {
            throw new UsageException("time takes 00:00 to 23:59, not " + text);
        }
        return rcx -> rcx.setTime(hours, minutes);
    }

    private static Job get(List<String> args) throws UsageException {
        String name = args.get(0);
        Source named = null;
        for (Source s : Source.values()) {
            if (s.label.equals(name)) {
                named = s;
            }
        }
        int source;
        int argument;
        if (named != null) {
            source = named.number;
            if (!named.argument) {
                if (args.size() > 1) {
                    throw new UsageException("get " + name + " takes no N");
                }
                argument = 0;
            } else if (args.size() < 2) {
                throw new UsageException("get " + name + " takes the " + name + "'s number, " + named.first
                        + " to " + named.last);
            } else {
                argument = number(args.get(1), "get " + name, named.first, named.last) - named.first;
            }
        } else {
            if (!CommandLine.isNumber(name)) {
                throw new UsageException("get takes a SOURCE of " + Source.names() + ", or a number, not '"
                        + name + "'");
            }
            source = number(name, "get's SOURCE", 0, 255);
            if (args.size() < 2) {
                throw new UsageException("get " + name + " takes an N, 0 to 255");
            }
            argument = number(args.get(1), "get's N", 0, 255);
        }
        // The program as 'program SLOT' takes it, 1 to 5; the source's number gives the wire's 0 to 4.
        boolean program = named == Source.PROGRAM;
        return rcx -> Output.println(Integer.toString(program ? rcx.getProgram() : rcx.getValue(source, argument)));
    }
}
