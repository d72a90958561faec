package vorn.rcxcomm;

/**
 * A child JVM of the loader's tests: opens a port that does not exist, as a user's first call would,
 * and prints where the library came from and what {@link Rcx#open(String)} threw.
 */
public final class LoaderProbe {
    private LoaderProbe() {}

    /**
     * Runs the probe.
     *
     * @param args unused
     */
    public static void main(String[] args) {
        try (Rcx rcx = Rcx.open("/nonexistent/ttyS9")) {
            System.out.println("opened");
        } catch (TowerException e) {
            System.out.println("loaded from: " + NativeLoader.loadedFrom());
            System.out.println("TowerException: " + e.getMessage());
        }
    }
}
