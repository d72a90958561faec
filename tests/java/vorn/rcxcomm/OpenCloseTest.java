package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.Wire.BOUND;
import static vorn.rcxcomm.Wire.EINVAL;
import static vorn.rcxcomm.Wire.EISDIR;
import static vorn.rcxcomm.Wire.ENOENT;
import static vorn.rcxcomm.Wire.ENOTTY;
import static vorn.rcxcomm.Wire.O_ACCMODE;
import static vorn.rcxcomm.Wire.O_DSYNC;
import static vorn.rcxcomm.Wire.O_NONBLOCK;
import static vorn.rcxcomm.Wire.O_RDWR;
import static vorn.rcxcomm.Wire.PROBE;
import static vorn.rcxcomm.Wire.SENTINEL;
import static vorn.rcxcomm.Wire.assertHeard;
import static vorn.rcxcomm.Wire.silent;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.NullAndEmptySource;

/** The open and close natives: name resolution, link mode, line set-up, wake-up, failures. */
class OpenCloseTest {
    // termios c_cflag bits (Linux).
    private static final int CBAUD = 0010017;
    private static final int CS8 = 0000060;
    private static final int CREAD = 0000200;
    private static final int PARENB = 0000400;
    private static final int PARODD = 0001000;
    private static final int CLOCAL = 0004000;

    @TempDir
    static Path scratch;

    @Test
    void openWakesSerialTowerAndSetsRawLine() throws Exception {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower t = new Tower();
            t.err = SENTINEL;
            t.usbFlag = SENTINEL;

            Host.Captured<Integer> run = Host.capture(() -> t.open(tower.path()));

            assertEquals(0, run.value());
            assertEquals(0, t.err);
            assertEquals(0, t.usbFlag);
            assertEquals(tower.path(), Host.fdTarget(t.fh), "fh is a descriptor on the tower");
            assertEquals("", run.outText(), "no trace without RCXCOMM_DEBUG");
            assertEquals("", run.errText());

            Wire.assertWoken(tower);

            int flags = Wire.openFlags(t.fh);
            assertEquals(O_RDWR, flags & O_ACCMODE);
            assertEquals(0, flags & (O_NONBLOCK | O_DSYNC), "a serial port blocks");

            // Raw 2400 baud 8O1. A pseudo-terminal always reads back with PARENB
            // cleared (it has no parity), so that bit cannot be seen here.
            VirtualTower.Line line = tower.line();
            assertEquals(2400, line.inputBaud());
            assertEquals(2400, line.outputBaud());
            assertEquals(CLOCAL | CREAD | CS8 | PARODD, line.cflag() & ~(CBAUD | PARENB),
                    () -> "c_cflag " + Integer.toOctalString(line.cflag()));
            assertEquals(0, line.iflag(), "no input processing");
            assertEquals(0, line.oflag(), "no output processing");
            assertEquals(0, line.lflag(), "no echo, not canonical");
            assertEquals(0, line.vmin());
            assertEquals(0, line.vtime());

            assertEquals(0, t.close());
            assertEquals(-1, t.fh);
            assertEquals(List.of(), Host.fdsOn(tower.path()), "close releases the descriptor");
        }
    }

    /** A tower that never answers, or answers only garbage, costs the wake-up's whole budget. */
    static Stream<Arguments> towersThatFailToWake() {
        return Stream.of(
                Arguments.of(VirtualTower.Echo.NONE, -1, "tower not responding"),
                Arguments.of(VirtualTower.Echo.GARBLED, -2, "bad ir link"));
    }

    @ParameterizedTest
    @MethodSource("towersThatFailToWake")
    void failedWakeUpLeavesThePortOpen(VirtualTower.Echo echo, int expected, String message) {
        try (VirtualTower tower = VirtualTower.serial().echo(echo)) {
            Tower t = new Tower();
            t.usbFlag = SENTINEL;

            int rc = assertTimeoutPreemptively(BOUND, () -> t.open(tower.path()));

            assertEquals(expected, rc);
            assertEquals(message, Tower.strerror(rc));
            assertEquals(0, t.usbFlag);
            assertEquals(tower.path(), Host.fdTarget(t.fh), "the port stays open for close");

            // The preamble, then the probe tried again and again until the budget ran out.
            byte[] heard = tower.received();
            assertEquals(Wire.PREAMBLE, heard[0]);
            int probes = (heard.length - 1) / PROBE.length;
            assertEquals(1 + probes * PROBE.length, heard.length, () -> "wire: " + tower.log());
            for (int i = 0; i < probes; i++) {
                assertArrayEquals(PROBE, Arrays.copyOfRange(heard, 1 + 4 * i, 5 + 4 * i));
            }
            assertTrue(probes > 1, "the probe is retried within the budget");

            assertEquals(0, t.close());
            assertEquals(List.of(), Host.fdsOn(tower.path()));
        }
    }

    /** A port that cannot be set up: what to open, the errno, and the line on standard error. */
    static Stream<Arguments> portsThatCannotBeSetUp() throws Exception {
        Path regular = Files.writeString(scratch.resolve("plain-file"), "not a terminal");
        Path missing = scratch.resolve("no-such-device");
        Path dir = Files.createDirectories(scratch.resolve("a-directory"));
        return Stream.of(
                Arguments.of("missing path", missing.toString(), null, ENOENT, 0,
                        missing + ": No such file or directory\n"),
                Arguments.of("regular file", regular.toString(), null, ENOTTY, 0,
                        regular + ": not a tty\n"),
                Arguments.of("directory", dir.toString(), null, EISDIR, 0,
                        dir + ": Is a directory\n"),
                // Only the exact word selects the USB tower.
                Arguments.of("\"USB\" is a plain path", "USB", null, ENOENT, 0,
                        "USB: No such file or directory\n"),
                Arguments.of("usb with a missing RCXUSB node", "usb", missing.toString(), ENOENT, 1,
                        missing + ": No such file or directory\n"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("portsThatCannotBeSetUp")
    void openFailureReportsErrno(String what, String name, String rcxusb, int errno, int usbFlag,
                                 String stderr) throws Exception {
        Tower t = new Tower();
        t.fh = 77;  // proves open writes -1, not that it left the field alone
        t.err = SENTINEL;
        t.usbFlag = SENTINEL;
        List<Integer> before = Host.fdsOn(name);

        Host.Captured<Integer> run;
        try (Host.Env env = Host.env().set("RCXUSB", rcxusb)) {
            run = Host.capture(() -> t.open(name));
        }

        assertEquals(-8, run.value());
        assertEquals(errno, t.err);
        assertEquals(usbFlag, t.usbFlag);
        assertEquals(-1, t.fh);
        assertEquals(stderr, run.errText());
        assertEquals("", run.outText());
        assertEquals(before, Host.fdsOn(name), "nothing left open");
        assertEquals(-10, t.close(), "the tower counts as closed");
    }

    /**
     * Line settings refused: a pseudo-terminal that a client has set up fails
     * the same settings applied again (it reads back without parity).
     */
    @Test
    void refusedLineSettingsFailTheOpenAndCloseThePort() throws Exception {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower other = new Tower();
            other.fh = tower.holdSetLine();
            Tower second = new Tower();

            Host.Captured<Integer> run = Host.capture(() -> second.open(tower.path()));

            assertEquals(-8, run.value());
            assertEquals(EINVAL, second.err);
            assertEquals(-1, second.fh);
            assertEquals("tcsetattr: Invalid argument\n", run.errText());
            assertEquals(List.of((int) other.fh), Host.fdsOn(tower.path()), "the refused descriptor is closed");
            assertEquals(0, other.close());
        }
    }

    @Test
    void usbOpensTheRcxusbNodeWithoutWakeUp() throws Exception {
        try (VirtualTower tower = VirtualTower.usb()) {
            VirtualTower.Line untouched = tower.line();
            Tower t = new Tower();
            t.err = SENTINEL;

            Host.Captured<Integer> run;
            try (Host.Env env = Host.env().set("RCXUSB", tower.path())) {
                run = Host.capture(() -> t.open("usb"));
            }

            assertEquals(0, run.value());
            assertEquals(0, t.err);
            assertEquals(1, t.usbFlag);
            assertEquals(tower.path(), Host.fdTarget(t.fh));
            assertEquals("", run.outText());
            assertEquals("", run.errText());
            assertTrue(silent(tower), () -> "no wake-up in USB mode: " + tower.log());

            int flags = Wire.openFlags(t.fh);
            assertEquals(O_RDWR, flags & O_ACCMODE);
            assertEquals(O_NONBLOCK | O_DSYNC, flags & (O_NONBLOCK | O_DSYNC));
            assertEquals(untouched, tower.line(), "no line settings in USB mode");

            assertEquals(0, t.close());
            assertEquals(List.of(), Host.fdsOn(tower.path()));
        }
    }

    @ParameterizedTest
    @NullAndEmptySource
    void noNameMeansRcxtty(String name) {
        try (VirtualTower tower = VirtualTower.serial();
             Host.Env env = Host.env().set("RCXTTY", tower.path())) {
            Tower t = new Tower();
            assertEquals(0, t.open(name));
            assertEquals(0, t.usbFlag);
            assertEquals(tower.path(), Host.fdTarget(t.fh));
            Wire.assertWoken(tower);
            assertEquals(0, t.close());
        }
    }

    @ParameterizedTest
    @NullAndEmptySource
    void rcxttyMaySayUsb(String name) {
        try (VirtualTower tower = VirtualTower.usb();
             Host.Env env = Host.env().set("RCXTTY", "usb").set("RCXUSB", tower.path())) {
            Tower t = new Tower();
            assertEquals(0, t.open(name));
            assertEquals(1, t.usbFlag);
            assertEquals(tower.path(), Host.fdTarget(t.fh));
            assertTrue(silent(tower));
            assertEquals(0, t.close());
        }
    }

    @Test
    void aGivenNameWinsOverRcxtty() {
        try (VirtualTower tower = VirtualTower.serial();
             Host.Env env = Host.env().set("RCXTTY", scratch.resolve("elsewhere").toString())) {
            Tower t = new Tower();
            assertEquals(0, t.open(tower.path()));
            assertEquals(tower.path(), Host.fdTarget(t.fh));
            assertEquals(0, t.close());
        }
    }

    @Test
    void eachOpenSetsTheLinkModeAfresh() {
        try (VirtualTower usb = VirtualTower.usb(); VirtualTower serial = VirtualTower.serial()) {
            Tower first = new Tower();
            assertEquals(0, Wire.open(first, usb));
            assertEquals(1, first.usbFlag);

            Tower second = new Tower();
            assertEquals(0, second.open(serial.path()));
            assertEquals(0, second.usbFlag);
            Wire.assertWoken(serial);
            assertTrue(silent(usb));

            assertEquals(0, first.close());
            assertEquals(0, second.close());
        }
    }

    @Test
    void openingAnOpenTowerClosesItsOldPortFirst() {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower t = new Tower();
            assertEquals(0, t.open(tower.path()));
            tower.resetLine();  // a pty refuses the same settings twice

            // Kept open, the old port would leak, and its lock would refuse this open.
            assertEquals(0, t.open(tower.path()));
            assertEquals(List.of((int) t.fh), Host.fdsOn(tower.path()));
            assertEquals(0, t.close());
            assertEquals(List.of(), Host.fdsOn(tower.path()));
            assertEquals(-1, t.fh);
        }
    }

    @Test
    void aSecondTowerOnTheSamePortIsRefusedAndTheFirstKeepsIt() {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower first = Wire.openClean(tower);
            Tower second = new Tower();
            assertEquals(-8, second.open(tower.path()));
            assertEquals(16, second.err, "EBUSY");
            assertEquals(-1, second.fh);
            assertEquals(1, first.isAlive());
            assertEquals(0, first.close());
        }
    }

    @Test
    void closeTwice() {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower t = Wire.openClean(tower);
            assertEquals(0, t.close());
            assertEquals(-1, t.fh);
            assertEquals(-10, t.close());
            assertEquals(-1, t.fh);
            assertEquals("already closed", Tower.strerror(-10));
        }
        assertEquals(-10, new Tower().close(), "a tower never opened is closed");
    }
}
