package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarEntry;
import java.util.jar.JarInputStream;
import java.util.jar.JarOutputStream;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The rcx tool as users run it: rcxcomm.jar copied alone into an empty directory, started with
 * {@code java -jar} and no library path or property, against rcxsim running as a process of its own.
 */
class RcxToolTest {
    private static final long BOUND_SECONDS = 60;

    private static Path dir;
    private static Path jar;

    @BeforeAll
    static void copyTheJarAlone() throws IOException {
        dir = Files.createTempDirectory("rcx-tool-");
        jar = dir.resolve("rcxcomm.jar");
        Files.copy(Path.of(property("rcxcomm.test.jar")), jar, StandardCopyOption.REPLACE_EXISTING);
    }

    @AfterAll
    static void removeTheDirectory() throws IOException {
        try (Stream<Path> files = Files.walk(dir)) {
            files.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
        }
    }

    private static String property(String name) {
        String value = System.getProperty(name);
        assertNotNull(value, name + " not given");
        return value;
    }

    record Run(int status, String out, String err) {
        @Override
        public String toString() {
            return "exit " + status + "\n--- stdout\n" + out + "--- stderr\n" + err;
        }
    }

    /** Runs {@code java -jar rcxcomm.jar args} in the jar's directory, with env added to a clean environment. */
    private static Run rcx(Map<String, String> env, String... args) throws Exception {
        List<String> cmd = new ArrayList<>(List.of(property("rcxcomm.test.java"), "-jar", jar.toString()));
        cmd.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(cmd).directory(dir.toFile());
        Map<String, String> e = builder.environment();
        e.keySet().removeAll(List.of("RCXTTY", "RCXUSB", "RCXCOMM_DEBUG", "LD_LIBRARY_PATH", "JAVA_TOOL_OPTIONS"));
        e.putAll(env);
        Path out = Files.createTempFile("rcx-out-", ".txt");
        Path err = Files.createTempFile("rcx-err-", ".txt");
        try {
            Process p = builder.redirectOutput(out.toFile()).redirectError(err.toFile()).start();
            p.getOutputStream().close();
            if (!p.waitFor(BOUND_SECONDS, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                throw new AssertionError("rcx " + String.join(" ", args) + " did not end");
            }
            return new Run(p.exitValue(), Files.readString(out, StandardCharsets.ISO_8859_1),
                    Files.readString(err, StandardCharsets.ISO_8859_1));
        } finally {
            Files.deleteIfExists(out);
            Files.deleteIfExists(err);
        }
    }

    /** rcxsim as a process of its own; its first line of output names the device. */
    private static final class Sim implements AutoCloseable {
        final Process process;
        final String device;
        private final StringBuffer traffic = new StringBuffer();

        Sim(String... options) throws IOException {
            List<String> cmd = new ArrayList<>(List.of(property("rcxcomm.test.rcxsim")));
            cmd.addAll(List.of(options));
            process = new ProcessBuilder(cmd).start();
            Thread reader = new Thread(() -> {
                try {
                    process.getErrorStream().transferTo(new OutputStream() {
                        @Override
                        public void write(int b) {
                            traffic.append((char) b);
                        }
                    });
                } catch (IOException e) {
                    // rcxsim ended
                }
            });
            reader.setDaemon(true);
            reader.start();
            // Its standard input stays open: some versions stop at its end.
            BufferedReader lines = new BufferedReader(new InputStreamReader(process.getInputStream(),
                    StandardCharsets.UTF_8));
            device = lines.readLine();
            assertNotNull(device, "rcxsim printed no device");
        }

        /** Waits (boundedly) until a process holds the device open. */
        void awaitOpenBy(Process client) throws InterruptedException {
            for (int i = 0; i < BOUND_SECONDS * 20; i++) {
                if (holds(client.pid())) {
                    return;
                }
                Thread.sleep(50);
            }
            throw new AssertionError(device + " was never opened; rcxsim said: " + traffic);
        }

        private boolean holds(long pid) {
            try (Stream<Path> fds = Files.list(Path.of("/proc/" + pid + "/fd"))) {
                return fds.anyMatch(fd -> {
                    try {
                        return Files.readSymbolicLink(fd).toString().equals(device);
                    } catch (IOException e) {
                        return false;
                    }
                });
            } catch (IOException e) {
                return false;
            }
        }

        @Override
        public void close() throws InterruptedException {
            process.destroy();
            if (!process.waitFor(10, TimeUnit.SECONDS)) {
                process.destroyForcibly();
            }
        }
    }

    /** Whether the built rcxsim offers an option (some tests need the newer virtual RCX). */
    private static boolean simOffers(String option) throws Exception {
        Process p = new ProcessBuilder(property("rcxcomm.test.rcxsim"), "--help").redirectErrorStream(true).start();
        String help = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        p.waitFor();
        return help.contains(option);
    }

    private static void assertRun(Run run, int status, String out, String err) {
        assertEquals(status, run.status(), run::toString);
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
                Arguments.of(List.of(), 2, "", "^rcx: no command given\n.*--help"),
                Arguments.of(List.of("fly"), 2, "", "^rcx: unknown command fly\n"),
                Arguments.of(List.of("--speed", "9", "ping"), 2, "", "^rcx: unknown option --speed\n"),
                Arguments.of(List.of("sound"), 2, "", "^rcx: sound takes one number"),
                Arguments.of(List.of("sound", "9"), 2, "", "^rcx: sound takes 0 to 5, not 9"),
                Arguments.of(List.of("send", "zz"), 2, "", "^rcx: not hex bytes: zz"),
                Arguments.of(List.of("send", "04"), 2, "", "^rcx: opcode 04 is not in the RCX's opcode table"),
                // Refused before any tower is woken.
                Arguments.of(List.of("send", "51"), 2, "", "^rcx: play-sound \\(0x51\\) takes 2 request bytes"),
                Arguments.of(List.of("--retries", "0", "ping"), 2, "", "^rcx: --retries takes 1 to 1000"),
                Arguments.of(List.of("--port"), 2, "", "^rcx: --port needs a value"),
                // Nothing to wake: no word of waking before the open's error.
                Arguments.of(List.of("--port", "/nonexistent/ttyS9", "ping"), 1, "",
                        "\\A(?!.*waking).*rcx: cannot open /nonexistent/ttyS9: No such file or directory "
                                + "\\(ENOENT\\); .*RCXTTY"));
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
                Arguments.of(List.of("--retries", "1", "send", "0x10"), 0, "ef\n", "alive"),
                Arguments.of(List.of("send", "f7", "01"), 0, "", "sent set-message \\(f7\\), which the RCX does not"),
                Arguments.of(List.of("write", "10", "fe"), 0, "", "waking"),
                Arguments.of(List.of("read", "0"), 0, "", "waking"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("serial")
    void commandsOnASerialTower(List<String> args, int status, String out, String err) throws Exception {
        try (Sim sim = new Sim()) {
            List<String> all = new ArrayList<>(List.of("--port", sim.device));
            all.addAll(args);
            assertRun(rcx(Map.of(), all.toArray(String[]::new)), status, out, err);
        }
    }

    @Test
    void theDefaultPortIsRcxtty() throws Exception {
        try (Sim sim = new Sim()) {
            assertRun(rcx(Map.of("RCXTTY", sim.device), "ping"), 0, "alive\n", "waking the tower on " + sim.device);
        }
    }

    @Test
    void aUsbTowerIsNotWoken() throws Exception {
        try (Sim sim = new Sim("--usb")) {
            Run run = rcx(Map.of("RCXUSB", sim.device), "--port", "usb", "ping");
            assertRun(run, 0, "alive\n", "^$");
            run = rcx(Map.of("RCXUSB", sim.device, "RCXTTY", "usb"), "send", "10");
            assertRun(run, 0, "ef\n", "reply to alive");
        }
    }

    @Test
    void noRcxIsAFailureThatSaysWhatToCheck() throws Exception {
        try (Sim sim = new Sim("--silent-rcx")) {
            assertRun(rcx(Map.of(), "--retries", "2", "--port", sim.device, "ping"), 1, "",
                    "rcx: .*no RCX answers; check that it is on");
            assertRun(rcx(Map.of(), "--retries", "2", "--port", sim.device, "battery"), 1, "",
                    "rcx: .*0x30 \\(battery\\) failed after 2 attempts: no response from rcx");
        }
    }

    @Test
    void aTowerThatDoesNotWakeIsAFailure() throws Exception {
        try (Sim sim = new Sim("--echo", "none")) {
            assertRun(rcx(Map.of(), "--port", sim.device, "ping"), 1, "",
                    "waking.*\nrcx: " + Pattern.quote(sim.device) + ": the tower does not respond; check");
        }
    }

    @Test
    void traceShowsTheWireOnStandardOutput() throws Exception {
        try (Sim sim = new Sim()) {
            Run run = rcx(Map.of(), "--trace", "--port", sim.device, "send", "10");
            assertRun(run, 0, ".*ef\n.*", "reply to alive");
            assertTrue(run.out().contains("tty= " + sim.device), run::toString);
            assertTrue(run.out().lines().anyMatch(l -> l.startsWith("C 0000: 55 ff 00 10  ef 10 ef")), run::toString);
        }
    }

    @Test
    void theJarLeavesNothingBehind() throws Exception {
        Path tmp = Files.createDirectory(dir.resolve("tmp"));
        try (Sim sim = new Sim()) {
            List<String> cmd = List.of(property("rcxcomm.test.java"), "-Djava.io.tmpdir=" + tmp, "-jar",
                    jar.toString(), "--port", sim.device, "ping");
            Process p = new ProcessBuilder(cmd).directory(dir.toFile()).redirectErrorStream(true).start();
            String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
            assertTrue(p.waitFor(BOUND_SECONDS, TimeUnit.SECONDS));
            assertEquals(0, p.exitValue(), output);
        }
        try (Stream<Path> left = Files.list(tmp)) {
            assertEquals(List.of(), left.toList());
        }
    }

    /** Runs the JVM itself with options before -jar, from the jar's directory; output and error merged. */
    private static Run java(Path jarFile, String... options) throws Exception {
        List<String> cmd = new ArrayList<>(List.of(property("rcxcomm.test.java")));
        cmd.addAll(List.of(options));
        cmd.addAll(List.of("-jar", jarFile.toString(), "--port", "/nonexistent/ttyS9", "ping"));
        Process p = new ProcessBuilder(cmd).directory(dir.toFile()).redirectErrorStream(true).start();
        String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
        assertTrue(p.waitFor(BOUND_SECONDS, TimeUnit.SECONDS));
        return new Run(p.exitValue(), "", output);
    }

    @Test
    void aLibraryThatCannotBeLoadedIsOneClearError() throws Exception {
        Path stripped = dir.resolve("stripped.jar");
        try (JarInputStream in = new JarInputStream(Files.newInputStream(jar));
             JarOutputStream out = new JarOutputStream(Files.newOutputStream(stripped), in.getManifest())) {
            for (JarEntry e; (e = in.getNextJarEntry()) != null; ) {
                if (!e.getName().startsWith("native/")) {
                    out.putNextEntry(new JarEntry(e.getName()));
                    in.transferTo(out);
                }
            }
        }
        Path empty = Files.createDirectories(dir.resolve("no-libraries"));
        Run run = java(stripped, "-Djava.library.path=" + empty);
        assertRun(run, 1, "", "rcx: cannot load the rcxcomm native library \\S+: this jar carries no library of "
                + "its own; no librcxcomm.so.0 or librcxcomm.so is installed in java.library.path");
        assertEquals(1, run.err().lines().filter(l -> l.startsWith("rcx: cannot load")).count(), run::toString);

        run = java(jar, "-Drcxcomm.library=/nonexistent/librcxcomm.so");
        assertRun(run, 1, "", "rcx: cannot load the rcxcomm native library \\S+: "
                + "-Drcxcomm.library=/nonexistent/librcxcomm.so cannot be loaded: ");
    }

    /** rcxsim ends while the tool wakes the tower or retries: the tool says the tower is gone and exits 1. */
    @ParameterizedTest
    @ValueSource(strings = {"serial", "usb"})
    void aTowerThatVanishesEndsTheToolWithStatus1(String mode) throws Exception {
        List<String> options = new ArrayList<>(List.of("--silent-rcx"));
        if (mode.equals("usb")) {
            options.add("--usb");
        }
        try (Sim sim = new Sim(options.toArray(String[]::new))) {
            Map<String, String> env = mode.equals("usb") ? Map.of("RCXUSB", sim.device) : Map.of();
            String port = mode.equals("usb") ? "usb" : sim.device;
            List<String> cmd = List.of(property("rcxcomm.test.java"), "-jar", jar.toString(), "--retries", "1000",
                    "--port", port, "ping");
            ProcessBuilder builder = new ProcessBuilder(cmd).directory(dir.toFile()).redirectErrorStream(true);
            builder.environment().putAll(env);
            Process tool = builder.start();
            sim.awaitOpenBy(tool);
            sim.close();
            assertTrue(tool.waitFor(BOUND_SECONDS, TimeUnit.SECONDS), "the tool did not end");
            String output = new String(tool.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
            assertEquals(1, tool.exitValue(), output);
            assertTrue(output.contains("is gone (the line hung up or the device was removed)"), output);
            assertTrue(output.lines().count() < 10, output);
        }
    }

    @Test
    void batteryAndVersionsPrintTheVirtualRcxsValues() throws Exception {
        assumeTrue(simOffers("--battery"), "this rcxsim answers with one byte whatever the request");
        try (Sim sim = new Sim("--battery", "8250")) {
            assertRun(rcx(Map.of(), "--port", sim.device, "battery"), 0, "8250 mV \\(8.25 V\\)\n", "waking");
            assertRun(rcx(Map.of(), "--port", sim.device, "versions"), 0, "ROM \\d+\\.\\d+, firmware \\d+\\.\\d+\n",
                    "waking");
        }
    }

    @Test
    void aTowerThatHangsUpEndsTheToolWithStatus1() throws Exception {
        assumeTrue(simOffers("--hangup-after"), "this rcxsim cannot hang up by itself");
        for (String mode : List.of("serial", "usb")) {
            // The RCX stays silent, so the tool keeps retrying until the tower hangs up at the second request.
            List<String> options = new ArrayList<>(List.of("--silent-rcx", "--hangup-after", "2"));
            if (mode.equals("usb")) {
                options.add("--usb");
            }
            try (Sim sim = new Sim(options.toArray(String[]::new))) {
                Map<String, String> env = mode.equals("usb") ? Map.of("RCXUSB", sim.device) : Map.of();
                String port = mode.equals("usb") ? "usb" : sim.device;
                Run run = rcx(env, "--retries", "1000", "--port", port, "ping");
                assertRun(run, 1, "", "rcx: .* is gone \\(the line hung up or the device was removed\\)");
                assertTrue(run.err().lines().count() < 10, run::toString);
            }
        }
    }
}
