package vorn.rcxcomm.testkit;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.jar.JarEntry;
import java.util.jar.JarInputStream;
import java.util.jar.JarOutputStream;

/**
 * Starting the project's programs from the tests, soaks and benchmarks: the build's paths, a JVM on a jar
 * as a user starts one, and the jar without its natives. rcxsim is {@link SimProcess}.
 */
public final class Processes {
    private Processes() {}

    /**
     * A path or value the build gives the JVM as a system property.
     *
     * @throws IllegalStateException when it was not given: the program was not started by ctest
     */
    public static String property(String name) {
        String value = System.getProperty(name);
        if (value == null || value.isEmpty()) {
            throw new IllegalStateException("the system property " + name + " is not set: run this through ctest, "
                    + "which passes the build's paths");
        }
        return value;
    }

    /** The java program of the JVM that runs this one. */
    public static String java() {
        return Path.of(System.getProperty("java.home"), "bin", "java").toString();
    }

    /**
     * {@code java [jvmOptions] -jar jar [args]}, as a user runs the tool. The environment is cleaned of what
     * the library and the JVM would read from the caller's (the port variables, tracing, a preloaded
     * library path, JAVA_TOOL_OPTIONS); the caller adds what its case needs.
     */
    public static ProcessBuilder jvm(Path jar, List<String> jvmOptions, List<String> args) {
        List<String> cmd = new ArrayList<>(List.of(java()));
        cmd.addAll(jvmOptions);
        cmd.addAll(List.of("-jar", jar.toString()));
        cmd.addAll(args);
        return clean(new ProcessBuilder(cmd));
    }

    /**
     * {@code java [jvmOptions] -cp classpath mainClass [args]}, for a child JVM that runs a class of the tests
     * or benchmarks; the environment as for {@link #jvm(Path, List, List)}.
     */
    public static ProcessBuilder jvm(String classpath, List<String> jvmOptions, String mainClass, List<String> args) {
        List<String> cmd = new ArrayList<>(List.of(java()));
        cmd.addAll(jvmOptions);
        cmd.addAll(List.of("-cp", classpath, mainClass));
        cmd.addAll(args);
        return clean(new ProcessBuilder(cmd));
    }

    private static ProcessBuilder clean(ProcessBuilder builder) {
        builder.environment().keySet().removeAll(
                List.of("RCXTTY", "RCXUSB", "RCXCOMM_DEBUG", "LD_LIBRARY_PATH", "JAVA_TOOL_OPTIONS"));
        return builder;
    }

    /** Writes to out a copy of jar without the native libraries it carries (as the Debian package has it). */
    public static Path withoutNatives(Path jar, Path out) throws IOException {
        try (JarInputStream in = new JarInputStream(Files.newInputStream(jar));
             JarOutputStream copy = new JarOutputStream(Files.newOutputStream(out), in.getManifest())) {
            for (JarEntry e; (e = in.getNextJarEntry()) != null; ) {
                if (!e.getName().startsWith("native/")) {
                    copy.putNextEntry(new JarEntry(e.getName()));
                    in.transferTo(copy);
                }
            }
        }
        return out;
    }
}
