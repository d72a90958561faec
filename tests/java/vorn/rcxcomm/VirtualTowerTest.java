package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.VirtualTower.bytes;

import java.io.ByteArrayOutputStream;
import java.io.UncheckedIOException;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * The fixture's Java side, as the message tests will lean on it: requests
 * counted, the RCX's own replies, scripted replies in order, and the log.
 */
class VirtualTowerTest {
    /** The alive check's request: 0x10, complement framing. */
    private static final byte[] PING = bytes(0x55, 0xff, 0x00, 0x10, 0xef, 0x10, 0xef);

    /**
     * Writes a request and reads what comes back, until `expected` bytes came
     * (a USB read polls only briefly, and the tower answers from its own thread).
     */
    private static byte[] exchange(Tower t, byte[] request, int expected) {
        assertEquals(request.length, t.write(request, request.length));
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        byte[] buf = new byte[32];
        for (int tries = 0; tries < 50 && (tries == 0 || got.size() < expected); tries++) {
            int n = t.read(buf);
            assertTrue(n >= 0, "read " + n);
            got.write(buf, 0, n);
        }
        return got.toByteArray();
    }

    private static void assertExchange(Tower t, byte[] request, byte[] reply, String message) {
        assertArrayEquals(reply, exchange(t, request, reply.length), message);
    }

    @Test
    void framesAreMadeTheRcxWay() {
        assertArrayEquals(bytes(0x55, 0xff, 0x00, 0xef, 0x10, 0xef, 0x10), VirtualTower.frame(true, bytes(0xef)));
        assertArrayEquals(bytes(0x55, 0xff, 0x00, 0x00, 0xff), VirtualTower.frame(true));
    }

    @Test
    void repliesOwnScriptedAndSilent() {
        try (VirtualTower tower = VirtualTower.usb()) {
            Tower t = Wire.openClean(tower);

            assertExchange(t, PING, VirtualTower.frame(true, bytes(0xef)), "the RCX's own reply");

            tower.scriptReply(bytes(1, 2, 3)).scriptReply().scriptFramedReply(true, bytes(0x42, 0x43));
            assertExchange(t, PING, bytes(1, 2, 3), "first script");
            assertExchange(t, PING, new byte[0], "an empty script is silence");
            assertExchange(t, PING, VirtualTower.frame(true, bytes(0x42, 0x43)), "third script");

            tower.rcx(false);
            assertExchange(t, PING, new byte[0], "an RCX that does not answer");
            assertExchange(t, bytes(0x10, 0xef), new byte[0], "not a request");
            assertEquals(5, tower.requests());

            List<VirtualTower.Event> log = tower.log();
            assertEquals(new VirtualTower.Event(true, PING).toString(), log.get(0).toString());
            assertEquals(new VirtualTower.Event(false, bytes(0x55, 0xff, 0x00, 0xef, 0x10, 0xef, 0x10)).toString(),
                    log.get(1).toString());

            tower.clearLog();
            assertEquals(0, tower.requests());
            assertArrayEquals(new byte[0], tower.received());
            assertEquals(0, t.close());
        }
    }

    @Test
    void aClosedFixtureRefusesUse() {
        VirtualTower tower = VirtualTower.serial();
        tower.close();
        tower.close();
        assertThrows(IllegalStateException.class, tower::path);
        try (VirtualTower live = VirtualTower.serial()) {
            assertThrows(NullPointerException.class, () -> live.send((byte[]) null));
            live.hangUp();
            assertThrows(UncheckedIOException.class, live::line, "C++ errors arrive as Java exceptions");
        }
    }
}
