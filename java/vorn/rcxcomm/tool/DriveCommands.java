package vorn.rcxcomm.tool;

import static vorn.rcxcomm.tool.CommandLine.number;

import java.time.Duration;
import java.util.EnumSet;
import java.util.List;
import java.util.Set;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.internal.Protocol;
import vorn.rcxcomm.tool.RcxTool.Job;
import vorn.rcxcomm.tool.RcxTool.UsageException;

/** The commands that drive the RCX: its motors, its sensors, its display and tones. */
final class DriveCommands {
    private DriveCommands() {}

    static Job job(String name, List<String> args) throws UsageException {
        return switch (name) {
            case "motor" -> motor(args);
            case "sensor" -> sensor(args);
            case "display" -> display(args);
            case "tone" -> {
                int hz = number(args.get(0), "tone's HZ", 1, 0xffff);
                int ms = number(args.get(1), "tone's MS", DriveWords.TONE_MS_MIN, DriveWords.TONE_MS_MAX);
                yield rcx -> rcx.playTone(hz, Duration.ofMillis(ms));
            }
            default -> throw new IllegalArgumentException("no command " + name + " here");
        };
    }

    private static Set<Rcx.Motor> motors(String text, String what) throws UsageException {
        Set<Rcx.Motor> motors = EnumSet.noneOf(Rcx.Motor.class);
        for (char c : text.toCharArray()) {
            if (c != 'A' && c != 'B' && c != 'C' && c != 'a' && c != 'b' && c != 'c' || !motors.add(Rcx.Motor.of(c))) {
                throw new UsageException(what + " takes A, B, C or several of them (BC, ABC), not '" + text + "'");
            }
        }
        return motors;
    }

    // MOTORS on|off|float [forward|reverse|flip] [power N]: sent as direction, power, then the state, so
    // that a motor starts as it was asked to.
    private static Job motor(List<String> args) throws UsageException {
        Set<Rcx.Motor> motors = motors(args.get(0), "motor");
        Rcx.MotorState state = new DriveWords.Words<>(Rcx.MotorState.class).of(args.get(1), "motor's state");
        int at = 2;
        Rcx.Direction direction = null;
        if (at < args.size() && !args.get(at).equals("power")) {
            direction = new DriveWords.Words<>(Rcx.Direction.class).of(args.get(at++), "motor's direction");
        }
        Integer power = null;
        if (at < args.size()) {
            if (!args.get(at).equals("power") || at + 1 >= args.size()) {
                throw new UsageException("motor takes [forward|reverse|flip] [power 0-7] after its state, not '"
                        + String.join(" ", args.subList(at, args.size())) + "'");
            }
            power = number(args.get(at + 1), "motor's power", 0, Protocol.MOTOR_POWER_MAX);
            at += 2;
        }
        if (at < args.size()) {
            throw new UsageException("motor takes nothing after its power, not '" + args.get(at) + "'");
        }
        Rcx.Direction turn = direction;
        Integer level = power;
        return rcx -> {
            if (turn != null) {
                rcx.setDirection(motors, turn);
            }
            if (level != null) {
                rcx.setPower(motors, level);
            }
            rcx.setMotors(motors, state);
        };
    }

    // N TYPE [MODE [SLOPE]], or N clear.
    private static Job sensor(List<String> args) throws UsageException {
        int sensor = number(args.get(0), "sensor", 1, DriveWords.SENSOR_COUNT);
        if (args.get(1).equals("clear")) {
            if (args.size() > 2) {
                throw new UsageException("sensor N clear takes nothing more, not '" + args.get(2) + "'");
            }
            return rcx -> rcx.clearSensor(sensor);
        }
        Rcx.SensorType type = DriveWords.TYPES.of(args.get(1), "sensor's TYPE");
        Rcx.SensorMode mode = args.size() > 2 ? DriveWords.MODES.of(args.get(2), "sensor's MODE") : type.defaultMode();
        int slope = args.size() > 3 ? number(args.get(3), "sensor's SLOPE", 0, DriveWords.SLOPE_MAX) : 0;
        return rcx -> {
            rcx.setSensorType(sensor, type);
            rcx.setSensorMode(sensor, mode, slope);
        };
    }

    // clock, sensor N or motor M.
    private static Job display(List<String> args) throws UsageException {
        String what = args.get(0);
        if (what.equals("clock")) {
            if (args.size() > 1) {
                throw new UsageException("display clock takes nothing more, not '" + args.get(1) + "'");
            }
            return Rcx::displayClock;
        }
        if (!what.equals("sensor") && !what.equals("motor")) {
            throw new UsageException("display takes clock, sensor N or motor M, not '" + what + "'");
        }
        if (args.size() < 2) {
            throw new UsageException("display " + what + " takes the " + what + "'s "
                    + (what.equals("sensor") ? "number, 1 to 3" : "letter, A, B or C"));
        }
        if (what.equals("sensor")) {
            int sensor = number(args.get(1), "display sensor", 1, DriveWords.SENSOR_COUNT);
            return rcx -> rcx.displaySensor(sensor);
        }
        Set<Rcx.Motor> motor = motors(args.get(1), "display motor");
        if (motor.size() != 1) {
            throw new UsageException("display motor takes one of A, B and C, not '" + args.get(1) + "'");
        }
        Rcx.Motor m = motor.iterator().next();
        return rcx -> rcx.displayMotor(m);
    }
}
