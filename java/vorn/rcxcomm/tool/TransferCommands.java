package vorn.rcxcomm.tool;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.time.ZonedDateTime;
import java.util.List;
import java.util.Locale;
import vorn.rcxcomm.Datalog;
import vorn.rcxcomm.Firmware;
import vorn.rcxcomm.FirmwareFormatException;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.RcxImage;
import vorn.rcxcomm.RcxImageFormatException;
import vorn.rcxcomm.Status;
import vorn.rcxcomm.TowerException;
import vorn.rcxcomm.internal.Protocol;
import vorn.rcxcomm.tool.RcxTool.Job;
import vorn.rcxcomm.tool.RcxTool.UsageException;

/** The tool's long transfers, firmware, programs and the datalog, with their progress; Ctrl-C stops them between blocks. */
final class TransferCommands {
    // A datalog of fewer chunks is read before a display would help.
    private static final int DATALOG_DISPLAY_CHUNKS = 4;
    // An entry's bytes in the upload: its type and its 16-bit value.
    private static final int ENTRY_BYTES = 3;

    private static volatile boolean running;

    private TransferCommands() {}

    static Job job(String name, List<String> args) throws UsageException, IOException {
        return switch (name) {
            case "firmware" -> firmware(read(args.get(0)), Output::println);
            case "datalog" -> datalog(args);
            case "download" -> download(args);
            default -> throw new IllegalArgumentException("no command " + name + " here");
        };
    }

    // Prints the log (and draws it), or with --size sets its size.
    private static Job datalog(List<String> args) throws UsageException, IOException {
        boolean csv = args.contains("--csv");
        String plot = CommandLine.flagValue(args, "--plot=");
        String size = CommandLine.flagValue(args, "--size=");
        if (size != null) {
            if (csv || plot != null) {
                throw new UsageException("datalog --size sets the log's size: it takes no --csv or --plot");
            }
            int entries = CommandLine.number(size, "datalog --size", 0, Short.MAX_VALUE);
            return rcx -> rcx.setDatalogSize(entries);
        }
        if (csv && "-".equals(plot)) {
            throw new UsageException("datalog --csv prints the table, and --plot - the chart, on standard output: "
                    + "give --plot a file");
        }
        // A chart that cannot be written is said before the tower is woken.
        Charts.Target target = plot == null ? null : Charts.target(plot);
        return datalog(csv, target, Output::println);
    }

    private static Job download(List<String> args) throws UsageException, IOException {
        String slotText = CommandLine.flagValue(args, "--slot=");
        int slot = slotText == null ? 1 : CommandLine.number(slotText, "--slot", 1, Protocol.PROGRAM_SLOTS);
        boolean run = args.contains("--run");
        String file = CommandLine.operands("download", args).get(0);
        // Everything about the file is said before the tower is woken.
        RcxImage image = read(file, RcxImage::read);
        image.checkForRcx();
        if (run && (image.tasks().get(0).number() != 0)) {
            throw new IOException(file + " has no task 0, which --run would start");
        }
        return program(image, slot, run, Output::println);
    }

    /** Whether a transfer is running, which stops between its blocks rather than between attempts. */
    static boolean isRunning() {
        return running;
    }

    /** Where a command's data go: standard output, whose failure is the command's. */
    @FunctionalInterface
    interface Printer {
        void println(String line) throws RcxTool.Failure;
    }

    /** A reader of one kind of file. */
    @FunctionalInterface
    interface FileReader<T> {
        T read(Path file) throws IOException;
    }

    /** The firmware in a file, or an exception that names the file and says what is wrong with it. */
    static Firmware read(String file) throws IOException {
        return read(file, Firmware::read);
    }

    /** What a reader makes of a file, or an exception that names the file and says what is wrong with it. */
    static <T> T read(String file, FileReader<T> reader) throws IOException {
        try {
            return reader.read(Path.of(file));
        } catch (FirmwareFormatException | RcxImageFormatException e) {
            throw e;
        } catch (NoSuchFileException e) {
            throw new IOException("cannot read " + file + ": No such file or directory", e);
        } catch (AccessDeniedException e) {
            throw new IOException("cannot read " + file + ": Permission denied", e);
        } catch (IOException e) {
            throw new IOException("cannot read " + file + ": " + e.getMessage(), e);
        }
    }

    static Job firmware(Firmware firmware, Printer out) {
        return rcx -> {
            ProgressDisplay display = display("firmware", 1);
            Rcx.Versions versions;
            running = true;
            try {
                versions = rcx.downloadFirmware(firmware, display);
            } catch (InterruptedIOException e) {
                throw stopped(e.getMessage());
            } catch (IOException e) {
                throw Messages.transferFailed(e);
            } finally {
                running = false;
                display.finish();
            }
            out.println(versions.toString());
        };
    }

    /**
     * The download job: the image into the slot with its progress, then what was downloaded on standard
     * output, and with run its task 0 started.
     */
    static Job program(RcxImage image, int slot, boolean run, Printer out) {
        return rcx -> {
            ProgressDisplay display = display("program", 1);
            running = true;
            try {
                rcx.downloadProgram(slot, image, display);
            } catch (InterruptedIOException e) {
                throw stopped(e.getMessage());
            } catch (IOException e) {
                throw Messages.transferFailed(e);
            } finally {
                running = false;
                display.finish();
            }
            out.println("program " + slot + ": " + image.summary());
            if (run) {
                rcx.startTask(0);
                Messages.info("started task 0 of program " + slot);
            }
        };
    }

    /**
     * The datalog job: the table (or CSV) on standard output, and with a chart target the chart too, or the
     * chart alone when it goes to standard output. A stopped upload shows what it read, then says so.
     */
    static Job datalog(boolean csv, Charts.Target chart, Printer out) {
        return rcx -> {
            ProgressDisplay display = new ProgressDisplay(System.err, ProgressDisplay.styleFor(Messages.isQuiet(),
                    Rcx.isTerminal(2)), "datalog", DATALOG_DISPLAY_CHUNKS, Stop::requested, "entries", ENTRY_BYTES);
            List<Rcx.DatalogEntry> log;
            running = true;
            try {
                log = rcx.datalog(display);
            } catch (InterruptedIOException e) {
                throw stopped(e.getMessage());
            } catch (IOException e) {
                throw Messages.transferFailed(e);
            } finally {
                running = false;
                display.finish();
            }
            if (chart != null) {
                Charts.write(chart, log, ZonedDateTime.now(), out);
                if (chart.isStandardOutput()) {
                    checkStopped(rcx, log, display);
                    return;
                }
            }
            if (csv) {
                out.println(Datalog.CSV_HEADER);
            } else if (log.isEmpty() && !Stop.requested()) {
                Messages.info("the datalog is empty");
            }
            for (Rcx.DatalogEntry e : log) {
                out.println(csv ? e.index() + "," + e.typeName() + "," + e.value()
                        : String.format(Locale.ROOT, "%5d  %-11s %6d", e.index(), e.typeName(), e.value()));
            }
            checkStopped(rcx, log, display);
        };
    }

    private static void checkStopped(Rcx rcx, List<Rcx.DatalogEntry> log, ProgressDisplay display)
            throws RcxTool.Failure {
        if (Stop.requested()) {
            int total = display.total() < 0 ? log.size() : (int) (display.total() / ENTRY_BYTES);
            throw stopped(rcx.port() + ": the datalog upload was stopped after " + Numbers.of(log.size()) + " of "
                    + Numbers.of(total) + " entries, which are shown; the datalog on the RCX is unchanged");
        }
    }

    // The transfer's own message says how far it came and what the RCX holds.
    private static RcxTool.Failure stopped(String message) {
        ExitStatus signal = Stop.signal() == null ? ExitStatus.INTERRUPTED : Stop.signal();
        return Messages.transferFailed(new RcxTool.Failure("stopped by " + Stop.name(signal) + ": " + message,
                signal));
    }

    private static ProgressDisplay display(String what, int fewestBlocks) {
        return new ProgressDisplay(System.err, ProgressDisplay.styleFor(Messages.isQuiet(), Rcx.isTerminal(2)), what,
                fewestBlocks, Stop::requested);
    }

    /**
     * Fails a request that an RCX did not answer although it answers its alive check: after its batteries
     * were out it holds no firmware, and only its ROM answers. Any other failure is thrown as it is.
     */
    static void failed(Rcx rcx, TowerException e, String program) throws RcxTool.Failure, TowerException {
        if (e.code() != Status.NO_RESPONSE || e.isGone() || !answers(rcx)) {
            throw e;
        }
        String text = e.getMessage();
        if (e.hint() != null && text.endsWith("; " + e.hint())) {
            text = text.substring(0, text.length() - e.hint().length() - 2);
        }
        throw new RcxTool.Failure(text + "; the RCX answers its alive check but not this request, so it probably "
                + "has no firmware (as after its batteries were out): load it with '" + program + " firmware FILE'");
    }

    // One attempt, so that a silent RCX costs little more and no retries are shown for it.
    private static boolean answers(Rcx rcx) {
        int attempts = rcx.attempts();
        try {
            return rcx.attempts(1).ping();
        } catch (TowerException e) {
            return false;
        } finally {
            rcx.attempts(attempts);
        }
    }
}
