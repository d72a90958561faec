package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** rcx motor, sensor, display and tone, run as users run them against rcxsim: the bytes and the state. */
class DriveToolTest {
    @TempDir
    static Path dir;
    private static Tool tool;

    @BeforeAll
    static void copyTheJarAlone() throws Exception {
        tool = new Tool(dir);
    }

    // Each command line, the requests it sends after the session's alive check, and the state it leaves
    // (the lines that start as those given do, in the order given).
    static Stream<Arguments> commands() {
        return Stream.of(
                Arguments.of("motor A on", List.of("21 81"), List.of("motor A on forward 7")),
                Arguments.of("motor BC off", List.of("21 46"), List.of("motor B off", "motor C off")),
                Arguments.of("motor ABC float", List.of("21 07"),
                        List.of("motor A float", "motor B float", "motor C float")),
                Arguments.of("motor C on reverse", List.of("e1 04", "21 84"), List.of("motor C on reverse 7")),
                Arguments.of("motor ac on forward power 3", List.of("e1 85", "13 05 02 03", "21 85"),
                        List.of("motor A on forward 3", "motor C on forward 3")),
                Arguments.of("motor B off power 0", List.of("13 02 02 00", "21 42"), List.of("motor B off forward 0")),
                Arguments.of("motor A on flip", List.of("e1 41", "21 81"), List.of("motor A on reverse 7")),
                Arguments.of("sensor 1 touch", List.of("32 00 01", "42 00 20"), List.of("sensor 1 touch boolean")),
                Arguments.of("sensor 2 light", List.of("32 01 03", "42 01 80"), List.of("sensor 2 light percent")),
                Arguments.of("sensor 3 temperature", List.of("32 02 02", "42 02 a0"),
                        List.of("sensor 3 temperature celsius")),
                Arguments.of("sensor 3 temperature fahrenheit", List.of("32 02 02", "42 02 c0"),
                        List.of("sensor 3 temperature fahrenheit")),
                Arguments.of("sensor 1 rotation", List.of("32 00 04", "42 00 e0"), List.of("sensor 1 rotation angle")),
                Arguments.of("sensor 2 none", List.of("32 01 00", "42 01 00"), List.of("sensor 2 none raw")),
                Arguments.of("sensor 1 touch edge-count", List.of("32 00 01", "42 00 40"),
                        List.of("sensor 1 touch edge-count")),
                Arguments.of("sensor 1 touch pulse-count 4", List.of("32 00 01", "42 00 64"),
                        List.of("sensor 1 touch pulse-count slope 4")),
                Arguments.of("sensor 2 light boolean 31", List.of("32 01 03", "42 01 3f"),
                        List.of("sensor 2 light boolean slope 31")),
                Arguments.of("sensor 1 light raw", List.of("32 00 03", "42 00 00"), List.of("sensor 1 light raw")),
                Arguments.of("sensor 3 clear", List.of("d1 02"), List.of("sensor 3 light percent")),
                Arguments.of("display clock", List.of("33 02 00 00"), List.of("display clock")),
                Arguments.of("display sensor 2", List.of("33 02 02 00"), List.of("display sensor 2")),
                Arguments.of("display motor C", List.of("33 02 06 00"), List.of("display motor C")),
                Arguments.of("tone 440 500", List.of("23 b8 01 32"), List.of("tone 440 500")),
                Arguments.of("tone 65535 2550", List.of("23 ff ff ff"), List.of("tone 65535 2550")),
                Arguments.of("tone 1 10", List.of("23 01 00 01"), List.of("tone 1 10")));
    }

    @ParameterizedTest(name = "rcx {0}")
    @MethodSource("commands")
    void sendsItsRequestsAndLeavesItsState(String line, List<String> sent, List<String> state) throws Exception {
        Path file = dir.resolve("state-" + line.replace(' ', '-'));
        try (Rcxsim sim = new Rcxsim(false, "--state", file.toString())) {
            Tool.Run run = tool.run(sim, false, line.split(" "));
            assertEquals(0, run.status(), run.toString());
            assertEquals("", run.out());
            List<String> requests = sim.requestsFrom(0, 1 + sent.size());
            assertEquals(sent, requests.subList(1, requests.size()), sim.traffic());
            List<String> lines = Files.readAllLines(file);
            int at = 0;
            for (String want : state) {
                while (at < lines.size() && !lines.get(at).startsWith(want)) {
                    at++;
                }
                assertTrue(at < lines.size(), want + " in " + lines);
            }
        }
    }

    @ParameterizedTest(name = "rcx {0}")
    @MethodSource("refused")
    void argumentsOutOfRangeAreUsageErrorsBeforeAnythingIsSent(String line, String says) throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            Tool.Run run = tool.run(sim, false, line.split(" "));
            assertEquals(2, run.status(), run.toString());
            assertEquals("rcx: " + says + "\nTry 'rcx --help' for more information.\n",
                    run.err().replace("java -jar rcxcomm.jar", "rcx"));
            assertEquals(List.of(), sim.requests(), "nothing sent");
            assertTrue(!sim.traffic().contains("rx "), sim.traffic());
        }
    }

    static Stream<Arguments> refused() {
        return Stream.of(
                Arguments.of("motor D on", "motor takes A, B, C or several of them (BC, ABC), not 'D'"),
                Arguments.of("motor AA on", "motor takes A, B, C or several of them (BC, ABC), not 'AA'"),
                Arguments.of("motor A go", "motor's state takes on, off or float, not 'go'"),
                Arguments.of("motor A on sideways", "motor's direction takes forward, reverse or flip, not 'sideways'"),
                Arguments.of("motor A on power 8", "motor's power takes 0 to 7, not 8"),
                Arguments.of("motor A on power", "motor takes [forward|reverse|flip] [power 0-7] after its state, "
                        + "not 'power'"),
                Arguments.of("motor A on forward reverse", "motor takes [forward|reverse|flip] [power 0-7] after "
                        + "its state, not 'reverse'"),
                Arguments.of("motor A", "motor takes 2 to 5 arguments, not 1 (usage: motor MOTORS on|off|float "
                        + "[forward|reverse|flip] [power 0-7])"),
                Arguments.of("sensor 0 touch", "sensor takes 1 to 3, not 0"),
                Arguments.of("sensor 4 clear", "sensor takes 1 to 3, not 4"),
                Arguments.of("sensor 1 sonar", "sensor's TYPE takes none, touch, temperature, light or rotation, "
                        + "not 'sonar'"),
                Arguments.of("sensor 1 touch loud", "sensor's MODE takes raw, boolean, edge-count, pulse-count, "
                        + "percent, celsius, fahrenheit or angle, not 'loud'"),
                Arguments.of("sensor 1 touch boolean 32", "sensor's SLOPE takes 0 to 31, not 32"),
                Arguments.of("sensor 1 clear now", "sensor N clear takes nothing more, not 'now'"),
                Arguments.of("display sensor 4", "display sensor takes 1 to 3, not 4"),
                Arguments.of("display motor AB", "display motor takes one of A, B and C, not 'AB'"),
                Arguments.of("display motor", "display motor takes the motor's letter, A, B or C"),
                Arguments.of("display lamp", "display takes clock, sensor N or motor M, not 'lamp'"),
                Arguments.of("display clock 2", "display clock takes nothing more, not '2'"),
                Arguments.of("tone 0 100", "tone's HZ takes 1 to 65,535, not 0"),
                Arguments.of("tone 440 9", "tone's MS takes 10 to 2,550, not 9"),
                Arguments.of("tone 440 2551", "tone's MS takes 10 to 2,550, not 2551"));
    }

    @Test
    void aTouchSensorReadsOneWhenItsInputIsPressed() throws Exception {
        for (String raw : List.of("100", "712")) {
            try (Rcxsim sim = new Rcxsim(false, "--input", "2=" + raw)) {
                Tool.Run run = tool.runWithInput(Map.of(), "sensor 2 touch\nget sensor 2\n", "--port",
                        sim.device(), "shell");
                assertEquals(0, run.status(), run.toString());
                assertEquals(raw.equals("100") ? "1\n" : "0\n", run.out(), "raw " + raw);
            }
        }
    }

    @Test
    void aRotationCountFollowsItsMotorAndClearResetsIt() throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            assertEquals(0, tool.run(sim, false, "sensor", "2", "rotation").status());
            assertEquals(0, tool.run(sim, false, "motor", "B", "on", "forward").status());
            int up = waitFor(sim, v -> v > 0);
            assertEquals(0, tool.run(sim, false, "motor", "B", "on", "reverse").status());
            waitFor(sim, v -> v < up);
            assertEquals(0, tool.run(sim, false, "motor", "B", "off").status());
            assertEquals(0, tool.run(sim, false, "sensor", "2", "clear").status());
            assertEquals("0\n", tool.run(sim, false, "get", "sensor", "2").out());
        }
    }

    private interface Check {
        boolean holds(int value);
    }

    // Reads sensor 2 until its value holds, within a generous bound.
    private static int waitFor(Rcxsim sim, Check check) throws Exception {
        long end = System.nanoTime() + Duration.ofSeconds(60).toNanos();
        while (true) {
            Tool.Run run = tool.run(sim, false, "get", "sensor", "2");
            assertEquals(0, run.status(), run.toString());
            int v = Integer.parseInt(run.out().strip());
            if (check.holds(v)) {
                return v;
            }
            assertTrue(System.nanoTime() < end, "sensor 2 stayed at " + v);
        }
    }

}
