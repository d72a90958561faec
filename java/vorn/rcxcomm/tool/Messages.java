package vorn.rcxcomm.tool;

import java.io.PrintStream;
import vorn.rcxcomm.internal.Printable;

/**
 * Everything the tool says on standard error, each message on a line of its own after "rcx: ". While a
 * progress bar or a watch's table is drawn in place, a message wipes it, takes its place, and it is drawn
 * again below.
 */
final class Messages {
    private static final PrintStream ERR = System.err;
    private static volatile boolean quiet;
    private static Shown bar;  // drawn in place at the bottom of the terminal

    /** What is drawn in place: wiped so that a message can take its place, then drawn again below it. */
    interface Shown {
        /** Clears what is drawn and leaves the cursor where it began. */
        void wipe();

        void redraw();
    }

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

    /** What is drawn in place from now on, or null when nothing is; messages step round it. */
    static synchronized void bar(Shown display) {
        bar = display;
    }
}
