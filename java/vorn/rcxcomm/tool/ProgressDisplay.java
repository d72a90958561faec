package vorn.rcxcomm.tool;

import java.io.PrintStream;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.function.BooleanSupplier;
import vorn.rcxcomm.DownloadListener;

/**
 * A long transfer's progress on standard error, as apt and wget show theirs: on a terminal one line redrawn
 * in place (a bar, the percentage, bytes or entries done of total, retries when there were any, the time
 * left), up until the job's last request; in a log a plain line at every 10 %, never a carriage return;
 * nothing when quiet. Retried steps are said as {@link Retries} says them.
 */
final class ProgressDisplay implements DownloadListener, Messages.Shown {
    enum Style {
        BAR, LINES, NONE
    }

    private static final int BAR_WIDTH = 20;
    private static final int MIN_GAUGE = 5;

    private final PrintStream err;
    private final Style style;
    private final String what;
    private final int fewestBlocks;
    private final BooleanSupplier cancelled;
    private final String units;  // what the count counts: "bytes", or a datalog's "entries"
    private final int unitBytes;  // bytes of the transfer a unit is
    private final Retries retries;
    private int shownTenth = 0;
    private int drawnWidth;  // of the line on screen that has no newline yet; 0 for none
    private long total = -1;  // bytes of the whole transfer, once told
    private Progress shown;  // what the bar on screen shows, or null when none is up

    /**
     * @param what the transfer's name at the head of each line, such as "firmware"
     * @param fewestBlocks a transfer of fewer blocks shows nothing: it is over before a display helps
     * @param cancelled asked before each block whether to stop
     */
    ProgressDisplay(PrintStream err, Style style, String what, int fewestBlocks, BooleanSupplier cancelled) {
        this(err, style, what, fewestBlocks, cancelled, "bytes", 1);
    }

    /**
     * @param units what the line counts, such as "entries"
     * @param unitBytes the transfer's bytes in one of them
     */
    ProgressDisplay(PrintStream err, Style style, String what, int fewestBlocks, BooleanSupplier cancelled,
            String units, int unitBytes) {
        this.err = err;
        this.style = style;
        this.what = what;
        this.fewestBlocks = fewestBlocks;
        this.cancelled = cancelled;
        this.units = units;
        this.unitBytes = unitBytes;
        this.retries = new Retries(style == Style.BAR);
    }

    /** The style for standard error as it is: a bar on a terminal, lines elsewhere, none when quiet. */
    static Style styleFor(boolean quiet, boolean terminal) {
        return quiet ? Style.NONE : terminal ? Style.BAR : Style.LINES;
    }

    @Override
    public void progress(Progress p) {
        total = p.bytesTotal();
        if (style == Style.NONE || p.blocksTotal() < fewestBlocks) {
            return;
        }
        if (style == Style.BAR) {
            synchronized (Messages.class) {
                shown = p;
                if (err == System.err) {
                    Messages.bar(this);
                }
                redraw();
            }
            return;
        }
        int tenth = p.percent() / 10;
        if (tenth > shownTenth) {
            shownTenth = tenth;
            err.println("rcx: " + what + ": " + line(p, units, unitBytes));
            err.flush();
        }
    }

    /** The transfer's bytes in all, as its progress last said; -1 before it said any. */
    long total() {
        return total;
    }

    /** Draws the bar again on the line the cursor is on, which is empty or holds the bar. */
    @Override
    public void redraw() {
        if (shown == null) {
            return;
        }
        String line = fit(shown, Terminal.columns() - 1);
        // Narrower than the terminal, so that it never wraps; the erase takes what a longer line left.
        err.print("\r" + line + "\033[K");
        drawnWidth = Math.max(1, line.length());
        err.flush();
    }

    /** Clears the bar's line and leaves the cursor at its start, for a message to take it. */
    @Override
    public void wipe() {
        if (drawnWidth > 0) {
            err.print("\r\033[K");
            drawnWidth = 0;
        }
    }

    @Override
    public boolean cancelled() {
        return cancelled.getAsBoolean();
    }

    /** Counts the retry on the bar at once, and says it when {@link Retries} would. */
    @Override
    public void retrying(String step, int attempt, int attempts, vorn.rcxcomm.TowerException cause) {
        if (style == Style.NONE) {
            return;
        }
        synchronized (Messages.class) {
            if (shown != null) {
                Progress p = shown;
                shown = new Progress(p.bytesDone(), p.bytesTotal(), p.blocksDone(), p.blocksTotal(), p.retries() + 1,
                        p.elapsed(), p.remaining());
                redraw();
            }
        }
        retries.retrying(step, attempt, attempts, cause);
    }

    /** Ends a line left open on the terminal, so that what is printed next starts on a line of its own. */
    void finish() {
        synchronized (Messages.class) {
            if (shown != null && err == System.err) {
                Messages.bar(null);
            }
            shown = null;
            if (drawnWidth > 0) {
                err.print("\n");
                err.flush();
                drawnWidth = 0;
            }
        }
    }

    // "firmware [#########...........]  45%  7,400 of 16,384 bytes, 2 retries, 1:23 left"
    String bar(Progress p) {
        return what + " " + gauge(p, BAR_WIDTH) + " " + line(p, units, unitBytes);
    }

    /**
     * The bar in at most width columns: the gauge is shortened first (down to 5 marks, then dropped), then
     * the words, from the least needed (the time, the retries, the bytes) to the percentage alone.
     */
    String fit(Progress p, int width) {
        List<String> words = words(p, units, unitBytes);
        for (int kept = words.size(); kept >= 1; kept--) {
            String text = String.join(", ", words.subList(0, kept));
            int room = width - what.length() - text.length() - 4;  // the blanks and the brackets
            if (kept == words.size() && room >= MIN_GAUGE) {
                return what + " " + gauge(p, Math.min(BAR_WIDTH, room)) + " " + text;
            }
            if (what.length() + 1 + text.length() <= width) {
                return what + " " + text;
            }
        }
        String last = what + " " + String.format(Locale.ROOT, "%3d%%", p.percent());
        return last.substring(0, Math.max(0, Math.min(last.length(), width)));
    }

    private static String gauge(Progress p, int marks) {
        int filled = (int) (marks * (p.bytesTotal() == 0 ? 1 : (double) p.bytesDone() / p.bytesTotal()));
        return "[" + "#".repeat(filled) + ".".repeat(marks - filled) + "]";
    }

    // " 45%  7,400 of 16,384 bytes, 2 retries, 1:23 left"
    static String line(Progress p) {
        return line(p, "bytes", 1);
    }

    static String line(Progress p, String units, int unitBytes) {
        return String.join(", ", words(p, units, unitBytes));
    }

    // The line's parts, the most needed first: " 45%  7,400 of 16,384 bytes", "2 retries", "1:23 left".
    private static List<String> words(Progress p, String units, int unitBytes) {
        List<String> words = new ArrayList<>();
        words.add(String.format(Locale.ROOT, "%3d%%  %s of %s %s", p.percent(), Numbers.of(p.bytesDone() / unitBytes),
                Numbers.of(p.bytesTotal() / unitBytes), units));
        if (p.retries() > 0) {
            words.add(Numbers.of(p.retries()) + (p.retries() == 1 ? " retry" : " retries"));
        }
        if (p.isDone()) {
            words.add("done in " + clock(p.elapsed()));
        } else if (p.blocksDone() > 0) {
            words.add(clock(p.remaining()) + " left");
        }
        return words;
    }

    // 1:05, or 1:02:05 past an hour.
    static String clock(Duration d) {
        long s = Math.round(d.toMillis() / 1000.0);
        return s >= 3600 ? String.format(Locale.ROOT, "%d:%02d:%02d", s / 3600, s / 60 % 60, s % 60)
                : String.format(Locale.ROOT, "%d:%02d", s / 60, s % 60);
    }
}
