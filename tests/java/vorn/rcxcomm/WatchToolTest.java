package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import org.w3c.dom.Document;
import org.w3c.dom.Element;

/** rcx watch as users run it against rcxsim: its CSV, its chart, its table on a terminal, and how it ends. */
class WatchToolTest {
    @TempDir
    static Path dir;
    private static Tool tool;

    @BeforeAll
    static void copyTheJarAlone() throws Exception {
        tool = new Tool(dir);
    }

    /** The CSV's rounds: the time, then each value (null for a failed reading). */
    private static List<double[]> rounds(String out, String header) {
        String[] lines = out.split("\n");
        assertEquals(header, lines[0]);
        List<double[]> rounds = new ArrayList<>();
        for (int i = 1; i < lines.length; i++) {
            assertTrue(lines[i].matches("\\d+\\.\\d{3}(,-?\\d*)+"), lines[i]);
            String[] f = lines[i].split(",", -1);
            double[] r = new double[f.length];
            for (int j = 0; j < f.length; j++) {
                r[j] = Double.parseDouble(f[j]);
            }
            rounds.add(r);
        }
        return rounds;
    }

    @Test
    void offATerminalEachRoundIsALineOfItsTimeAndValues() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--input", "2=300")) {
            Tool.Run run = tool.run(sim, false, "watch", "sensor", "1", "sensor-raw", "2", "timer", "0", "--for", "1");
            assertEquals(0, run.status(), run.toString());
            List<double[]> rounds = rounds(run.out(), "time,sensor 1,sensor-raw 2,timer 0");
            assertTrue(rounds.size() > 2, run.toString());
            double before = -1;
            for (double[] r : rounds) {
                assertTrue(r[0] >= before && r[0] < 1.5, "times from 0, in order: " + r[0]);
                before = r[0];
                assertEquals(45, r[1]);
                assertEquals(300, r[2]);
            }
        }
    }

    // At 2400 baud a reading is 22 bytes of 11 bits: about 0.1 s. A rotation sensor turned by its motor changes.
    @Test
    void aPacedWatchFollowsAChangingInputAtTheLinesRate() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--baud", "2400")) {
            Tool.Run run = tool.runWithInput(Map.of(), "sensor 1 rotation\nmotor A on\nwatch sensor 1 --for 3 --csv\n",
                    "--port", sim.device(), "shell");
            assertEquals(0, run.status(), run.toString());
            List<double[]> rounds = rounds(run.out(), "time,sensor 1");
            assertTrue(rounds.size() >= 5 && rounds.size() <= 3 / (22 * 11 / 2400.0) + 2, rounds.size() + " rounds");
            for (int i = 1; i < rounds.size(); i++) {
                assertTrue(rounds.get(i)[1] >= rounds.get(i - 1)[1], "turning forward: " + run.out());
            }
            assertTrue(rounds.get(rounds.size() - 1)[1] > rounds.get(0)[1], run.out());
        }
    }

    @Test
    void aFailedReadingIsAnEmptyFieldAndTheWatchGoesOn() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--no-reply", "0.5", "--seed", "3")) {
            Tool.Run run = tool.run(sim, false, "-r", "1", "watch", "sensor", "1", "sensor-raw", "1", "--for", "3");
            assertEquals(0, run.status(), run.toString());
            String[] lines = run.out().split("\n");
            assertEquals("time,sensor 1,sensor-raw 1", lines[0]);
            int failed = 0;
            int read = 0;
            for (int i = 1; i < lines.length; i++) {
                String[] f = lines[i].split(",", -1);
                assertEquals(3, f.length, lines[i]);
                for (int j = 1; j < 3; j++) {
                    if (f[j].isEmpty()) {
                        failed++;
                    } else {
                        assertEquals(j == 1 ? "45" : "712", f[j], lines[i]);
                        read++;
                    }
                }
            }
            assertTrue(failed > 0 && read > 0, failed + " failed, " + read + " read: " + run.out());
            // Said once for each value and cause, not once a round.
            for (String name : List.of("sensor 1", "sensor-raw 1")) {
                assertEquals(1, run.err().split("rcx: " + name + " not read: no response from rcx; ", -1).length - 1,
                        run.err());
            }
        }
    }

    @Test
    void itsChartHoldsEveryReadingAtItsTime() throws Exception {
        Path chart = dir.resolve("watch.svg");
        try (Rcxsim sim = new Rcxsim(false)) {
            Tool.Run run = tool.runWithInput(Map.of(), "sensor 2 rotation\nmotor B on\nwatch sensor 2 sensor 1 --for 1 "
                    + "--every 50 --csv --plot " + chart + "\n", "--port", sim.device(), "shell");
            assertEquals(0, run.status(), run.toString());
            List<double[]> rounds = rounds(run.out(), "time,sensor 2,sensor 1");
            Document doc = DatalogChartTest.parse(Files.readString(chart));
            Element axis = DatalogChartTest.elements(doc, "g", "x-axis").get(0);
            List<Element> panels = DatalogChartTest.elements(doc, "g", "panel");
            assertEquals("sensor 2", panels.get(0).getAttribute("data-source"));
            assertEquals("sensor 1", panels.get(1).getAttribute("data-source"));
            for (int p = 0; p < 2; p++) {
                Element panel = panels.get(p);
                Element frame = (Element) panel.getElementsByTagNameNS("*", "rect").item(0);
                Element line = (Element) panel.getElementsByTagNameNS("*", "path").item(0);
                List<double[]> points = DatalogChartTest.points(line.getAttribute("d"));
                assertEquals(rounds.size(), points.size());
                double perX = (DatalogChartTest.number(axis, "data-to") - DatalogChartTest.number(axis, "data-from"))
                        / DatalogChartTest.number(frame, "width");
                double perY = (DatalogChartTest.number(panel, "data-to")
                        - DatalogChartTest.number(panel, "data-from")) / DatalogChartTest.number(frame, "height");
                double bottom = DatalogChartTest.number(frame, "y") + DatalogChartTest.number(frame, "height");
                for (int i = 0; i < points.size(); i++) {
                    double at = DatalogChartTest.number(axis, "data-from")
                            + (points.get(i)[0] - DatalogChartTest.number(frame, "x")) * perX;
                    double value = DatalogChartTest.number(panel, "data-from") + (bottom - points.get(i)[1]) * perY;
                    assertEquals(rounds.get(i)[0], at, perX + 0.001, "point " + i + "'s time");
                    assertEquals(rounds.get(i)[1 + p], value, perY, "point " + i + "'s value");
                }
            }
        }
    }

    private static Process start(Rcxsim sim, Path out, String input, String... args) throws Exception {
        List<String> all = new ArrayList<>(List.of("--port", sim.device()));
        all.addAll(List.of(args));
        Process p = tool.builder(all.toArray(String[]::new)).redirectOutput(out.toFile())
                .redirectError(out.resolveSibling(out.getFileName() + ".err").toFile()).start();
        p.getOutputStream().write(input.getBytes(StandardCharsets.UTF_8));
        p.getOutputStream().flush();
        return p;
    }

    private static void interruptOnceItPrinted(Process p, Path out, int lines) throws Exception {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(Tool.BOUND_SECONDS);
        while (Files.readAllLines(out).size() < lines) {
            assertTrue(System.nanoTime() < end && p.isAlive(), "the watch printed nothing");
            Thread.sleep(20);
        }
        assertEquals(0, new ProcessBuilder("kill", "-INT", Long.toString(p.pid())).start().waitFor());
    }

    @Test
    void ctrlCEndsTheWatchWithStatus130() throws Exception {
        Path out = dir.resolve("interrupted.txt");
        try (Rcxsim sim = new Rcxsim(false)) {
            Process p = start(sim, out, "", "watch", "sensor", "1");
            p.getOutputStream().close();
            interruptOnceItPrinted(p, out, 3);
            Tool.Run run = Tool.finish(p, out, out.resolveSibling(out.getFileName() + ".err"));
            assertEquals(130, run.status(), run.toString());
            assertTrue(run.err().matches("(?s).*rcx: watch stopped by Ctrl-C after \\d+ rounds\n"), run.err());
            rounds(run.out(), "time,sensor 1");
        }
    }

    @Test
    void ctrlCInTheShellEndsTheWatchAndNotTheSession() throws Exception {
        Path out = dir.resolve("shell.txt");
        try (Rcxsim sim = new Rcxsim(false)) {
            Process p = start(sim, out, "watch sensor 1\n", "shell");
            interruptOnceItPrinted(p, out, 3);
            p.getOutputStream().write("ping\n".getBytes(StandardCharsets.UTF_8));
            p.getOutputStream().close();
            Tool.Run run = Tool.finish(p, out, out.resolveSibling(out.getFileName() + ".err"));
            assertTrue(run.out().endsWith("\nalive\n"), run.toString());
            assertTrue(run.err().contains("\nrcx: watch stopped by Ctrl-C after "), run.err());
            assertEquals(0, run.status(), "a watch ended by Ctrl-C is no failed line: " + run);
        }
    }

    @Test
    void aTowerThatIsGoneEndsTheWatchWithStatus3() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--hangup-after", "20")) {
            Tool.Run run = tool.run(sim, false, "watch", "sensor", "1");
            assertEquals(3, run.status(), run.toString());
            assertTrue(run.err().contains("is gone"), run.err());
            assertTrue(rounds(run.out(), "time,sensor 1").size() >= 10, run.out());
        }
    }

    /**
     * A watch whose chart has nothing to draw ends with the status of what ended it, and says so: the tower
     * gone before any reading (3), an RCX that never answers until --for (1, as an empty datalog's chart is),
     * and Ctrl-C while a reading is being retried (130, the watch's own message).
     */
    @Test
    void aChartWithNothingToDrawKeepsTheWatchsStatus() throws Exception {
        Path svg = dir.resolve("nothing.svg");
        String none = "rcx: no series holds a reading, so no chart was written to " + svg + "\n";
        try (Rcxsim sim = new Rcxsim(false, "--hangup-after", "1")) {
            Tool.Run run = tool.run(sim, false, "watch", "--plot", svg.toString(), "sensor", "1");
            assertEquals(3, run.status(), run.toString());
            assertTrue(run.err().contains(none) && run.err().contains("is gone"), run.err());
        }
        try (Rcxsim sim = new Rcxsim(false, "--silent-rcx")) {
            Tool.Run run = tool.run(sim, false, "-r", "1", "watch", "--for", "1", "--plot", svg.toString(), "timer",
                    "0");
            assertEquals(1, run.status(), run.toString());
            assertTrue(run.err().endsWith(none), run.err());
            Path out = dir.resolve("retried.txt");
            Process p = start(sim, out, "", "-r", "1000", "watch", "--plot", svg.toString(), "timer", "0");
            p.getOutputStream().close();
            // Once the header is out the first reading is being retried: the RCX answers nothing.
            interruptOnceItPrinted(p, out, 1);
            Tool.Run stopped = Tool.finish(p, out, out.resolveSibling(out.getFileName() + ".err"));
            assertEquals(130, stopped.status(), stopped.toString());
            assertTrue(stopped.err().endsWith(none + "rcx: watch stopped by Ctrl-C after 0 rounds\n"),
                    stopped.err());
        }
        assertFalse(Files.exists(svg));
    }

    /** What the tool showed on a terminal of the given width, run under script(1), from the first line on. */
    private static List<String> screen(int columns, Rcxsim sim, String... args) throws Exception {
        Path typescript = dir.resolve("typescript-" + columns);
        List<String> all = new ArrayList<>(List.of("--port", sim.device()));
        all.addAll(List.of(args));
        ProcessBuilder builder = tool.builder(Map.of("COLUMNS", Integer.toString(columns)), List.of(),
                all.toArray(String[]::new));
        String line = String.join(" ", builder.command());
        Path out = dir.resolve("script-" + columns);
        Process p = builder.command("script", "-qefc", line, typescript.toString())
                .redirectOutput(out.toFile()).redirectErrorStream(true).start();
        p.getOutputStream().close();
        Tool.Run run = Tool.finish(p, out, Files.createFile(dir.resolve("err-" + columns)));
        assertEquals(0, run.status(), run.toString());
        return Screen.of(columns, Files.readString(typescript, StandardCharsets.ISO_8859_1));
    }

    // script(1)'s own last line follows the tool's.
    private static int scriptDone(List<String> screen) {
        int end = 0;
        while (end < screen.size() && !screen.get(end).startsWith("Script done")) {
            end++;
        }
        return end;
    }

    // The table on a terminal of the given width: every row fits, and the last draw shows each value (a light
    // sensor's raw 900 is 18 %) and the rate.
    @ParameterizedTest(name = "{0} columns")
    @ValueSource(ints = {50, 80})
    void onATerminalTheTableIsRedrawnInPlaceAndFits(int columns) throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--input", "3=900")) {
            List<String> screen = screen(columns, sim, "watch", "sensor", "3", "sensor-raw", "3", "--for", "1");
            int top = 0;
            while (!screen.get(top).startsWith("value")) {
                top++;
            }
            int end = scriptDone(screen);
            for (String row : screen.subList(top, end)) {
                assertTrue(row.length() < columns, "fits: " + row);
            }
            assertEquals("value           last     min     max", screen.get(top).stripTrailing());
            assertEquals("sensor 3          18      18      18", screen.get(top + 1).stripTrailing());
            assertEquals("sensor-raw 3     900     900     900", screen.get(top + 2).stripTrailing());
            assertTrue(screen.get(top + 3).matches("\\d+\\.\\d readings/s, \\d+ rounds in 1\\.\\d s *"),
                    screen.get(top + 3));
            for (String row : screen.subList(top + 4, end)) {
                assertTrue(row.isBlank(), "one table, redrawn in place: " + screen);
            }
        }
    }

    // On a terminal too narrow for a row, rows are cut rather than wrapped; retries and failed readings are
    // said above the table, which stays whole below them.
    @Test
    void messagesGoAboveTheTableAndNarrowRowsAreCut() throws Exception {
        int columns = 16;
        try (Rcxsim sim = new Rcxsim(false, "--no-reply", "0.4", "--seed", "5")) {
            List<String> screen = screen(columns, sim, "-r", "2", "watch", "sensor", "3", "sensor-raw", "3",
                    "--for", "2");
            int end = scriptDone(screen);
            List<Integer> tops = new ArrayList<>();
            for (int i = 0; i < end; i++) {
                if (screen.get(i).startsWith("value")) {
                    tops.add(i);
                }
            }
            assertEquals(1, tops.size(), "one table: " + String.join("\n", screen));
            int top = tops.get(0);
            // Messages wrap as they will; rejoined, a retry's is there.
            assertTrue(String.join("", screen.subList(0, top)).contains("sent again (2 of 2)"),
                    "retries said above: " + screen);
            assertTrue(screen.get(top + 1).startsWith("sensor 3") && screen.get(top + 2).startsWith("sensor-raw 3"),
                    String.join("\n", screen));
            assertTrue(screen.get(top + 3).matches("\\d+\\.\\d reading.*"), screen.get(top + 3));
            for (String row : screen.subList(top, top + 4)) {
                assertTrue(row.length() < columns, "cut to fit: " + row);
            }
            for (String row : screen.subList(top + 4, end)) {
                assertTrue(row.isBlank(), "nothing under the table: " + String.join("\n", screen));
            }
        }
    }
}
