package vorn.rcxcomm;

/**
 * What the Java layer asks of the native library beyond {@link Tower}'s natives, whose
 * contract is fixed: facts the library owns (so that Java never restates them) and the few
 * operations the layer and the tool need on an open descriptor.
 */
final class Link {
    static {
        NativeLoader.load();
    }

    private Link() {}

    /**
     * The version of the loaded library, as its build was given it.
     *
     * @return for example "0.1.0"
     */
    static native String version();
}
