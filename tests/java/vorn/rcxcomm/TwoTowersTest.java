package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * One program that holds a serial and a USB tower, each behind an rcxsim of its own, and asks them in turn:
 * every answer is its own tower's, which only holds when each tower's calls run in that tower's mode (a USB
 * tower echoes nothing, and a serial one answers only after its echo).
 */
class TwoTowersTest {
    private static final int SERIAL_MV = 8100;
    private static final int USB_MV = 9300;

    private Rcxsim serialSim;
    private Rcxsim usbSim;
    private Rcx serial;
    private Rcx usb;

    @BeforeEach
    void openBoth() throws Exception {
        serialSim = new Rcxsim(false, "--battery", String.valueOf(SERIAL_MV));
        usbSim = new Rcxsim(true, "--battery", String.valueOf(USB_MV));
        serial = serialSim.open();
        usb = usbSim.open();
    }

    @AfterEach
    void closeBoth() throws Exception {
        for (AutoCloseable c : new AutoCloseable[] {serial, usb, serialSim, usbSim}) {
            if (c != null) {
                c.close();
            }
        }
    }

    @Test
    void requestsAlternateBetweenASerialAndAUsbTower() throws Exception {
        assertFalse(serial.isUsb());
        assertTrue(usb.isUsb());
        for (int n = 0; n < 4; n++) {
            serial.setVariable(n, 100 + n);
            usb.setVariable(n, 200 + n);
        }
        for (int n = 0; n < 4; n++) {
            assertEquals(SERIAL_MV, serial.batteryMillivolts());
            assertEquals(USB_MV, usb.batteryMillivolts());
            assertEquals(100 + n, serial.getVariable(n));
            assertEquals(200 + n, usb.getVariable(n));
        }
        serial.wakeUp();
        usb.wakeUp();
        // Raw bytes: the serial tower echoes the frame before the RCX's reply; the USB tower does not.
        byte[] alive = {0x55, (byte) 0xff, 0x00, 0x10, (byte) 0xef, 0x10, (byte) 0xef};
        byte[] reply = {0x55, (byte) 0xff, 0x00, (byte) 0xef, 0x10, (byte) 0xef, 0x10};
        serial.write(alive);
        usb.write(alive);
        byte[] both = new byte[alive.length + reply.length];
        System.arraycopy(alive, 0, both, 0, alive.length);
        System.arraycopy(reply, 0, both, alive.length, reply.length);
        assertArrayEquals(both, serial.read(64));
        assertArrayEquals(reply, usb.read(64));
        assertTrue(serial.ping());
        assertTrue(usb.ping());
    }

    /** Both towers busy at once, each from a thread of its own. */
    @Test
    void bothTowersAnswerFromThreadsOfTheirOwn() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(2);
        try {
            List<Future<List<Integer>>> runs = new ArrayList<>();
            for (Rcx rcx : List.of(serial, usb)) {
                runs.add(pool.submit(() -> {
                    List<Integer> seen = new ArrayList<>();
                    for (int i = 0; i < 8; i++) {
                        rcx.setVariable(7, i);
                        seen.add(rcx.getVariable(7));
                        seen.add(rcx.batteryMillivolts());
                    }
                    return seen;
                }));
            }
            for (int t = 0; t < 2; t++) {
                List<Integer> expected = new ArrayList<>();
                for (int i = 0; i < 8; i++) {
                    expected.add(i);
                    expected.add(t == 0 ? SERIAL_MV : USB_MV);
                }
                assertEquals(expected, runs.get(t).get());
            }
        } finally {
            pool.shutdownNow();
        }
    }
}
