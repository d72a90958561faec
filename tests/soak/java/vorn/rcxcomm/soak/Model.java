package vorn.rcxcomm.soak;

/**
 * The soak's request generator and the state it checks replies against, shared with the C++ soak
 * (tests/soak/requests.h): one seeded sequence of requests, and the verdict on what each call returned.
 */
final class Model implements AutoCloseable {
    static {
        System.loadLibrary("rcxcomm_soak_jni");
    }

    private final long handle;

    Model(long seed) {
        handle = create(seed);
        if (handle == 0) {
            throw new OutOfMemoryError("the soak's model");
        }
    }

    /** A new rcxsim is about to start. */
    void simLaunched() {
        simLaunched(handle);
    }

    /** The new rcxsim has printed its device: a fresh RCX. */
    void simReady() {
        simReady(handle);
    }

    int between(int low, int high) {
        return between(handle, low, high);
    }

    /** The next request's data bytes, opcode first; the call that sends it starts now. */
    byte[] next() {
        return next(handle);
    }

    String kind() {
        return kind(handle);
    }

    /** The reply's length to ask for, or -1 for an opcode of the table, which the layer sizes itself. */
    int replyLength() {
        return replyLength(handle);
    }

    /** "" when what the call returned is right, else what is wrong with it. */
    String check(byte[] got) {
        return check(handle, got);
    }

    /** The call threw: what it may have done is unknown. */
    void failed() {
        failed(handle);
    }

    /** Each profile: its name, "ci" or "long", then rcxsim's options; null when the file cannot be read. */
    static String[][] profiles(String path) {
        String[] lines = profileLines(path);
        if (lines == null) {
            return null;
        }
        String[][] out = new String[lines.length][];
        for (int i = 0; i < lines.length; i++) {
            out[i] = lines[i].split("\t");
        }
        return out;
    }

    @Override
    public void close() {
        destroy(handle);
    }

    private static native long create(long seed);

    private static native void destroy(long handle);

    private static native int between(long handle, int low, int high);

    private static native void simLaunched(long handle);

    private static native void simReady(long handle);

    private static native byte[] next(long handle);

    private static native String kind(long handle);

    private static native int replyLength(long handle);

    private static native String check(long handle, byte[] got);

    private static native void failed(long handle);

    private static native String[] profileLines(String path);
}
