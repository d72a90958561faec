package vorn.rcxcomm;

/**
 * An infrared tower that talks to an RCX, on a serial port or a USB tower.
 *
 * <p>The natives keep no state of their own: the port descriptor and the last
 * open error live in this object's fields. Status codes are small negative
 * numbers; {@link #strerror(int)} names them. The link mode and the trace switch
 * are process-wide, so use one tower per process (or towers of one mode) and do
 * not call one tower from two threads at once.
 *
 * <p>The native library is loaded from the absolute path in the system property
 * {@code rcxcomm.library} when it is set, else from the copy inside the jar, else
 * as {@code System.loadLibrary("rcxcomm")}.
 *
 * <p>These are the raw natives, with status codes; {@link Rcx} is the layer over
 * them that checks replies, retries and throws {@link TowerException}.
 */
public class Tower {
    /** Port descriptor, -1 while the tower is closed. Written by the natives. */
    public long fh = -1;
    /** errno of the last failed {@link #open(String)}; 0 after it succeeds or after any transfer. */
    public int err;
    /** 1 when the tower was opened in USB mode, else 0. */
    public int usbFlag;

    static {
        NativeLoader.load();
    }

    /** A closed tower; {@link #open(String)} opens it. */
    public Tower() {}

    /**
     * Opens the tower. A null or empty name means the environment variable RCXTTY,
     * or "/dev/ttyS0"; "usb" means the USB tower. A serial tower is woken, which
     * takes up to 4 seconds when it does not answer; its port stays open even then.
     *
     * @param port a device path, "usb", or null or empty for the default
     * @return 0, or a status code (-8 when the port could not be opened)
     */
    public native int open(String port);

    /**
     * Closes the port.
     *
     * @return 0, or -10 when already closed
     */
    public native int close();

    /**
     * Writes the first {@code len} bytes of {@code data}.
     *
     * @param data the bytes
     * @param len how many of them, 0 to {@code data.length}
     * @return bytes written, or a negative result
     */
    public native int write(byte[] data, int len);

    /**
     * Reads up to {@code data.length} bytes, waiting up to 500 ms for each next byte.
     *
     * @param data where the bytes go
     * @return bytes read, or a status code
     */
    public native int read(byte[] data);

    /**
     * Prints a hex dump of the first {@code len} bytes of {@code data} on standard output.
     *
     * @param prefix printed before each row, or null
     * @param data the bytes
     * @param len how many of them
     */
    public static native void hexdump(String prefix, byte[] data, int len);

    /**
     * The message of a status code.
     *
     * @param code a status code
     * @return its message, "unknown error" for a value that is not one
     */
    public static native String strerror(int code);

    /**
     * Sends one RCX message of the first {@code len} bytes of {@code data} (at most 255).
     * On a serial tower the echo is read back and checked.
     *
     * @param data the message's bytes
     * @param len how many of them, 0 to {@code data.length}
     * @return {@code len}, or a status code (-3 bad echo, -6 write failure, -12 not open)
     */
    public native int send(byte[] data, int len);

    /**
     * Receives one reply and copies up to {@code data.length} of its data bytes into
     * {@code data}, waiting up to 500 ms for each next byte.
     *
     * @param data where the reply's data bytes go
     * @return the data bytes received, or a status code (-4 no response, -5 bad response, -12 not open)
     */
    public native int receive(byte[] data);

    /**
     * Runs the alive check: up to 5 attempts of the alive message.
     *
     * @return 1 when an RCX answers, else 0
     */
    public native int isAlive();

    /**
     * Whether the tower holds an open port.
     *
     * @return true while {@link #fh} is not -1
     */
    public boolean isOpen() {
        return fh != -1;
    }
}
