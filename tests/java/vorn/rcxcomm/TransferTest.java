package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.VirtualTower.bytes;
import static vorn.rcxcomm.Wire.BOUND;
import static vorn.rcxcomm.Wire.SENTINEL;
import static vorn.rcxcomm.Wire.allBytes;
import static vorn.rcxcomm.Wire.assertHeard;
import static vorn.rcxcomm.Wire.silent;

import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.function.ToIntFunction;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/** The write and read natives on an open tower, in both link modes, and on a closed one. */
class TransferTest {
    enum Mode {
        SERIAL, USB;

        VirtualTower tower() {
            return this == USB ? VirtualTower.usb() : VirtualTower.serial();
        }
    }

    static Stream<Arguments> writes() {
        byte[] all = allBytes();
        return Stream.of(Mode.values()).flatMap(mode -> Stream.of(
                Arguments.of(mode, "every byte value", all, all.length),
                Arguments.of(mode, "a prefix only", all, 10),
                Arguments.of(mode, "one byte", bytes(0x55), 1)));
    }

    @ParameterizedTest(name = "{0}: {1}")
    @MethodSource("writes")
    void writeMovesBytesToTheWire(Mode mode, String what, byte[] data, int len) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            t.err = SENTINEL;
            byte[] copy = data.clone();

            assertEquals(len, t.write(data, len));

            assertEquals(0, t.err);
            assertHeard(tower, Arrays.copyOf(data, len));
            assertArrayEquals(copy, data, "write leaves the array alone");
            assertEquals(0, t.close());
        }
    }

    @ParameterizedTest
    @EnumSource(Mode.class)
    void writeOfNothingWritesNothing(Mode mode) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            t.err = SENTINEL;
            assertEquals(0, t.write(new byte[8], 0));
            assertEquals(0, t.write(new byte[0], 0));
            assertEquals(0, t.err);
            assertTrue(silent(tower));
            assertEquals(0, t.close());
        }
    }

    @ParameterizedTest
    @EnumSource(Mode.class)
    void readTakesWhatTheTowerSent(Mode mode) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            byte[] all = allBytes();
            tower.send(all);
            t.err = SENTINEL;

            byte[] buf = new byte[300];
            Arrays.fill(buf, (byte) 0x77);
            int n = assertTimeoutPreemptively(BOUND, () -> t.read(buf));

            assertEquals(all.length, n);
            assertEquals(0, t.err);
            assertArrayEquals(all, Arrays.copyOf(buf, n), "read copies the bytes into the array, unprocessed");
            byte[] rest = new byte[buf.length - n];
            Arrays.fill(rest, (byte) 0x77);
            assertArrayEquals(rest, Arrays.copyOfRange(buf, n, buf.length), "beyond the count, untouched");
            assertEquals(0, t.close());
        }
    }

    @ParameterizedTest
    @EnumSource(Mode.class)
    void readStopsAtTheArraysLengthAndLeavesTheRest(Mode mode) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            tower.send(bytes(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));

            byte[] empty = new byte[0];
            assertEquals(0, t.read(empty), "an empty array takes nothing");

            byte[] first = new byte[4];
            assertEquals(4, t.read(first));
            assertArrayEquals(bytes(1, 2, 3, 4), first);

            byte[] second = new byte[16];
            assertEquals(6, assertTimeoutPreemptively(BOUND, () -> t.read(second)));
            assertArrayEquals(bytes(5, 6, 7, 8, 9, 10), Arrays.copyOf(second, 6));
            assertEquals(0, t.close());
        }
    }

    @ParameterizedTest
    @EnumSource(Mode.class)
    void readOfSilenceReturnsNothingInBoundedTime(Mode mode) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            t.err = SENTINEL;
            byte[] buf = new byte[8];
            assertEquals(0, assertTimeoutPreemptively(BOUND, () -> t.read(buf)));
            assertEquals(0, t.err);
            assertArrayEquals(new byte[8], buf);
            assertEquals(0, t.close());
        }
    }

    /** On a hung-up line a write fails (its -1 passed on) and a read meets end of file. */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void transfersOnAHungUpLine(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            tower.hangUp();

            t.err = SENTINEL;
            assertEquals(-1, t.write(bytes(1, 2, 3), 3));
            assertEquals(0, t.err, "err reports open's failures only");

            t.err = SENTINEL;
            Host.Captured<Integer> read = Host.capture(() -> t.read(new byte[4]));
            assertEquals(0, read.value());
            assertEquals(0, t.err);
            assertEquals(mode == Mode.USB ? "nbread: std exit, read 0\n" : "", read.errText());
            assertEquals(0, t.close());
        }
    }

    @Test
    void usbWriteToATowerThatTakesNothingReturnsAShortCount() {
        try (VirtualTower tower = VirtualTower.usb()) {
            Tower t = Wire.openClean(tower);
            tower.stall(true);
            byte[] data = new byte[1 << 20];
            new Random(7).nextBytes(data);

            int n = assertTimeoutPreemptively(BOUND, () -> t.write(data, data.length));

            assertTrue(n >= 0 && n < data.length, () -> "short count, not an error: " + n);
            tower.stall(false);
            tower.waitReceived(n, Duration.ofSeconds(10));
            assertArrayEquals(Arrays.copyOf(data, n), tower.received(), "the count is what went out");
            assertEquals(0, t.close());
        }
    }

    private record Call(String what, ToIntFunction<Tower> call) {}

    /** Calls that must meet the closed-tower check before any other. */
    private static final List<Call> ON_A_CLOSED_TOWER = List.of(
            new Call("write", t -> t.write(bytes(1, 2), 2)),
            new Call("write null", t -> t.write(null, 0)),
            new Call("write bad length", t -> t.write(bytes(1), -1)),
            new Call("write too long", t -> t.write(bytes(1), 2)),
            new Call("read", t -> t.read(new byte[4])),
            new Call("read null", t -> t.read(null)));

    @Test
    void closedTowerRefusesTransfersFirst() {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower closed = Wire.openClean(tower);
            assertEquals(0, closed.close());
            for (Tower t : List.of(closed, new Tower())) {
                for (Call c : ON_A_CLOSED_TOWER) {
                    t.err = SENTINEL;
                    assertEquals(-12, c.call().applyAsInt(t), c.what());
                    assertEquals(SENTINEL, t.err, c.what() + ": err untouched");
                }
            }
            assertTrue(silent(tower), () -> "wire: " + tower.log());
        }
        assertEquals("not open", Tower.strerror(-12));
    }

    private record Refusal(String what, Class<? extends Throwable> thrown, ToIntFunction<Tower> call) {}

    /** Array arguments outside the contract. */
    private static final List<Refusal> BAD_ARRAYS = List.of(
            new Refusal("write null", NullPointerException.class, t -> t.write(null, 0)),
            new Refusal("write null, length 3", NullPointerException.class, t -> t.write(null, 3)),
            new Refusal("write length -1", IndexOutOfBoundsException.class, t -> t.write(bytes(1, 2, 3), -1)),
            new Refusal("write length MIN_VALUE", IndexOutOfBoundsException.class,
                    t -> t.write(bytes(1, 2, 3), Integer.MIN_VALUE)),
            new Refusal("write past the end", IndexOutOfBoundsException.class, t -> t.write(bytes(1, 2, 3), 4)),
            new Refusal("write from an empty array", IndexOutOfBoundsException.class, t -> t.write(new byte[0], 1)),
            new Refusal("read null", NullPointerException.class, t -> t.read(null)));

    @ParameterizedTest
    @EnumSource(Mode.class)
    void badArrayArgumentsThrowAndSendNothing(Mode mode) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            tower.send(bytes(9, 9));
            for (Refusal r : BAD_ARRAYS) {
                assertThrows(r.thrown(), () -> r.call().applyAsInt(t), r.what());
            }
            assertTrue(silent(tower), () -> "wire: " + tower.log());
            byte[] left = new byte[4];
            assertEquals(2, t.read(left), "read null took nothing");
            assertEquals(3, t.write(bytes(1, 2, 3), 3), "the tower is still usable");
            assertEquals(0, t.close());
        }
    }
}
