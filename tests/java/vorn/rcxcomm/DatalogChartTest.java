package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.xml.parsers.DocumentBuilderFactory;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.w3c.dom.Document;
import org.w3c.dom.Element;
import org.w3c.dom.NodeList;

/**
 * The datalog's chart as users make it, with rcx datalog --plot against rcxsim and with rcx plot from a
 * CSV: read back with the JDK's XML parser, every source's line must pass through its values in order.
 */
class DatalogChartTest {
    @TempDir
    static Path dir;
    private static Tool tool;

    @BeforeAll
    static void copyTheJar() throws Exception {
        tool = new Tool(dir);
    }

    /** One entry of a CSV that rcx datalog --csv wrote. */
    record Entry(int index, String source, int value) {}

    static List<Entry> csv(String text) {
        String[] lines = text.split("\n");
        assertEquals("index,type,value", lines[0]);
        List<Entry> log = new ArrayList<>();
        for (int i = 1; i < lines.length; i++) {
            String[] f = lines[i].split(",");
            log.add(new Entry(Integer.parseInt(f[0]), f[1], Integer.parseInt(f[2])));
        }
        return log;
    }

    static Document parse(String svg) throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setNamespaceAware(true);
        return factory.newDocumentBuilder().parse(new ByteArrayInputStream(svg.getBytes(StandardCharsets.UTF_8)));
    }

    static List<Element> elements(Document doc, String tag, String cls) {
        List<Element> found = new ArrayList<>();
        NodeList all = doc.getElementsByTagNameNS("http://www.w3.org/2000/svg", tag);
        for (int i = 0; i < all.getLength(); i++) {
            Element e = (Element) all.item(i);
            if (cls == null || e.getAttribute("class").equals(cls)) {
                found.add(e);
            }
        }
        return found;
    }

    static double number(Element e, String attribute) {
        return Double.parseDouble(e.getAttribute(attribute));
    }

    /** A series' line as absolute page positions: "M x y" then relative steps, or "M x y h0" for one point. */
    static List<double[]> points(String d) {
        Matcher m = Pattern.compile("-?\\d+(\\.\\d+)?").matcher(d);
        List<Double> numbers = new ArrayList<>();
        while (m.find()) {
            numbers.add(Double.parseDouble(m.group()));
        }
        List<double[]> points = new ArrayList<>();
        if (d.endsWith("h0")) {
            points.add(new double[] {numbers.get(0), numbers.get(1)});
            return points;
        }
        double x = 0;
        double y = 0;
        for (int i = 0; i + 1 < numbers.size(); i += 2) {
            x += numbers.get(i);
            y += numbers.get(i + 1);
            points.add(new double[] {x, y});
        }
        return points;
    }

    /**
     * Checks a chart against the log it was drawn from: the sources it shows, in the legend and as lines,
     * each line's points at its entries' numbers and values (within a pixel, read back through the scales
     * the chart gives), and its x axis.
     */
    static void check(String svg, List<Entry> log, List<String> sources, String xAxis) throws Exception {
        Document doc = parse(svg);
        assertTrue(doc.getDocumentElement().getElementsByTagNameNS("*", "title").item(0).getTextContent()
                .endsWith(", " + log.size() + (log.size() == 1 ? " entry" : " entries")), "the title's count");
        Map<String, List<Entry>> bySource = new LinkedHashMap<>();
        for (Entry e : log) {
            bySource.computeIfAbsent(e.source(), s -> new ArrayList<>()).add(e);
        }
        String legend = elements(doc, "g", "legend").get(0).getTextContent();
        Element axis = elements(doc, "g", "x-axis").get(0);
        assertTrue(svg.contains(">" + xAxis), "the x axis: " + xAxis);
        List<Element> panels = elements(doc, "g", "panel");
        List<String> shown = new ArrayList<>();
        for (Element panel : panels) {
            String source = panel.getAttribute("data-source");
            shown.add(source);
            assertTrue(legend.contains(source + " (" + bySource.get(source).size() + ")"), legend);
            Element frame = (Element) panel.getElementsByTagNameNS("*", "rect").item(0);
            Element line = (Element) panel.getElementsByTagNameNS("*", "path").item(0);
            assertEquals(source, line.getAttribute("data-source"));
            List<Entry> entries = bySource.get(source);
            List<double[]> points = points(line.getAttribute("d"));
            assertEquals(entries.size(), points.size(), source + "'s points");
            double left = number(frame, "x");
            double width = number(frame, "width");
            double bottom = number(frame, "y") + number(frame, "height");
            double height = number(frame, "height");
            double perX = (number(axis, "data-to") - number(axis, "data-from")) / width;
            double perY = (number(panel, "data-to") - number(panel, "data-from")) / height;
            for (int i = 0; i < entries.size(); i++) {
                double index = number(axis, "data-from") + (points.get(i)[0] - left) * perX;
                double value = number(panel, "data-from") + (bottom - points.get(i)[1]) * perY;
                Entry e = entries.get(i);
                assertEquals(e.index(), index, perX, source + "'s point " + i + " is at its entry");
                assertEquals(e.value(), value, perY, source + "'s point " + i + " has its value");
            }
        }
        assertEquals(sources, shown);
    }

    private static final String CLOCK_AXIS = "RCX clock (h:mm)";

    @ParameterizedTest(name = "{0} entries, usb {1}")
    @CsvSource(delimiter = ';', value = {
        // One clock entry cannot make an axis: the clock is a source then.
        "1; false; sensor 1; entry",
        "10; true; variable 3,timer 0,sensor 1,clock; entry",
        "300; false; variable 3,timer 0,sensor 1; " + CLOCK_AXIS,
        "2000; true; variable 3,timer 0,sensor 1; " + CLOCK_AXIS})
    void theChartShowsEverySourceWithItsValuesInOrder(int size, boolean usb, String sources, String xAxis)
            throws Exception {
        Path svg = dir.resolve("log-" + size + ".svg");
        try (Rcxsim sim = new Rcxsim(usb, "--datalog", Integer.toString(size))) {
            Tool.Run run = tool.run(sim, usb, "datalog", "--csv", "--plot", svg.toString());
            assertEquals(0, run.status(), run::toString);
            List<Entry> log = csv(run.out());
            assertEquals(size, log.size(), "the table still goes to standard output");
            assertTrue(run.err().contains(String.format(java.util.Locale.ROOT, "rcx: the chart of %,d entr", size)),
                    run::toString);
            String chart = Files.readString(svg);
            check(chart, log, List.of(sources.split(",")), xAxis);
            if (size == 2000) {
                assertTrue(chart.length() < 16_000, "a few kilobytes, not " + chart.length() + " bytes");
            }
        }
    }

    @Test
    void plotMinusPutsTheChartOnStandardOutputInsteadOfTheTable() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--datalog", "120")) {
            List<Entry> log = csv(tool.run(sim, false, "-q", "datalog", "--csv").out());
            Tool.Run run = tool.run(sim, false, "-q", "datalog", "--plot=-");
            assertEquals(0, run.status(), run::toString);
            assertEquals("", run.err());
            check(run.out(), log, List.of("variable 3", "timer 0", "sensor 1"), CLOCK_AXIS);
            Tool.Run both = tool.run(sim, false, "datalog", "--csv", "--plot", "-");
            assertEquals(2, both.status(), both::toString);
        }
    }

    @Test
    void anEmptyDatalogIsSaidAndWritesNoChart() throws Exception {
        Path svg = dir.resolve("empty.svg");
        try (Rcxsim sim = new Rcxsim(false, "--datalog", "0")) {
            Tool.Run run = tool.run(sim, false, "datalog", "--plot", svg.toString());
            assertEquals(1, run.status(), run::toString);
            assertTrue(run.err().endsWith("rcx: the datalog is empty, so no chart was written to " + svg + "\n"),
                    run::toString);
            assertFalse(Files.exists(svg));
            Tool.Run out = tool.run(sim, false, "datalog", "--plot", "-");
            assertEquals(1, out.status(), out::toString);
            assertEquals("", out.out());
        }
    }

    @Test
    void aChartThatCannotBeWrittenFailsBeforeTheTowerIsWoken() throws Exception {
        Path file = Files.writeString(dir.resolve("a-file"), "");
        Path csv = Files.writeString(dir.resolve("one.csv"), "index,type,value\n1,sensor 1,5\n");
        Map<String, String> cases = Map.of(
                dir.resolve("no/such/dir/log.svg").toString(), "No such file or directory",
                file.resolve("log.svg").toString(), "No such file or directory",
                dir.toString(), "Is a directory");
        for (var c : cases.entrySet()) {
            // A port that does not exist: any attempt to open it would say so.
            Tool.Run run = tool.run(Map.of(), "--port", "/nonexistent/tty", "datalog", "--plot", c.getKey());
            assertEquals(1, run.status(), run::toString);
            assertEquals("rcx: cannot write " + c.getKey() + ": " + c.getValue() + "\n", run.err());
            Tool.Run plot = tool.run(Map.of(), "plot", csv.toString(), "--out", c.getKey());
            assertEquals("rcx: cannot write " + c.getKey() + ": " + c.getValue() + "\n", plot.err());
        }
    }

    @Test
    void plotDrawsTheSameChartFromTheCsv() throws Exception {
        Path csv = dir.resolve("log.csv");
        Path fromTower = dir.resolve("tower.svg");
        Path fromCsv = dir.resolve("csv.svg");
        try (Rcxsim sim = new Rcxsim(false, "--datalog", "300")) {
            Tool.Run run = tool.run(sim, false, "-q", "datalog", "--csv", "--plot", fromTower.toString());
            assertEquals(0, run.status(), run::toString);
            Files.writeString(csv, run.out());
        }
        // A chart written over one of its owner's alone stays so.
        Files.writeString(fromCsv, "an older chart");
        Files.setPosixFilePermissions(fromCsv, PosixFilePermissions.fromString("rw-------"));
        Tool.Run plot = tool.run(Map.of(), "plot", csv.toString(), "--out", fromCsv.toString());
        assertEquals(0, plot.status(), plot::toString);
        assertEquals("rw-------", PosixFilePermissions.toString(
                Files.getPosixFilePermissions(fromCsv)));
        Tool.Run toOut = tool.run(Map.of(), "plot", csv.toString());
        assertEquals(Files.readString(fromCsv), toOut.out() + "\n".repeat(toOut.out().endsWith("\n") ? 0 : 1));
        // The same chart but for its title's date, which is the CSV's.
        String untitled = Files.readString(fromTower).replaceAll("of [0-9: -]+,", "");
        assertEquals(untitled, Files.readString(fromCsv).replaceAll("of [0-9: -]+,", ""));
    }

    /**
     * Logs that a user can write or an RCX can hold, whose clock entries are no time axis or one that spans
     * years: each is drawn in a chart whose size follows its entries, with at most one tick per 80 pixels.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = ';', value = {
        "two clock entries at one index; 1,sensor 1,10|5,clock,0|5,clock,10|100,sensor 1,20; sensor 1,clock; "
                + "entry (not the RCX clock: its entries' numbers do not increase)",
        "clock entries out of order; 1,sensor 1,10|9,clock,20|3,clock,30|100,sensor 1,20; sensor 1,clock; "
                + "entry (not the RCX clock: its entries' numbers do not increase)",
        "a clock that goes back; 1,clock,1000|50,sensor 2,3|99,clock,10; sensor 2,clock; "
                + "entry (not the RCX clock: it goes back)",
        "a clock that stands; 1,clock,5|50,sensor 2,3|99,clock,5; sensor 2,clock; "
                + "entry (not the RCX clock: it does not go forward)",
        "the clock's extremes, an entry apart; 1,sensor 1,1|2,clock,-32768|3,clock,32767|65535,sensor 1,2; "
                + "sensor 1; " + CLOCK_AXIS,
        "a clock's minute over the whole log; 1,clock,0|65535,clock,1|30000,variable 0,-32768; variable 0; "
                + CLOCK_AXIS})
    void aHostileClockGivesABoundedChart(String what, String entries, String sources, String xAxis)
            throws Exception {
        String text = "index,type,value\n" + entries.replace('|', '\n') + "\n";
        Path csv = Files.writeString(dir.resolve("hostile.csv"), text);
        Path svg = dir.resolve("hostile.svg");
        Tool.Run run = tool.run(Map.of(), "plot", csv.toString(), "--out", svg.toString());
        assertEquals(0, run.status(), run::toString);
        String chart = Files.readString(svg);
        List<Entry> log = csv(text);
        check(chart, log, List.of(sources.split(",")), xAxis);
        // The frame is 704 pixels wide.
        int ticks = elements(parse(chart), "g", "x-labels").get(0).getElementsByTagNameNS("*", "text").getLength();
        assertTrue(ticks >= 2 && ticks <= 704 / 80 + 1, ticks + " ticks");
        assertTrue(chart.length() < 8_000, "a few kilobytes, not " + chart.length() + " bytes");
    }

    /**
     * A JVM without the memory the job needs fails as any failure does: one line and status 1, no stack
     * trace. The largest log a CSV can hold, in a heap of 4 MB.
     */
    @Test
    void runningOutOfMemoryIsOneLine() throws Exception {
        StringBuilder text = new StringBuilder("index,type,value\n");
        for (int i = 1; i <= 65535; i++) {
            text.append(i).append(",sensor ").append(i % 3 + 1).append(',').append(i * 7 % 65536 - 32768).append('\n');
        }
        Path csv = Files.writeString(dir.resolve("largest.csv"), text);
        Tool.Run run = tool.run(tool.builder(Map.of(), List.of("-Xmx4m"), "plot", csv.toString(), "--out",
                dir.resolve("largest.svg").toString()), "");
        assertEquals(1, run.status(), run::toString);
        assertTrue(run.err().matches("rcx: out of memory \\([^\n]*\\); start Java with more \\(-Xmx\\)[^\n]*\n"),
                run::toString);
    }

    /** What spreadsheets and other systems write: a byte-order mark, CRLF or CR line ends, all one log. */
    @Test
    void aCsvIsReadWhateverItsLineEnds() throws Exception {
        String lf = "index,type,value\n1,sensor 1,5\n2,clock,600\n3,variable 2,-7\n";
        List<Rcx.DatalogEntry> expected = Datalog.readCsv(Files.writeString(dir.resolve("lf.csv"), lf));
        assertEquals(List.of(new Rcx.DatalogEntry(1, 0x40, 5), new Rcx.DatalogEntry(2, 0x80, 600),
                new Rcx.DatalogEntry(3, 2, -7)), expected);
        Map<String, String> files = Map.of(
                "crlf.csv", lf.replace("\n", "\r\n"),
                "cr.csv", lf.replace("\n", "\r"),
                "bom-crlf.csv", "\uFEFF" + lf.replace("\n", "\r\n"),
                "bom-cr-no-last-end.csv", "\uFEFF" + lf.replace("\n", "\r").stripTrailing(),
                "blank-cr-lines.csv", lf.replace("\n", "\r\r"));
        for (var f : files.entrySet()) {
            Path csv = Files.writeString(dir.resolve(f.getKey()), f.getValue());
            assertEquals(expected, Datalog.readCsv(csv), f.getKey());
        }
        // Lines are still counted one a line end, so a message points at the right one.
        Path bad = Files.writeString(dir.resolve("bad-cr.csv"), "\uFEFFindex,type,value\r1,sensor 1,5\r\r"
                + "x,sensor 1,5\r\n");
        Tool.Run run = tool.run(Map.of(), "plot", bad.toString());
        assertEquals("rcx: " + bad + ":4: the index is not a number: 'x'\n", run.err());
    }

    @Test
    void aCsvThatIsNoDatalogIsRefusedAtItsLine() throws Exception {
        String header = "index,type,value\n";
        Map<String, String> cases = new LinkedHashMap<>();
        cases.put("1,sensor 1,5\n", ":1: not a datalog's CSV: the first line is not \"index,type,value\"");
        cases.put(header + "1,sensor 1,5\n2,lamp 1,5\n", ":3: no datalog source is called 'lamp 1'");
        cases.put(header + "1,sensor 1,40000\n", ":2: the value must be -32768 to 32767, not 40000");
        cases.put(header + "1,sensor 1\n", ":2: an entry has 3 fields (index, type, value), not 2");
        cases.put(header + "x,sensor 1,4\n", ":2: the index is not a number: 'x'");
        // A field is quoted with nothing in it that a terminal would act on.
        cases.put(header + "1,sensor\u001b[2J,4\n", ":2: no datalog source is called 'sensor\\x1b[2J'");
        cases.put(header + "1,sensor 1,\u009b5m\n", ":2: the value is not a number: '\\x9b5m'");
        cases.put(header, "");
        for (var c : cases.entrySet()) {
            Path csv = Files.writeString(dir.resolve("bad.csv"), c.getKey());
            Tool.Run run = tool.run(Map.of(), "plot", csv.toString());
            assertEquals(1, run.status(), run::toString);
            assertEquals("", run.out());
            assertEquals(c.getValue().isEmpty() ? "rcx: the datalog is empty, so no chart was written\n"
                    : "rcx: " + csv + c.getValue() + "\n", run.err());
        }
        Tool.Run endless = tool.run(Map.of(), "plot", "/dev/zero");
        assertEquals("rcx: /dev/zero:1: line is longer than 200 characters, more than a datalog's CSV has\n",
                endless.err());
        Tool.Run missing = tool.run(Map.of(), "plot", dir.resolve("none.csv").toString());
        assertEquals("rcx: cannot read " + dir.resolve("none.csv") + ": No such file or directory\n", missing.err());
    }

    /**
     * Readings over time, as a watch of 30 seconds and one of 3 hours hand them to the chart: each series in
     * its panel, every point at its time and value, and an axis whose ticks a stopwatch reads.
     */
    @ParameterizedTest(name = "{0} s every {1} s")
    @CsvSource(delimiter = ';', value = {
        "30; 0.1; seconds from the start; 0,5,10,15,20,25,30",
        "90; 0.25; time from the start (m:ss); 0:00,0:15,0:30,0:45,1:00,1:15,1:30",
        "10800; 2; time from the start (h:mm); 0:00,0:30,1:00,1:30,2:00,2:30,3:00"})
    void readingsOverTimeAreDrawnOnAnAxisOfSeconds(double span, double every, String title, String labels)
            throws Exception {
        List<Datalog.Point> sensor = new ArrayList<>();
        List<Datalog.Point> timer = new ArrayList<>();
        for (int i = 0; i * every <= span + 1e-9; i++) {
            double t = i * every;
            sensor.add(new Datalog.Point(t, (int) Math.round(50 + 40 * Math.sin(t / span * 7))));
            timer.add(new Datalog.Point(t + every / 2, (int) (t * 10) % 32768));
        }
        List<Datalog.Series> series = List.of(new Datalog.Series("sensor 1", sensor),
                new Datalog.Series("nothing read", List.of()), new Datalog.Series("timer 0", timer));
        String svg = Datalog.toSvg("a watch", series);
        Document doc = parse(svg);
        assertTrue(svg.contains(">" + title + "</text>"), title);
        List<String> shown = new ArrayList<>();
        NodeList texts = elements(doc, "g", "x-labels").get(0).getElementsByTagNameNS("*", "text");
        for (int i = 0; i < texts.getLength(); i++) {
            shown.add(texts.item(i).getTextContent());
        }
        assertEquals(List.of(labels.split(",")), shown);
        Element axis = elements(doc, "g", "x-axis").get(0);
        assertEquals(0, number(axis, "data-from"));
        List<Element> panels = elements(doc, "g", "panel");
        assertEquals(List.of("sensor 1", "timer 0"), List.of(panels.get(0).getAttribute("data-source"),
                panels.get(1).getAttribute("data-source")), "an empty series has no panel");
        for (int p = 0; p < 2; p++) {
            Element panel = panels.get(p);
            List<Datalog.Point> expected = p == 0 ? sensor : timer;
            Element frame = (Element) panel.getElementsByTagNameNS("*", "rect").item(0);
            Element line = (Element) panel.getElementsByTagNameNS("*", "path").item(0);
            List<double[]> points = points(line.getAttribute("d"));
            assertEquals(expected.size(), points.size());
            double perX = (number(axis, "data-to") - number(axis, "data-from")) / number(frame, "width");
            double perY = (number(panel, "data-to") - number(panel, "data-from")) / number(frame, "height");
            double bottom = number(frame, "y") + number(frame, "height");
            for (int i = 0; i < points.size(); i++) {
                double at = number(axis, "data-from") + (points.get(i)[0] - number(frame, "x")) * perX;
                double value = number(panel, "data-from") + (bottom - points.get(i)[1]) * perY;
                assertEquals(expected.get(i).seconds(), at, perX, "point " + i + "'s time");
                assertEquals(expected.get(i).value(), value, perY, "point " + i + "'s value");
            }
        }
    }
}
