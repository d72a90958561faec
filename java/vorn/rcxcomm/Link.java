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
     * Whether a descriptor of this process is a terminal, as isatty(3) tells: Java 17 has
     * no way to ask this of standard error.
     *
     * @param fd a descriptor, such as 2 for standard error
     * @return true when it is open on a terminal
     */
    static native boolean isatty(int fd);

    /**
     * Whether a path opens as a terminal that no other open holds, that is, as a port a
     * serial tower could be woken on now. Opens and closes it without waiting for a carrier,
     * and prints nothing.
     *
     * @param path a device's path
     * @return 0 when it does, else the errno that says why not: that of the open, EBUSY for
     *     a port another open holds (asked first, so it tells of a USB node too), ENOTTY for
     *     no terminal
     */
    static native int probePort(String path);

    /**
     * Turns the library's traces on standard output on or off for the whole process, as RCXCOMM_DEBUG=Y does
     * at an open, but both ways and at any time.
     *
     * @param on true to trace
     */
    static native void trace(boolean on);

    // ---- the port-name rules, the fixed limits and time-outs, and the system's error texts ----

    /**
     * A port name as {@link Tower#open(String)} resolves it.
     *
     * @param name a serial device's path, or the name that selects the USB tower
     * @param device the device open opens: the serial device, or the USB tower's node
     * @param usb whether open opens it in USB mode
     */
    record Port(String name, String device, boolean usb) {}

    /**
     * The port a name stands for, as {@link Tower#open(String)} resolves it in this process's environment now:
     * the name, or RCXTTY for a null or empty one, or the default serial port; "usb" is the USB tower at RCXUSB,
     * or the driver's default node.
     *
     * @param name the name given to open, or null
     * @return the name, the device and the mode
     */
    static Port port(String name) {
        String[] port = resolvePort(name);
        return new Port(port[0], port[1], port[2].equals("usb"));
    }

    /**
     * The port-name rules of the library, in one call.
     *
     * @param name the name given to open, or null
     * @return the resolved name, the device, and "usb" or "serial"
     */
    private static native String[] resolvePort(String name);

    /** @return the read and receive natives' wait for each next byte, in milliseconds */
    static native int readTimeoutMillis();

    /** @return the most data bytes a message may carry, opcode included */
    static native int maxRequest();

    /** @return the most data bytes, opcode included, of a reply that receive reads whole */
    static native int maxReply();

    /** @return the time open gives a serial tower to wake, in milliseconds */
    static native int wakeUpBudgetMillis();

    /**
     * What {@link #open(String)} did.
     *
     * @param fd the descriptor, or -1 when the port could not be opened
     * @param status 0, the open failure's status code, or the serial wake-up's (the port then stays open)
     * @param errno the system's error number of a failure, else 0
     * @param device the device the name stands for
     * @param usb whether it was opened as the USB tower
     */
    record Opened(long fd, int status, int errno, String device, boolean usb) {}

    /**
     * Opens a tower as {@link Tower#open(String)} does, and also refuses a USB tower's node that is not a
     * character device (errno ENODEV), but prints nothing: what went wrong is in the result alone. The tower
     * keeps its own mode, which the natives below are given again: the process-wide mode that {@link Tower}
     * uses is neither read nor written.
     *
     * @param port as {@link Tower#open(String)} takes it
     * @return what the open did
     */
    static native Opened open(String port);

    /**
     * Closes a descriptor that {@link #open(String)} gave.
     *
     * @param fd the descriptor
     */
    static native void close(long fd);

    /**
     * Writes bytes as {@link Tower#write(byte[], int)} does, in the tower's mode.
     *
     * @param fd the descriptor
     * @param usb the tower's mode
     * @param data the bytes, all of them
     * @return the bytes written, or the system's -1
     */
    static native int write(long fd, boolean usb, byte[] data);

    /**
     * Reads bytes as {@link Tower#read(byte[])} does, in the tower's mode.
     *
     * @param fd the descriptor
     * @param usb the tower's mode
     * @param data where the bytes go, up to its length
     * @return the bytes read, or the read failure's status code
     */
    static native int read(long fd, boolean usb, byte[] data);

    /**
     * Wakes a serial tower as open does, within {@link #wakeUpBudgetMillis()}; nothing in USB mode.
     *
     * @param fd the descriptor
     * @param usb the tower's mode
     * @return 0 when it is awake, else the wake-up's status code
     */
    static native int wakeUp(long fd, boolean usb);

    /**
     * The system's text for an error number, as strerror(3) gives it.
     *
     * @param errno the error number
     * @return for example "Permission denied", or null for a number the system does not know
     */
    static native String errnoText(int errno);

    /**
     * The symbolic name of an error number.
     *
     * @param errno the error number
     * @return for example "EACCES", or null for a number the system does not know
     */
    static native String errnoName(int errno);
    // ---- the layer's exchange: the line between requests ----

    /**
     * Whether the line of an open descriptor has gone: the other side hung up or the device was
     * removed. Asks without waiting and reads nothing.
     *
     * @param fd the descriptor, as {@link Tower#fh} holds it
     * @return true when it has gone
     */
    static native boolean gone(long fd);

    /** @return how late a reply may come after its transmission and still be told from another's, in ms */
    static native int replyBoundMillis();

    // ---- the request engine ----

    /** @return the bytes of a request state, which a direct buffer of zeros starts as a new session */
    static native int requestStateSize();

    /**
     * Makes one attempt of a request, under the library's rule that no reply passes for another request's
     * answer (the toggle bit, the session's first exchange, the holds of late answers, the reply's checks).
     *
     * @param fd the descriptor, as {@link Tower#fh} holds it
     * @param state the tower's request state: a direct buffer of {@link #requestStateSize()} bytes
     * @param request the request's data bytes, its opcode first (the toggle bit is the library's)
     * @param reply where the reply goes, its opcode first, as long as the longest reply that counts; null for
     *     a request that is sent and not awaited. A rejected reply is left here too.
     * @param replyMin the shortest reply that counts, opcode included
     * @param timeoutMillis the reply's time-out
     * @param attempts the request's attempts in all (the library's own exchanges make as many, at most 5)
     * @param attempt 1 for the first attempt, 2 and on for its retries
     * @param usb the tower's mode
     * @return the result, read with {@link #status(long)} and the others
     */
    static native long attempt(long fd, java.nio.ByteBuffer state, byte[] request, byte[] reply, int replyMin,
            int timeoutMillis, int attempts, int attempt, boolean usb);

    /** Why a well-formed reply did not count: its opcode answers another request. */
    static final int REJECTED_OTHER_REQUEST = 1;
    /** Why a well-formed reply did not count: its length is not the reply's. */
    static final int REJECTED_LENGTH = 2;

    /** @return 0 when the reply counted (or a request without reply went out), else the status code */
    static int status(long attempt) {
        return (int) attempt;
    }

    /** @return the bytes of the reply in the array, opcode included: the one counted, or the one rejected */
    static int length(long attempt) {
        return (int) (attempt >>> 32) & 0xfff;
    }

    /** @return the opcode as it was sent */
    static int form(long attempt) {
        return (int) (attempt >>> 44) & 0xff;
    }

    /** @return whether the tower has gone: hung up, removed */
    static boolean towerGone(long attempt) {
        return (attempt >>> 52 & 1) != 0;
    }

    /** @return whether a serial tower echoed nothing at all */
    static boolean noEcho(long attempt) {
        return (attempt >>> 53 & 1) != 0;
    }

    /** @return 0, {@link #REJECTED_OTHER_REQUEST} or {@link #REJECTED_LENGTH} */
    static int rejected(long attempt) {
        return (int) (attempt >>> 54) & 3;
    }
}
