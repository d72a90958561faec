package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.VirtualTower.bytes;
import static vorn.rcxcomm.Wire.BOUND;
import static vorn.rcxcomm.Wire.SENTINEL;
import static vorn.rcxcomm.Wire.silent;

import java.util.List;
import java.util.function.LongUnaryOperator;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * An fh outside the int range is no descriptor the library wrote (a corrupted
 * or foreign handle): every native treats it as a closed tower rather than use
 * its low half, which may be standard input or another tower's port.
 */
class HandleRangeTest {
    static Stream<Arguments> handles() {
        List<Object[]> handles = List.of(
                new Object[] {"1L << 32, whose low half is standard input", (LongUnaryOperator) fd -> 1L << 32},
                new Object[] {"an open tower's descriptor with the upper half set",
                        (LongUnaryOperator) fd -> fd | 0x7fff_0000_0000_0000L},
                new Object[] {"an open tower's descriptor with the upper half all ones",
                        (LongUnaryOperator) fd -> fd | 0xffff_ffff_0000_0000L},
                new Object[] {"just above the int range", (LongUnaryOperator) fd -> Integer.MAX_VALUE + 1L},
                new Object[] {"just below the int range", (LongUnaryOperator) fd -> Integer.MIN_VALUE - 1L},
                new Object[] {"the low half -1 alone", (LongUnaryOperator) fd -> 0xffff_ffffL},
                new Object[] {"the largest long", (LongUnaryOperator) fd -> Long.MAX_VALUE},
                new Object[] {"the smallest long", (LongUnaryOperator) fd -> Long.MIN_VALUE});
        return Stream.of(false, true).flatMap(usb -> handles.stream()
                .map(h -> Arguments.of(h[0] + (usb ? ", usb" : ", serial"), usb, h[1])));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("handles")
    void outsideTheIntRangeIsAClosedTower(String what, boolean usb, LongUnaryOperator handle) {
        try (VirtualTower tower = usb ? VirtualTower.usb() : VirtualTower.serial()) {
            Tower open = Wire.openClean(tower);  // sets the link mode; its port must stay untouched
            Tower t = new Tower();
            long fh = handle.applyAsLong(open.fh);
            t.fh = fh;
            t.err = SENTINEL;

            assertEquals(-12, t.write(bytes(0x01, 0x02), 2), "write");
            assertEquals(-12, t.read(new byte[4]), "read");
            assertEquals(-12, t.send(bytes(0x10), 1), "send");
            assertEquals(-12, t.receive(new byte[4]), "receive");
            assertEquals(0, assertTimeoutPreemptively(BOUND, t::isAlive), "isAlive");
            assertEquals(-10, t.close(), "close");

            assertEquals(SENTINEL, t.err, "err untouched");
            assertEquals(fh, t.fh, "fh untouched");
            assertTrue(silent(tower), () -> "wire: " + tower.log());
            assertEquals(tower.path(), Host.fdTarget(open.fh), "the open tower's port is still open");
            assertNotNull(Host.fdTarget(0), "standard input is still open");
            assertEquals(0, open.close());
        }
    }
}
