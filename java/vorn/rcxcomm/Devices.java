package vorn.rcxcomm;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import vorn.rcxcomm.internal.Printable;

/**
 * What can be told of a tower's device before it is opened: where towers may hang, whether this user may
 * open one, and if not, what would help.
 */
final class Devices {
    private static final int TYPE_MASK = 0170000;
    private static final int CHARACTER_DEVICE = 0020000;
    // A holder's command line is cut to about this, its first word and its last kept.
    private static final int SHOWN_COMMAND = 60;

    private Devices() {}

    /** The port an open given no name opens: RCXTTY, else "/dev/ttyS0". */
    static String defaultPort() {
        return Link.port(null).name();
    }

    /** The facts of one port name, for {@link Rcx#port(String)}. */
    static Rcx.Port port(String name) {
        Link.Port port = Link.port(name);
        return new Rcx.Port(name, port.device(), port.usb(), problem(Path.of(port.device()), port.usb()));
    }

    /** The ports that could hold a tower, the default first, each once. */
    static List<Rcx.Port> ports() {
        Map<String, Boolean> names = new LinkedHashMap<>();  // name, whether to list it when it is missing
        names.put(defaultPort(), true);
        names.putIfAbsent("usb", false);
        for (String pattern : List.of("ttyS[0-9]*", "ttyUSB[0-9]*", "ttyACM[0-9]*", "lego*")) {
            for (Path p : glob(Path.of("/dev"), pattern)) {
                if (!pattern.startsWith("ttyS") || isUart(p)) {
                    names.putIfAbsent(p.toString(), false);
                }
            }
        }
        for (Path p : glob(Path.of("/dev/usb"), "legousbtower*")) {
            names.putIfAbsent(p.toString(), false);
        }
        List<Rcx.Port> ports = new ArrayList<>();
        for (Map.Entry<String, Boolean> e : names.entrySet()) {
            Rcx.Port port = port(e.getKey());
            String node = port.device();
            if (!port.isUsb() && isUsbTowerNode(node)) {
                // Opened by its path it would be taken for a serial port.
                if (!node.equals(Link.port("usb").device())) {
                    ports.add(new Rcx.Port("usb", node, true, node + " is a USB tower's node: RCXUSB=" + node
                            + " makes it the port usb"));
                }
            } else if (e.getValue() || Files.exists(Path.of(node))) {
                ports.add(port);
            }
        }
        return ports;
    }

    /** The first node the kernel's USB tower driver made, or null when there is none. */
    static String usbTowerNode() {
        List<Path> nodes = glob(Path.of("/dev/usb"), "legousbtower*");
        return nodes.isEmpty() ? null : nodes.get(0).toString();
    }

    private static boolean isUsbTowerNode(String path) {
        String file = Path.of(path).getFileName().toString();
        return path.startsWith("/dev/lego") || path.startsWith("/dev/usb/") && file.startsWith("legousbtower");
    }

    /**
     * What a path is when it is neither a character device nor missing, such as "a regular file": a USB tower
     * is its driver's character device, and anything else would take frames and answer nothing.
     *
     * @return the kind, or null for a character device, a path that does not exist, or a mode that cannot be read
     */
    static String notCharacterDevice(Path path) {
        int mode;
        try {
            mode = (Integer) Files.getAttribute(path, "unix:mode");
        } catch (IOException | RuntimeException e) {
            return null;  // the open says why it cannot be opened
        }
        return switch (mode & TYPE_MASK) {
            case CHARACTER_DEVICE -> null;
            case 0100000 -> "a regular file";
            case 0040000 -> "a directory";
            case 0010000 -> "a FIFO";
            case 0140000 -> "a socket";
            case 0060000 -> "a block device";
            default -> "not a device";
        };
    }

    /**
     * The failure of an open, with the hint that the port's examination after it gives. An object of this
     * program that still holds the port (ours) is named as such: the table of locks may no longer show it by
     * the time it is read.
     */
    static TowerException openFailed(String port, boolean usb, int errno, boolean ours) {
        String name = errno == 0 ? null : Link.errnoName(errno);
        String hint = name == null ? null : switch (name) {
            case "EACCES", "EPERM" -> openAccessHint(port, usb);
            case "ENOENT", "ENXIO", "ENODEV" -> usb
                ? usbMissingHint(port)
                : "check the port's name; set RCXTTY to the tower's serial port, or use the port \"usb\" for a "
                    + "USB tower (RCXUSB names its device node)";
            case "ENOTTY" -> port + " is not a serial port; name the tower's serial port, or \"usb\"";
            case "EBUSY" -> ours ? inThisProgram(port) : busyHint(port);
            default -> null;
        };
        return TowerException.openFailed(port, errno, hint);
    }

    // Today's kernels name the USB tower's node /dev/usb/legousbtower0, for root alone; the name the port
    // "usb" opens comes only from a udev rule.
    private static String usbMissingHint(String port) {
        String node = usbTowerNode();
        if (node == null || node.equals(port)) {
            return "is the USB tower plugged in? Set RCXUSB to its device node if it is not " + port;
        }
        return "the USB tower's node is " + node + ": run with RCXUSB=" + node + ", or install rcxcomm's udev "
            + "rule (60-rcxcomm.rules), which links " + node.replace("/dev/usb/legousbtower", "/dev/lego")
            + " to it and lets the group plugdev use it";
    }

    // The device's owner, group and mode say what would help; without them, the common case.
    private static String openAccessHint(String port, boolean usb) {
        String hint = accessHint(Path.of(port), usb);
        if (hint != null) {
            return hint;
        }
        return usb ? "give your user access to the USB tower's device node (for example with a udev rule)"
            : "add your user to the group that owns " + port + " (usually dialout: sudo usermod -aG dialout "
                + "$USER), then log in again";
    }

    // Who holds the port, as far as the system's table of locks can tell.
    private static String busyHint(String port) {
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
    private static long lockHolder(Path file) {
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

    private static String shortened(String command) {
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

    /** Why this user cannot open a device as a tower's port, or null when nothing stands in the way. */
    static String problem(Path device, boolean usb) {
        int mode;
        try {
            mode = (Integer) Files.getAttribute(device, "unix:mode");
        } catch (IOException e) {
            return device + (Files.exists(device, LinkOption.NOFOLLOW_LINKS) ? " cannot be read: " + e.getMessage()
                : " does not exist");
        } catch (RuntimeException e) {
            return null;  // a JDK without the "unix" view: the open will tell
        }
        if ((mode & TYPE_MASK) != CHARACTER_DEVICE) {
            return device + " is not a device";
        }
        if (!Files.isReadable(device) || !Files.isWritable(device)) {
            String hint = accessHint(device, usb);
            return hint == null ? "you may not read and write " + device : hint;
        }
        int why = usb ? 0 : Link.probePort(device.toString());
        if (why == 0) {
            return null;
        }
        String name = Link.errnoName(why);
        return switch (name == null ? "" : name) {
            case "ENOTTY" -> device + " is not a serial port (it opens as no terminal)";
            case "EBUSY" -> busyHint(device.toString());
            default -> device + ": " + Link.errnoText(why) + (name == null ? "" : " (" + name + ")");
        };
    }

    /**
     * What stands between this user and a device: its owner, group and mode, and the step that would help.
     * Joining its group helps only when the group may read and write it.
     *
     * @return the hint, or null when the device's attributes cannot be read
     */
    static String accessHint(Path device, boolean usb) {
        PosixFileAttributes a;
        int gid;
        int mode;
        try {
            a = Files.readAttributes(device, PosixFileAttributes.class);
            gid = (Integer) Files.getAttribute(device, "unix:gid");
            mode = (Integer) Files.getAttribute(device, "unix:mode");
        } catch (IOException | RuntimeException e) {
            return null;
        }
        Set<PosixFilePermission> p = a.permissions();
        String owner = a.owner().getName();
        String group = a.group().getName();
        String facts = device + " is " + ((mode & TYPE_MASK) == CHARACTER_DEVICE ? "c" : "-") + PosixFilePermissions.toString(p) + " "
                + owner + " " + group;
        if (p.contains(PosixFilePermission.GROUP_READ) && p.contains(PosixFilePermission.GROUP_WRITE)) {
            if (!inGroup(gid)) {
                return facts + ": add your user to the group " + group + " (sudo usermod -aG " + group
                        + " $USER), then log in again";
            }
            return facts + ", and you are in " + group + ", yet it was refused: an access control list or a "
                    + "security module may stand in the way (getfacl " + device + ")";
        }
        return facts + ", which lets no group read and write it: a udev rule that gives it GROUP=\""
                + (usb ? "plugdev" : "dialout") + "\" and MODE=\"0660\", with your user in that group, would help";
    }

    // The process's groups as the kernel holds them: a group joined since login is not among them yet.
    private static boolean inGroup(int gid) {
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
                if (line.startsWith("Gid:") || line.startsWith("Groups:")) {
                    for (String g : line.substring(line.indexOf(':') + 1).trim().split("\\s+")) {
                        if (g.equals(Integer.toString(gid))) {
                            return true;
                        }
                    }
                }
            }
        } catch (IOException e) {
            return false;
        }
        return false;
    }

    // ttyS nodes exist for every possible UART; sysfs gives the type of the one behind each, 0 for none.
    private static boolean isUart(Path node) {
        Path type = Path.of("/sys/class/tty", node.getFileName().toString(), "type");
        try {
            return !Files.readString(type).trim().equals("0");
        } catch (IOException e) {
            int why = Link.probePort(node.toString());
            return why == 0 || "EBUSY".equals(Link.errnoName(why));
        }
    }

    private static List<Path> glob(Path dir, String pattern) {
        List<Path> found = new ArrayList<>();
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(dir, pattern)) {
            entries.forEach(found::add);
        } catch (IOException e) {
            return found;
        }
        // ttyS2 before ttyS10
        found.sort((x, y) -> {
            String a = x.getFileName().toString();
            String b = y.getFileName().toString();
            return a.length() != b.length() ? a.length() - b.length() : a.compareTo(b);
        });
        return found;
    }
}
