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

    /**
     * Whether a descriptor of this process is a terminal, as isatty(3) tells: Java 17 has
     * no way to ask this of standard error.
     *
     * @param fd a descriptor, such as 2 for standard error
     * @return true when it is open on a terminal
     */
    static native boolean isatty(int fd);

    /**
     * Whether a path opens as a terminal, that is, as a port a serial tower could be woken on.
     * Opens and closes it without waiting for a carrier.
     *
     * @param path a device's path
     * @return true when it could be opened for reading and writing and is a terminal
     */
    static native boolean isTerminal(String path);

    /**
     * Turns the library's traces on standard output on or off for the whole process, as RCXCOMM_DEBUG=Y does
     * at an open, but both ways and at any time.
     *
     * @param on true to trace
     */
    static native void trace(boolean on);
}
