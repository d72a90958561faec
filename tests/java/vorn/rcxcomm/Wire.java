package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.VirtualTower.bytes;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;

/** What the tests share: wire constants, error numbers, and opening a tower on a virtual one. */
final class Wire {
    private Wire() {}

    static final byte[] PROBE = bytes(0x10, 0xfe, 0x10, 0xfe);
    static final byte PREAMBLE = (byte) 0xff;

    static final int ENOENT = 2;
    static final int EISDIR = 21;
    static final int EINVAL = 22;
    static final int ENOTTY = 25;

    static final int O_ACCMODE = 03;
    static final int O_RDWR = 02;
    static final int O_NONBLOCK = 04000;
    static final int O_DSYNC = 010000;

    /** err and usbFlag values no native would write, to see whether one did. */
    static final int SENTINEL = -4242;

    /** A generous bound that only proves a wait ends. */
    static final Duration BOUND = Duration.ofSeconds(20);

    /** Opens t on the virtual tower (a USB one through RCXUSB) and returns open's result. */
    static int open(Tower t, VirtualTower tower) {
        if (!tower.isUsb()) {
            return t.open(tower.path());
        }
        try (Host.Env env = Host.env().set("RCXUSB", tower.path())) {
            return t.open("usb");
        }
    }

    /** Opens t on the tower, checks that it worked, and forgets the wake-up on the wire. */
    static Tower openClean(VirtualTower tower) {
        Tower t = new Tower();
        assertEquals(0, open(t, tower), "open " + tower);
        tower.clearLog();
        return t;
    }

    /** Every byte value, 0 to 255, so that any line processing shows. */
    static byte[] allBytes() {
        byte[] all = new byte[256];
        for (int i = 0; i < all.length; i++) {
            all[i] = (byte) i;
        }
        return all;
    }

    /** The open flags of a descriptor of this process, from /proc. */
    static int openFlags(long fd) {
        try {
            List<String> lines = Files.readAllLines(Path.of("/proc/self/fdinfo/" + fd));
            for (String line : lines) {
                if (line.startsWith("flags:")) {
                    return Integer.parseInt(line.substring(6).trim(), 8);
                }
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        throw new IllegalStateException("no flags for descriptor " + fd);
    }

    /** Waits (boundedly) until the tower has heard exactly these bytes. */
    static void assertHeard(VirtualTower tower, byte[] expected) {
        tower.waitReceived(expected.length, Duration.ofSeconds(5));
        assertArrayEquals(expected, tower.received(), () -> "wire: " + tower.log());
    }

    /**
     * The client woke the tower: the preamble on its own, then the probe until
     * one came back clean (once, unless the machine is too busy to echo in time).
     */
    static void assertWoken(VirtualTower tower) {
        List<VirtualTower.Event> bursts = tower.log().stream().filter(VirtualTower.Event::fromClient).toList();
        assertTrue(bursts.size() >= 2, () -> "wire: " + tower.log());
        assertArrayEquals(new byte[] {PREAMBLE}, bursts.get(0).bytes(), () -> "wire: " + tower.log());
        for (VirtualTower.Event probe : bursts.subList(1, bursts.size())) {
            assertArrayEquals(PROBE, probe.bytes(), () -> "wire: " + tower.log());
        }
    }

    /** True when the client writes nothing within a short while. */
    static boolean silent(VirtualTower tower) {
        return !tower.waitReceived(1, Duration.ofMillis(200));
    }
}
