package vorn.rcxcomm;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import vorn.rcxcomm.internal.Printable;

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

    /**
     * A failed open: the system's reason, and what to do about it. An object of this program that still holds
     * the port (ours) is named as such: the table of locks may no longer show it by the time it is read.
     */
    static TowerException openFailed(String port, boolean usb, int errno, boolean ours) {
        String name = errno == 0 ? null : Link.errnoName(errno);
        String hint = name == null ? null : switch (name) {
            case "EACCES", "EPERM" -> accessHint(port, usb);
            case "ENOENT", "ENXIO", "ENODEV" -> usb
                ? usbMissingHint(port)
                : "check the port's name; set RCXTTY to the tower's serial port, or use the port \"usb\" for a "
                    + "USB tower (RCXUSB names its device node)";
            case "ENOTTY" -> port + " is not a serial port; name the tower's serial port, or \"usb\"";
            case "EBUSY" -> ours ? inThisProgram(port) : busyHint(port);
            default -> null;
        };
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

    // Today's kernels name the USB tower's node /dev/usb/legousbtower0, for root alone; the name the port
    // "usb" opens comes only from a udev rule.
    private static String usbMissingHint(String port) {
        String node = Devices.usbTowerNode();
        if (node == null || node.equals(port)) {
            return "is the USB tower plugged in? Set RCXUSB to its device node if it is not " + port;
        }
        return "the USB tower's node is " + node + ": run with RCXUSB=" + node + ", or install rcxcomm's udev "
            + "rule (60-rcxcomm.rules), which links " + node.replace("/dev/usb/legousbtower", "/dev/lego")
            + " to it and lets the group plugdev use it";
    }

    // The device's owner, group and mode say what would help; without them, the common case.
    private static String accessHint(String port, boolean usb) {
        String hint = Devices.accessHint(Path.of(port), usb);
        if (hint != null) {
            return hint;
        }
        return usb ? "give your user access to the USB tower's device node (for example with a udev rule)"
            : "add your user to the group that owns " + port + " (usually dialout: sudo usermod -aG dialout "
                + "$USER), then log in again";
    }

    // Who holds the port, as far as the system's table of locks can tell.
    static String busyHint(String port) {
        long pid = lockHolder(Path.of(port));
        if (pid == ProcessHandle.current().pid()) {
            return inThisProgram(port);
        }
        if (pid > 0) {
            String name = processName(pid);
            return port + " is in use by process " + pid + (name == null ? "" : " (" + name + ")")
                + "; close that program and try again";
        }
        return "another program is using " + port + "; close it and try again";
    }

    private static String inThisProgram(String port) {
        return port + " is already open in this program: close that tower first";
    }

    /**
     * The process holding a lock on a file, from /proc/locks.
     *
     * @param file the file, a device node for a port
     * @return the holder's process id, or 0 when no lock on the file shows there
     */
    static long lockHolder(Path file) {
        try {
            long dev = (Long) Files.getAttribute(file, "unix:dev");
            long ino = (Long) Files.getAttribute(file, "unix:ino");
            long major = (dev >>> 8 & 0xfff) | (dev >>> 32 & ~0xfffL);
            long minor = (dev & 0xff) | (dev >>> 12 & ~0xffL);
            String id = String.format("%02x:%02x:%d", major, minor, ino);
            for (String line : Files.readAllLines(Path.of("/proc/locks"), StandardCharsets.US_ASCII)) {
                // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF"; a waiter's line has "->" after the number.
                List<String> f = List.of(line.trim().split("\\s+"));
                if (f.size() >= 6 && !f.get(1).equals("->") && f.get(5).equals(id)) {
                    return Long.parseLong(f.get(4));
                }
            }
        } catch (IOException | RuntimeException e) {
            // No table, or a file system without these attributes: nothing to tell.
        }
        return 0;
    }

    // A holder's command line is cut to about this, its first word and its last kept.
    private static final int SHOWN_COMMAND = 60;

    /*
     * The holder's command line as ps shows it: its arguments between blanks, or its name in brackets when it
     * has none. A long one keeps the name of its first word and its end, where a Java program's own arguments
     * are: "java ... -p /dev/ttyS0 shell". Any process may give itself any bytes, so they are escaped.
     */
    private static String processName(long pid) {
        try {
            String args = Files.readString(Path.of("/proc/" + pid + "/cmdline"), StandardCharsets.UTF_8)
                    .replace('\0', ' ').strip();
            if (args.isEmpty()) {
                return "[" + Printable.of(Files.readString(Path.of("/proc/" + pid + "/comm"),
                        StandardCharsets.UTF_8).strip()) + "]";
            }
            return Printable.of(shortened(args));
        } catch (IOException e) {
            return null;
        }
    }

    static String shortened(String command) {
        if (command.length() <= SHOWN_COMMAND) {
            return command;
        }
        int space = command.indexOf(' ');
        String first = space < 0 ? command : command.substring(0, space);
        first = first.substring(first.lastIndexOf('/') + 1);  // "java" of /usr/lib/jvm/.../bin/java
        if (first.length() > SHOWN_COMMAND / 2) {
            first = first.substring(0, SHOWN_COMMAND / 2);
        }
        String tail = command.substring(command.length() - (SHOWN_COMMAND - first.length() - 5));
        int word = tail.indexOf(' ');
        return first + " ... " + (word >= 0 && word < tail.length() - 1 ? tail.substring(word + 1) : tail);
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
