package vorn.rcxcomm;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Loads the native library once per class loader: the absolute path in the
 * property {@code rcxcomm.library} when it is set, else the copy the jar
 * carries for this platform, else the library installed on the system.
 */
final class NativeLoader {
    static final String PROPERTY = "rcxcomm.library";
    static final String LIBRARY = "rcxcomm";

    // Tower and Link each ask for the library; a second copy would have its own link mode and trace switch.
    private static boolean loaded;  // guarded by NativeLoader.class

    private NativeLoader() {}

    /** Where the jar keeps the library built for this OS and architecture. */
    static String resource() {
        String os = System.getProperty("os.name").toLowerCase(Locale.ROOT).replaceAll("[^a-z0-9]", "");
        String arch = System.getProperty("os.arch").toLowerCase(Locale.ROOT).replaceAll("[^a-z0-9_]", "");
        return "native/" + os + "-" + arch + "/" + System.mapLibraryName(LIBRARY);
    }

    static synchronized void load() {
        if (!loaded) {
            loadOnce();
            loaded = true;
        }
    }

    private static void loadOnce() {
        List<String> tried = new ArrayList<>();
        String path = System.getProperty(PROPERTY);
        if (path != null && !path.isEmpty()) {
            try {
                System.load(path);
                return;
            } catch (UnsatisfiedLinkError e) {
                // The caller named this file: do not quietly load another.
                throw failure(List.of(PROPERTY + "=" + path + " (" + e.getMessage() + ")"));
            }
        }
        String resource = resource();
        try (InputStream in = NativeLoader.class.getResourceAsStream(resource)) {
            if (in == null) {
                tried.add("vorn/rcxcomm/" + resource + " in the jar (not there)");
            } else if (loadCopy(in, tried, resource)) {
                return;
            }
        } catch (IOException e) {
            tried.add("vorn/rcxcomm/" + resource + " in the jar (" + e.getMessage() + ")");
        }
        try {
            System.loadLibrary(LIBRARY);
        } catch (UnsatisfiedLinkError e) {
            tried.add(System.mapLibraryName(LIBRARY) + " on java.library.path and the system's library path ("
                    + e.getMessage() + ")");
            throw failure(tried);
        }
    }

    /**
     * Loads the jar's copy from a directory made for it, readable by this user
     * only, and removes both at once: the loaded library stays mapped, and
     * nothing is left behind to pile up run after run.
     */
    private static boolean loadCopy(InputStream in, List<String> tried, String resource) {
        Path dir = null;
        Path file = null;
        try {
            dir = Files.createTempDirectory("rcxcomm-",
                    PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
            file = dir.resolve(System.mapLibraryName(LIBRARY));
            Files.copy(in, file, StandardCopyOption.REPLACE_EXISTING);
            System.load(file.toString());
            return true;
        } catch (IOException | UnsatisfiedLinkError e) {
            tried.add("vorn/rcxcomm/" + resource + " from the jar (" + e.getMessage() + ")");
            return false;
        } finally {
            delete(file);
            delete(dir);
        }
    }

    private static void delete(Path path) {
        if (path == null) {
            return;
        }
        try {
            Files.deleteIfExists(path);
        } catch (IOException e) {
            path.toFile().deleteOnExit();
        }
    }

    private static UnsatisfiedLinkError failure(List<String> tried) {
        return new UnsatisfiedLinkError("cannot load the rcxcomm native library; tried: " + String.join("; ", tried)
                + ". Use the rcxcomm.jar built for this platform, or set -D" + PROPERTY
                + " to the absolute path of " + System.mapLibraryName(LIBRARY));
    }
}
