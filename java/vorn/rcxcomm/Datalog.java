package vorn.rcxcomm;

import java.io.IOException;
import java.math.BigDecimal;
import java.math.MathContext;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.ZonedDateTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.TreeMap;
import vorn.rcxcomm.internal.BoundedInput;
import vorn.rcxcomm.internal.Printable;
import vorn.rcxcomm.internal.Protocol;

/**
 * The RCX's datalog as people look at it: a chart in SVG, and the CSV that {@code rcx datalog --csv} writes.
 *
 * <pre>{@code
 * Files.writeString(Path.of("log.svg"), Datalog.toSvg(rcx.datalog()));
 * }</pre>
 *
 * <p>The chart has one panel for each source in the log (each variable, timer and sensor), each with its own
 * value axis and colour, stacked over one shared axis: the entry number, or the RCX's clock when the log
 * holds at least two clock entries, at increasing entry numbers, whose time goes forward and never back. A
 * clock entry sets the time of the entries after it; the entries between two clock entries are spread evenly
 * between their times. Otherwise the clock is a source like the others, and the entry axis says why it is
 * not the time axis. The chart's size follows the entries it draws, whatever their values: the shared axis
 * has at most one tick per 80 pixels.
 */
public final class Datalog {
    /** The CSV's first line. */
    public static final String CSV_HEADER = "index,type,value";
    // 65,535 entries of the longest line ("65535,variable 31,-32768") are 1.6 MB: anything larger is no log.
    private static final long CSV_LIMIT = 4L << 20;
    private static final int CSV_LINE = 200;
    private static final int CLOCK = Protocol.DATALOG_CLOCK;

    private static final int WIDTH = 800;
    private static final int LEFT = 72;
    private static final int RIGHT = 24;
    private static final int PANEL_GAP = 24;
    // Colours that stay apart for colour-blind readers and in print on white.
    private static final String[] COLOURS = {"#0072b2", "#d55e00", "#009e73", "#cc79a7", "#e69f00", "#56b4e9",
        "#7b3294", "#555555", "#a6761d", "#1b7837"};
    private static final DateTimeFormatter DATE = DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm", Locale.ROOT);

    private Datalog() {}

    /**
     * The datalog as a standalone SVG chart, titled with the time now.
     *
     * @param log the entries, as {@link Rcx#datalog()} returns them
     * @return the SVG document
     * @throws IllegalArgumentException when the log holds no entry to plot (it is empty, or holds only the
     *     clock)
     */
    public static String toSvg(List<Rcx.DatalogEntry> log) {
        return toSvg(log, ZonedDateTime.now());
    }

    /**
     * The datalog as a standalone SVG chart.
     *
     * @param log the entries, as {@link Rcx#datalog()} returns them
     * @param taken when the log was read, for the title
     * @return the SVG document
     * @throws IllegalArgumentException when the log holds no entry to plot (it is empty, or holds only the
     *     clock)
     */
    public static String toSvg(List<Rcx.DatalogEntry> log, ZonedDateTime taken) {
        return Chart.of(log).svg("RCX datalog of " + DATE.format(taken) + ", " + log.size()
                + (log.size() == 1 ? " entry" : " entries"));
    }

    /**
     * One line of a chart over time: a source's readings, each at its seconds from the start, as
     * {@code rcx watch} takes them.
     *
     * @param name the source's name, as the chart's legend and panel show it ({@code sensor 1})
     * @param points its readings, in the order they were taken
     */
    public record Series(String name, List<Point> points) {
        /**
         * A series of a copy of the points.
         *
         * @param name the source's name
         * @param points its readings
         * @throws NullPointerException when the name, the list or a point is null
         */
        public Series {
            if (name == null || points == null) {
                throw new NullPointerException("a series needs a name and a list of points");
            }
            points = List.copyOf(points);
        }
    }

    /**
     * One reading of a {@link Series}.
     *
     * @param seconds when it was taken, in seconds from the start
     * @param value what it read
     */
    public record Point(double seconds, int value) {}

    /**
     * Readings over time as a standalone SVG chart: one panel for each series that holds a point, in the
     * given order, over one axis of seconds from the start, whose ticks fall on whole seconds, minutes or
     * hours as the span asks (at most one per 80 pixels).
     *
     * @param title the chart's title
     * @param series the lines to draw
     * @return the SVG document
     * @throws IllegalArgumentException when no series holds a point, or a point's time is not a finite number
     */
    public static String toSvg(String title, List<Series> series) {
        return Chart.ofSeries(series).svg(title);
    }

    /**
     * Reads a datalog from a CSV file as {@code rcx datalog --csv} writes it: the header line
     * {@value #CSV_HEADER}, then one entry a line, its type named as {@link Rcx.DatalogEntry#typeName()}
     * names it.
     *
     * @param file the file
     * @return the entries, in the file's order
     * @throws IOException when the file cannot be read, is larger than any datalog's CSV (4 MB), has a line
     *     longer than 200 characters, or a line is not an entry; the message names the file and the line
     *     ({@code log.csv:3: the value is not a number}). Lines may end with LF, CRLF or CR, and the file may
     *     start with a UTF-8 byte-order mark.
     */
    public static List<Rcx.DatalogEntry> readCsv(Path file) throws IOException {
        BoundedInput input = new BoundedInput("a datalog's CSV", CSV_LIMIT, CSV_LINE,
                (line, problem) -> new IOException(file + (line > 0 ? ":" + line : "") + ": " + problem));
        List<Rcx.DatalogEntry> log = new ArrayList<>();
        try (BoundedInput.Lines lines = input.lines(file, StandardCharsets.UTF_8)) {
            String first = lines.next();
            // A spreadsheet's "CSV UTF-8" starts with a byte-order mark.
            if (first != null && first.startsWith("\uFEFF")) {
                first = first.substring(1);
            }
            if (first == null || !first.strip().equals(CSV_HEADER)) {
                throw new IOException(file + ":1: not a datalog's CSV: the first line is not \"" + CSV_HEADER
                        + "\"");
            }
            for (String text; (text = lines.next()) != null; ) {
                String line = text.strip();
                if (line.isEmpty()) {
                    continue;
                }
                String[] fields = line.split(",", -1);
                String where = file + ":" + lines.number() + ": ";
                if (fields.length != 3) {
                    throw new IOException(where + "an entry has 3 fields (index, type, value), not "
                            + fields.length);
                }
                int index = integer(fields[0], 1, 65535, where + "the index");
                int type = type(fields[1].strip());
                if (type < 0) {
                    throw new IOException(where + "no datalog source is called '" + Printable.of(fields[1].strip())
                            + "'");
                }
                int value = integer(fields[2], Short.MIN_VALUE, Short.MAX_VALUE, where + "the value");
                log.add(new Rcx.DatalogEntry(index, type, value));
            }
        }
        return Collections.unmodifiableList(log);
    }

    // The type a name stands for, found by the names themselves so that both directions agree; -1 for none.
    private static int type(String name) {
        for (int t = 0; t <= 0xff; t++) {
            if (new Rcx.DatalogEntry(0, t, 0).typeName().equals(name)) {
                return t;
            }
        }
        return -1;
    }

    private static int integer(String text, int min, int max, String what) throws IOException {
        String t = text.strip();
        if (!t.matches("[+-]?[0-9]{1,6}")) {
            throw new IOException(what + " is not a number: '" + Printable.of(t) + "'");
        }
        int value = Integer.parseInt(t);
        if (value < min || value > max) {
            throw new IOException(what + " must be " + min + " to " + max + ", not " + value);
        }
        return value;
    }

    /** The chart's layout, from its lines: one panel per source, the shared axis below them. */
    private static final class Chart {
        /** One panel's line: positions on the shared axis, and the values there. */
        private record Line(String name, double[] x, int[] values) {}

        private final List<Line> series;
        // The axis: the RCX's clock (time set), seconds from the start, or else entry numbers.
        private final Timeline time;
        private final boolean seconds;
        // Why a log with a clock is drawn over the entry number, or null.
        private final String note;
        private final double xMin;
        private final double xMax;
        private final StringBuilder out = new StringBuilder(16384);

        // The axis spans lo to hi: every line's points, and a log's clock entries too.
        private Chart(List<Line> series, Timeline time, boolean seconds, String note, double lo, double hi) {
            this.series = series;
            this.time = time;
            this.seconds = seconds;
            this.note = note;
            xMin = lo == hi ? lo - 1 : lo;
            xMax = lo == hi ? hi + 1 : hi;
        }

        static Chart of(List<Rcx.DatalogEntry> log) {
            TreeMap<Integer, List<Rcx.DatalogEntry>> byType = new TreeMap<>();
            List<Rcx.DatalogEntry> clock = new ArrayList<>();
            for (Rcx.DatalogEntry e : log) {
                (e.type() == CLOCK ? clock : byType.computeIfAbsent(e.type(), t -> new ArrayList<>())).add(e);
            }
            String why = Timeline.unusable(clock);
            Timeline time = why == null ? Timeline.of(clock) : null;
            if (time == null && !clock.isEmpty()) {
                byType.put(CLOCK, clock);  // a clock that cannot be an axis is a source like the others
            }
            if (byType.isEmpty()) {
                throw new IllegalArgumentException(log.isEmpty() ? "the datalog is empty"
                        : "the datalog holds only clock entries, no values to plot");
            }
            List<Line> lines = new ArrayList<>();
            for (List<Rcx.DatalogEntry> entries : byType.values()) {
                double[] x = new double[entries.size()];
                int[] values = new int[entries.size()];
                for (int i = 0; i < x.length; i++) {
                    x[i] = entries.get(i).index();
                    values[i] = entries.get(i).value();
                }
                lines.add(new Line(entries.get(0).typeName(), x, values));
            }
            double lo = Double.MAX_VALUE;
            double hi = -Double.MAX_VALUE;
            for (Rcx.DatalogEntry e : log) {
                lo = Math.min(lo, e.index());
                hi = Math.max(hi, e.index());
            }
            return new Chart(lines, time, false, clock.size() < 2 ? null : why, lo, hi);
        }

        static Chart ofSeries(List<Series> given) {
            List<Line> lines = new ArrayList<>();
            double lo = Double.MAX_VALUE;
            double hi = -Double.MAX_VALUE;
            for (Series s : given) {
                List<Point> points = s.points();
                if (points.isEmpty()) {
                    continue;
                }
                double[] x = new double[points.size()];
                int[] values = new int[points.size()];
                for (int i = 0; i < x.length; i++) {
                    x[i] = points.get(i).seconds();
                    values[i] = points.get(i).value();
                    if (!Double.isFinite(x[i])) {
                        throw new IllegalArgumentException(s.name() + " has a point at " + x[i] + " s");
                    }
                    lo = Math.min(lo, x[i]);
                    hi = Math.max(hi, x[i]);
                }
                lines.add(new Line(s.name(), x, values));
            }
            if (lines.isEmpty()) {
                throw new IllegalArgumentException("no series holds a reading");
            }
            // From the start, which is 0: the axis reads as time since the watch began.
            return new Chart(lines, null, true, null, Math.min(lo, 0), hi);
        }

        String svg(String title) {
            int panels = series.size();
            int panelHeight = Math.max(70, Math.min(150, 460 / panels));
            int legendRows = legendRows();
            int top = 44 + 20 * legendRows + 22;
            int bottom = top + panels * panelHeight + (panels - 1) * PANEL_GAP;
            int height = bottom + 52;
            int plotWidth = WIDTH - LEFT - RIGHT;
            out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
                    .append("<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"").append(WIDTH)
                    .append("\" height=\"").append(height).append("\" viewBox=\"0 0 ").append(WIDTH).append(' ')
                    .append(height).append("\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" "
                            + "font-size=\"12\">\n")
                    .append("<title>").append(escape(title)).append("</title>\n")
                    .append("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n")
                    .append("<text x=\"").append(WIDTH / 2).append("\" y=\"26\" text-anchor=\"middle\" "
                            + "font-size=\"16\" font-weight=\"bold\">").append(escape(title)).append("</text>\n");
            legend();
            // The shared axis: its ticks run through every panel as a light grid.
            out.append("<g class=\"x-axis\" data-from=\"").append(num(xMin)).append("\" data-to=\"")
                    .append(num(xMax)).append("\" stroke=\"#dddddd\">\n");
            List<double[]> ticks = xTicks(plotWidth);
            for (double[] t : ticks) {
                String x = px(LEFT + (t[0] - xMin) / (xMax - xMin) * plotWidth);
                out.append("<line x1=\"").append(x).append("\" x2=\"").append(x).append("\" y1=\"")
                        .append(top).append("\" y2=\"").append(bottom + 5).append("\"/>\n");
            }
            out.append("</g>\n<g class=\"x-labels\" text-anchor=\"middle\">\n");
            for (double[] t : ticks) {
                String x = px(LEFT + (t[0] - xMin) / (xMax - xMin) * plotWidth);
                out.append("<text x=\"").append(x).append("\" y=\"").append(bottom + 19).append("\">")
                        .append(time != null ? Timeline.clock(t[1]) : seconds ? Seconds.label(t[1], xMax)
                                : num(t[1])).append("</text>\n");
            }
            out.append("</g>\n<text x=\"").append(LEFT + plotWidth / 2).append("\" y=\"").append(bottom + 40)
                    .append("\" text-anchor=\"middle\">")
                    .append(time != null ? "RCX clock (h:mm), from the log's clock entries"
                            : seconds ? Seconds.title(xMax)
                            : note == null ? "entry" : "entry (not the RCX clock: " + note + ")")
                    .append("</text>\n");
            int n = 0;
            for (Line s : series) {
                int panelTop = top + n * (panelHeight + PANEL_GAP);
                panel(s, COLOURS[n % COLOURS.length], panelTop, panelHeight, plotWidth);
                n++;
            }
            return out.append("</svg>\n").toString();
        }

        // The legend's rows, laid out as legend() draws them.
        private int legendRows() {
            int rows = 1;
            int x = LEFT;
            for (Line s : series) {
                int w = legendWidth(s);
                if (x + w > WIDTH - RIGHT && x > LEFT) {
                    rows++;
                    x = LEFT;
                }
                x += w;
            }
            return rows;
        }

        private static String legendText(Line s) {
            return s.name() + " (" + s.x().length + ")";
        }

        private static int legendWidth(Line s) {
            return 28 + 7 * legendText(s).length() + 18;
        }

        private void legend() {
            out.append("<g class=\"legend\">\n");
            int x = LEFT;
            int y = 50;
            int n = 0;
            for (Line s : series) {
                int w = legendWidth(s);
                if (x + w > WIDTH - RIGHT && x > LEFT) {
                    x = LEFT;
                    y += 20;
                }
                String colour = COLOURS[n++ % COLOURS.length];
                out.append("<line x1=\"").append(x).append("\" x2=\"").append(x + 22).append("\" y1=\"")
                        .append(y - 4).append("\" y2=\"").append(y - 4).append("\" stroke=\"").append(colour)
                        .append("\" stroke-width=\"3\"/><text x=\"").append(x + 28).append("\" y=\"").append(y)
                        .append("\">").append(escape(legendText(s)))
                        .append("</text>\n");
                x += w;
            }
            out.append("</g>\n");
        }

        // One source: its frame, value ticks, name and line. The panel's data-from and data-to give the values
        // at its bottom and top edges, and the x axis's the entries at its left and right, for programs that
        // read the chart.
        private void panel(Line line, String colour, int top, int height, int width) {
            int lo = Integer.MAX_VALUE;
            int hi = Integer.MIN_VALUE;
            for (int v : line.values()) {
                lo = Math.min(lo, v);
                hi = Math.max(hi, v);
            }
            int points = line.x().length;
            double span = Math.max(hi - lo, 2);
            double yMin = lo - span * 0.08;
            double yMax = hi + span * 0.08;
            double sy = height / (yMax - yMin);
            String name = line.name();
            out.append("<g class=\"panel\" data-source=\"").append(escape(name)).append("\" data-from=\"")
                    .append(num(yMin)).append("\" data-to=\"").append(num(yMax)).append("\">\n<rect x=\"")
                    .append(LEFT).append("\" y=\"").append(top).append("\" width=\"").append(width)
                    .append("\" height=\"").append(height).append("\" fill=\"none\" stroke=\"#888888\"/>\n");
            for (double v : ticks(yMin, yMax, Math.max(3, height / 30), true)) {
                String y = px(top + height - (v - yMin) * sy);
                out.append("<line x1=\"").append(LEFT - 5).append("\" x2=\"").append(LEFT).append("\" y1=\"")
                        .append(y).append("\" y2=\"").append(y).append("\" stroke=\"#888888\"/>")
                        .append("<text x=\"").append(LEFT - 8).append("\" y=\"").append(y)
                        .append("\" dy=\"4\" text-anchor=\"end\">").append(num(v)).append("</text>\n");
            }
            out.append("<text x=\"").append(LEFT).append("\" y=\"").append(top - 6).append("\" fill=\"")
                    .append(colour).append("\" font-weight=\"bold\">").append(escape(name)).append("</text>\n");
            out.append("<path class=\"series\" data-source=\"").append(escape(name)).append("\" data-points=\"")
                    .append(points).append("\" fill=\"none\" stroke=\"").append(colour)
                    .append("\" stroke-width=\"").append(points == 1 ? "5" : "1.5")
                    .append("\" stroke-linejoin=\"round\" stroke-linecap=\"round\" d=\"");
            // Whole pixels in relative steps keep 2,000 entries to a few kilobytes; a lone point is a dot.
            long x0 = 0;
            long y0 = 0;
            for (int i = 0; i < points; i++) {
                long x = Math.round(LEFT + (line.x()[i] - xMin) / (xMax - xMin) * width);
                long y = Math.round(top + height - (line.values()[i] - yMin) * sy);
                if (i == 0) {
                    out.append('M').append(x).append(' ').append(y).append(points == 1 ? "h0" : "l");
                } else {
                    step(x - x0, i > 1);
                    step(y - y0, true);
                }
                x0 = x;
                y0 = y;
            }
            out.append("\"/>\n</g>\n");
        }

        private void step(long delta, boolean separate) {
            if (separate && delta >= 0) {
                out.append(' ');
            }
            out.append(delta);
        }

        // Pairs of (axis position, label value): entry numbers or seconds, or clock minutes mapped back to
        // entries.
        private List<double[]> xTicks(int width) {
            List<double[]> ticks = new ArrayList<>();
            if (seconds) {
                double step = Seconds.step(xMax - xMin, Math.max(1, width / 80));
                for (long k = (long) Math.ceil(xMin / step); k * step <= xMax + 1e-9; k++) {
                    ticks.add(new double[] {k * step, k * step});
                }
                return ticks;
            }
            if (time == null) {
                for (double v : ticks(xMin, xMax, width / 80, true)) {
                    ticks.add(new double[] {v, v});
                }
                return ticks;
            }
            double from = time.at(xMin);
            double to = time.at(xMax);
            double step = Timeline.step(to - from, Math.max(1, width / 80));
            // Counted, not summed: a step small beside the minutes could not move a sum.
            for (long k = (long) Math.ceil(from / step); k * step <= to + 1e-9; k++) {
                ticks.add(new double[] {time.entry(k * step), k * step});
            }
            return ticks;
        }
    }

    /**
     * The RCX's clock along the log: the times of its clock entries by entry number, with the entries
     * between two of them spread evenly, and the log's mean pace before the first and after the last.
     */
    private record Timeline(double[] entry, double[] minutes, double pace) {
        /** Why the clock entries cannot be the time axis, or null when they can. */
        static String unusable(List<Rcx.DatalogEntry> clock) {
            int n = clock.size();
            if (n < 2) {
                return "it has one entry";
            }
            for (int i = 1; i < n; i++) {
                // Two times at one entry would put the entries between them at no time at all.
                if (clock.get(i).index() <= clock.get(i - 1).index()) {
                    return "its entries' numbers do not increase";
                }
                if (clock.get(i).value() < clock.get(i - 1).value()) {
                    return "it goes back";  // set, or past midnight
                }
            }
            return clock.get(n - 1).value() > clock.get(0).value() ? null : "it does not go forward";
        }

        /** The clock of entries that {@link #unusable} accepts. */
        static Timeline of(List<Rcx.DatalogEntry> clock) {
            int n = clock.size();
            double[] entry = new double[n];
            double[] minutes = new double[n];
            for (int i = 0; i < n; i++) {
                entry[i] = clock.get(i).index();
                minutes[i] = clock.get(i).value();
            }
            return new Timeline(entry, minutes, (minutes[n - 1] - minutes[0]) / (entry[n - 1] - entry[0]));
        }

        double at(double e) {
            int n = entry.length;
            if (e <= entry[0]) {
                return minutes[0] - (entry[0] - e) * pace;
            }
            for (int i = 1; i < n; i++) {
                if (e <= entry[i]) {
                    return minutes[i - 1] + (e - entry[i - 1]) / (entry[i] - entry[i - 1])
                            * (minutes[i] - minutes[i - 1]);
                }
            }
            return minutes[n - 1] + (e - entry[n - 1]) * pace;
        }

        double entry(double m) {
            int n = entry.length;
            if (m <= minutes[0]) {
                return entry[0] - (minutes[0] - m) / pace;
            }
            for (int i = 1; i < n; i++) {
                if (m <= minutes[i] && minutes[i] > minutes[i - 1]) {
                    return entry[i - 1] + (m - minutes[i - 1]) / (minutes[i] - minutes[i - 1])
                            * (entry[i] - entry[i - 1]);
                }
            }
            return entry[n - 1] + (m - minutes[n - 1]) / pace;
        }

        // A step of whole minutes that a clock reader counts in, giving at most `most` gaps: past a day, 1, 2
        // or 5 times a power of ten days, so that a clock set far apart still gets a handful of ticks.
        static double step(double span, int most) {
            for (int s : new int[] {1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 720}) {
                if (span / s <= most) {
                    return s;
                }
            }
            for (double days = 1; ; days *= 10) {
                for (int m : new int[] {1, 2, 5}) {
                    if (span / (1440 * days * m) <= most) {
                        return 1440 * days * m;
                    }
                }
            }
        }

        static String clock(double minutes) {
            long m = Math.round(minutes);
            long h = Math.floorDiv(m, 60);
            long mm = Math.floorMod(m, 60);
            return h + ":" + (mm < 10 ? "0" : "") + mm;
        }
    }

    /** An axis of seconds from the start, labelled as a stopwatch reads: seconds, then m:ss, then h:mm. */
    private static final class Seconds {
        private Seconds() {}

        // A step a stopwatch counts in, giving at most `most` gaps: past a day, whole days as the clock's are.
        static double step(double span, int most) {
            for (int s : new int[] {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800,
                21600, 43200}) {
                if (span / s <= most) {
                    return s;
                }
            }
            return 60 * Timeline.step(span / 60, most);
        }

        // The label's form follows the axis's end, so that every label of one axis reads alike.
        static String label(double at, double end) {
            long s = Math.round(at);
            if (end < 60) {
                return Long.toString(s);
            }
            if (end < 3600) {
                return s / 60 + ":" + two(s % 60);
            }
            return s / 3600 + ":" + two(s / 60 % 60) + (s % 60 == 0 ? "" : ":" + two(s % 60));
        }

        static String title(double end) {
            return end < 60 ? "seconds from the start" : end < 3600 ? "time from the start (m:ss)"
                    : "time from the start (h:mm)";
        }

        private static String two(long n) {
            return (n < 10 ? "0" : "") + n;
        }
    }

    // Round steps (1, 2 or 5 times a power of ten) across [lo, hi], at most about `most` of them.
    private static List<Double> ticks(double lo, double hi, int most, boolean whole) {
        double raw = (hi - lo) / Math.max(1, most);
        double power = Math.pow(10, Math.floor(Math.log10(raw)));
        double step = power * (raw <= power ? 1 : raw <= 2 * power ? 2 : raw <= 5 * power ? 5 : 10);
        if (whole) {
            step = Math.max(1, step);
        }
        for (;;) {
            List<Double> ticks = new ArrayList<>();
            for (double v = Math.ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
                ticks.add(Math.abs(v) < step * 1e-9 ? 0 : v);
            }
            // An axis needs two labels to be read; a smaller round step gives them.
            double p = Math.pow(10, Math.floor(Math.log10(step) + 1e-9));
            double m = Math.round(step / p);
            double smaller = m == 5 ? 2 * p : m == 2 ? p : p / 2;
            if (ticks.size() >= 2 || whole && smaller < 1) {
                return ticks;
            }
            step = smaller;
        }
    }

    // A position on the page, to a tenth of a pixel.
    private static String px(double v) {
        return num(Math.round(v * 10) / 10.0);
    }

    // A number as SVG wants it: six significant digits at most, no exponent, no trailing zeros.
    private static String num(double v) {
        if (v == Math.rint(v) && Math.abs(v) < 1e9) {
            return Long.toString((long) v);
        }
        return new BigDecimal(v).round(new MathContext(6)).stripTrailingZeros().toPlainString();
    }

    // XML's escapes, and no control character, which XML 1.0 does not allow.
    private static String escape(String text) {
        return Printable.of(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                .replace("\"", "&quot;");
    }
}
