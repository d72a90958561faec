package vorn.rcxcomm.tool;

import java.io.PrintStream;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.internal.Printable;

/**
 * Everything the tool says on standard error, each message on a line of its own after "rcx: ". While a
 * progress bar or a watch's table is drawn in place, a message wipes it, takes its place, and it is drawn
 * again below. The failure of a transfer, which says where it stopped and what the RCX holds, is long: on
 * a terminal it is wrapped between words, off one it stays a line for scripts and logs.
 */
final class Messages {
    private static final PrintStream ERR = System.err;
    private static volatile boolean quiet;
    private static final String INDENT = "     ";  // under the text after "rcx: "
    private static final int NARROWEST = 20;        // the fewest columns of text that are worth wrapping to
    private static Shown bar;  // drawn in place at the bottom of the terminal
    private static volatile Throwable transferFailure;  // the failure that ended the last transfer, or null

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

    /** A transfer ended with e: its message, when shown, is wrapped on a terminal. Returns e. */
    static <T extends Throwable> T transferFailed(T e) {
        transferFailure = e;
        return e;
    }

    /** Reports the failure e as text, which names it: wrapped to the terminal when e ended a transfer. */
    static synchronized void failure(Throwable e, String text) {
        boolean transfer = e == transferFailure;
        transferFailure = null;
        if (transfer && Rcx.isTerminal(2)) {
            show(wrapped(Printable.of("rcx: " + text), Terminal.columns() - 1));
        } else {
            error(text);
        }
    }

    /**
     * The text broken at spaces into lines of at most width characters, the later ones indented, each ended
     * by a newline. A word longer than a line keeps a line of its own; the terminal folds it.
     */
    private static String wrapped(String text, int width) {
        if (width - INDENT.length() < NARROWEST) {
            return text + "\n";
        }
        StringBuilder out = new StringBuilder(text.length() + 16);
        int lineStart = 0;  // in out
        for (String word : text.split(" +")) {
            if (out.length() == lineStart) {
                out.append(word);
            } else if (out.length() - lineStart + 1 + word.length() <= width) {
                out.append(' ').append(word);
            } else {
                out.append('\n');
                lineStart = out.length();
                out.append(INDENT).append(word);
            }
        }
        return out.append('\n').toString();
    }

    /** Word of what the tool is doing (waking, retrying, an empty log), which -q silences. */
    static synchronized void info(String text) {
        if (!quiet) {
            line("rcx: " + text);
        }
    }

    private static void line(String text) {
        // A message may quote a file or another program: nothing in it may act on the terminal.
        show(Printable.of(text) + "\n");
    }

    private static void show(String lines) {
        if (bar != null) {
            bar.wipe();
        }
        ERR.print(lines);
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
