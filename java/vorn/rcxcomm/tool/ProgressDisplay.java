package vorn.rcxcomm.tool;

import java.io.PrintStream;
import java.time.Duration;
import java.util.Locale;
import java.util.function.BooleanSupplier;
import vorn.rcxcomm.DownloadListener;

/**
 * A long transfer's progress on standard error, as apt and wget show theirs: on a terminal one line redrawn
 * in place (a bar, the percentage, bytes done of total, retries when there were any, the time left); in a
 * log a plain line at every 10 %, never a carriage return; nothing when quiet.
 */
final class ProgressDisplay implements DownloadListener {
    enum Style {
        BAR, LINES, NONE
    }

    private static final int BAR_WIDTH = 20;

    private final PrintStream err;
    private final Style style;
    private final String what;
    private final int fewestBlocks;
    private final BooleanSupplier cancelled;
    private int shownTenth = 0;
    private int drawnWidth;  // of the line on screen that has no newline yet; 0 for none

    /**
     * @param what the transfer's name at the head of each line, such as "firmware"
     * @param fewestBlocks a transfer of fewer blocks shows nothing: it is over before a display helps
     * @param cancelled asked before each block whether to stop
     */
    ProgressDisplay(PrintStream err, Style style, String what, int fewestBlocks, BooleanSupplier cancelled) {
        this.err = err;
        this.style = style;
        this.what = what;
        this.fewestBlocks = fewestBlocks;
        this.cancelled = cancelled;
    }

    /** The style for standard error as it is: a bar on a terminal, lines elsewhere, none when quiet. */
    static Style styleFor(boolean quiet, boolean terminal) {
        return quiet ? Style.NONE : terminal ? Style.BAR : Style.LINES;
    }

    @Override
    public void progress(Progress p) {
        if (style == Style.NONE || p.blocksTotal() < fewestBlocks) {
            return;
        }
        if (style == Style.BAR) {
            String line = bar(p);
            // Spaces wipe what a longer line before it left.
            err.print("\r" + line + " ".repeat(Math.max(0, drawnWidth - line.length())));
            drawnWidth = line.length();
            if (p.isDone()) {
                err.print("\n");
                drawnWidth = 0;
            }
            err.flush();
            return;
        }
        int tenth = p.percent() / 10;
        if (tenth > shownTenth) {
            shownTenth = tenth;
            err.println("rcx: " + what + ": " + line(p));
            err.flush();
        }
    }

    @Override
    public boolean cancelled() {
        return cancelled.getAsBoolean();
    }

    /** Ends a line left open on the terminal, so that what is printed next starts on a line of its own. */
    void finish() {
        if (drawnWidth > 0) {
            err.print("\n");
            err.flush();
            drawnWidth = 0;
        }
    }

    // "firmware [#########...........]  45%  7,400 of 16,384 bytes, 2 retries, 1:23 left"
    String bar(Progress p) {
        int filled = (int) (BAR_WIDTH * (p.bytesTotal() == 0 ? 1 : (double) p.bytesDone() / p.bytesTotal()));
        return what + " [" + "#".repeat(filled) + ".".repeat(BAR_WIDTH - filled) + "] " + line(p);
    }

    // " 45%  7,400 of 16,384 bytes, 2 retries, 1:23 left"
    static String line(Progress p) {
        StringBuilder s = new StringBuilder(String.format(Locale.ROOT, "%3d%%  %,d of %,d bytes", p.percent(),
                p.bytesDone(), p.bytesTotal()));
        if (p.retries() > 0) {
            s.append(", ").append(p.retries()).append(p.retries() == 1 ? " retry" : " retries");
        }
        if (p.isDone()) {
            s.append(", done in ").append(clock(p.elapsed()));
        } else if (p.blocksDone() > 0) {
            s.append(", ").append(clock(p.remaining())).append(" left");
        }
        return s.toString();
    }

    // 1:05, or 1:02:05 past an hour.
    static String clock(Duration d) {
        long s = Math.round(d.toMillis() / 1000.0);
        return s >= 3600 ? String.format(Locale.ROOT, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60)
                : String.format(Locale.ROOT, "%d:%02d", s / 60, s % 60);
    }
}
