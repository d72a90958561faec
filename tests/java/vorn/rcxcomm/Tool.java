package vorn.rcxcomm;

import static vorn.rcxcomm.testkit.Processes.property;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import vorn.rcxcomm.testkit.Processes;

/**
 * The rcx tool as users run it: rcxcomm.jar copied alone into a directory of its own and started with
 * {@code java -jar} from there, in the test kit's clean environment ({@link Processes#jvm(Path, List, List)}).
 * Every tool test starts the tool through here. The JVM must be given the jar as the property
 * rcxcomm.test.jar.
 */
public final class Tool {
    /** How long a run may take before it counts as hung: a bound, not a measure. */
    public static final long BOUND_SECONDS = 120;

    private final Path dir;
    private final Path jar;

    /** What a run of the tool left: its exit status and its two streams. */
    public record Run(int status, String out, String err) {
        @Override
        public String toString() {
            return "exit " + status + "\n--- stdout\n" + out + "--- stderr\n" + err;
        }
    }

    public Tool(Path dir) throws IOException {
        this.dir = dir;
        jar = dir.resolve("rcxcomm.jar");
        Files.copy(Path.of(property("rcxcomm.test.jar")), jar, StandardCopyOption.REPLACE_EXISTING);
    }

    /** The directory the tool runs in. */
    public Path dir() {
        return dir;
    }

    /** The tool's copy of the jar. */
    public Path jar() {
        return jar;
    }

    /**
     * {@code java [jvmOptions] -jar rcxcomm.jar args}, to start in the jar's directory, with env added to
     * the clean environment.
     */
    public ProcessBuilder builder(Map<String, String> env, List<String> jvmOptions, String... args) {
        ProcessBuilder builder = Processes.jvm(jar, jvmOptions, List.of(args)).directory(dir.toFile());
        builder.environment().putAll(env);
        return builder;
    }

    /** {@code java -jar rcxcomm.jar args}, as {@link #builder(Map, List, String...)}. */
    public ProcessBuilder builder(String... args) {
        return builder(Map.of(), List.of(), args);
    }

    /**
     * The tool started by another program: wrapper's words come first (a pseudo-terminal's driver,
     * {@code setpriv}, {@code sh -c 'SCRIPT' sh}), then {@code java -jar rcxcomm.jar args}, in the same
     * environment.
     */
    public ProcessBuilder behind(List<String> wrapper, Map<String, String> env, String... args) {
        ProcessBuilder builder = builder(env, List.of(), args);
        List<String> command = new ArrayList<>(wrapper);
        command.addAll(builder.command());
        return builder.command(command);
    }

    /** Runs {@code java -jar rcxcomm.jar args} with its standard input at its end. */
    public Run run(Map<String, String> env, String... args) throws Exception {
        return run(builder(env, List.of(), args), "");
    }

    /** As {@link #run(Map, String...)}, with input on the tool's standard input. */
    public Run runWithInput(Map<String, String> env, String input, String... args) throws Exception {
        return run(builder(env, List.of(), args), input);
    }

    /**
     * Runs what builder starts (this tool, perhaps {@link #behind} another program) with input on its
     * standard input, and its standard output and error in files of the tool's directory until it ends.
     */
    public Run run(ProcessBuilder builder, String input) throws Exception {
        Path out = Files.createTempFile(dir, "out-", ".txt");
        Path err = Files.createTempFile(dir, "err-", ".txt");
        Process p = builder.redirectOutput(out.toFile()).redirectError(err.toFile()).start();
        try (var in = p.getOutputStream()) {
            in.write(input.getBytes(StandardCharsets.UTF_8));
        }
        return finish(p, out, err);
    }

    /** Runs the tool on a tower of rcxsim's: its device on --port, or a USB one as "usb" through RCXUSB. */
    public Run run(Rcxsim sim, boolean usb, String... args) throws Exception {
        List<String> all = new ArrayList<>(List.of("--port", usb ? "usb" : sim.device()));
        all.addAll(List.of(args));
        return run(usb ? Map.of("RCXUSB", sim.device()) : Map.of(), all.toArray(String[]::new));
    }

    /**
     * Waits, boundedly, for a tool started with its standard output and error in the files out and err,
     * and takes what they hold; the files are deleted.
     */
    public static Run finish(Process p, Path out, Path err) throws Exception {
        try {
            if (!p.waitFor(BOUND_SECONDS, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                throw new AssertionError("rcx did not end: " + text(err));
            }
            return new Run(p.exitValue(), text(out), text(err));
        } finally {
            Files.deleteIfExists(out);
            Files.deleteIfExists(err);
        }
    }

    /** A file's text; bytes that are no UTF-8 show as U+FFFD rather than failing the read. */
    private static String text(Path file) throws IOException {
        return new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
    }

    /**
     * Starts builder with its standard input at its end and its two streams merged, and waits for it
     * boundedly: the Run's err holds all it said, its out is empty.
     */
    public static Run merged(ProcessBuilder builder) throws Exception {
        Process p = builder.redirectErrorStream(true).start();
        p.getOutputStream().close();
        String said = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        if (!p.waitFor(BOUND_SECONDS, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            throw new AssertionError("it did not end: " + said);
        }
        return new Run(p.exitValue(), "", said);
    }
}
