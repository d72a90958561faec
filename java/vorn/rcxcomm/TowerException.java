package vorn.rcxcomm;

import java.io.IOException;

/**
 * A tower or an RCX that failed: the port could not be opened, the tower did
 * not wake, the RCX did not answer, the tower has gone away, or the native
 * library could not be loaded.
 *
 * <p>The message says what failed, on which port, and what to try. The parts
 * are also available one by one: the library's status code and its message,
 * the system's error number of a failed open, and the hint.
 */
public class TowerException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The device the failure happened on. */
    private final String port;
    /** The library's status code. */
    private final int code;
    /** The errno of a failed open, else 0. */
    private final int errno;
    /** Whether the tower went away. */
    private final boolean gone;
    /** Whether the RCX answered with a refusal, or was silent where silence is one. */
    private final boolean refused;
    /** What to try, or null. */
    private final String hint;

    private TowerException(String message, String port, int code, int errno, boolean gone, String hint) {
        this(message, port, code, errno, gone, false, hint);
    }

    private TowerException(String message, String port, int code, int errno, boolean gone, boolean refused,
            String hint) {
        super(message);
        this.port = port;
        this.code = code;
        this.errno = errno;
        this.gone = gone;
        this.refused = refused;
        this.hint = hint;
    }

    /** A failed open: the system's reason, and the hint the port's examination gave, or null. */
    static TowerException openFailed(String port, int errno, String hint) {
        String name = errno == 0 ? null : Link.errnoName(errno);
        String reason = errno == 0 ? Tower.strerror(Status.OPEN_FAIL)
            : name == null ? "error " + errno : errnoText(errno) + " (" + name + ")";
        return new TowerException(message("cannot open " + port + ": " + reason, hint), port, Status.OPEN_FAIL, errno, false, hint);
    }

    /** A USB tower's node that is something else than a character device, refused before it is opened. */
    static TowerException notUsbTower(String port, String kind) {
        String hint = "set RCXUSB to the USB tower's device node, such as /dev/usb/legousbtower0";
        return new TowerException(message("cannot open " + port + " as the USB tower: it is " + kind
                + ", not a character device", hint), port, Status.OPEN_FAIL, 0, false, hint);
    }

    /** A failure with a status code of the library. */
    static TowerException status(String port, int code, String what, String hint) {
        String text = what == null ? Tower.strerror(code) : what;
        return new TowerException(message(port + ": " + text, hint), port, code, 0, false, hint);
    }

    /**
     * The RCX's refusal of a request it heard: a status it answered with, such as not enough memory, or its
     * silence at a request it leaves unanswered when it refuses (the unlock of an image it will not take).
     */
    static TowerException refused(String port, int code, String what, String hint) {
        return new TowerException(message(port + ": " + what, hint), port, code, 0, false, true, hint);
    }

    /** The tower's line hung up or its device node went away. */
    static TowerException gone(String port, int code) {
        return gone(port, code, null);
    }

    /** The tower went away during a job, which says how far it came and what it leaves behind. */
    static TowerException gone(String port, int code, String during) {
        String hint = "reconnect the tower and open it again";
        return new TowerException(message("the tower on " + port + " is gone (the line hung up or the device "
                + "was removed)" + (during == null ? "" : ": " + during), hint), port, code, 0, true, hint);
    }

    /** The native library could not be loaded; the loader's message says why and what to do. */
    static TowerException notLoaded(String port, String why) {
        return new TowerException(why, port, 0, 0, false, null);
    }

    private static String message(String text, String hint) {
        return hint == null ? text : text + "; " + hint;
    }

    /**
     * The port this failure happened on: the serial device, or the USB tower's device node.
     *
     * @return the device's path
     */
    public String port() {
        return port;
    }

    /**
     * The library's status code: a small negative number, such as -8 for an open failure or -4 when the RCX
     * did not answer.
     *
     * @return the status code, or 0 when the native library could not be loaded
     */
    public int code() {
        return code;
    }

    /**
     * The library's own message of the status code, such as "no response from rcx".
     *
     * @return the message of {@link #code()}, or null when there is no code (the library could not be loaded)
     */
    public String libraryMessage() {
        return code == 0 ? null : Tower.strerror(code);
    }

    /**
     * The system's error number of a failed open (code -8); 0 for every other failure.
     *
     * @return the errno, or 0
     */
    public int errno() {
        return errno;
    }

    /**
     * The symbolic name of {@link #errno()}, such as "EACCES".
     *
     * @return the name, or null when there is no errno or the system has no name for it
     */
    public String errnoName() {
        return errno == 0 ? null : Link.errnoName(errno);
    }

    /**
     * The system's text of {@link #errno()}, such as "Permission denied".
     *
     * @return the text, or null when there is no errno
     */
    public String errnoText() {
        return errno == 0 ? null : errnoText(errno);
    }

    /**
     * What to try, such as joining the dialout group.
     *
     * @return the hint, or null when there is none
     */
    public String hint() {
        return hint;
    }

    /**
     * Whether the tower has gone away: its line hung up or its device node was removed. Such a tower does
     * not come back; open it again once it is reconnected.
     *
     * @return true when the tower is gone
     */
    public boolean isGone() {
        return gone;
    }

    /**
     * Whether the RCX refused: it answered a request with a refusal of its own (a download's status such as
     * not enough memory), or stayed silent where that is how it refuses (the unlock after the last block of
     * an image it will not take). The tower and the RCX both work; the request or what it carried is at fault.
     *
     * @return true when the RCX refused
     */
    public boolean isRefused() {
        return refused;
    }

    private static String errnoText(int errno) {
        String text = Link.errnoText(errno);
        return text == null ? "error " + errno : text;
    }
}
