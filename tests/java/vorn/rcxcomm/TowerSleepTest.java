package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/**
 * A serial tower that falls asleep when left alone, as a battery tower does (rcxsim --tower-sleep): what a
 * long-lived Rcx meets after a pause.
 */
class TowerSleepTest {
    // Past the wake-up's own pause and flush and a request after it, even when a loaded machine holds a
    // thread back for a second or two; the idle time well past it.
    private static final String SLEEP_SECONDS = "3";
    private static final long IDLE_MILLIS = 3600;

    @Test
    void wakeUpWakesATowerThatSlept() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--tower-sleep", SLEEP_SECONDS); Rcx rcx = sim.open()) {
            assertEquals(9000, rcx.batteryMillivolts());
            Thread.sleep(IDLE_MILLIS);
            rcx.wakeUp();
            assertEquals(9000, rcx.attempts(1).batteryMillivolts());
            assertTrue(sim.traffic().contains("rx ff (wakes the tower)"), sim::traffic);
        }
    }

    @Test
    void aUsbTowerNeverSleepsAndWakeUpDoesNothing() throws Exception {
        try (Rcxsim sim = new Rcxsim(true); Rcx rcx = sim.open()) {
            rcx.wakeUp();
            assertEquals(9000, rcx.batteryMillivolts());
            assertTrue(!sim.traffic().contains("rx ff"), sim::traffic);
        }
    }

    @Test
    void wakeUpOnAClosedRcxIsRefused() throws Exception {
        try (Rcxsim sim = new Rcxsim(false)) {
            Rcx rcx = sim.open();
            rcx.close();
            assertThrows(IllegalStateException.class, rcx::wakeUp);
        }
    }
}
