package vorn.rcxcomm;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * A child JVM of the loader's tests: opens a port that does not exist, as a user's first call would,
 * and prints where the library came from, the file the process has mapped, and what
 * {@link Rcx#open(String)} threw.
 */
public final class LoaderProbe {
    private LoaderProbe() {}

    /**
     * Runs the probe.
     *
     * @param args unused
     * @throws IOException when the process's memory map cannot be read
     */
    public static void main(String[] args) throws IOException {
        try (Rcx rcx = Rcx.open("/nonexistent/ttyS9")) {
            System.out.println("opened");
        } catch (TowerException e) {
            System.out.println("loaded from: " + NativeLoader.loadedFrom());
            System.out.println("TowerException: " + e.getMessage());
        }
        // The extracted copy is deleted once loaded, but its mapping keeps the path it was loaded from.
        Files.readAllLines(Path.of("/proc/self/maps")).stream().filter(l -> l.contains("librcxcomm")).findFirst()
                .ifPresent(l -> System.out.println("mapped: " + l.substring(l.indexOf('/'))));
    }
}
