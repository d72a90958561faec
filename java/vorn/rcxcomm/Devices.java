package vorn.rcxcomm;

import java.io.IOException;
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

/**
 * What can be told of a tower's device before it is opened: where towers may hang, whether this user may
 * open one, and if not, what would help.
 */
final class Devices {
    private static final int TYPE_MASK = 0170000;
    private static final int CHARACTER_DEVICE = 0020000;

    private Devices() {}

    /** The facts of one port name, for {@link Rcx#port(String)}. */
    static Rcx.Port port(String name) {
        Link.Port port = Link.port(name);
        return new Rcx.Port(name, port.device(), port.usb(), problem(Path.of(port.device()), port.usb()));
    }

    /** The ports that could hold a tower, the default first, each once. */
    static List<Rcx.Port> ports() {
        Map<String, Boolean> names = new LinkedHashMap<>();  // name, whether to list it when it is missing
        names.put(Rcx.defaultPort(), true);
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
                if (!node.equals(Rcx.usbDevice())) {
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
            case "EBUSY" -> TowerException.busyHint(device.toString());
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
