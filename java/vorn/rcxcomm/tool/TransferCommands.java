package vorn.rcxcomm.tool;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.time.ZonedDateTime;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import vorn.rcxcomm.Datalog;
import vorn.rcxcomm.Firmware;
import vorn.rcxcomm.FirmwareFormatException;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.TowerException;

/** The tool's long transfers, firmware and the datalog, with their progress and their Ctrl-C. */
final class TransferCommands {
    // A datalog of fewer chunks is read before a display would help.
    private static final int DATALOG_DISPLAY_CHUNKS = 4;
    // The exit status of a program that SIGINT ended, as shells report it.
    private static final int INTERRUPTED = 130;
    // How long Ctrl-C waits for the block on the air: a 200-byte block is 1.9 s at 2400 baud, and a retry
    // may be waiting for its reply.
    private static final long CTRL_C_WAIT_SECONDS = 10;

    private TransferCommands() {}

    /** Where a command's data go: standard output, whose failure is the command's. */
    @FunctionalInterface
    interface Printer {
        void println(String line) throws RcxTool.Failure;
    }

    /** The firmware in a file, or an exception that names the file and says what is wrong with it. */
    static Firmware read(String file) throws IOException {
        try {
            return Firmware.read(Path.of(file));
        } catch (FirmwareFormatException e) {
            throw e;
        } catch (NoSuchFileException e) {
            throw new IOException("cannot read " + file + ": No such file or directory", e);
        } catch (AccessDeniedException e) {
            throw new IOException("cannot read " + file + ": Permission denied", e);
        } catch (IOException e) {
            throw new IOException("cannot read " + file + ": " + e.getMessage(), e);
        }
    }

    static RcxTool.Job firmware(Firmware firmware, boolean quiet, Printer out) {
        return rcx -> {
            try (CtrlC ctrlC = new CtrlC()) {
                ProgressDisplay display = display(quiet, "firmware", 1, ctrlC);
                Rcx.Versions versions;
                try {
                    versions = rcx.downloadFirmware(firmware, display);
                } catch (IOException e) {
                    display.finish();
                    throw ctrlC.stopped(rcx, e);
                }
                out.println(versions.toString());
            }
        };
    }

    /**
     * The datalog job: the table (or CSV) on standard output, and with a chart target the chart too, or the
     * chart alone when it goes to standard output.
     */
    static RcxTool.Job datalog(boolean csv, Charts.Target chart, boolean quiet, Printer out) {
        return rcx -> {
            List<Rcx.DatalogEntry> log;
            try (CtrlC ctrlC = new CtrlC()) {
                ProgressDisplay display = display(quiet, "datalog", DATALOG_DISPLAY_CHUNKS, ctrlC);
                try {
                    log = rcx.datalog(display);
                } catch (IOException e) {
                    display.finish();
                    throw ctrlC.stopped(rcx, e);
                }
            }
            if (chart != null) {
                Charts.write(chart, log, ZonedDateTime.now(), quiet, out);
                if (chart.isStandardOutput()) {
                    return;
                }
            }
            if (csv) {
                out.println(Datalog.CSV_HEADER);
            } else if (log.isEmpty() && !quiet) {
                System.err.println("rcx: the datalog is empty");
            }
            for (Rcx.DatalogEntry e : log) {
                out.println(csv ? e.index() + "," + e.typeName() + "," + e.value()
                        : String.format(Locale.ROOT, "%5d  %-11s %6d", e.index(), e.typeName(), e.value()));
            }
        };
    }

    private static ProgressDisplay display(boolean quiet, String what, int fewestBlocks, CtrlC ctrlC) {
        return new ProgressDisplay(System.err, ProgressDisplay.styleFor(quiet, Rcx.isTerminal(2)), what,
                fewestBlocks, ctrlC::requested);
    }

    /**
     * Ctrl-C during a transfer stops it after the block on the air rather than at once, so that the message
     * can say what the RCX is left holding. The JVM runs its shutdown hooks on SIGINT: this one asks the
     * transfer to stop and waits for it, and the transfer's thread then reports and ends the process.
     */
    static final class CtrlC implements AutoCloseable {
        private final CountDownLatch ended = new CountDownLatch(1);
        private final Thread hook = new Thread(this::stop, "rcx-ctrl-c");
        private volatile boolean requested;

        CtrlC() {
            Runtime.getRuntime().addShutdownHook(hook);
        }

        boolean requested() {
            return requested;
        }

        private void stop() {
            requested = true;
            try {
                ended.await(CTRL_C_WAIT_SECONDS, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }

        /**
         * A transfer that failed: after Ctrl-C, says how far it came and ends the process with status 130
         * (the process is shutting down already, and an exit would wait for this hook for ever); otherwise
         * hands the failure on.
         */
        IOException stopped(Rcx rcx, IOException e) {
            if (requested && e instanceof InterruptedIOException) {
                System.err.println("rcx: stopped by Ctrl-C: " + e.getMessage());
                System.err.flush();
                rcx.close();
                ended.countDown();
                Runtime.getRuntime().halt(INTERRUPTED);
            }
            return e;
        }

        @Override
        public void close() {
            ended.countDown();
            try {
                Runtime.getRuntime().removeShutdownHook(hook);
            } catch (IllegalStateException e) {
                // Shutting down already: the hook has run or is running.
            }
        }
    }

    /**
     * Fails a request that an RCX did not answer although it answers its alive check: after its batteries
     * were out it holds no firmware, and only its ROM answers. Any other failure is thrown as it is.
     */
    static void failed(Rcx rcx, TowerException e, String program) throws RcxTool.Failure, TowerException {
        if (e.code() != -4 || e.isGone() || !answers(rcx)) {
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
