package vorn.rcxcomm.tool;

import java.io.PrintStream;
import vorn.rcxcomm.internal.Printable;

/**
 * Everything the tool says on standard error, each message on a line of its own after "rcx: ". While a
 * progress bar is drawn in place, a message wipes it, takes its line, and the bar is drawn again below.
 */
final class Messages {
    private static final PrintStream ERR = System.err;
    private static volatile boolean quiet;
    private static ProgressDisplay bar;  // drawn on the terminal's last line, which has no newline yet

    private Messages() {}

    /** With -q only results and errors are shown. */
    static void quiet(boolean on) {
        quiet = on;
    }

    static boolean isQuiet() {
        return quiet;
    }

    /** A failure, shown even with -q. */
    static synchronized void error(String text) {
        line("rcx: " + text);
    }

    /** Word of what the tool is doing (waking, retrying, an empty log), which -q silences. */
    static synchronized void info(String text) {
        if (!quiet) {
            line("rcx: " + text);
        }
    }

    private static void line(String text) {
        if (bar != null) {
            bar.wipe();
        }
        // A message may quote a file or another program: nothing in it may act on the terminal.
        ERR.println(Printable.of(text));
        if (bar != null) {
            bar.redraw();
        }
        ERR.flush();
    }

    /** The bar on screen from now on, or null when none is; messages step round it. */
    static synchronized void bar(ProgressDisplay display) {
        bar = display;
    }
}
