package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.testkit.Processes.property;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import vorn.rcxcomm.Tool.Run;

/**
 * The tool's firmware and datalog commands as users run them: rcxcomm.jar alone in an empty directory,
 * started with {@code java -jar}, against rcxsim as a process of its own.
 */
class ToolTransferTest {
    @TempDir
    static Path dir;
    private static Tool tool;
    private static Path file;
    private static byte[] image;

    @BeforeAll
    static void copyTheJarAloneAndMakeAnImage() throws IOException {
        tool = new Tool(dir);
        image = SyntheticFirmware.image(6000);
        file = SyntheticFirmware.file(dir.resolve("synthetic.srec"), 6000);
    }

    /** Runs the tool with its standard output and error in files. */
    private static Run rcx(Map<String, String> env, String... args) throws Exception {
        return tool.run(env, args);
    }

    private static Rcxsim sim(Path stored, String... more) throws IOException {
        List<String> options = new ArrayList<>(List.of("--no-firmware", "--firmware-out", stored.toString()));
        options.addAll(List.of(more));
        return new Rcxsim(false, options.toArray(String[]::new));
    }

    private static List<String> progressLines(String err) {
        List<String> lines = new ArrayList<>();
        for (String line : err.split("\n")) {
            if (line.startsWith("rcx: firmware:") || line.startsWith("rcx: datalog:")) {
                lines.add(line);
            }
        }
        return lines;
    }

    @ParameterizedTest
    @ValueSource(booleans = {false, true})
    void firmwareIsLoadedWithALineAtEveryTenPercent(boolean usb, @TempDir Path out) throws Exception {
        Path stored = out.resolve("stored.bin");
        try (Rcxsim sim = new Rcxsim(usb, "--no-firmware", "--firmware-out", stored.toString())) {
            Run run = usb ? rcx(Map.of("RCXUSB", sim.device()), "--port", "usb", "firmware", file.toString())
                    : rcx(Map.of(), "--port", sim.device(), "firmware", file.toString());
            assertEquals(0, run.status(), run::toString);
            assertEquals("ROM 3.1, firmware 3.9\n", run.out(), run::toString);
            assertFalse(run.err().contains("\r"), "no carriage returns in a log");
            List<String> lines = progressLines(run.err());
            assertEquals(10, lines.size(), run::toString);
            for (int i = 0; i < 10; i++) {
                Matcher m = Pattern.compile("rcx: firmware: +(\\d+)%  [\\d,]+ of 6,000 bytes, .*")
                        .matcher(lines.get(i));
                assertTrue(m.matches(), lines.get(i));
                assertEquals(i + 1, Integer.parseInt(m.group(1)) / 10, lines.get(i));
            }
            assertTrue(lines.get(9).contains("100%  6,000 of 6,000 bytes, done in "), lines.get(9));
        }
        assertArrayEquals(image, Files.readAllBytes(stored));
    }

    /**
     * In a log each retried step has one line that names it, at its first retry, and -q keeps them out: the
     * lines of a faulty line's download are the retried steps, each once.
     */
    @Test
    void aLogHasOneLineARetriedStep(@TempDir Path out) throws Exception {
        try (Rcxsim sim = sim(out.resolve("stored.bin"), "--drop", "0.1", "--no-reply", "0.05", "--seed", "7")) {
            Run run = rcx(Map.of(), "--port", sim.device(), "firmware", file.toString());
            assertEquals(0, run.status(), run::toString);
            List<String> retried = new ArrayList<>();
            for (String line : run.err().split("\n")) {
                Matcher m = Pattern.compile("rcx: (.+): (no reply|bad reply), sent again \\(2 of 5\\)").matcher(line);
                if (m.matches()) {
                    retried.add(m.group(1));
                } else {
                    assertTrue(line.startsWith("rcx: waking ") || line.startsWith("rcx: firmware: "), line);
                }
            }
            assertFalse(retried.isEmpty(), "the seed gives retries: " + run);
            assertEquals(retried.size(), new java.util.HashSet<>(retried).size(), "each step once: " + run);
            for (String step : retried) {
                assertTrue(step.matches("block ([1-9]|[12][0-9]|30) of 30|the alive check|the delete|the download's "
                        + "start|the unlock|the versions"), step);
            }
            run = rcx(Map.of(), "-q", "--port", sim.device(), "firmware", file.toString());
            assertEquals(0, run.status(), run::toString);
            assertEquals("", run.err(), run::toString);
        }
    }

    @Test
    void quietShowsNoProgress(@TempDir Path out) throws Exception {
        try (Rcxsim sim = sim(out.resolve("stored.bin"))) {
            Run run = rcx(Map.of(), "--quiet", "--port", sim.device(), "firmware", file.toString());
            assertEquals(0, run.status(), run::toString);
            assertEquals("", run.err(), run::toString);
        }
    }

    @Test
    void onATerminalOneLineIsRedrawnInPlace(@TempDir Path out) throws Exception {
        Path typescript = out.resolve("typescript");
        try (Rcxsim sim = sim(out.resolve("stored.bin"), "--drop", "0.05")) {
            // script(1) gives the tool a pseudo-terminal for its standard streams.
            ProcessBuilder builder = tool.builder("--port", sim.device(), "firmware", file.toString());
            String line = String.join(" ", builder.command());
            Process p = builder.command("script", "-qefc", line, typescript.toString())
                    .redirectOutput(out.resolve("out").toFile()).redirectErrorStream(true).start();
            p.getOutputStream().close();
            Run run = Tool.finish(p, out.resolve("out"), Files.createFile(out.resolve("err")));
            String seen = Files.readString(typescript, StandardCharsets.ISO_8859_1);
            assertEquals(0, run.status(), () -> run + seen);
            assertTrue(seen.contains("\rfirmware [....................]   0%  0 of 6,000 bytes"), seen);
            // Full, and as wide as the terminal's 80 columns leave it beside the words.
            assertTrue(Pattern.compile("\rfirmware \\[#{5,20}\\] 100%  6,000 of 6,000 bytes").matcher(seen).find(), seen);
            assertTrue(Pattern.compile("\rfirmware \\[#*\\.*\\] +\\d+%  [\\d,]+ of 6,000 bytes, \\d+ retr(y|ies), "
                    + "\\d+:\\d\\d left").matcher(seen).find(), "retries and the time left: " + seen);
            assertFalse(seen.contains("rcx: firmware:"), "no plain lines on a terminal");
            assertTrue(seen.contains("ROM 3.1, firmware 3.9"), seen);
        }
    }

    /**
     * On a terminal of any width the bar fits its line, and a step down to its last attempt is said on a line
     * of its own above it: the screen holds only whole lines, the last bar finished and nothing of the job
     * below it, at 50, 80 and 120 columns. With two attempts every retry is a last one.
     */
    @ParameterizedTest(name = "{0} columns")
    @ValueSource(ints = {50, 80, 120})
    void theBarFitsTheTerminalAndRetriesGoAboveIt(int columns, @TempDir Path out) throws Exception {
        try (Rcxsim sim = sim(out.resolve("stored.bin"), "--drop", "0.1", "--seed", "4")) {
            List<String> pty = List.of(property("rcxcomm.test.python"), property("rcxcomm.test.pty"),
                    "[[\"columns\", \"" + columns + "\"]]", "--");
            ProcessBuilder builder = tool.behind(pty, Map.of(), "--retries", "2", "--port", sim.device(), "firmware",
                    file.toString()).redirectErrorStream(true);
            builder.environment().remove("COLUMNS");
            Process p = builder.start();
            String shown = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(p.waitFor(Tool.BOUND_SECONDS, TimeUnit.SECONDS), shown);
            List<String> screen = Screen.of(columns, shown);
            assertTrue(shown.endsWith("\nexit 0\n"), shown);
            assertTrue(screen.stream().anyMatch(l -> l.matches("rcx: block \\d+ of 30: (no|bad) reply, sent again \\(2 "
                    + "of 2\\)")), "the seed gives retries: " + screen);
            for (int i = 0; i < screen.size(); i++) {
                String row = screen.get(i);
                // A message longer than the terminal wraps, as any program's does; the bar never.
                boolean continued = i > 0 && screen.get(i - 1).length() == columns && screen.get(i - 1).startsWith("rcx: ");
                assertTrue(continued || row.isEmpty() || row.matches("(rcx: |firmware |ROM |exit ).*"), "a row that "
                        + "is no whole line: '" + row + "' in\n" + String.join("\n", screen));
            }
            String last = screen.stream().filter(l -> l.startsWith("firmware ")).reduce((a, b) -> b).orElseThrow();
            assertTrue(last.contains("100%"), last);
            assertEquals(List.of(last, "ROM 3.1, firmware 3.9", "", "exit 0", ""),
                    screen.subList(screen.lastIndexOf(last), screen.size()), "nothing of the job below the bar");
            assertTrue(last.length() < columns, last);
            if (columns >= 80) {
                assertTrue(last.startsWith("firmware [####"), "a bar where there is room: " + last);
            }
        }
    }

    @Test
    void ctrlCStopsAfterTheCurrentBlockWithStatus130(@TempDir Path out) throws Exception {
        try (Rcxsim sim = sim(out.resolve("stored.bin"), "--baud", "2400")) {
            Path stdout = out.resolve("out");
            Path stderr = out.resolve("err");
            // SIGINT back at its default, whatever the test's own parent left it at.
            Process p = tool.behind(List.of("env", "--default-signal=INT"), Map.of(), "--port", sim.device(),
                    "firmware", file.toString()).redirectOutput(stdout.toFile()).redirectError(stderr.toFile()).start();
            p.getOutputStream().close();
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(Tool.BOUND_SECONDS);
            while (!Files.readString(stderr).contains("rcx: firmware:  10%") && System.nanoTime() < deadline) {
                Thread.sleep(50);
            }
            long start = System.nanoTime();
            new ProcessBuilder("sh", "-c", "kill -INT " + p.pid()).start().waitFor();  // the shell's own kill
            assertTrue(p.waitFor(15, TimeUnit.SECONDS), "a bounded wait for the block on the air");
            long took = System.nanoTime() - start;
            Run run = Tool.finish(p, stdout, stderr);
            assertEquals(130, run.status(), run::toString);
            assertTrue(run.err().contains("rcx: stopped by Ctrl-C: " + sim.device() + ": the firmware download was "
                    + "stopped after block "), run::toString);
            assertTrue(run.err().contains("the RCX now holds no firmware"), run::toString);
            assertEquals("", run.out());
            assertTrue(took < TimeUnit.SECONDS.toNanos(10), "stopped within a block or two, not at the end");
            Run versions = rcx(Map.of(), "--port", sim.device(), "versions");
            assertEquals("ROM 3.1, firmware 0.0\n", versions.out(), versions::toString);
        }
    }

    @Test
    void aFileThatIsNotFirmwareIsRefusedBeforeTheTowerIsWoken(@TempDir Path out) throws Exception {
        Path bad = out.resolve("bad.srec");
        Files.writeString(bad, SyntheticFirmware.record(1, 0x8000, new byte[] {1}, 0, 1) + "\nS1040000FFFF\n");
        Run run = rcx(Map.of(), "--port", "/nonexistent/tty", "firmware", bad.toString());
        assertEquals(1, run.status(), run::toString);
        assertEquals("rcx: " + bad + ":2: the record's checksum is ff, not fc\n", run.err());
        Run missing = rcx(Map.of(), "firmware", out.resolve("none.srec").toString());
        assertEquals("rcx: cannot read " + out.resolve("none.srec") + ": No such file or directory\n", missing.err());
        // Input without end is refused at its first line, in little memory and without a stack trace.
        Run zero = rcx(Map.of(), "--port", "/nonexistent/tty", "firmware", "/dev/zero");
        assertEquals(1, zero.status(), zero::toString);
        assertEquals("rcx: /dev/zero:1: line is longer than 515 characters, more than an S-record file has\n",
                zero.err());
    }

    /**
     * An RCX that refuses is an RCX that answered: an image without the firmware's knock is refused at the
     * unlock by its silence, which ends the tool with 1 as a refused file does, not with 4, no RCX.
     */
    @Test
    void anImageTheRcxRefusesExitsOne(@TempDir Path out) throws Exception {
        Path file = Files.writeString(out.resolve("foreign.srec"), SyntheticFirmware.srec(SyntheticFirmware.bytes(
                600, 7)));
        try (Rcxsim sim = new Rcxsim(false)) {
            Run run = rcx(Map.of(), "-q", "--retries", "2", "--port", sim.device(), "firmware", file.toString());
            assertEquals(1, run.status(), run::toString);
            assertTrue(run.err().contains("the RCX did not answer the unlock, as happens when it refuses an image"),
                    run::toString);
        }
    }

    /** The tower hangs up mid-download: the tool says where the download was and what the RCX holds now. */
    @Test
    void aTowerThatHangsUpMidDownloadIsReportedWithWhatTheRcxHolds(@TempDir Path out) throws Exception {
        Path file = out.resolve("firm.srec");
        SyntheticFirmware.file(file, 4000);
        try (Rcxsim sim = new Rcxsim(false, "--hangup-after", "10")) {
            Run run = rcx(Map.of(), "--port", sim.device(), "firmware", file.toString());
            assertEquals(3, run.status(), run::toString);
            assertTrue(Pattern.compile("rcx: the tower on " + Pattern.quote(sim.device()) + " is gone \\(the line hung "
                    + "up or the device was removed\\): the firmware download failed at block \\d+ of 20 \\([\\d,]+ of "
                    + "4,000 bytes done\\); the RCX now holds no firmware, and the download must be started again; "
                    + "reconnect the tower and open it again\n").matcher(run.err()).find(), run::toString);
        }
    }

    /**
     * On a terminal the long message of a transfer that failed or was stopped is broken between words to the
     * terminal's width, its later lines indented; off one it is a line (as above). Joined again, the rows give
     * the line word for word, so no word was cut.
     */
    @ParameterizedTest(name = "{0} columns")
    @ValueSource(ints = {50, 80})
    void aTransfersStopMessageWrapsBetweenWordsOnATerminal(int columns, @TempDir Path out) throws Exception {
        Path file = SyntheticFirmware.file(out.resolve("firm.srec"), 4000);
        try (Rcxsim sim = new Rcxsim(false, "--hangup-after", "10")) {
            String message = stopMessage(columns, List.of(), "--port", sim.device(), "firmware", file.toString());
            assertTrue(Pattern.matches("rcx: the tower on " + Pattern.quote(sim.device()) + " is gone \\(the line hung "
                    + "up or the device was removed\\): the firmware download failed at block \\d+ of 20 \\([\\d,]+ of "
                    + "4,000 bytes done\\); the RCX now holds no firmware, and the download must be started again; "
                    + "reconnect the tower and open it again", message), message);
        }
        try (Rcxsim sim = sim(out.resolve("stored.bin"), "--baud", "2400")) {
            String message = stopMessage(columns, List.of(List.of("wait", "10%"), List.of("signal", "INT")),
                    "--port", sim.device(), "firmware", file.toString());
            assertTrue(Pattern.matches("rcx: stopped by Ctrl-C: " + Pattern.quote(sim.device()) + ": the firmware "
                    + "download was stopped after block .*the RCX now holds no firmware.*", message), message);
        }
    }

    // Runs the tool on a terminal of the given width through the steps, and returns the message it ended
    // with, its rows joined by spaces, after checking that each fits the width and the later ones are indented.
    private static String stopMessage(int columns, List<List<String>> steps, String... args) throws Exception {
        List<List<String>> script = new ArrayList<>(List.of(List.of("columns", String.valueOf(columns))));
        script.addAll(steps);
        String json = script.stream().map(step -> step.stream().map(w -> "\"" + w + "\"")
                .collect(java.util.stream.Collectors.joining(", ", "[", "]")))
                .collect(java.util.stream.Collectors.joining(", ", "[", "]"));
        List<String> pty = List.of(property("rcxcomm.test.python"), property("rcxcomm.test.pty"), json, "--", "env",
                "--default-signal=INT");
        ProcessBuilder builder = tool.behind(pty, Map.of(), args).redirectErrorStream(true);
        builder.environment().remove("COLUMNS");
        Process p = builder.start();
        String shown = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(p.waitFor(Tool.BOUND_SECONDS, TimeUnit.SECONDS), shown);
        List<String> screen = Screen.of(columns, shown);
        int first = screen.size() - 1;
        while (first >= 0 && !screen.get(first).startsWith("rcx: ")) {
            first--;
        }
        assertTrue(first >= 0, shown);
        StringBuilder message = new StringBuilder(screen.get(first));
        int row = first + 1;
        for (; screen.get(row).startsWith("     "); row++) {
            message.append(' ').append(screen.get(row).strip());
        }
        assertTrue(row > first + 1, "wrapped: " + String.join("\n", screen));
        for (String line : screen.subList(first, row)) {
            assertTrue(line.length() < columns, "'" + line + "' in\n" + String.join("\n", screen));
        }
        assertTrue(screen.subList(row, screen.size()).stream().allMatch(l -> l.isEmpty() || l.startsWith("exit ")),
                String.join("\n", screen));
        return message.toString();
    }

    @Test
    void aRcxWithoutFirmwareIsSaidToNeedIt() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--no-firmware")) {
            Run run = rcx(Map.of(), "--retries", "1", "--port", sim.device(), "get", "variable", "1");
            assertEquals(1, run.status(), run::toString);
            assertTrue(run.err().contains("it probably has no firmware (as after its batteries were out): load it "
                    + "with 'java -jar rcxcomm.jar firmware FILE'"), run::toString);
            Run battery = rcx(Map.of(), "--port", sim.device(), "battery");
            assertEquals("9000 mV (9.00 V)\n", battery.out(), "the ROM answers this");
        }
        try (Rcxsim sim = new Rcxsim(false, "--silent-rcx")) {
            Run run = rcx(Map.of(), "--retries", "1", "--port", sim.device(), "get", "variable", "1");
            assertFalse(run.err().contains("firmware"), "no RCX at all is not a missing firmware: " + run);
        }
    }

    @Test
    void theDatalogPrintsOneEntryALine() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--datalog", "300")) {
            Run plain = rcx(Map.of(), "--port", sim.device(), "datalog");
            assertEquals(0, plain.status(), plain::toString);
            String[] lines = plain.out().split("\n");
            assertEquals(300, lines.length);
            assertEquals("    1  sensor 1        45", lines[0]);
            assertEquals("    4  timer 0         30", lines[3]);
            assertEquals("    6  variable 3       5", lines[5]);
            assertEquals("    8  clock            1", lines[7]);
            // Six chunks: a line at each tenth they pass.
            List<String> progress = progressLines(plain.err());
            assertEquals(6, progress.size(), plain::toString);
            assertTrue(progress.get(5).startsWith("rcx: datalog: 100%  300 of 300 entries"), progress.get(5));

            Run csv = rcx(Map.of(), "--port", sim.device(), "datalog", "--csv");
            String[] rows = csv.out().split("\n");
            assertEquals("index,type,value", rows[0]);
            assertEquals("1,sensor 1,45", rows[1]);
            assertEquals("300," + lines[299].substring(7, 18).strip() + "," + lines[299].substring(18).strip(),
                    rows[300]);
        }
        try (Rcxsim sim = new Rcxsim(false, "--datalog", "10")) {
            Run few = rcx(Map.of(), "--port", sim.device(), "datalog");
            assertEquals(10, few.out().split("\n").length);
            assertTrue(progressLines(few.err()).isEmpty(), "a short log shows no progress: " + few);
        }
    }
}
