package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.Wire.ENOENT;
import static vorn.rcxcomm.Wire.silent;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The built-in device names, /dev/ttyS0 and /dev/lego0. Runs only inside the
 * private /dev that private-dev.sh builds, where those names are made links
 * to virtual towers.
 */
class DefaultDeviceTest {
    private static final Path TTYS0 = Path.of("/dev/ttyS0");
    private static final Path LEGO0 = Path.of("/dev/lego0");

    @BeforeAll
    static void onlyInAPrivateDev() {
        // Never create device names in the host's /dev.
        assertTrue(Files.exists(Path.of("/dev/.rcxcomm-private-dev")), "run through tests/java/private-dev.sh");
        assertTrue(Files.notExists(TTYS0) && Files.notExists(LEGO0), "the private /dev starts without them");
    }

    @AfterEach
    void removeLinks() throws Exception {
        Files.deleteIfExists(TTYS0);
        Files.deleteIfExists(LEGO0);
    }

    /** name, RCXTTY: every way of saying "no port given". */
    static Stream<Arguments> noPortGiven() {
        return Stream.of(
                Arguments.of(null, null),
                Arguments.of("", null),
                Arguments.of(null, ""),
                Arguments.of("", ""));
    }

    @ParameterizedTest(name = "name {0}, RCXTTY {1}")
    @MethodSource("noPortGiven")
    void noPortMeansTtyS0(String name, String rcxtty) throws Exception {
        try (VirtualTower tower = VirtualTower.serial();
             Host.Env env = Host.env().set("RCXTTY", rcxtty)) {
            Files.createSymbolicLink(TTYS0, Path.of(tower.path()));
            Tower t = new Tower();
            assertEquals(0, t.open(name));
            assertEquals(0, t.usbFlag);
            assertEquals(tower.path(), Host.fdTarget(t.fh));
            Wire.assertWoken(tower);
            assertEquals(0, t.close());
        }
    }

    /** name, RCXTTY, RCXUSB: every way of asking for the USB tower without naming its node. */
    static Stream<Arguments> usbWithoutNode() {
        return Stream.of(
                Arguments.of("usb", null, null),
                Arguments.of("usb", null, ""),
                Arguments.of("", "usb", null),
                Arguments.of(null, "usb", ""));
    }

    @ParameterizedTest(name = "name {0}, RCXTTY {1}, RCXUSB {2}")
    @MethodSource("usbWithoutNode")
    void usbMeansLego0(String name, String rcxtty, String rcxusb) throws Exception {
        try (VirtualTower tower = VirtualTower.usb();
             Host.Env env = Host.env().set("RCXTTY", rcxtty).set("RCXUSB", rcxusb)) {
            Files.createSymbolicLink(LEGO0, Path.of(tower.path()));
            Tower t = new Tower();
            assertEquals(0, t.open(name));
            assertEquals(1, t.usbFlag);
            assertEquals(0, t.err);
            assertEquals(tower.path(), Host.fdTarget(t.fh));
            assertTrue(silent(tower), "no wake-up");
            assertEquals(0, t.close());
        }
    }

    @Test
    void missingDefaultNodesFailToOpen() throws Exception {
        try (Host.Env env = Host.env().set("RCXTTY", null).set("RCXUSB", null)) {
            for (String name : new String[] {"", "usb"}) {
                Tower t = new Tower();
                Host.Captured<Integer> run = Host.capture(() -> t.open(name));
                String node = name.isEmpty() ? "/dev/ttyS0" : "/dev/lego0";
                assertEquals(-8, run.value(), node);
                assertEquals(ENOENT, t.err);
                assertEquals(-1, t.fh);
                assertEquals(name.isEmpty() ? 0 : 1, t.usbFlag);
                assertEquals(node + ": No such file or directory\n", run.errText());
            }
        }
    }
}
