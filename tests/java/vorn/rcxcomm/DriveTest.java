package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.EnumSet;
import java.util.List;
import java.util.Set;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The layer's motor, sensor, display and tone calls against rcxsim: the bytes sent and the state left. */
class DriveTest {
    /** A call on the layer. */
    interface Call {
        void on(Rcx rcx) throws TowerException;
    }

    private static List<String> state(Path file) throws IOException {
        return Files.readAllLines(file);
    }

    // Each call, its bytes (the toggle bit flipped for an opcode's second request) and a line of the state.
    @ParameterizedTest
    @ValueSource(booleans = {false, true})
    void eachCallSendsItsRequestAndChangesTheState(boolean usb, @TempDir Path dir) throws Exception {
        record Step(Call call, String sent, String line) {}
        List<Step> steps = List.of(
                new Step(r -> r.setDirection(EnumSet.of(Rcx.Motor.A, Rcx.Motor.C), Rcx.Direction.REVERSE), "e1 05",
                        "motor C float reverse 7"),
                new Step(r -> r.setPower(Set.of(Rcx.Motor.C), 2), "13 04 02 02", "motor C float reverse 2"),
                new Step(r -> r.setMotors(Set.of(Rcx.Motor.C), Rcx.MotorState.ON), "21 84", "motor C on reverse 2"),
                new Step(r -> r.setDirection(Set.of(Rcx.Motor.C), Rcx.Direction.FLIP), "e9 44", "motor C on forward 2"),
                new Step(r -> r.setMotors(EnumSet.allOf(Rcx.Motor.class), Rcx.MotorState.OFF), "29 47",
                        "motor A off reverse 7"),
                new Step(r -> r.setMotors(Set.of(Rcx.Motor.B), Rcx.MotorState.FLOAT), "21 02", "motor B float forward 7"),
                new Step(r -> r.setSensorType(2, Rcx.SensorType.TOUCH), "32 01 01", "sensor 2 touch percent"),
                new Step(r -> r.setSensorMode(2, Rcx.SensorMode.BOOLEAN, 0), "42 01 20", "sensor 2 touch boolean"),
                new Step(r -> r.setSensorMode(3, Rcx.SensorMode.PULSE_COUNT, 31), "4a 02 7f",
                        "sensor 3 light pulse-count slope 31"),
                new Step(r -> r.clearSensor(1), "d1 00", "sensor 1 light percent"),
                new Step(Rcx::displayClock, "33 02 00 00", "display clock"),
                new Step(r -> r.displaySensor(3), "3b 02 03 00", "display sensor 3"),
                new Step(r -> r.displayMotor(Rcx.Motor.B), "33 02 05 00", "display motor B"),
                new Step(r -> r.playTone(440, Duration.ofMillis(500)), "23 b8 01 32", "tone 440 500"),
                new Step(r -> r.playTone(65535, Duration.ofMillis(2549)), "2b ff ff ff", "tone 65535 2550"),
                new Step(r -> r.playTone(1, Duration.ofMillis(14)), "23 01 00 01", "tone 1 10"));
        Path file = dir.resolve("state");
        try (Rcxsim sim = new Rcxsim(usb, "--state", file.toString()); Rcx rcx = sim.open()) {
            rcx.ping();
            for (Step step : steps) {
                int before = sim.requestsFrom(0, 1).size();
                step.call.on(rcx);
                assertEquals(List.of(step.sent), sim.requestsFrom(before, 1), step.line);
                assertTrue(state(file).contains(step.line), step.line + " in " + state(file));
            }
        }
    }

    @Test
    void theSensorsTypeAndModeAreReadBack() throws Exception {
        try (Rcxsim sim = new Rcxsim(false); Rcx rcx = sim.open()) {
            assertEquals(Rcx.SensorType.LIGHT, rcx.getSensorType(1));
            assertEquals(Rcx.SensorMode.PERCENT, rcx.getSensorMode(1));
            for (Rcx.SensorType type : Rcx.SensorType.values()) {
                rcx.setSensorType(3, type);
                rcx.setSensorMode(3, type.defaultMode(), 7);
                assertEquals(type, rcx.getSensorType(3));
                assertEquals(type.defaultMode(), rcx.getSensorMode(3), "without its slope");
            }
            assertEquals(Rcx.SensorType.LIGHT, rcx.getSensorType(2), "another sensor is left as it was");
        }
    }

    @Test
    void aTouchSensorReadsOneWhilePressed() throws Exception {
        try (Rcxsim pressed = new Rcxsim(false, "--input", "1=90"); Rcx rcx = pressed.open()) {
            rcx.setSensorType(1, Rcx.SensorType.TOUCH);
            rcx.setSensorMode(1, Rcx.SensorMode.BOOLEAN, 0);
            assertEquals(1, rcx.getSensor(1));
            assertEquals(90, rcx.getSensorRaw(1));
            assertEquals(45, rcx.getSensor(2));
        }
        try (Rcxsim released = new Rcxsim(false); Rcx rcx = released.open()) {
            rcx.setSensorType(1, Rcx.SensorType.TOUCH);
            rcx.setSensorMode(1, Rcx.SensorMode.BOOLEAN, 0);
            assertEquals(0, rcx.getSensor(1));
        }
    }

    // A motor at full power turns its sensor 80 sixteenths a second; waits are bounds, not measures.
    @Test
    void aRotationCountFollowsItsMotorAndClearResetsIt() throws Exception {
        try (Rcxsim sim = new Rcxsim(false); Rcx rcx = sim.open()) {
            rcx.setSensorType(3, Rcx.SensorType.ROTATION);
            rcx.setSensorMode(3, Rcx.SensorMode.ANGLE, 0);
            rcx.setDirection(Set.of(Rcx.Motor.C), Rcx.Direction.FORWARD);
            rcx.setMotors(Set.of(Rcx.Motor.C), Rcx.MotorState.ON);
            int up = waitUntil(rcx, v -> v > 16);
            rcx.setDirection(Set.of(Rcx.Motor.C), Rcx.Direction.REVERSE);
            waitUntil(rcx, v -> v < up - 16);
            rcx.setMotors(Set.of(Rcx.Motor.C), Rcx.MotorState.OFF);
            rcx.clearSensor(3);
            assertEquals(0, rcx.getSensor(3));
        }
    }

    private interface Check {
        boolean holds(int value);
    }

    private static int waitUntil(Rcx rcx, Check check) throws Exception {
        long end = System.nanoTime() + Duration.ofSeconds(20).toNanos();
        int v = rcx.getSensor(3);
        while (!check.holds(v)) {
            assertTrue(System.nanoTime() < end, "sensor 3 stayed at " + v);
            Thread.sleep(20);
            v = rcx.getSensor(3);
        }
        return v;
    }

    @Test
    void argumentsOutOfRangeAreRefusedBeforeAnythingIsSent() throws Exception {
        List<Call> calls = List.of(
                r -> r.setMotors(Set.of(), Rcx.MotorState.ON),
                r -> r.setDirection(EnumSet.noneOf(Rcx.Motor.class), Rcx.Direction.FORWARD),
                r -> r.setPower(Set.of(Rcx.Motor.A), 8),
                r -> r.setPower(Set.of(Rcx.Motor.A), -1),
                r -> r.setSensorType(0, Rcx.SensorType.TOUCH),
                r -> r.setSensorType(4, Rcx.SensorType.TOUCH),
                r -> r.setSensorMode(1, Rcx.SensorMode.RAW, 32),
                r -> r.setSensorMode(1, Rcx.SensorMode.RAW, -1),
                r -> r.getSensorType(4),
                r -> r.getSensorMode(0),
                r -> r.clearSensor(4),
                r -> r.displaySensor(0),
                r -> r.playTone(0, Duration.ofMillis(100)),
                r -> r.playTone(65536, Duration.ofMillis(100)),
                r -> r.playTone(440, Duration.ofMillis(9)),
                r -> r.playTone(440, Duration.ofMillis(2560)),
                r -> r.playTone(440, Duration.ofMillis(-100)));
        try (Rcxsim sim = new Rcxsim(false); Rcx rcx = sim.open()) {
            rcx.ping();
            int before = sim.requestsFrom(0, 1).size();
            for (Call call : calls) {
                assertThrows(IllegalArgumentException.class, () -> call.on(rcx));
            }
            rcx.batteryMillivolts();
            assertEquals(List.of("30"), sim.requestsFrom(before, 1), "nothing but the battery request was sent");
        }
    }

    @Test
    void valuesAreReadInOnePassAndAFailedOneIsGivenAsSuch() throws Exception {
        List<Rcx.Value> values = List.of(new Rcx.Value(12, 1), new Rcx.Value(2, 77), new Rcx.Value(9, 0));
        try (Rcxsim sim = new Rcxsim(false, "--input", "2=321"); Rcx rcx = sim.open()) {
            List<Rcx.Reading> readings = rcx.getValues(values);
            assertEquals(List.of(321, 77, 45), readings.stream().map(Rcx.Reading::reading).toList());
            assertTrue(readings.stream().allMatch(Rcx.Reading::ok));
        }
        try (Rcxsim sim = new Rcxsim(false, "--silent-rcx"); Rcx rcx = sim.open()) {
            List<Rcx.Reading> readings = rcx.attempts(1).getValues(values);
            assertEquals(3, readings.size());
            for (Rcx.Reading r : readings) {
                assertEquals(Status.NO_RESPONSE, r.failure().code(), r.toString());
            }
        }
        assertThrows(IllegalArgumentException.class, () -> new Rcx.Value(256, 0));
    }

    @Test
    void motorsAreNamedByTheirLetters() {
        assertEquals(Rcx.Motor.B, Rcx.Motor.of('b'));
        assertThrows(IllegalArgumentException.class, () -> Rcx.Motor.of('D'));
    }
}
