package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.time.Duration;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The reply time-out a caller sets, against an RCX that thinks before it answers (rcxsim --reply-delay). */
class ReplyTimeoutTest {
    @Test
    void aSlowRcxIsAnsweredOnlyWithALongerTimeout() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--reply-delay", "800"); Rcx rcx = sim.open()) {
            assertEquals(Duration.ofMillis(Link.readTimeoutMillis()), rcx.replyTimeout());
            TowerException e = assertThrows(TowerException.class, () -> rcx.attempts(1).batteryMillivolts());
            assertEquals(Status.NO_RESPONSE, e.code(), e::getMessage);

            rcx.replyTimeout(Duration.ofSeconds(2));
            assertEquals(Duration.ofSeconds(2), rcx.replyTimeout());
            assertEquals(9000, rcx.batteryMillivolts());
            // A transfer waits as long: the datalog's size entry comes after the same pause.
            assertEquals(0, rcx.datalog().size());
        }
    }

    @ParameterizedTest
    @ValueSource(longs = {0, -1, 60_001})
    void aTimeoutOutOfRangeIsRefused(long millis) throws Exception {
        try (Rcxsim sim = new Rcxsim(true); Rcx rcx = sim.open()) {
            assertThrows(IllegalArgumentException.class, () -> rcx.replyTimeout(Duration.ofMillis(millis)));
            assertEquals(Duration.ofMillis(Link.readTimeoutMillis()), rcx.replyTimeout());
        }
    }
}
