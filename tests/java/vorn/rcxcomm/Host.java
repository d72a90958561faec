package vorn.rcxcomm;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;

/**
 * The process around the library: its environment (read by the library at
 * each open, so it is changed in place here, not through a child process), its
 * native standard output and error, and its open descriptors.
 */
public final class Host {
    static {
        // The virtual tower's library holds these natives too.
        try {
            Class.forName(VirtualTower.class.getName(), true, Host.class.getClassLoader());
        } catch (ClassNotFoundException e) {
            throw new ExceptionInInitializerError(e);
        }
    }

    private Host() {}

    public static native void setenv(String name, String value);
    public static native void unsetenv(String name);
    /** The live value, which System.getenv does not see change. */
    public static native String getenv(String name);

    private static native long captureBegin(int fd);
    private static native byte[] captureEnd(long token, int fd);

    /**
     * Environment changes undone on close, so that one test's settings do not
     * leak into the next.
     */
    public static final class Env implements AutoCloseable {
        private final Map<String, String> saved = new HashMap<>();

        /** Sets name to value; a null value unsets it. */
        public Env set(String name, String value) {
            if (!saved.containsKey(name)) {
                saved.put(name, getenv(name));
            }
            if (value == null) {
                unsetenv(name);
            } else {
                setenv(name, value);
            }
            return this;
        }

        @Override
        public void close() {
            saved.forEach((name, value) -> {
                if (value == null) {
                    unsetenv(name);
                } else {
                    setenv(name, value);
                }
            });
            saved.clear();
        }
    }

    public static Env env() {
        return new Env();
    }

    /** What a body printed natively, byte for byte, and what it returned. */
    public record Captured<T>(T value, byte[] out, byte[] err) {
        public String outText() {
            return new String(out, StandardCharsets.ISO_8859_1);
        }

        public String errText() {
            return new String(err, StandardCharsets.ISO_8859_1);
        }
    }

    public interface Body<T> {
        T run() throws Exception;
    }

    /**
     * Runs body with the process's descriptors 1 and 2 pointed at memory files.
     * The library prints with C stdio and never flushes standard output: the C
     * streams are flushed on both edges. What was captured is also passed on to
     * the real streams, so that JVM warnings stay visible in the test log.
     */
    public static <T> Captured<T> capture(Body<T> body) throws Exception {
        System.out.flush();
        System.err.flush();
        long out = captureBegin(1);
        long err;
        try {
            err = captureBegin(2);
        } catch (RuntimeException | Error e) {
            captureEnd(out, 1);
            throw e;
        }
        T value;
        byte[] outBytes;
        byte[] errBytes;
        try {
            value = body.run();
        } finally {
            System.out.flush();
            System.err.flush();
            errBytes = captureEnd(err, 2);
            outBytes = captureEnd(out, 1);
        }
        return new Captured<>(value, outBytes, errBytes);
    }

    public interface Action {
        void run() throws Exception;
    }

    public static Captured<Void> captureRun(Action body) throws Exception {
        return capture(() -> {
            body.run();
            return null;
        });
    }

    /** The file a descriptor of this process refers to, or null when it is not open. */
    public static String fdTarget(long fd) {
        try {
            return Files.readSymbolicLink(Path.of("/proc/self/fd/" + fd)).toString();
        } catch (NoSuchFileException e) {
            return null;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** The descriptors of this process that refer to path. */
    public static List<Integer> fdsOn(String path) {
        List<Integer> fds = new ArrayList<>();
        try (Stream<Path> entries = Files.list(Path.of("/proc/self/fd"))) {
            for (Path entry : (Iterable<Path>) entries::iterator) {
                int fd = Integer.parseInt(entry.getFileName().toString());
                if (path.equals(fdTarget(fd))) {
                    fds.add(fd);
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return fds;
    }
}
