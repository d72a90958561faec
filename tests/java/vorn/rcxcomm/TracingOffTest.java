package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static vorn.rcxcomm.VirtualTower.bytes;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * Only the exact value "Y" turns tracing on. Once on it stays on for the
 * process, so this class must share its JVM with no test that sets "Y". The
 * layer's own switch goes both ways, and is left off here.
 */
class TracingOffTest {
    @ParameterizedTest
    @ValueSource(strings = {"y", "Yes", "YES", "N", "", " Y", "Y ", "1"})
    void anythingButYLeavesTracingOff(String value) throws Exception {
        try (Host.Env env = Host.env().set("RCXCOMM_DEBUG", value);
             VirtualTower serial = VirtualTower.serial();
             VirtualTower usb = VirtualTower.usb()) {
            Host.Captured<Void> run = Host.captureRun(() -> {
                Tower s = new Tower();
                assertEquals(0, s.open(serial.path()));
                assertEquals(0, s.close());
                // USB transfers trace the most: every empty poll.
                Tower u = new Tower();
                assertEquals(0, Wire.open(u, usb));
                assertEquals(2, u.write(bytes(1, 2), 2));
                assertEquals(0, u.read(new byte[4]));
                assertEquals(0, u.close());
            });
            assertEquals("", run.outText());
            assertEquals("", run.errText());
        }
    }

    /** The layer's switch: on without RCXCOMM_DEBUG, for a tower opened before, and off again. */
    @Test
    void theLayersSwitchTurnsTracingOnAndOff() throws Exception {
        try (VirtualTower usb = VirtualTower.usb()) {
            Tower u = new Tower();
            assertEquals(0, Wire.open(u, usb));
            try {
                Host.Captured<Integer> on = Host.capture(() -> {
                    Rcx.trace(true);
                    return u.write(bytes(1, 2), 2);
                });
                assertEquals(2, on.value());
                assertEquals("mywrite: enter len 2\n", on.outText());
            } finally {
                Rcx.trace(false);
            }
            Host.Captured<Integer> off = Host.capture(() -> u.write(bytes(1, 2), 2));
            assertEquals(2, off.value());
            assertEquals("", off.outText());
            assertEquals(0, u.close());
        }
    }
}
