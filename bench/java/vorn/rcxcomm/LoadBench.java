package vorn.rcxcomm;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import vorn.rcxcomm.testkit.Processes;

/**
 * Row 10: the native library's load, from the start of the class that needs it to the library in place,
 * each round in a fresh JVM: the jar's copy extracted to java.io.tmpdir, and the installed library serving
 * a jar without one (as the Debian package has it), where nothing may be extracted. Prints the same
 * tab-separated lines as rcxcomm_measure.
 *
 * <p>Needs the properties {@code rcxcomm.bench.jar} (the product's jar) and {@code rcxcomm.bench.library}
 * (the built library, standing in for the installed one). Arguments: {@code [--rounds N] [--quick]}.
 */
public final class LoadBench {
    private static final double GOAL_MS = 20;

    private LoadBench() {}

    /** The child: loads the library as Tower's first use does; prints nanoseconds and where it came from. */
    private static void child() throws ClassNotFoundException {
        long t0 = System.nanoTime();
        Class.forName("vorn.rcxcomm.Tower");
        long took = System.nanoTime() - t0;
        System.out.println(took + "\t" + NativeLoader.loadedFrom());
    }

    private static String[] run(Path jar, Path tmp, String... options) throws IOException, InterruptedException {
        List<String> jvmOptions = new ArrayList<>(List.of("-Djava.io.tmpdir=" + tmp));
        jvmOptions.addAll(List.of(options));
        // This class alone beside the jar under test, which must be the only source of the library.
        String self;
        try {
            self = Path.of(LoadBench.class.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
        } catch (java.net.URISyntaxException e) {
            throw new IOException(e);
        }
        Process p = Processes.jvm(self + ":" + jar, jvmOptions, LoadBench.class.getName(), List.of("--child"))
                .redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
        return p.waitFor() == 0 ? out.split("\t", 2) : null;
    }

    private static double median(double[] v) {
        double[] s = v.clone();
        Arrays.sort(s);
        return s[s.length / 2];
    }

    private static void emit(String what, String measured, String goal, String verdict) {
        System.out.println("10\t" + what + "\t" + measured + "\t-\t-\t" + goal + "\t" + verdict + "\t-");
    }

    public static void main(String[] args) throws Exception {
        int rounds = 9;
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--child" -> {
                    child();
                    return;
                }
                case "--quick" -> rounds = 1;
                case "--rounds" -> rounds = Integer.parseInt(args[++i]);
                default -> {
                    System.err.println("usage: LoadBench [--rounds N] [--quick]");
                    System.exit(2);
                }
            }
        }
        Path jar = Path.of(Processes.property("rcxcomm.bench.jar"));
        Path library = Path.of(Processes.property("rcxcomm.bench.library"));
        Path dir = Files.createTempDirectory("rcxcomm-loadbench-");
        try {
            Path tmp = Files.createDirectory(dir.resolve("tmp"));
            Path lib = Files.createDirectory(dir.resolve("lib"));
            String major = NativeLoader.class.getPackage().getImplementationVersion();
            Files.copy(library, lib.resolve("librcxcomm.so." + (major == null ? "0" : major.split("\\.")[0])));
            Path bare = Processes.withoutNatives(jar, dir.resolve("bare.jar"));
            double[] fromJar = new double[rounds];
            double[] installed = new double[rounds];
            String jarFrom = null;
            String installedFrom = null;
            int failed = 0;
            for (int r = 0; r < rounds; r++) {
                String[] a = run(jar, tmp);
                String[] b = run(bare, tmp, "-Djava.library.path=" + lib);
                if (a == null || b == null) {
                    failed++;
                    continue;
                }
                fromJar[r] = Double.parseDouble(a[0]) / 1e6;
                installed[r] = Double.parseDouble(b[0]) / 1e6;
                jarFrom = a[1];
                installedFrom = b[1];
            }
            if (failed != 0) {
                emit("library load", "-", "-", "FAILED (" + failed + " runs)");
                return;
            }
            double a = median(fromJar);
            emit("library load, the jar's copy (" + jarFrom + ")", String.format("%.1f ms", a),
                    "<= " + (int) GOAL_MS + " ms", a <= GOAL_MS ? "met" : "missed");
            boolean nothingExtracted = installedFrom.startsWith("installed ");
            try (Stream<Path> left = Files.list(tmp)) {
                nothingExtracted &= left.findAny().isEmpty();
            }
            emit("library load, installed library, jar without one", String.format("%.1f ms", median(installed)),
                    "nothing extracted", nothingExtracted ? "met (" + installedFrom + ")" : "missed (" + installedFrom
                            + ")");
        } finally {
            try (Stream<Path> files = Files.walk(dir)) {
                files.sorted((x, y) -> y.compareTo(x)).forEach(p -> p.toFile().delete());
            }
        }
    }
}
