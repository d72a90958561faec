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
 * {@code java -jar}, in a clean environment. The JVM must be given the jar as the property
 * rcxcomm.test.jar.
 */
public final class Tool {
    private static final long BOUND_SECONDS = 120;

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

    /** Runs {@code java -jar rcxcomm.jar args} in the jar's directory, with env added to a clean environment. */
    public Run run(Map<String, String> env, String... args) throws Exception {
        ProcessBuilder builder = Processes.jvm(jar, List.of(), List.of(args)).directory(dir.toFile());
        builder.environment().putAll(env);
        Path out = Files.createTempFile(dir, "out-", ".txt");
        Path err = Files.createTempFile(dir, "err-", ".txt");
        try {
            Process p = builder.redirectOutput(out.toFile()).redirectError(err.toFile()).start();
            p.getOutputStream().close();
            if (!p.waitFor(BOUND_SECONDS, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                throw new AssertionError("rcx did not end: " + Files.readString(err, StandardCharsets.ISO_8859_1));
            }
            return new Run(p.exitValue(), Files.readString(out, StandardCharsets.UTF_8),
                    Files.readString(err, StandardCharsets.UTF_8));
        } finally {
            Files.deleteIfExists(out);
            Files.deleteIfExists(err);
        }
    }

    /** Runs the tool on a tower of rcxsim's: its device on --port, or a USB one as "usb" through RCXUSB. */
    public Run run(Rcxsim sim, boolean usb, String... args) throws Exception {
        List<String> all = new ArrayList<>(List.of("--port", usb ? "usb" : sim.device()));
        all.addAll(List.of(args));
        return run(usb ? Map.of("RCXUSB", sim.device()) : Map.of(), all.toArray(String[]::new));
    }
}
