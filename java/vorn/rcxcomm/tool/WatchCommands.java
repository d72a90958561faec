package vorn.rcxcomm.tool;

import static vorn.rcxcomm.tool.CommandLine.number;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import vorn.rcxcomm.Datalog;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.TowerException;
import vorn.rcxcomm.tool.RcxTool.Failure;
import vorn.rcxcomm.tool.RcxTool.Job;
import vorn.rcxcomm.tool.RcxTool.UsageException;

/**
 * rcx watch: values read in turn until --for or Ctrl-C ends it. On a terminal a table redrawn in place;
 * else, or with --csv, a line a round with its time.
 */
final class WatchCommands {
    private WatchCommands() {}

    private static final int MOST_EVERY_MS = 3_600_000;
    private static final int MOST_SECONDS = 7 * 24 * 3600;
    // The table's redraws: often enough to follow a hand, rarely enough not to flood a slow terminal.
    private static final long REDRAW_NANOS = 100_000_000L;
    // The points a chart keeps of each value: a week at the line's rate would fill the heap, and the chart
    // draws no more than its width shows anyway. Past it every other point goes, and the stride doubles.
    private static final int MOST_POINTS = 100_000;

    /** One watched value: its name as the table and the CSV header show it ("sensor 1"), and what to read. */
    private record Watched(String name, Rcx.Value value) {}

    static Job job(String name, List<String> args) throws UsageException, IOException {
        List<String> words = CommandLine.operands(name, args);
        List<Watched> watched = words.isEmpty() ? defaults() : watched(words);
        String every = CommandLine.flagValue(args, "--every=");
        String seconds = CommandLine.flagValue(args, "--for=");
        long everyNanos = every == null ? 0 : number(every, "watch --every", 1, MOST_EVERY_MS) * 1_000_000L;
        long forNanos = seconds == null ? Long.MAX_VALUE
                : number(seconds, "watch --for", 1, MOST_SECONDS) * 1_000_000_000L;
        boolean csv = args.contains("--csv");
        String plot = CommandLine.flagValue(args, "--plot=");
        if (plot != null && plot.equals("-")) {
            throw new UsageException("watch prints on standard output: give --plot a file");
        }
        Charts.Target target = plot == null ? null : Charts.target(plot);
        return rcx -> new Watch(watched, everyNanos, forNanos, csv || !Rcx.isTerminal(1), target).run(rcx);
    }

    private static List<Watched> defaults() {
        List<Watched> w = new ArrayList<>();
        for (int n = Source.SENSOR.first; n <= Source.SENSOR.last; n++) {
            w.add(new Watched("sensor " + n, new Rcx.Value(Source.SENSOR.number, n - Source.SENSOR.first)));
        }
        return w;
    }

    // SOURCE [N] ..., as get takes them.
    private static List<Watched> watched(List<String> words) throws UsageException {
        List<Watched> w = new ArrayList<>();
        for (int i = 0; i < words.size(); i++) {
            String name = words.get(i);
            Source named = null;
            for (Source s : Source.values()) {
                if (s.label.equals(name)) {
                    named = s;
                }
            }
            if (named == null && !CommandLine.isNumber(name)) {
                throw new UsageException("watch takes SOURCE [N] of " + Source.names() + ", or numbers, not '"
                        + name + "'");
            }
            if (named != null && !named.argument) {
                w.add(new Watched(name, new Rcx.Value(named.number, 0)));
                continue;
            }
            if (i + 1 >= words.size()) {
                throw new UsageException("watch " + name + " takes " + (named == null ? "an N, 0 to 255"
                        : "the " + name + "'s number, " + named.first + " to " + named.last));
            }
            String n = words.get(++i);
            if (named != null) {
                int argument = number(n, "watch " + name, named.first, named.last);
                w.add(new Watched(name + " " + argument, new Rcx.Value(named.number, argument - named.first)));
            } else {
                int source = number(name, "watch's SOURCE", 0, 255);
                w.add(new Watched("source " + source + " " + n, new Rcx.Value(source, number(n, "watch's N", 0,
                        255))));
            }
        }
        return w;
    }

    /** A watch in progress: what was read, and how it is shown. */
    private static final class Watch implements Messages.Shown {
        private final List<Watched> watched;
        private final long everyNanos;
        private final long forNanos;
        private final boolean lines;
        private final Charts.Target plot;
        private final List<List<Datalog.Point>> points = new ArrayList<>();
        private final int[] last;
        private final int[] min;
        private final int[] max;
        private final int[] read;
        private final String[] failed;
        private final String[] said;  // the cause of a failed reading last said on standard error
        private final long[] offered;  // readings that could have gone to the chart
        private final int[] stride;  // the chart keeps every stride-th of them
        private long start;
        private int shownRows;
        private int shownColumns;
        private long shownAt;
        private long rounds;

        Watch(List<Watched> watched, long everyNanos, long forNanos, boolean lines, Charts.Target plot) {
            this.watched = watched;
            this.everyNanos = everyNanos;
            this.forNanos = forNanos;
            this.lines = lines;
            this.plot = plot;
            int n = watched.size();
            last = new int[n];
            min = new int[n];
            max = new int[n];
            read = new int[n];
            failed = new String[n];
            said = new String[n];
            offered = new long[n];
            stride = new int[n];
            for (int i = 0; i < n; i++) {
                points.add(new ArrayList<>());
                stride[i] = 1;
            }
        }

        void run(Rcx rcx) throws Failure, IOException {
            List<Rcx.Value> values = new ArrayList<>();
            for (Watched w : watched) {
                values.add(w.value());
            }
            if (lines) {
                StringBuilder header = new StringBuilder("time");
                for (Watched w : watched) {
                    header.append(',').append(w.name());
                }
                Output.println(header.toString());
            }
            start = System.nanoTime();
            // A message such as a retry's goes above the table, which is drawn again below it.
            boolean table = !lines && Rcx.isTerminal(2);
            if (table) {
                Messages.bar(this);
            }
            TowerException gone = null;
            try {
                gone = rounds(rcx, values);
            } finally {
                if (table) {
                    Messages.bar(null);
                }
            }
            show(true);
            // A chart with nothing to draw is said, but what ended the watch gives the status.
            Failure noChart = writePlot();
            boolean stopped = Stop.requested();
            // In a shell Ctrl-C is how a watch is ended: the session goes on and counts it no failure.
            boolean ended = stopped && RcxTool.inShell && Stop.signal() == ExitStatus.INTERRUPTED;
            if (noChart != null && (gone != null || stopped && !ended)) {
                Messages.error(noChart.getMessage());
            }
            if (gone != null) {
                throw gone;
            }
            if (stopped) {
                String why = "watch stopped by " + Stop.name(Stop.signal()) + " after " + rounds
                        + (rounds == 1 ? " round" : " rounds");
                if (!ended) {
                    throw new Failure(why, Stop.signal());
                }
                Messages.info(why);
            }
            if (noChart != null) {
                throw noChart;
            }
        }

        /** Reads round after round until the watch ends; returns the failure of a tower that is gone, or null. */
        private TowerException rounds(Rcx rcx, List<Rcx.Value> values) throws Failure {
            while (!Stop.requested() && System.nanoTime() - start < forNanos) {
                long round = System.nanoTime();
                List<Rcx.Reading> readings;
                try {
                    readings = rcx.getValues(values);
                } catch (TowerException e) {
                    return e;
                } catch (RcxTool.Stopped e) {
                    return null;  // Ctrl-C while a reading was retried ends the watch as between rounds
                }
                record(round, readings);
                show(false);
                if (everyNanos > 0) {
                    pause(round + everyNanos);
                }
            }
            return null;
        }

        private void record(long round, List<Rcx.Reading> readings) throws Failure {
            rounds++;
            double seconds = (round - start) / 1e9;
            StringBuilder line = new StringBuilder(String.format(Locale.ROOT, "%.3f", seconds));
            for (int i = 0; i < readings.size(); i++) {
                Rcx.Reading r = readings.get(i);
                line.append(',');
                if (!r.ok()) {
                    failed[i] = r.failure().libraryMessage() == null ? "failed" : r.failure().libraryMessage();
                    // Once for each cause, not each round: a flickering sensor would flood the log.
                    if (!failed[i].equals(said[i])) {
                        said[i] = failed[i];
                        Messages.error(watched.get(i).name() + " not read: " + failed[i]
                                + "; the watch goes on, with its failed readings left empty");
                    }
                    continue;
                }
                failed[i] = null;
                int v = r.reading();
                last[i] = v;
                min[i] = read[i] == 0 ? v : Math.min(min[i], v);
                max[i] = read[i] == 0 ? v : Math.max(max[i], v);
                read[i]++;
                keep(i, new Datalog.Point(seconds, v));
                line.append(v);
            }
            if (lines) {
                Output.println(line.toString());
            }
        }

        // A reading for the chart, at most MOST_POINTS of each value, spread evenly over the whole watch.
        private void keep(int i, Datalog.Point p) {
            if (offered[i]++ % stride[i] != 0) {
                return;
            }
            List<Datalog.Point> kept = points.get(i);
            kept.add(p);
            if (kept.size() >= MOST_POINTS) {
                List<Datalog.Point> half = new ArrayList<>(MOST_POINTS);
                for (int k = 0; k < kept.size(); k += 2) {
                    half.add(kept.get(k));
                }
                points.set(i, half);
                stride[i] *= 2;
            }
        }

        // Until the round's time is up, or the watch is stopped.
        private static void pause(long until) {
            long left;
            while (!Stop.requested() && (left = until - System.nanoTime()) > 0) {
                try {
                    Thread.sleep(Math.min(left / 1_000_000 + 1, 50));
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    return;
                }
            }
        }

        // The table, redrawn in place on a terminal: a row for each value, and the rate.
        private void show(boolean finalDraw) throws Failure {
            if (lines) {
                return;
            }
            long now = System.nanoTime();
            if (!finalDraw && now - shownAt < REDRAW_NANOS) {
                return;
            }
            shownAt = now;
            synchronized (Messages.class) {
                draw(now);
            }
        }

        private void draw(long now) throws Failure {
            int columns = Terminal.columns();
            int width = Math.max(1, columns - 1);  // a row as wide as the terminal would wrap
            int nameWidth = 6;
            for (Watched w : watched) {
                nameWidth = Math.max(nameWidth, w.name().length());
            }
            StringBuilder text = new StringBuilder();
            if (shownRows > 0) {
                text.append("\r\033[").append(shownRows).append('A');
                // After a resize the old rows may be cut or wrapped onto more lines: clear all they left.
                if (columns != shownColumns) {
                    text.append("\033[J");
                }
            }
            List<String> rows = new ArrayList<>();
            rows.add(String.format(Locale.ROOT, "%-" + nameWidth + "s %7s %7s %7s", "value", "last", "min", "max"));
            for (int i = 0; i < watched.size(); i++) {
                String name = watched.get(i).name();
                rows.add(read[i] == 0 && failed[i] == null ? String.format(Locale.ROOT, "%-" + nameWidth + "s", name)
                        : failed[i] != null ? String.format(Locale.ROOT, "%-" + nameWidth + "s %s", name, failed[i])
                        : String.format(Locale.ROOT, "%-" + nameWidth + "s %7d %7d %7d", name, last[i], min[i],
                                max[i]));
            }
            double seconds = (now - start) / 1e9;
            rows.add(String.format(Locale.ROOT, "%.1f readings/s, %d rounds in %.1f s",
                    seconds > 0 ? rounds * watched.size() / seconds : 0.0, rounds, seconds));
            for (String row : rows) {
                text.append(row.length() > width ? row.substring(0, width) : row).append("\033[K\n");
            }
            shownRows = rows.size();
            shownColumns = columns;
            Output.print(text.toString());
        }

        @Override
        public void wipe() {
            if (shownRows == 0) {
                return;
            }
            try {
                Output.print("\r\033[" + shownRows + "A\033[J");
            } catch (Failure e) {
                return;  // standard output is gone: the watch's next draw says so
            }
            shownRows = 0;
        }

        @Override
        public void redraw() {
            try {
                draw(System.nanoTime());
            } catch (Failure e) {
                // As in wipe.
            }
        }

        /** Writes the chart when one was asked for; returns why none could be drawn, or null. */
        private Failure writePlot() throws Failure, IOException {
            if (plot == null) {
                return null;
            }
            List<Datalog.Series> series = new ArrayList<>();
            for (int i = 0; i < watched.size(); i++) {
                series.add(new Datalog.Series(watched.get(i).name(), points.get(i)));
            }
            String svg;
            try {
                svg = Datalog.toSvg("rcx watch", series);
            } catch (IllegalArgumentException e) {
                return new Failure(e.getMessage() + ", so no chart was written to " + plot.name());
            }
            Charts.writeSvg(plot, svg, rounds + (rounds == 1 ? " round" : " rounds"), Output::println);
            return null;
        }
    }
}
