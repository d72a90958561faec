package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static vorn.rcxcomm.testkit.Processes.property;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import vorn.rcxcomm.Tool.Run;
import vorn.rcxcomm.testkit.Processes;

/**
 * The rcx tool as users run it: rcxcomm.jar copied alone into an empty directory, started with
 * {@code java -jar} and no library path or property, against rcxsim running as a process of its own.
 */
class RcxToolTest {
    private static final long BOUND_SECONDS = Tool.BOUND_SECONDS;

    private static Tool tool;
    private static Path dir;
    private static Path jar;

    @BeforeAll
    static void copyTheJarAlone() throws IOException {
        tool = new Tool(Files.createTempDirectory("rcx-tool-"));
        dir = tool.dir();
        jar = tool.jar();
    }

    @AfterAll
    static void removeTheDirectory() throws IOException {
        try (Stream<Path> files = Files.walk(dir)) {
            files.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
        }
    }

    /** Runs {@code java -jar rcxcomm.jar args} in the jar's directory, with env added to a clean environment. */
    private static Run rcx(Map<String, String> env, String... args) throws Exception {
        return tool.run(env, args);
    }

    /** As {@link #rcx}, with text on the tool's standard input. */
    private static Run rcxWithInput(Map<String, String> env, String input, String... args) throws Exception {
        return tool.runWithInput(env, input, args);
    }

    private static void assertRun(Run run, int status, String out, String err) {
        assertEquals(status, run.status(), run::toString);
        if (status == 2) {
            // Every usage error: one line naming the program, then the pointer to --help.
            assertTrue(Pattern.matches("rcx: [^\n]+\nTry 'java -jar rcxcomm.jar --help' for more information\\.\n",
                    run.err()), run::toString);
        }
        assertTrue(Pattern.compile(out, Pattern.DOTALL).matcher(run.out()).matches(), run::toString);
        assertTrue(Pattern.compile(err, Pattern.DOTALL).matcher(run.err()).find(), run::toString);
    }

    /** Commands that need no tower: exit status, standard output (whole), standard error (a part). */
    static Stream<Arguments> withoutTower() {
        String version = Pattern.quote(property("rcxcomm.test.version"));
        return Stream.of(
                Arguments.of(List.of("--help"), 0, "usage: java -jar rcxcomm.jar .*--retries N.*exit status.*",
                        "^$"),
                Arguments.of(List.of("--version"), 0, "rcx " + version + "\n", "^$"),
                Arguments.of(List.of("-V"), 0, "rcx " + version + "\n", "^$"),
                Arguments.of(List.of("-h"), 0, "usage: .*", "^$"),
                Arguments.of(List.of(), 2, "", "^rcx: no command given\n"),
                Arguments.of(List.of("--"), 2, "", "^rcx: no command given\n"),
                Arguments.of(List.of("--", "--help"), 2, "", "^rcx: unknown command '--help'\n"),
                Arguments.of(List.of("fly"), 2, "", "^rcx: unknown command 'fly'\n"),
                Arguments.of(List.of("--speed", "9", "ping"), 2, "", "^rcx: unrecognized option '--speed'\n"),
                Arguments.of(List.of("-x", "ping"), 2, "", "^rcx: invalid option -- 'x'\n"),
                Arguments.of(List.of("--help=x"), 2, "", "^rcx: option '--help' doesn't allow an argument\n"),
                Arguments.of(List.of("--port"), 2, "", "^rcx: option '--port' requires an argument\n"),
                Arguments.of(List.of("ping", "-p"), 2, "", "^rcx: option requires an argument -- 'p'\n"),
                Arguments.of(List.of("ping", "extra"), 2, "", "^rcx: ping takes no arguments, not 1"),
                Arguments.of(List.of("sound"), 2, "", "^rcx: sound takes 1 argument, not 0"),
                Arguments.of(List.of("sound", "9"), 2, "", "^rcx: sound takes 0 to 5, not 9"),
                Arguments.of(List.of("send", "zz"), 2, "", "^rcx: not hex bytes: 'zz'"),
                Arguments.of(List.of("send", "04"), 2, "", "^rcx: opcode 0x04 is not in the RCX's opcode table"),
                // Refused before any tower is woken.
                Arguments.of(List.of("send", "51"), 2, "", "^rcx: play-sound \\(0x51\\) is 2 bytes long, opcode "
                        + "included, not 1\n"),
                Arguments.of(List.of("-r", "0", "ping"), 2, "", "^rcx: --retries takes 1 to 1,000, not 0"),
                Arguments.of(List.of("--retries=99999999999", "ping"), 2, "", "^rcx: --retries takes 1 to 1,000, "
                        + "not 99999999999\n"),
                Arguments.of(List.of("run", "10"), 2, "", "^rcx: run takes 0 to 9, not 10"),
                Arguments.of(List.of("program", "0"), 2, "", "^rcx: program takes 1 to 5, not 0"),
                Arguments.of(List.of("set", "32", "1"), 2, "", "^rcx: set's variable takes 0 to 31, not 32"),
                Arguments.of(List.of("set", "3", "40000"), 2, "", "^rcx: set's value takes -32,768 to 32,767"),
                // Sensors are numbered 1 to 3, as the RCX and its datalog number them.
                Arguments.of(List.of("get", "sensor", "0"), 2, "", "^rcx: get sensor takes 1 to 3, not 0"),
                Arguments.of(List.of("get", "sensor-mode", "4"), 2, "", "^rcx: get sensor-mode takes 1 to 3, not 4"),
                Arguments.of(List.of("get", "variable"), 2, "", "^rcx: get variable takes the variable's number"),
                Arguments.of(List.of("get", "light", "1"), 2, "", "^rcx: get takes a SOURCE of variable, "),
                Arguments.of(List.of("message", "256"), 2, "", "^rcx: message takes 0 to 255, not 256"),
                Arguments.of(List.of("range", "mid"), 2, "", "^rcx: range takes near or far, not 'mid'"),
                Arguments.of(List.of("time", "24:00"), 2, "", "^rcx: time takes 00:00 to 23:59, not 24:00"),
                Arguments.of(List.of("time", "7"), 2, "", "^rcx: time takes HH:MM \\(00:00 to 23:59\\) or now"),
                Arguments.of(List.of("sleep", "256"), 2, "", "^rcx: sleep takes 0 to 255, not 256"),
                Arguments.of(List.of("clear", "all"), 2, "", "^rcx: clear takes no arguments, not 1"),
                // The opcode as typed: 0x99 is 0x91 with its toggle bit.
                Arguments.of(List.of("send", "99"), 2, "", "^rcx: select-program \\(0x99, that is 0x91 with the toggle "
                        + "bit 0x08\\) is 2 bytes long, opcode included, not 1\n"),
                Arguments.of(List.of("datalog", "--size", "40000"), 2, "", "^rcx: datalog --size takes 0 to 32,767"),
                Arguments.of(List.of("datalog", "--size"), 2, "", "^rcx: option '--size' requires an argument"),
                Arguments.of(List.of("datalog", "--csv", "--size=3"), 2, "", "^rcx: datalog --size sets the log's "
                        + "size: it takes no --csv or --plot"),
                Arguments.of(List.of("help", "fly"), 2, "", "^rcx: unknown command 'fly'"),
                Arguments.of(List.of("help"), 0, "commands:\n  ping .*\n  help \\[COMMAND\\] .*", "^$"),
                Arguments.of(List.of("help", "range"), 0, "usage: java -jar rcxcomm.jar range near\\|far\n  set the "
                        + "range [^\n]+\nchoices: near far\n", "^$"),
                // Nothing to wake, so no word of waking, and one message: the tool's, not the library's as well.
                Arguments.of(List.of("--port", "/tmp", "ping"), 3, "", "\\Arcx: cannot open /tmp: Is a directory"
                        + "[^\n]*\n\\z"),
                Arguments.of(List.of("--port=/dev/null", "ping"), 3, "", "\\Arcx: cannot open /dev/null: "
                        + "Inappropriate ioctl for device[^\n]*\n\\z"),
                Arguments.of(List.of("--port", "/nonexistent/ttyS9", "ping"), 3, "",
                        "\\Arcx: cannot open /nonexistent/ttyS9: No such file or directory \\(ENOENT\\); [^\n]*RCXTTY"
                                + "[^\n]*\n\\z"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("withoutTower")
    void commandsWithoutATower(List<String> args, int status, String out, String err) throws Exception {
        assertRun(rcx(Map.of(), args.toArray(String[]::new)), status, out, err);
    }

    /** Commands against a serial virtual tower: exit status, standard output (whole), standard error (a part). */
    static Stream<Arguments> serial() {
        return Stream.of(
                Arguments.of(List.of("ping"), 0, "alive\n", "^rcx: waking the tower on .* \\(up to 4 s\\)\n"),
                Arguments.of(List.of("sound", "2"), 0, "", "waking"),
                Arguments.of(List.of("send", "10"), 0, "ef\n", "rcx: reply to alive \\(10\\)"),
                // Quiet: results and errors only.
                Arguments.of(List.of("-q", "send", "10"), 0, "ef\n", "^$"),
                Arguments.of(List.of("-q", "send", "f7", "01"), 0, "", "^$"),
                Arguments.of(List.of("-q", "datalog"), 0, "", "^$"),
                Arguments.of(List.of("--retries", "1", "send", "0x10"), 0, "ef\n", "alive"),
                Arguments.of(List.of("send", "f7", "01"), 0, "", "sent set-message \\(f7\\), which the RCX does not"),
                Arguments.of(List.of("write", "10", "fe"), 0, "", "waking"),
                Arguments.of(List.of("read", "0"), 0, "", "waking"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("serial")
    void commandsOnASerialTower(List<String> args, int status, String out, String err) throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            List<String> all = new ArrayList<>(List.of("--port", sim.device()));
            all.addAll(args);
            assertRun(rcx(Map.of(), all.toArray(String[]::new)), status, out, err);
        }
    }

    /**
     * The requests rcxsim's log shows it received, as data bytes with the toggle bit cleared, and the wake-ups.
     * A retry is the same message again, which a loaded machine may cause: it is shown once.
     */
    private static List<String> requests(Path log) throws IOException {
        List<String> requests = new ArrayList<>();
        for (String line : Files.readAllLines(log)) {
            String[] f = line.split(" ");
            // A busy machine may miss a probe's echo or a reply: a wake-up's second probe and a retry are
            // the same request again, once on the list.
            if (f[1].equals("rx") && line.contains(" rx 10 fe 10 fe")) {
                if (requests.isEmpty() || !requests.get(requests.size() - 1).equals("wake-up")) {
                    requests.add("wake-up");
                }
            } else if (f[1].equals("rx") && f.length > 5 && f[2].equals("55") && f[3].equals("ff")
                    && f[4].equals("00")) {
                StringBuilder data = new StringBuilder();
                for (int i = 5; i + 3 < f.length && f[i + 1].matches("[0-9a-f]{2}"); i += 2) {
                    int b = Integer.parseInt(f[i], 16);
                    data.append(data.length() == 0 ? String.format("%02x", b & ~0x08) : String.format(" %02x", b));
                }
                if (requests.isEmpty() || !requests.get(requests.size() - 1).equals(data.toString())) {
                    requests.add(data.toString());
                }
            }
        }
        return requests;
    }

    /**
     * A script through one session: the tower woken once, each command answered in turn on standard output,
     * a failed one reported on standard error and passed over, and exit status 1 at the end for it.
     */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"unpaced", "paced"})
    void aShellRunsAScriptWithOneWakeUp(String pace) throws Exception {
        Path log = dir.resolve("shell-" + pace + ".log");
        List<String> options = new ArrayList<>(List.of("--log", log.toString()));
        if (pace.equals("paced")) {
            options.addAll(List.of("--baud", "2400"));
        }
        Run run;
        try (Rcxsim sim = new Rcxsim(false, options.toArray(String[]::new))) {
            String script = """
                    write 55 ff 00 30 cf 30 cf
                    read
                    program 3
                    run 2
                    stop
                    set 4 -300
                    get variable 4
                    fly\u001b]0;owned\u0007
                    # a comment, and a blank line

                    sound \uff13
                    message 9
                    'battery'
                    off
                    """;
            run = rcxWithInput(Map.of("LC_ALL", "C.UTF-8"), script, "--port", sim.device(), "shell");
            assertRun(run, 1, "55 ff 00 30 cf 30 cf 55 ff 00 cf 30 28 d7 23 dc 1a e5\n-300\n9000 mV \\(9.00 V\\)\n",
                    "\\Arcx: waking the tower on [^\n]+\nrcx: line 8: unknown command 'fly\\\\x1b]0;owned\\\\x07'\n"
                            + "rcx: line 11: sound takes a number from 0 to 5, not '[^']+'\n\\z");
        }
        // The raw write is no request; the session's first one is preceded by an alive exchange.
        assertEquals(List.of("wake-up", "30", "10", "91 02", "71 02", "50", "14 04 02 d4 fe", "12 00 04", "f7 09", "30",
                "60"), requests(log), run::toString);
        Run ok = rcxWithInput(Map.of(), "ports\n", "--port", "/nonexistent/ttyS9", "shell");
        assertEquals(3, ok.status(), "a shell whose tower cannot be opened fails: " + ok);
    }

    /** A tower that hangs up mid-session ends the session at once, said once, with status 1. */
    @Test
    void aShellEndsWhenItsTowerIsGone() throws Exception {
        // Three requests: the session's alive exchange and two batteries.
        try (Rcxsim sim = new Rcxsim(false, "--hangup-after", "3")) {
            Run run = rcxWithInput(Map.of(), "battery\nbattery\nbattery\nbattery\nbattery\n", "-q", "-p", sim.device(),
                    "shell");
            assertRun(run, 3, "(9000 mV \\(9.00 V\\)\n){2}", "\\Arcx: the tower on [^\n]+ is gone \\(the line hung up "
                    + "or the device was removed\\)[^\n]*\n\\z");
        }
    }

    /** In a session as alone, a request that an RCX without firmware ignores says how to load it. */
    @Test
    void aShellSaysWhenTheRcxHasNoFirmware() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--no-firmware")) {
            Run run = rcxWithInput(Map.of(), "get variable 1\nbattery\n", "-q", "-r", "1", "-p", sim.device(), "shell");
            assertRun(run, 1, "9000 mV \\(9.00 V\\)\n", "\\Arcx: [^\n]+probably has no firmware[^\n]+firmware FILE'\n\\z");
        }
    }

    /** A script line longer than any command (as /dev/zero gives) ends the session instead of the memory. */
    @Test
    void aScriptLineLongerThanAnyCommandEndsTheSession() throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            Run run = rcxWithInput(Map.of(), "ping\n" + "0".repeat(70_000) + "\nping\n", "-q", "-p", sim.device(),
                    "shell");
            assertRun(run, 1, "alive\n", "\\Arcx: line 2: line is longer than 65,536 characters, more than a command "
                    + "has\n\\z");
        }
    }

    /** A regular file as the USB tower: one line that says what to set, and nothing written to the file. */
    @Test
    void aFileAsTheUsbTowerIsRefusedInOneLine() throws Exception {
        Path file = Files.createTempFile(dir, "tower-", "");
        Run run = rcx(Map.of("RCXUSB", file.toString()), "-p", "usb", "ping");
        assertNotEquals(0, run.status(), run::toString);
        assertEquals("rcx: cannot open " + file + " as the USB tower: it is a regular file, not a character device; "
                + "set RCXUSB to the USB tower's device node, such as /dev/usb/legousbtower0\n", run.err());
        assertEquals(0, Files.size(file));
    }

    /**
     * A port another program holds is not woken: the open says it is busy in one line that names the holder's
     * command, a serial port's and a USB tower's alike, and ports says so too.
     */
    @ParameterizedTest
    @ValueSource(booleans = {false, true})
    void aPortInUseIsNotWoken(boolean usb) throws Exception {
        try (Rcxsim sim = new Rcxsim(usb)) {
            Map<String, String> env = usb ? Map.of("RCXUSB", sim.device()) : Map.of("RCXTTY", sim.device());
            String port = usb ? "usb" : sim.device();
            Process holder = tool.builder(env, List.of(), "-q", "-p", port, "shell").start();
            try {
                if (!usb) {
                    sim.awaitOpenBy(holder);
                }
                // The session is open once it has answered; until then it may still be waking.
                holder.getOutputStream().write("ping\n".getBytes(StandardCharsets.UTF_8));
                holder.getOutputStream().flush();
                assertEquals("alive", new BufferedReader(new InputStreamReader(holder.getInputStream(),
                        StandardCharsets.UTF_8)).readLine());
                String busy = Pattern.quote(sim.device()) + " is in use by process " + holder.pid() + " \\(java "
                        + "[^\n]*-p " + Pattern.quote(port) + " shell\\); close that program and try again";
                assertRun(rcx(env, "-p", port, "ping"), 5, "", "\\Arcx: cannot open " + Pattern.quote(sim.device())
                        + ": Device or resource busy \\(EBUSY\\); " + busy + "\n\\z");
                if (!usb) {
                    assertRun(rcx(env, "ports"), 0, Pattern.quote(sim.device()) + " +serial no \\(the default\\) "
                            + busy + "\n.*", "^$");
                }
            } finally {
                holder.getOutputStream().close();
                assertTrue(holder.waitFor(BOUND_SECONDS, TimeUnit.SECONDS));
            }
        }
    }

    /**
     * An idle shell on a battery tower that fell asleep meanwhile (rcxsim --tower-sleep): its next command wakes
     * the tower and is answered. One attempt per request, so no retry can stand in for the wake-up.
     */
    @Test
    void anIdleShellWakesATowerThatFellAsleep() throws Exception {
        Path log = Files.createTempFile(dir, "asleep-", ".log");
        String err;
        try (Rcxsim sim = new Rcxsim(false, "--tower-sleep", "3", "--log", log.toString())) {
            Process shell = tool.builder("-q", "-r", "1", "-p", sim.device(), "shell").start();
            // Each answer awaited boundedly: a command that failed prints nothing on standard output.
            CompletableFuture<String> errors = CompletableFuture.supplyAsync(() -> text(shell.getErrorStream()));
            BlockingQueue<String> lines = new LinkedBlockingQueue<>();
            Thread reader = new Thread(() -> new BufferedReader(new InputStreamReader(shell.getInputStream(),
                    StandardCharsets.UTF_8)).lines().forEach(lines::add));
            reader.setDaemon(true);
            reader.start();
            try (OutputStream in = shell.getOutputStream()) {
                in.write("battery\n".getBytes(StandardCharsets.UTF_8));
                in.flush();
                assertEquals("9000 mV (9.00 V)", lines.poll(BOUND_SECONDS, TimeUnit.SECONDS));
                Thread.sleep(3600);  // the tower sleeps after 3 s
                in.write("battery\n".getBytes(StandardCharsets.UTF_8));
                in.flush();
                assertEquals("9000 mV (9.00 V)", lines.poll(BOUND_SECONDS, TimeUnit.SECONDS),
                        () -> "after the pause; rcxsim said: " + sim.traffic());
            } finally {
                assertTrue(shell.waitFor(BOUND_SECONDS, TimeUnit.SECONDS));
                err = errors.get(BOUND_SECONDS, TimeUnit.SECONDS);
            }
            assertEquals(0, shell.exitValue(), err);
            assertEquals("", err);
        }
        String wire = Files.readString(log);
        assertTrue(wire.contains("(dropped: the tower sleeps)"), wire);
        assertTrue(wire.split("rx 10 fe 10 fe", -1).length - 1 >= 2, "woken at open and once more:\n" + wire);
    }

    private static String text(java.io.InputStream in) {
        try {
            return new String(in.readAllBytes(), StandardCharsets.UTF_8);
        } catch (IOException e) {
            return e.toString();
        }
    }

    /** Each command alone puts its request on the wire. */
    static Stream<Arguments> requestsOnTheWire() {
        return Stream.of(
                Arguments.of(List.of("run", "9"), "", "71 09"),
                Arguments.of(List.of("stop"), "", "50"),
                Arguments.of(List.of("program", "1"), "", "91 00"),
                Arguments.of(List.of("program", "5"), "", "91 04"),
                Arguments.of(List.of("set", "31", "32767"), "", "14 1f 02 ff 7f"),
                Arguments.of(List.of("set", "0", "-32768"), "", "14 00 02 00 80"),
                Arguments.of(List.of("get", "sensor", "1"), "45\n", "12 09 00"),
                Arguments.of(List.of("get", "sensor", "3"), "45\n", "12 09 02"),
                Arguments.of(List.of("get", "sensor-raw", "2"), "712\n", "12 0c 01"),
                // The program as 'program SLOT' numbers it; its source by number reads as on the wire.
                Arguments.of(List.of("get", "program"), "1\n", "12 08 00"),
                Arguments.of(List.of("get", "8", "0"), "0\n", "12 08 00"),
                Arguments.of(List.of("get", "255", "255"), "0\n", "12 ff ff"),
                Arguments.of(List.of("message", "255"), "", "f7 ff"),
                Arguments.of(List.of("off"), "", "60"),
                Arguments.of(List.of("range", "far"), "", "31 01"),
                Arguments.of(List.of("range", "near"), "", "31 00"),
                Arguments.of(List.of("sleep", "0"), "", "b1 00"),
                Arguments.of(List.of("sleep", "255"), "", "b1 ff"),
                Arguments.of(List.of("time", "23:59"), "", "22 17 3b"),
                Arguments.of(List.of("time", "7:05"), "", "22 07 05"),
                Arguments.of(List.of("datalog", "--size", "0"), "", "52 00 00"),
                Arguments.of(List.of("datalog", "--size=300"), "", "52 2c 01"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("requestsOnTheWire")
    void eachCommandSendsItsRequest(List<String> args, String out, String request) throws Exception {
        Path log = Files.createTempFile(dir, "wire-", ".log");
        Run run;
        try (Rcxsim sim = new Rcxsim(false, "--log", log.toString())) {
            List<String> all = new ArrayList<>(List.of("-q", "-p", sim.device()));
            all.addAll(args);
            run = rcx(Map.of(), all.toArray(String[]::new));
            assertRun(run, 0, out, "^$");
        }
        // rcxsim writes the last of its log as it ends. Each process's first request is preceded by an alive
        // exchange, so that the RCX's last message and answer are its own.
        assertEquals(List.of("wake-up", "10", request), requests(log), run::toString);
    }

    /** A failed write to standard output is a failure that says so; a closed pipe ends it quietly. */
    @Test
    void aFailedWriteIsAnError() throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            Process full = tool.builder("-q", "-p", sim.device(), "battery")
                    .redirectOutput(Path.of("/dev/full").toFile()).start();
            String err = new String(full.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(full.waitFor(BOUND_SECONDS, TimeUnit.SECONDS));
            assertEquals(1, full.exitValue(), err);
            assertEquals("rcx: write error: No space left on device\n", err);

            // The reader has gone before the second answer: the shell ends at once, with nothing said.
            Process piped = tool.builder("-q", "-p", sim.device(), "shell").start();
            piped.getInputStream().close();
            try (OutputStream in = piped.getOutputStream()) {
                in.write("battery\nbattery\nbattery\n".getBytes(StandardCharsets.UTF_8));
            }
            err = new String(piped.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
            assertTrue(piped.waitFor(BOUND_SECONDS, TimeUnit.SECONDS));
            assertEquals(1, piped.exitValue(), err);
            assertEquals("", err);
        }
    }

    /**
     * Runs the tool on a pseudo-terminal, its standard input, output and error, typing as someone would:
     * each step is "wait" for text the terminal shows, or "type" text. Returns all it showed, and its exit.
     */
    private static String onTerminal(List<List<String>> steps, String... args) throws Exception {
        return onTerminal(steps, List.of(), Map.of(), args);
    }

    /**
     * As {@link #onTerminal(List, String...)}, the tool started behind wrapper ({@link Tool#behind}) and env
     * added to the environment; the shell's history goes to a directory of the test's unless env names another.
     */
    private static String onTerminal(List<List<String>> steps, List<String> wrapper, Map<String, String> env,
            String... args) throws Exception {
        StringBuilder json = new StringBuilder("[");
        for (List<String> step : steps) {
            json.append(json.length() > 1 ? "," : "").append('[');
            for (int i = 0; i < step.size(); i++) {
                json.append(i > 0 ? "," : "").append('"');
                step.get(i).chars().forEach(c -> json.append(c < 0x20 || c == '"' || c == '\\'
                        ? String.format("\\u%04x", c) : String.valueOf((char) c)));
                json.append('"');
            }
            json.append(']');
        }
        json.append(']');
        List<String> before = new ArrayList<>(List.of(property("rcxcomm.test.python"), property("rcxcomm.test.pty"),
                json.toString(), "--"));
        before.addAll(wrapper);
        Map<String, String> all = new HashMap<>(Map.of("XDG_STATE_HOME", dir.resolve("state").toString()));
        all.putAll(env);
        ProcessBuilder builder = tool.behind(before, all, args).redirectErrorStream(true);
        builder.environment().remove("COLUMNS");
        Process p = builder.start();
        String shown = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(p.waitFor(BOUND_SECONDS, TimeUnit.SECONDS), shown);
        return shown;
    }

    private static List<String> waitFor(String text) {
        return List.of("wait", text);
    }

    private static List<String> type(String text) {
        return List.of("type", text);
    }

    /** At a terminal the shell prompts, edits the line and recalls the session's lines; Ctrl-D ends it. */
    @Test
    void aShellAtATerminalPromptsAndKeepsAHistory() throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            String shown = onTerminal(List.of(
                    waitFor("rcx> "), type("set 2 7\r"),
                    waitFor("rcx> "), type("set 3 9\r"),
                    waitFor("rcx> "), type("get variable 2\r"),
                    waitFor("\n7\r\n"),
                    // Up recalls the line before; left, right, backspace and a digit make it ask for variable 3.
                    waitFor("rcx> "), type("\033[A"), waitFor("get variable 2"), type("\033[D\033[C\b3\r"),
                    waitFor("\n9\r\n"),
                    waitFor("rcx> "), type("\u0004")),
                    "-p", sim.device(), "shell");
            assertTrue(shown.endsWith("\nexit 0\n"), shown);
        }
    }

    /**
     * At the prompt Ctrl-C drops the line and the session goes on; SIGTERM ends it with 143 and says so.
     * Either way the terminal is left as it was found.
     */
    @Test
    void ctrlCAtThePromptClearsTheLineAndSigtermEndsTheSession() throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            // The shell's own handlers let it go on after the tool to show its status and the terminal's mode.
            String script = "trap : INT TERM; \"$@\"; echo status $?; "
                    + "echo mode $(stty -a | grep -o -- '-\\?icanon\\|-\\?echo ' | tr '\\n' ' ')";
            List<String> shell = List.of("sh", "-c", script, "sh");
            String[] args = {"-q", "-p", sim.device(), "shell"};
            String shown = onTerminal(List.of(waitFor("rcx> "), type("batt"), waitFor("batt"), type("\u0003"),
                    waitFor("^C"), waitFor("rcx> "), type("ping\r"), waitFor("\nalive\r\n"), waitFor("rcx> "),
                    type("\u0004"), waitFor("mode ")), shell, Map.of(), args);
            assertTrue(shown.contains("status 0\r\nmode icanon echo\r\n"), shown);
            assertTrue(!shown.contains("battery"), "the dropped line did not run: " + shown);

            shown = onTerminal(List.of(waitFor("rcx> "), type("get variable 1\r"), waitFor("\n0\r\n"),
                    waitFor("rcx> "), List.of("signal", "TERM"), waitFor("mode ")), shell, Map.of(), args);
            assertTrue(shown.contains("rcx: stopped by SIGTERM\r\nstatus 143\r\nmode icanon echo\r\n"), shown);
            // At the first prompt too, before any command ran.
            shown = onTerminal(List.of(waitFor("rcx> "), List.of("signal", "TERM"), waitFor("mode ")), shell, Map.of(),
                    args);
            assertTrue(shown.contains("rcx: stopped by SIGTERM\r\nstatus 143\r\nmode icanon echo\r\n"), shown);
        }
    }

    /**
     * A retried request is said on one line that names it: at a terminal only when it is down to its last
     * attempt, in a log at its first retry; --quiet says neither.
     */
    @Test
    void retriesAreShownOneLineARequestUnlessQuiet() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--silent-rcx")) {
            String shown = onTerminal(List.of(), "-r", "3", "-p", sim.device(), "battery");
            assertTrue(Pattern.compile("\\Arcx: waking the tower on [^\r]+\r\n"
                    + "rcx: battery: no reply, sent again \\(3 of 3\\)\r\n"
                    + "rcx: [^\r]+failed after 3 attempts").matcher(shown).find(), shown);
            assertTrue(shown.endsWith("\nexit 4\n"), shown);

            shown = onTerminal(List.of(), "--quiet", "-r", "3", "-p", sim.device(), "battery");
            assertTrue(shown.startsWith("rcx: " + sim.device() + ": 0x30 (battery) failed after 3 attempts"), shown);

            Run logged = rcx(Map.of(), "-r", "3", "-p", sim.device(), "battery");
            assertRun(logged, 4, "", "\\Arcx: waking[^\n]+\nrcx: battery: no reply, sent again \\(2 of 3\\)\n"
                    + "rcx: [^\n]+failed after 3 attempts[^\n]+\n\\z");
        }
    }

    /** ports lists the default first, says whether each may be opened, and names a USB tower's node. */
    @Test
    void portsSaysWhichMayBeOpened() throws Exception {
        try (Rcxsim serial = new Rcxsim(false); Rcxsim usb = new Rcxsim(false, "--usb")) {
            Run run = rcx(Map.of("RCXTTY", serial.device(), "RCXUSB", usb.device()), "ports");
            assertRun(run, 0, Pattern.quote(serial.device()) + " +serial ok \\(the default\\)\n"
                    + "usb +usb +ok " + Pattern.quote(usb.device()) + "\n.*", "^$");
            run = rcx(Map.of("RCXTTY", "usb", "RCXUSB", "/nonexistent/lego0"), "ports");
            assertRun(run, 0, "usb +usb +no \\(the default\\) /nonexistent/lego0 does not exist\n.*", "^$");
            run = rcx(Map.of("RCXTTY", "/dev/null"), "ports");
            assertRun(run, 0, "/dev/null +serial no \\(the default\\) /dev/null is not a serial port.*", "^$");
        }
    }

    /** Runs the tool of home as the user nobody, from that directory, which that user may read. */
    private static Run asNobody(Tool home, Map<String, String> env, String... args) throws Exception {
        return home.run(home.behind(List.of("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"), env,
                args), "");
    }

    /** Devices of several owners and modes, opened by a user who is not root: the hint fits each. */
    static Stream<Arguments> permissions() {
        return Stream.of(
                Arguments.of("rw-rw----", "dialout", "crw-rw---- root dialout: add your user to the group dialout "
                        + "\\(sudo usermod -aG dialout \\$USER\\), then log in again"),
                Arguments.of("rw-r-----", "dialout", "crw-r----- root dialout, which lets no group read and write it: "
                        + "a udev rule that gives it GROUP=\"dialout\" and MODE=\"0660\""),
                Arguments.of("rw-------", "root", "crw------- root root, which lets no group read and write it"));
    }

    @ParameterizedTest(name = "{0} root {1}")
    @MethodSource("permissions")
    void aRefusedDeviceGetsAHintThatFits(String mode, String group, String hint) throws Exception {
        assumeTrue(System.getProperty("user.name").equals("root"), "making devices of other owners needs root");
        Path home = Files.createTempDirectory("rcx-nobody-");
        try {
            Files.setPosixFilePermissions(home, PosixFilePermissions.fromString("rwxr-xr-x"));
            Tool nobody = new Tool(home);
            Files.setPosixFilePermissions(nobody.jar(), PosixFilePermissions.fromString("rw-r--r--"));
            // The numbers of /dev/null: which device it is does not matter before the open is refused.
            Path node = home.resolve("ttyT0");
            Process mknod = new ProcessBuilder("mknod", node.toString(), "c", "1", "3").inheritIO().start();
            assertTrue(mknod.waitFor(BOUND_SECONDS, TimeUnit.SECONDS) && mknod.exitValue() == 0, "mknod failed");
            Files.setAttribute(node, "posix:group", node.getFileSystem().getUserPrincipalLookupService()
                    .lookupPrincipalByGroupName(group));
            Files.setPosixFilePermissions(node, PosixFilePermissions.fromString(mode));

            String facts = Pattern.quote(node.toString()) + " is " + hint;
            Run run = asNobody(nobody, Map.of(), "-p", node.toString(), "ping");
            assertRun(run, 5, "", "\\Arcx: cannot open " + Pattern.quote(node.toString())
                    + ": Permission denied \\(EACCES\\); " + facts);
            run = asNobody(nobody, Map.of("RCXTTY", node.toString()), "ports");
            assertRun(run, 0, Pattern.quote(node.toString()) + " +serial no \\(the default\\) " + facts + ".*", "^$");
        } finally {
            try (Stream<Path> files = Files.walk(home)) {
                files.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
            }
        }
    }

    @Test
    void theDefaultPortIsRcxtty() throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            assertRun(rcx(Map.of("RCXTTY", sim.device()), "ping"), 0, "alive\n", "waking the tower on " + sim.device());
        }
    }

    @Test
    void aUsbTowerIsNotWoken() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--usb")) {
            Run run = rcx(Map.of("RCXUSB", sim.device()), "--port", "usb", "ping");
            assertRun(run, 0, "alive\n", "^$");
            run = rcx(Map.of("RCXUSB", sim.device(), "RCXTTY", "usb"), "send", "10");
            assertRun(run, 0, "ef\n", "reply to alive");
            run = rcxWithInput(Map.of("RCXUSB", sim.device()), "battery\nping\n", "-p", "usb", "shell");
            assertRun(run, 0, "9000 mV \\(9.00 V\\)\nalive\n", "^$");
        }
    }

    @Test
    void noRcxIsAFailureThatSaysWhatToCheck() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--silent-rcx")) {
            assertRun(rcx(Map.of(), "--retries", "2", "--port", sim.device(), "ping"), 4, "",
                    "rcx: .*no RCX answers; check that it is on");
            assertRun(rcx(Map.of(), "--retries", "2", "--port", sim.device(), "battery"), 4, "",
                    "rcx: .*0x30 \\(battery\\) failed after 2 attempts: no response from rcx");
        }
    }

    @Test
    void aTowerThatDoesNotWakeIsAFailure() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--echo", "none")) {
            assertRun(rcx(Map.of(), "--port", sim.device(), "ping"), 3, "",
                    "waking.*\nrcx: " + Pattern.quote(sim.device()) + ": the tower does not respond; check");
        }
    }

    @Test
    void traceShowsTheWireOnStandardOutput() throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            Run run = rcx(Map.of(), "--trace", "--port", sim.device(), "send", "10");
            assertRun(run, 0, ".*ef\n.*", "reply to alive");
            assertTrue(run.out().contains("tty= " + sim.device()), run::toString);
            assertTrue(run.out().lines().anyMatch(l -> l.startsWith("C 0000: 55 ff 00 10  ef 10 ef")), run::toString);
        }
    }

    @Test
    void theJarLeavesNothingBehind() throws Exception {
        Path tmp = Files.createDirectory(dir.resolve("tmp"));
        try (Rcxsim sim = new Rcxsim(false)) {
            Run run = Tool.merged(tool.builder(Map.of(), List.of("-Djava.io.tmpdir=" + tmp), "--port", sim.device(),
                    "ping"));
            assertEquals(0, run.status(), run::toString);
        }
        try (Stream<Path> left = Files.list(tmp)) {
            assertEquals(List.of(), left.toList());
        }
    }

    /** Runs the JVM itself with options before -jar, from the jar's directory; output and error merged. */
    private static Run java(Path jarFile, String... options) throws Exception {
        return Tool.merged(Processes.jvm(jarFile, List.of(options), List.of("--port", "/nonexistent/ttyS9", "ping"))
                .directory(dir.toFile()));
    }

    @Test
    void aLibraryThatCannotBeLoadedIsOneClearError() throws Exception {
        Path stripped = Processes.withoutNatives(jar, dir.resolve("stripped.jar"));
        Path empty = Files.createDirectories(dir.resolve("no-libraries"));
        Run run = java(stripped, "-Djava.library.path=" + empty);
        assertRun(run, 1, "", "rcx: cannot load the rcxcomm native library \\S+: this jar carries no library of "
                + "its own; no librcxcomm.so.0 or librcxcomm.so is installed in java.library.path");
        assertEquals(1, run.err().lines().filter(l -> l.startsWith("rcx: cannot load")).count(), run::toString);

        run = java(jar, "-Drcxcomm.library=/nonexistent/librcxcomm.so");
        assertRun(run, 1, "", "rcx: cannot load the rcxcomm native library \\S+: "
                + "-Drcxcomm.library=/nonexistent/librcxcomm.so cannot be loaded: ");
    }

    /** rcxsim ends while the tool wakes the tower or retries: the tool says the tower is gone and exits 3. */
    @ParameterizedTest
    @ValueSource(strings = {"serial", "usb"})
    void aTowerThatVanishesEndsTheToolWithStatus3(String mode) throws Exception {
        List<String> options = new ArrayList<>(List.of("--silent-rcx"));
        if (mode.equals("usb")) {
            options.add("--usb");
        }
        try (Rcxsim sim = new Rcxsim(false, options.toArray(String[]::new))) {
            Map<String, String> env = mode.equals("usb") ? Map.of("RCXUSB", sim.device()) : Map.of();
            String port = mode.equals("usb") ? "usb" : sim.device();
            Process ping = tool.builder(env, List.of(), "--retries", "1000", "--port", port, "ping")
                    .redirectErrorStream(true).start();
            sim.awaitOpenBy(ping);
            sim.close();
            assertTrue(ping.waitFor(BOUND_SECONDS, TimeUnit.SECONDS), "the tool did not end");
            String output = new String(ping.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
            assertEquals(3, ping.exitValue(), output);
            assertTrue(output.contains("is gone (the line hung up or the device was removed)"), output);
            assertTrue(output.lines().count() < 10, output);
        }
    }

    @Test
    void batteryAndVersionsPrintTheVirtualRcxsValues() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--battery", "8250")) {
            assertRun(rcx(Map.of(), "--port", sim.device(), "battery"), 0, "8250 mV \\(8.25 V\\)\n", "waking");
            assertRun(rcx(Map.of(), "--port", sim.device(), "versions"), 0, "ROM \\d+\\.\\d+, firmware \\d+\\.\\d+\n",
                    "waking");
        }
    }

    @Test
    void aTowerThatHangsUpEndsTheToolWithStatus3() throws Exception {
        for (String mode : List.of("serial", "usb")) {
            // The RCX stays silent, so the tool keeps retrying until the tower hangs up at the second request.
            List<String> options = new ArrayList<>(List.of("--silent-rcx", "--hangup-after", "2"));
            if (mode.equals("usb")) {
                options.add("--usb");
            }
            try (Rcxsim sim = new Rcxsim(false, options.toArray(String[]::new))) {
                Map<String, String> env = mode.equals("usb") ? Map.of("RCXUSB", sim.device()) : Map.of();
                String port = mode.equals("usb") ? "usb" : sim.device();
                Run run = rcx(env, "--retries", "1000", "--port", port, "ping");
                assertRun(run, 3, "", "rcx: .* is gone \\(the line hung up or the device was removed\\)");
                assertTrue(run.err().lines().count() < 10, run::toString);
            }
        }
    }

    /**
     * clear stops, empties all five program slots and the datalog, leaves the selected program selected and
     * says what it deleted; a script's clear asks nothing.
     */
    @Test
    void clearEmptiesEverySlotAndTheDatalog() throws Exception {
        Path log = Files.createTempFile(dir, "clear-", ".log");
        Run run;
        try (Rcxsim sim = new Rcxsim(false, "--log", log.toString())) {
            run = rcxWithInput(Map.of(), "program 3\nclear\n", "-p", sim.device(), "shell");
            assertRun(run, 0, "", "^rcx: waking [^\n]+\nrcx: clear: stopped all tasks, deleted programs 1 to 5 and "
                    + "the datalog\n$");
        }
        // The session's first request is preceded by an alive exchange.
        List<String> expected = new ArrayList<>(List.of("wake-up", "10", "91 02", "12 08 00", "50"));
        for (int slot = 0; slot < 5; slot++) {
            expected.addAll(List.of(String.format("91 %02x", slot), "40", "70"));
        }
        expected.addAll(List.of("52 00 00", "91 02"));
        assertEquals(expected, requests(log), run::toString);
    }

    /**
     * At a terminal clear asks first, in the shell and alone: anything but y or yes, Ctrl-C and the end of
     * input keep everything (nothing is sent, and alone the tower is not even woken); --yes asks nothing.
     */
    @Test
    void clearAsksAPersonFirst() throws Exception {
        String question = "clear: stop all tasks, delete all five programs and the datalog? [y/N] ";
        // Each rcxsim's log is read once it has ended, and so written it all.
        Path declined = Files.createTempFile(dir, "declined-", ".log");
        try (Rcxsim sim = new Rcxsim(false, "--log", declined.toString())) {
            String shown = onTerminal(List.of(waitFor("rcx> "), type("clear\r"), waitFor(question), type("n\r"),
                    waitFor("rcx: clear: nothing deleted (Ctrl-L clears the screen)"), waitFor("rcx> "),
                    type("clear\r"), waitFor(question), type("\u0003"), waitFor("nothing deleted"),
                    waitFor("rcx> "), type("clear\r"), waitFor(question), type("\u0004"), waitFor("nothing deleted"),
                    waitFor("rcx> "), type("ping\r"), waitFor("alive"), waitFor("rcx> "), type("\u0004")),
                    "-p", sim.device(), "shell");
            assertTrue(shown.endsWith("\nexit 0\n"), shown);

            shown = onTerminal(List.of(waitFor("[y/N] "), type("\r")), "-p", sim.device(), "clear");
            assertTrue(shown.startsWith("rcx: " + question + "\r\nrcx: clear: nothing deleted\r\n"), shown);
            assertTrue(shown.endsWith("\nexit 0\n"), shown);
        }
        assertEquals(List.of("wake-up", "10"), requests(declined), "only the shell's wake-up and ping");

        Path cleared = Files.createTempFile(dir, "cleared-", ".log");
        try (Rcxsim sim = new Rcxsim(false, "--log", cleared.toString())) {
            String shown = onTerminal(List.of(waitFor("rcx> "), type("clear\r"), waitFor(question), type("Yes\r"),
                    waitFor("deleted programs 1 to 5"), waitFor("rcx> "), type("clear --yes\r"),
                    waitFor("deleted programs 1 to 5"), waitFor("rcx> "), type("\u0004")), "-p", sim.device(),
                    "shell");
            assertTrue(shown.endsWith("\nexit 0\n"), shown);
            List<String> screen = Screen.of(80, shown);
            assertEquals(List.of(question + "Yes"), screen.stream().filter(r -> r.startsWith("clear:")).toList(),
                    "--yes asks nothing: " + screen);
        }
        assertEquals(2, requests(cleared).stream().filter("52 00 00"::equals).count(), "two clears");
    }

    /** time without an argument, or with now, sets the RCX's clock to this computer's. */
    @Test
    void timeNowSendsThisComputersTime() throws Exception {
        Path log = Files.createTempFile(dir, "time-", ".log");
        java.time.LocalTime before = java.time.LocalTime.now().withSecond(0).withNano(0);
        Run run;
        try (Rcxsim sim = new Rcxsim(false, "--log", log.toString())) {
            run = rcx(Map.of(), "-q", "-p", sim.device(), "time");
            assertRun(run, 0, "", "^$");
            run = rcx(Map.of(), "-q", "-p", sim.device(), "time", "now");
            assertRun(run, 0, "", "^$");
        }
        java.time.LocalTime after = java.time.LocalTime.now();
        List<String> sent = requests(log).stream().filter(r -> r.startsWith("22 ")).toList();
        assertTrue(!sent.isEmpty(), () -> "no set-time among " + sent);
        for (String r : sent) {
            String[] f = r.split(" ");
            java.time.LocalTime at = java.time.LocalTime.of(Integer.parseInt(f[1], 16), Integer.parseInt(f[2], 16));
            assertTrue(!at.isBefore(before) && !at.isAfter(after) || before.isAfter(after), r + " is not now");
        }
    }

    /** Scripts can tell the failures apart by the exit status. */
    @Test
    void theExitStatusSaysWhatFailed() throws Exception {
        assertEquals(3, rcx(Map.of(), "-p", "/nonexistent/ttyS9", "ping").status(), "no port");
        assertEquals(2, rcx(Map.of(), "ping", "now").status(), "a usage error");
        try (Rcxsim silent = new Rcxsim(false, "--silent-rcx"); Rcxsim deaf = new Rcxsim(false, "--echo", "none")) {
            assertEquals(4, rcx(Map.of(), "-r", "1", "-p", silent.device(), "versions").status(), "no RCX");
            assertEquals(3, rcx(Map.of(), "-p", deaf.device(), "versions").status(), "a tower that does not wake");
            // SIGTERM while a request is retried: it ends at the next attempt, and says which signal ended it.
            Path output = Files.createTempFile(dir, "term-", ".txt");
            Process p = tool.builder("-r", "1000", "-p", silent.device(), "battery").redirectErrorStream(true)
                    .redirectOutput(output.toFile()).start();
            silent.awaitOpenBy(p);
            Thread.sleep(1500);
            p.destroy();
            assertTrue(p.waitFor(BOUND_SECONDS, TimeUnit.SECONDS), "SIGTERM ended no request");
            String said = Files.readString(output);
            assertEquals(143, p.exitValue(), said);
            assertTrue(Pattern.compile("rcx: stopped by SIGTERM: [^\n]+0x30 \\(battery\\) after \\d+ of 1000 "
                    + "attempts\n\\z").matcher(said).find(), said);
        }
    }

    /** When the default port holds no tower, the message names the other ports that could. */
    @Test
    void noTowerOnTheDefaultPortNamesTheOthers() throws Exception {
        try (Rcxsim usb = new Rcxsim(false, "--usb")) {
            Run run = rcx(Map.of("RCXTTY", "/nonexistent/ttyS9", "RCXUSB", usb.device()), "ping");
            assertRun(run, 3, "", "\\Arcx: cannot open /nonexistent/ttyS9: [^\n]+; other ports that could hold a "
                    + "tower: usb[ ,][^\n]*--port[^\n]*\n\\z");
            // A port the user named is the one meant: no others are offered.
            run = rcx(Map.of("RCXUSB", usb.device()), "-p", "/nonexistent/ttyS9", "ping");
            assertRun(run, 3, "", "\\A(?!.*other ports)");
        }
    }

    /**
     * Two Tabs list the choices in columns as bash does, whole words on every row, as many columns as the
     * width holds (at 80 and 50 columns); after a command or option that takes a file, Tab completes file names,
     * a directory's with its slash.
     */
    @ParameterizedTest(name = "{0} columns")
    @ValueSource(ints = {80, 50})
    void tabListsInColumnsAndCompletesFileNames(int columns) throws Exception {
        Path images = Files.createDirectories(dir.resolve("images-" + columns));
        Files.createDirectories(images.resolve("sub"));
        Files.createFile(images.resolve("blink.rcx"));
        Files.createFile(images.resolve("firm.srec"));
        String at = images.getFileName().toString();
        try (Rcxsim sim = new Rcxsim(false)) {
            String shown = onTerminal(List.of(List.of("columns", Integer.toString(columns)), waitFor("rcx> "),
                    type("\t\t"), waitFor("versions"), waitFor("rcx> "), type("image " + at + "/\t\t"),
                    waitFor("sub/"), type("s\t"), waitFor(at + "/sub/"), type("\u0015datalog --plot " + at + "/f\t"),
                    waitFor("firm.srec "), type("\u0015plot x.csv --out=" + at + "/b\t"), waitFor("blink.rcx "),
                    type("\u0015\u0004")), "-q", "-p", sim.device(), "shell");
            assertTrue(shown.endsWith("\nexit 0\n"), shown);
            List<String> screen = Screen.of(columns, shown);
            int first = screen.indexOf("rcx>") + 1;
            List<String> rows = new ArrayList<>();
            for (int i = first; !screen.get(i).startsWith("rcx> "); i++) {
                rows.add(screen.get(i));
            }
            List<String> listed = new ArrayList<>();
            for (String row : rows) {
                assertTrue(row.length() < columns, "a row that fits: '" + row + "' in " + rows);
                listed.addAll(List.of(row.trim().split(" +")));
            }
            List<String> commands = new ArrayList<>(List.of("quit", "exit"));
            RcxToolTest.commandNames().forEach(commands::add);
            commands.remove("shell");
            assertEquals(new java.util.TreeSet<>(commands), new java.util.TreeSet<>(listed), rows::toString);
            int longest = commands.stream().mapToInt(String::length).max().orElseThrow();
            int across = (columns + 2) / (longest + 2);
            assertEquals((commands.size() + across - 1) / across, rows.size(), "down columns, as many as fit: "
                    + rows);
            assertEquals(commands.stream().sorted().limit(rows.size()).toList(),
                    rows.stream().map(r -> r.split(" ")[0]).toList(), "sorted down the first column: " + rows);
            assertTrue(screen.contains("blink.rcx  firm.srec  sub/"), screen::toString);
        }
    }

    // The commands --help lists.
    private static List<String> commandNames() throws Exception {
        List<String> names = new ArrayList<>();
        boolean in = false;
        for (String line : rcx(Map.of(), "--help").out().split("\n")) {
            if (line.equals("commands:")) {
                in = true;
            } else if (in && line.isEmpty()) {
                break;
            } else if (in && line.matches("  [a-z]+( .*)?")) {
                names.add(line.trim().split(" ")[0]);
            }
        }
        return names;
    }

    /** In a script help lists the commands and quit ends the session; Tab, help and the history at a terminal. */
    @Test
    void aShellHasHelpQuitCompletionAndAHistory() throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            Run run = rcxWithInput(Map.of(), "help\nquit\nbattery\n", "-q", "-p", sim.device(), "shell");
            assertRun(run, 0, "commands:\n  ping .*\n  help \\[COMMAND\\] [^\n]+\n(\\s[^\n]*\n)*"
                    + "  quit, exit +end the session, as Ctrl-D does\n", "^$");
            assertTrue(!run.out().contains("mV"), "nothing after quit ran: " + run);
            // Inside the shell a command's usage has no program name before it.
            assertRun(rcxWithInput(Map.of(), "help range\n", "-q", "-p", sim.device(), "shell"), 0,
                    "usage: range near\\|far\n  set the range [^\n]+\nchoices: near far\n", "^$");

            Path state = Files.createTempDirectory(dir, "state-");
            Map<String, String> env = Map.of("XDG_STATE_HOME", state.toString());
            String[] args = {"-q", "-p", sim.device(), "shell"};
            // One Tab completes a command; two list the choices that share what is typed; one more completes.
            String shown = onTerminal(List.of(waitFor("rcx> "), type("bat\t"), waitFor("battery "), type("\r"),
                    waitFor("mV"), waitFor("rcx> "), type("range \t\t"), waitFor("far   near"), type("f\t"),
                    waitFor("range far "), type("\r"), waitFor("rcx> "), type("exit\r")), List.of(), env, args);
            assertTrue(shown.endsWith("\nexit 0\n"), shown);
            Path history = state.resolve("rcxcomm/history");
            assertEquals(List.of("battery ", "range far ", "exit"), Files.readAllLines(history));
            // The next session recalls the last one's lines.
            shown = onTerminal(List.of(waitFor("rcx> "), type("\033[A\033[A"), waitFor("range far"), type("\r"),
                    waitFor("rcx> "), type("\u0004")), List.of(), env, args);
            assertTrue(shown.endsWith("\nexit 0\n"), shown);
            assertEquals("range far ", Files.readAllLines(history).get(3));
        }
    }

    /**
     * The history is kept only where no one else can reach it: each case is a state directory as another user
     * (or a mishap) could have left it, then one session of two commands. A history that is refused is said
     * once and left as it was, and a victim's file that a link points at is never touched, though it is long
     * enough to be cut back.
     */
    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"a new history", "a history to cut back", "a link at the history", "a link at its "
            + "directory", "a directory others may write", "another user's directory", "another user's history",
        "a history too large", "a history that is not text"})
    void theHistoryIsKeptOnlyWhereNoOneElseCanReachIt(String what) throws Exception {
        boolean root = System.getProperty("user.name").equals("root");
        assumeTrue(root || !what.startsWith("another user"), "files of another user need root to make");
        Path state = Files.createTempDirectory(dir, "state-");
        Path home = state.resolve("rcxcomm");
        Path history = home.resolve("history");
        List<String> precious = Stream.iterate(1, i -> i + 1).limit(2500).map(i -> "precious " + i).toList();
        Path victim = Files.write(Files.createTempDirectory(dir, "victim-").resolve("notes"), precious);
        var ownerOnly = PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));
        List<String> older = Stream.iterate(1, i -> i + 1).limit(2000).map(i -> "get variable " + i % 32).toList();
        var nobody = state.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
        String refusal = switch (what) {
            case "a new history" -> null;
            case "a history to cut back" -> {
                Files.createDirectory(home, ownerOnly);
                Files.write(history, older);
                Files.setPosixFilePermissions(history, PosixFilePermissions.fromString("rw-------"));
                yield null;
            }
            case "a link at the history" -> {
                Files.createDirectory(home, ownerOnly);
                Files.createSymbolicLink(history, victim);
                yield "it is a symbolic link";
            }
            case "a link at its directory" -> {
                Files.createSymbolicLink(home, victim.getParent());
                yield "its directory " + home + " is a symbolic link";
            }
            case "a directory others may write" -> {
                Files.createDirectory(home);
                Files.setPosixFilePermissions(home, PosixFilePermissions.fromString("rwxrwxrwx"));
                Files.write(history, List.of("ping"));
                yield "its directory " + home + " may be written by other users (mode rwxrwxrwx)";
            }
            case "another user's directory" -> {
                Files.createDirectory(home);
                Files.setOwner(home, nobody);
                yield "its directory " + home + " belongs to nobody";
            }
            case "another user's history" -> {
                Files.createDirectory(home, ownerOnly);
                Files.write(history, List.of("ping"));
                Files.setPosixFilePermissions(history, PosixFilePermissions.fromString("rw-rw-rw-"));
                Files.setOwner(history, nobody);
                yield "it belongs to nobody";
            }
            case "a history too large" -> {
                Files.createDirectory(home, ownerOnly);
                Files.writeString(history, "ping\n".repeat(300_000));
                yield "it is larger than 1024 KiB; remove it";
            }
            case "a history that is not text" -> {
                Files.createDirectory(home, ownerOnly);
                Files.write(history, new byte[] {'p', 0, (byte) 0xff, '\n'});
                yield "it is not a text file; remove it";
            }
            default -> throw new AssertionError(what);
        };
        byte[] before = Files.isRegularFile(history, java.nio.file.LinkOption.NOFOLLOW_LINKS)
                ? Files.readAllBytes(history) : null;

        String shown;
        try (Rcxsim sim = new Rcxsim(false)) {
            shown = onTerminal(List.of(waitFor("rcx> "), type("ping\r"), waitFor("alive"), waitFor("rcx> "),
                    type("get variable 4\r"), waitFor("\n0\r\n"), waitFor("rcx> "), type("\u0004")), List.of(),
                    Map.of("XDG_STATE_HOME", state.toString()), "-p", sim.device(), "shell");
        }
        assertTrue(shown.endsWith("\nexit 0\n"), shown);
        assertEquals(precious, Files.readAllLines(victim), "the victim's file");
        int warnings = shown.split("cannot keep the history", -1).length - 1;
        if (refusal != null) {
            assertTrue(shown.contains("rcx: cannot keep the history in " + history + ": " + refusal + "\r\n"), shown);
            assertEquals(1, warnings, shown);
            if (before != null) {
                assertEquals(new String(before, StandardCharsets.ISO_8859_1),
                        new String(Files.readAllBytes(history), StandardCharsets.ISO_8859_1), "left as it was");
            }
            return;
        }
        assertEquals(0, warnings, shown);
        List<String> expected = new ArrayList<>(what.equals("a new history") ? List.of()
                : older.subList(older.size() - 1000, older.size()));
        expected.addAll(List.of("ping", "get variable 4"));
        assertEquals(expected, Files.readAllLines(history));
        assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(history)));
        assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(home)));
        try (Stream<Path> files = Files.list(home)) {
            assertEquals(List.of(history), files.toList(), "the file written beside it is gone");
        }
    }

    /** A line longer than the terminal is wide is edited in place across rows, not redrawn as copies. */
    @Test
    void aLongLineIsEditedInPlace() throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            String comment = "#" + "-".repeat(80) + "end";
            String shown = onTerminal(List.of(List.of("columns", "60"), waitFor("rcx> "),
                    type("get variable 9 " + comment), waitFor("end"),
                    // Home, then right to the variable's number: 9 becomes 3.
                    type("\033[H" + "\033[C".repeat(14) + "\b3"), waitFor("3"), type("\r"), waitFor("\n0\r\n"),
                    waitFor("rcx> "), type("\u0004")), "-q", "-p", sim.device(), "shell");
            assertTrue(shown.endsWith("\nexit 0\n"), shown);
            String line = "rcx> get variable 3 " + comment;
            List<String> screen = Screen.of(60, shown);
            assertEquals(List.of(line.substring(0, 60), line.substring(60), "0", "rcx>", "", "exit 0", ""), screen,
                    shown);
        }
    }

    /** Ctrl-C during a datalog in a session stops it, shows what it read, and the session goes on. */
    @Test
    void ctrlCStopsADatalogAndTheSessionGoesOn() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--datalog", "400", "--baud", "2400")) {
            String shown = onTerminal(List.of(waitFor("rcx> "), type("datalog\r"), waitFor("datalog ["),
                    type("\u0003"), waitFor("rcx> "), type("ping\r"), waitFor("alive"), waitFor("rcx> "),
                    type("\u0004")), "-p", sim.device(), "shell");
            // The message is wrapped to the terminal, its later lines indented.
            java.util.regex.Matcher stopped = Pattern.compile("rcx: stopped by Ctrl-C: [^\r]+the datalog upload was "
                    + "stopped after (\\d+) of 400 entries, which are shown; the datalog on the RCX is unchanged\r\n")
                    .matcher(shown.replace("\r\n     ", " "));
            assertTrue(stopped.find(), shown);
            long entries = shown.lines().filter(l -> l.matches(" +\\d+  \\S.*")).count();
            assertEquals(Long.parseLong(stopped.group(1)), entries, shown);
            assertTrue(entries < 400, shown);
            assertTrue(shown.endsWith("\nexit 1\n"), "a stopped command is a failed one: " + shown);
        }
    }

    /** Answers the tool gives without running a command: the options, help on one, usage errors. */
    static Stream<Arguments> quickAnswers() {
        return Stream.of(
                Arguments.of(List.of("--version"), 0),
                Arguments.of(List.of("--help"), 0),
                Arguments.of(List.of("help", "get"), 0),
                Arguments.of(List.of("bogus"), 2),
                Arguments.of(List.of("ping", "now"), 2),
                Arguments.of(List.of("--retries", "0", "ping"), 2),
                Arguments.of(List.of("-x"), 2));
    }

    // What makes a start slow: a command's room, any lambda, the native library.
    private static final Pattern SLOW_TO_LOAD = Pattern.compile(
            "vorn\\.rcxcomm\\.(tool\\.(\\w+Commands|Charts|Shell|Stop)|Link|NativeLoader|Tower)(\\$.*)?|.*\\$\\$Lambda.*");

    @ParameterizedTest(name = "{0}")
    @MethodSource("quickAnswers")
    void aQuickAnswerLoadsNoCommandAndNoLibrary(List<String> args, int status) throws Exception {
        Path log = Files.createTempFile(dir, "classes-", ".txt");
        Run run = tool.run(tool.builder(Map.of(), List.of("-Xlog:class+load:file=" + log),
                args.toArray(String[]::new)), "");
        assertEquals(status, run.status(), run::toString);
        // "[0.031s][info][class,load] vorn.rcxcomm.tool.RcxTool source: ..."
        List<String> ours = new ArrayList<>();
        for (String line : Files.readAllLines(log)) {
            String[] words = line.split(" ");
            if (words.length > 1 && words[1].startsWith("vorn.rcxcomm.")) {
                ours.add(words[1]);
            }
        }
        assertTrue(ours.contains("vorn.rcxcomm.tool.RcxTool"), () -> "no tool in the log: " + ours);
        List<String> slow = ours.stream().filter(c -> SLOW_TO_LOAD.matcher(c).matches()).toList();
        assertEquals(List.of(), slow, () -> "rcx " + args + " loaded " + ours);
    }
}
