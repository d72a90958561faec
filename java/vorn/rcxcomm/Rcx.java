package vorn.rcxcomm;

import static vorn.rcxcomm.internal.Protocol.BATTERY;
import static vorn.rcxcomm.internal.Protocol.CLEAR_SENSOR;
import static vorn.rcxcomm.internal.Protocol.DATALOG_SIZE;
import static vorn.rcxcomm.internal.Protocol.DELETE_SUBROUTINES;
import static vorn.rcxcomm.internal.Protocol.DELETE_TASKS;
import static vorn.rcxcomm.internal.Protocol.GET_VALUE;
import static vorn.rcxcomm.internal.Protocol.MOTOR_DIRECTION;
import static vorn.rcxcomm.internal.Protocol.MOTOR_ON_OFF;
import static vorn.rcxcomm.internal.Protocol.MOTOR_POWER;
import static vorn.rcxcomm.internal.Protocol.PLAY_TONE;
import static vorn.rcxcomm.internal.Protocol.PLAY_SOUND;
import static vorn.rcxcomm.internal.Protocol.POWER_DOWN_DELAY;
import static vorn.rcxcomm.internal.Protocol.POWER_OFF;
import static vorn.rcxcomm.internal.Protocol.RANGE;
import static vorn.rcxcomm.internal.Protocol.SELECT_PROGRAM;
import static vorn.rcxcomm.internal.Protocol.SET_DISPLAY;
import static vorn.rcxcomm.internal.Protocol.SET_MESSAGE;
import static vorn.rcxcomm.internal.Protocol.SET_SENSOR_MODE;
import static vorn.rcxcomm.internal.Protocol.SET_SENSOR_TYPE;
import static vorn.rcxcomm.internal.Protocol.SET_TIME;
import static vorn.rcxcomm.internal.Protocol.SET_VARIABLE;
import static vorn.rcxcomm.internal.Protocol.START_TASK;
import static vorn.rcxcomm.internal.Protocol.STOP_ALL_TASKS;

import java.io.InterruptedIOException;
import java.lang.ref.Cleaner;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Objects;
import java.util.Set;
import vorn.rcxcomm.internal.Protocol;

/**
 * An RCX reached through an IR tower: open it, ask it things, close it.
 *
 * <pre>{@code
 * try (Rcx rcx = Rcx.open("usb")) {
 *     int mv = rcx.batteryMillivolts();
 * }
 * }</pre>
 *
 * <p>Each request is sent and its reply awaited up to {@link #attempts()} times. A new
 * request of an opcode flips its toggle bit (0x08) from that opcode's last request; its
 * retries are the same message unchanged, which the RCX answers again without acting on
 * it twice. A reply counts only when its opcode is the complement of what was sent for
 * this request and it is as long as the RCX's reply to that opcode. Input left on the
 * line is discarded before each transmission, and a reply that comes up to
 * {@link #REPLY_BOUND_MILLIS} ms after the transmission it answers never passes for
 * another request's answer: after a request that went unanswered or needed a retry, the
 * next request of its opcode that goes out in the same form first waits out what may
 * still come. Requests the RCX never answers are sent without waiting. Each object is a
 * session, whose first request is preceded by one alive exchange (unless it is one), so
 * that the RCX's last message and answer are its own: a program run twice is acted on
 * twice. The rule is the native library's, which C and Python callers share.
 *
 * <p>Calls on one object are serialised. Each object keeps its tower's link mode, so serial
 * and USB towers may be open and used at once, from one thread or several.
 * Failures are {@link TowerException}s that say what to do; a tower that has gone
 * away (unplugged, line hung up) is reported as such, once, and is not retried. An
 * object that is no longer reachable closes its tower when it is collected; close it
 * to release the port at once.
 *
 * <p>{@link Tower} keeps the raw natives, with status codes, for those who want them.
 */
public final class Rcx implements AutoCloseable {
    /**
     * Attempts per request unless {@link #attempts(int)} says otherwise, as many as the library's alive check
     * makes. A constant, so that a program can show it without loading the library; a test holds it to the
     * library's count.
     */
    public static final int DEFAULT_ATTEMPTS = Session.DEFAULT_ATTEMPTS;

    /**
     * How late a reply may come, after the transmission it answers, and still be told from the answer to
     * another request. A reply later than this after a request that went unanswered may pass for the answer to
     * the next request but one of its opcode.
     */
    public static final long REPLY_BOUND_MILLIS = 1000;

    /** The longest reply time-out {@link #replyTimeout(Duration)} takes: every wait stays bounded. */
    private static final Duration LONGEST_REPLY_TIMEOUT = Duration.ofMinutes(1);

    private static final int CONSTANT = Protocol.Source.CONSTANT.number;  // its argument is the value itself
    // The value sources the named reads ask, and how many of each the RCX's firmware has.
    private static final int VARIABLE = Protocol.Source.VARIABLE.number;
    private static final int TIMER = Protocol.Source.TIMER.number;
    private static final int SENSOR_VALUE = Protocol.Source.SENSOR.number;
    private static final int SENSOR_RAW = Protocol.Source.SENSOR_RAW.number;
    private static final int SENSOR_TYPE = Protocol.Source.SENSOR_TYPE.number;
    private static final int SENSOR_MODE = Protocol.Source.SENSOR_MODE.number;
    private static final long TONE_UNIT_MS = 10;  // play-tone's length is in these
    private static final int MESSAGE = Protocol.Source.MESSAGE.number;
    private static final int CLOCK = Protocol.Source.CLOCK.number;
    private static final int PROGRAM = Protocol.Source.PROGRAM.number;  // 0 to 4 on the wire
    private static final int VARIABLES = Protocol.Source.VARIABLE.last + 1;
    private static final int TIMERS = Protocol.Source.TIMER.last + 1;
    // Numbered 1 to 3, as the RCX labels its inputs; 0 to 2 on the wire.
    private static final int SENSORS = Protocol.Source.SENSOR.last + 1;
    private static final int SOUNDS = Protocol.SOUNDS;
    private static final int PROGRAMS = Protocol.PROGRAM_SLOTS;

    private static final Cleaner CLEANER = Cleaner.create();
    // How long open waits for the collector to close an unreachable Rcx that holds its port, asking every so often.
    private static final long COLLECTOR_WAIT_NANOS = 1_000_000_000L;
    private static final long COLLECTOR_POLL_MILLIS = 20;

    private final long fd;
    private final String port;
    private final boolean usb;
    private final Cleaner.Cleanable release;
    // Each new object starts a new session of the library's request rule.
    private final Session session;

    private Rcx(long fd, String port, boolean usb) {
        this.fd = fd;
        this.port = port;
        this.usb = usb;
        this.session = new Session(this, fd, usb, port);
        this.release = CLEANER.register(this, new Release(fd, port));
        HeldPorts.hold(port);
    }

    /** What an open object holds of the process, let go by close or once the object is unreachable. */
    private record Release(long fd, String device) implements Runnable {
        @Override
        public void run() {
            Link.close(fd);
            HeldPorts.release(device);
        }
    }

    /**
     * Told of each retry of a request, as the tool shows them on a terminal and a download counts
     * them. It runs on the calling thread, inside the call; an unchecked exception it throws ends the call
     * and reaches its caller.
     */
    @FunctionalInterface
    public interface RetryListener {
        /**
         * A request is about to be sent again.
         *
         * @param attempt the number of the attempt about to be made: 2 for the first retry
         * @param attempts the attempts the request may make in all
         * @param cause why the attempt before it failed
         */
        void retrying(int attempt, int attempts, TowerException cause);
    }

    /** The firmware versions an RCX reports: its ROM and the firmware loaded into its RAM. */
    public record Versions(int romMajor, int romMinor, int firmwareMajor, int firmwareMinor) {
        /** As the RCX's own tools print them, for example "ROM 3.1, firmware 3.9". */
        @Override
        public String toString() {
            return "ROM " + romMajor + "." + romMinor + ", firmware " + firmwareMajor + "." + firmwareMinor;
        }
    }

    /**
     * A value to read, as {@link #getValue(int, int)} names it: a source and its argument.
     *
     * @param source the value's source, 0 to 255 (9 a sensor's value, 12 its raw reading, 1 a timer ...)
     * @param argument the source's argument, 0 to 255 (a sensor's input 0 to 2, as on the wire)
     */
    public record Value(int source, int argument) {
        /**
         * A value of a source and argument.
         *
         * @param source the value's source, 0 to 255
         * @param argument the source's argument, 0 to 255
         * @throws IllegalArgumentException when either is out of range
         */
        public Value {
            u8(source, "source");
            u8(argument, "argument");
        }
    }

    /**
     * What one value read in {@link #getValues(List)}: its reading, or why its request failed.
     *
     * @param value the value asked for
     * @param reading what it read, a signed 16-bit number; 0 when it failed
     * @param failure why its request failed (no answer, a bad reply), or null when it was read
     */
    public record Reading(Value value, int reading, TowerException failure) {
        /**
         * Whether the value was read.
         *
         * @return true when {@link #reading()} holds it
         */
        public boolean ok() {
            return failure == null;
        }
    }

    /** The RCX's outputs, to which motors (or lamps) are plugged. */
    public enum Motor {
        /** Output A. */
        A,
        /** Output B. */
        B,
        /** Output C. */
        C;

        int bit() {
            return 1 << ordinal();
        }

        /**
         * The output of a letter.
         *
         * @param letter 'A', 'B' or 'C', in either case
         * @return its output
         * @throws IllegalArgumentException for any other letter
         */
        public static Motor of(char letter) {
            int n = Character.toUpperCase(letter) - 'A';
            if (n < 0 || n >= values().length) {
                throw new IllegalArgumentException("a motor is A, B or C, not " + letter);
            }
            return values()[n];
        }
    }

    /** What a motor does: run, brake or coast. */
    public enum MotorState {
        /** Runs, at its direction and power. */
        ON(Protocol.MOTOR_ON),
        /** Stops and holds: the motor brakes. */
        OFF(Protocol.MOTOR_OFF),
        /** Turns freely: the motor coasts to a stop. */
        FLOAT(0);

        final int bits;

        MotorState(int bits) {
            this.bits = bits;
        }
    }

    /** Which way a motor turns. */
    public enum Direction {
        /** Forward. */
        FORWARD(Protocol.MOTOR_FORWARD),
        /** Backward. */
        REVERSE(0),
        /** The other way than it turned before. */
        FLIP(Protocol.MOTOR_FLIP);

        final int bits;

        Direction(int bits) {
            this.bits = bits;
        }
    }

    /** What is plugged into a sensor input; the RCX powers a light or rotation sensor. */
    public enum SensorType {
        /** Nothing, or a sensor the RCX need not power. */
        NONE(Protocol.SENSOR_NONE),
        /** A touch sensor. */
        TOUCH(Protocol.SENSOR_TOUCH),
        /** A temperature sensor. */
        TEMPERATURE(Protocol.SENSOR_TEMPERATURE),
        /** A light sensor. */
        LIGHT(Protocol.SENSOR_LIGHT),
        /** A rotation sensor. */
        ROTATION(Protocol.SENSOR_ROTATION);

        final int code;

        SensorType(int code) {
            this.code = code;
        }

        /**
         * The mode a sensor of this type is read in unless told otherwise.
         *
         * @return boolean for touch, percent for light, Celsius for temperature, angle for rotation, raw for none
         */
        public SensorMode defaultMode() {
            return switch (this) {
                case NONE -> SensorMode.RAW;
                case TOUCH -> SensorMode.BOOLEAN;
                case TEMPERATURE -> SensorMode.CELSIUS;
                case LIGHT -> SensorMode.PERCENT;
                case ROTATION -> SensorMode.ANGLE;
            };
        }
    }

    /** How the RCX makes a sensor's value of its raw reading. */
    public enum SensorMode {
        /** The raw reading, 0 to 1023. */
        RAW(Protocol.MODE_RAW),
        /** 1 or 0: pressed or not, or, with a slope, the reading falling or rising fast. */
        BOOLEAN(Protocol.MODE_BOOLEAN),
        /** How often the boolean value has changed. */
        EDGE_COUNT(Protocol.MODE_EDGE_COUNT),
        /** How often the boolean value has fallen from 1 to 0: a press and its release. */
        PULSE_COUNT(Protocol.MODE_PULSE_COUNT),
        /** 0 to 100. */
        PERCENT(Protocol.MODE_PERCENT),
        /** Tenths of a degree Celsius. */
        CELSIUS(Protocol.MODE_CELSIUS),
        /** Tenths of a degree Fahrenheit. */
        FAHRENHEIT(Protocol.MODE_FAHRENHEIT),
        /** A rotation sensor's count, in sixteenths of a turn. */
        ANGLE(Protocol.MODE_ANGLE);

        final int code;

        SensorMode(int code) {
            this.code = code;
        }
    }

    /**
     * One entry of the RCX's datalog: what was logged, and its value.
     *
     * @param index the entry's place in the log, from 1
     * @param type what was logged: 0x00 to 0x1f variable n, 0x20 to 0x23 timer n, 0x40 to 0x42 sensor n + 1,
     *     0x80 the clock
     * @param value the value, a signed 16-bit number
     */
    public record DatalogEntry(int index, int type, int value) {
        /**
         * The type's name, such as "sensor 1" for 0x40.
         *
         * @return the name, or "type N" for a type the RCX's firmware does not log
         */
        public String typeName() {
            int n;
            if ((n = logged(Protocol.DATALOG_VARIABLE, Protocol.Source.VARIABLE)) >= 0) {
                return "variable " + n;
            }
            if ((n = logged(Protocol.DATALOG_TIMER, Protocol.Source.TIMER)) >= 0) {
                return "timer " + n;
            }
            if ((n = logged(Protocol.DATALOG_SENSOR, Protocol.Source.SENSOR)) >= 0) {
                return "sensor " + (n + 1);
            }
            return type == Protocol.DATALOG_CLOCK ? "clock" : "type " + type;
        }

        // Which of a source's numbers the type logs, or -1 when it logs none of them.
        private int logged(int base, Protocol.Source source) {
            int n = type - base;
            return n >= source.first && n <= source.last ? n : -1;
        }
    }

    /**
     * Opens the tower on a port and wakes it when it is a serial one (which takes up to 4 seconds when it does
     * not answer).
     *
     * @param port a serial device such as "/dev/ttyS0", or "usb" for the USB tower (its node is /dev/lego0,
     *     or what RCXUSB says); null or empty means RCXTTY, else "/dev/ttyS0"
     * @return the open tower
     * @throws TowerException when the port cannot be opened (for USB, also when its node is not a character
     *     device), the serial tower does not wake, or the native library cannot be loaded (its message says why
     *     and what to do)
     */
    public static Rcx open(String port) throws TowerException {
        load(port);
        Link.Opened opened = openOwnPort(port);
        String device = opened.device();
        boolean usb = opened.usb();
        if (opened.status() == Status.OPEN_FAIL) {
            refuseNonDevice(usb, device);
            throw Devices.openFailed(device, usb, opened.errno(), HeldPorts.holds(device));
        }
        if (opened.status() != 0) {
            boolean gone = Link.gone(opened.fd());
            Link.close(opened.fd());
            throw gone ? TowerException.gone(device, opened.status())
                : TowerException.status(device, opened.status(), wakeFailure(opened.status()),
                    wakeHint(opened.status()));
        }
        return new Rcx(opened.fd(), device, usb);
    }

    /*
     * Opens the port, and while an Rcx of this program holds it, opens it again for up to a second: one that is
     * unreachable lets it go once the collector has found it, so that a program that drops an Rcx without
     * closing it and opens its port again is not refused for what the collector has not yet done. An interrupt
     * ends the wait, and is left set.
     */
    private static Link.Opened openOwnPort(String port) {
        long end = System.nanoTime() + COLLECTOR_WAIT_NANOS;
        // As the library resolves the name in open, from the same environment.
        String device = Link.port(port).device();
        for (;;) {
            // Asked before the open: an object may let the port go between its EBUSY and the question.
            boolean ours = HeldPorts.holds(device);
            Link.Opened opened = Link.open(port);
            boolean busy = opened.status() == Status.OPEN_FAIL && "EBUSY".equals(Link.errnoName(opened.errno()));
            if (!busy || !ours || System.nanoTime() - end >= 0) {
                return opened;
            }
            if (!HeldPorts.holds(device)) {
                continue;  // let go meanwhile
            }
            System.gc();
            try {
                Thread.sleep(COLLECTOR_POLL_MILLIS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return opened;
            }
        }
    }

    // The native library, or a TowerException that says why it cannot be loaded.
    private static void load(String port) throws TowerException {
        try {
            NativeLoader.load();
        } catch (UnsatisfiedLinkError e) {
            throw TowerException.notLoaded(port == null ? "" : port, e.getMessage());
        }
    }

    /**
     * Checks what can be told of a port before it is opened, without waking a tower, and says nothing on
     * standard error: that its device exists and this user may open it, and for a serial port that it opens as
     * a terminal that no other program holds. A program that says what it does before {@link #open(String)}
     * (that it wakes the tower, which takes seconds) calls this first, so that a port that cannot be a tower's
     * gets only the reason.
     *
     * @param port as {@link #open(String)} takes it
     * @throws TowerException the exception open would throw for the port, or when the native library cannot
     *     be loaded
     */
    public static void check(String port) throws TowerException {
        load(port);
        Link.Port resolved = Link.port(port);
        boolean usb = resolved.usb();
        String device = resolved.device();
        refuseNonDevice(usb, device);
        int why = Link.probePort(device);
        if (usb && "ENOTTY".equals(Link.errnoName(why))) {
            why = 0;  // a USB tower's node is no terminal
        }
        // One an Rcx of this program holds may be let go by the collector, which open waits for.
        if (why != 0 && !("EBUSY".equals(Link.errnoName(why)) && HeldPorts.holds(device))) {
            throw Devices.openFailed(device, usb, why, false);
        }
    }

    // A USB tower is its driver's character device: a file or a FIFO would take every frame and answer
    // nothing, so it is refused before anything is opened or written.
    private static void refuseNonDevice(boolean usb, String device) throws TowerException {
        String kind = usb ? Devices.notCharacterDevice(java.nio.file.Path.of(device)) : null;
        if (kind != null) {
            throw TowerException.notUsbTower(device, kind);
        }
    }

    /**
     * How long {@link #open(String)} gives a serial tower to wake before it gives up, as the library does.
     *
     * @return the wake-up's budget in milliseconds
     */
    public static int wakeUpMillis() {
        return Link.wakeUpBudgetMillis();
    }

    /**
     * The port that {@link #open(String)} opens when it is given none: RCXTTY, else "/dev/ttyS0".
     *
     * @return a serial device's path, or "usb"
     */
    public static String defaultPort() {
        return Devices.defaultPort();
    }

    /**
     * A port that could hold a tower, as {@link #ports()} and {@link #port(String)} describe it before it is
     * opened.
     *
     * @param name what to give {@link #open(String)}: a serial device's path, or "usb"
     * @param device the device's path: the serial device, or the USB tower's node
     * @param isUsb whether it is a USB tower
     * @param problem why this user cannot open it as a tower's port, a sentence that names the device (it does
     *     not exist, is not a device, or its owner, group and mode refuse this user, with what would help), or
     *     null when nothing stands in the way
     */
    public record Port(String name, String device, boolean isUsb, String problem) {}

    /**
     * Describes a port without opening it for good: whether it exists, is a device, and may be opened by this
     * user; for a serial port also whether it is a terminal (it is opened and closed again to tell, without
     * waiting for a carrier).
     *
     * @param name a serial device's path, or "usb"; null or empty means {@link #defaultPort()}
     * @return what is known of it
     */
    public static Port port(String name) {
        return Devices.port(name == null || name.isEmpty() ? defaultPort() : name);
    }

    /**
     * The ports of this machine that could hold a tower: serial ports with a UART behind them, USB-serial
     * adapters, the USB tower's node (or what RCXUSB names) and the default port, which comes first and is
     * listed even when it does not exist.
     *
     * @return the ports, each once
     */
    public static List<Port> ports() {
        return Devices.ports();
    }

    /**
     * Whether a descriptor of this process is a terminal, as a tool asks of standard error (2) before it
     * redraws a line in place or reports retries as they happen; Java cannot tell this of standard error.
     *
     * @param fd the descriptor, such as 2
     * @return true when it is open on a terminal
     */
    public static boolean isTerminal(int fd) {
        return Link.isatty(fd);
    }

    private static String wakeFailure(int code) {
        return switch (code) {
            case Status.NO_TOWER -> "the tower does not respond";
            case Status.BAD_LINK -> "the tower answers, but its IR echo is garbled";
            default -> "waking the tower failed: " + Tower.strerror(code);
        };
    }

    private static String wakeHint(int code) {
        return switch (code) {
            case Status.NO_TOWER -> "check that the tower is plugged into this port and has fresh batteries";
            case Status.BAD_LINK -> "keep the tower away from bright light and other IR sources";
            default -> null;
        };
    }

    /**
     * Sets how long a request waits for its reply: the silence, before the reply's first byte and between its
     * bytes, after which the attempt counts as unanswered. Downloads, the datalog and the session's own
     * exchanges wait as long. The default is the library's 500 ms, which a tower and an RCX in range answer well
     * within; a slow path to the tower (a network link) needs more, and less makes an absent RCX fail sooner.
     *
     * @param timeout 1 ms to 1 minute
     * @return this object
     * @throws IllegalArgumentException when timeout is out of that range
     */
    public synchronized Rcx replyTimeout(Duration timeout) {
        Objects.requireNonNull(timeout, "timeout");
        if (timeout.compareTo(Duration.ofMillis(1)) < 0 || timeout.compareTo(LONGEST_REPLY_TIMEOUT) > 0) {
            throw new IllegalArgumentException("the reply time-out must be 1 ms to 1 minute, not " + timeout);
        }
        session.replyTimeoutMillis = (int) timeout.toMillis();
        return this;
    }

    /**
     * How long a request waits for its reply.
     *
     * @return the reply time-out, 500 ms unless {@link #replyTimeout(Duration)} set it
     */
    public synchronized Duration replyTimeout() {
        return Duration.ofMillis(session.replyTimeoutMillis);
    }

    /**
     * Sets how many times a request is sent before giving up (as {@code --retries} does for the tool).
     *
     * @param attempts 1 or more
     * @return this object
     * @throws IllegalArgumentException when attempts is below 1
     */
    public synchronized Rcx attempts(int attempts) {
        if (attempts < 1) {
            throw new IllegalArgumentException("attempts must be 1 or more, not " + attempts);
        }
        session.attempts = attempts;
        return this;
    }

    /**
     * Sets what is told of each retry.
     *
     * @param listener the listener, or null for none
     * @return this object
     */
    public synchronized Rcx onRetry(RetryListener listener) {
        session.retryListener = listener;
        return this;
    }

    /**
     * How many times a request is sent before giving up.
     *
     * @return the attempts per request, {@link #DEFAULT_ATTEMPTS} unless set
     */
    public synchronized int attempts() {
        return session.attempts;
    }

    /**
     * The port this tower was opened on: the serial device, or the USB tower's device node.
     *
     * @return the device's path
     */
    public String port() {
        return port;
    }

    /**
     * Whether this tower was opened in USB mode.
     *
     * @return true for a USB tower, false for a serial one
     */
    public boolean isUsb() {
        return usb;
    }

    /**
     * Wakes a serial tower again, as {@link #open(String)} does. A serial tower runs on batteries and stops
     * relaying after a while without traffic; a request that the tower does not echo at all wakes it once by
     * itself, so this is for a long-lived session that would rather wake it before it matters, or check it.
     * Takes up to {@link #wakeUpMillis()} when the tower does not answer; does nothing for a USB tower, which
     * never sleeps.
     *
     * @throws TowerException when the tower does not wake (the message says why and what to try), or has gone
     *     away
     */
    public synchronized void wakeUp() throws TowerException {
        live();
        if (usb) {
            return;
        }
        int result = Link.wakeUp(fd, usb);
        if (result != 0) {
            checkGone(result);
            throw TowerException.status(port, result, wakeFailure(result), wakeHint(result));
        }
    }

    /**
     * Asks whether an RCX answers (the alive request, 0x10).
     *
     * @return true when it answered, false when no RCX answered in any attempt
     * @throws TowerException when the tower itself fails or has gone away
     */
    public boolean ping() throws TowerException {
        return session.ping(attempts(), session.retryListener());
    }

    /**
     * The RCX's battery voltage.
     *
     * @return millivolts, for example 9000 for fresh batteries
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public int batteryMillivolts() throws TowerException {
        byte[] reply = exchange((byte) BATTERY);
        return u16(reply, 1);
    }

    /**
     * The versions of the RCX's ROM and firmware.
     *
     * @return the versions
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public Versions versions() throws TowerException {
        return session.versions(attempts(), session.retryListener());
    }

    /**
     * Reads a value chosen by source and argument as the RCX's bytecode names them, for what has no read of its
     * own ({@link #getVariable(int)}, {@link #getTimer(int)}, {@link #getSensor(int)},
     * {@link #getSensorRaw(int)}, {@link #getMessage()}, {@link #getClock()}, {@link #getProgram()}): a sensor's
     * type (source 10) or mode (11) with the input 0 to 2, and so on. The selected program (source 8) reads 0
     * to 4 here, as on the wire.
     *
     * @param source the value's source, 0 to 255
     * @param argument the source's argument, 0 to 255
     * @return the value, a signed 16-bit number
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public int getValue(int source, int argument) throws TowerException {
        byte[] reply = exchange((byte) GET_VALUE, u8(source, "source"), u8(argument, "argument"));
        return (short) u16(reply, 1);
    }

    /**
     * Reads values one after another in one pass, one request each, as fast as the line allows: the way to
     * watch sensors. A value whose request fails is given with its failure and the pass goes on.
     *
     * @param values the values, in the order to read them
     * @return a reading for each value, in the same order
     * @throws TowerException when the tower has gone away (the rest are not read)
     */
    public List<Reading> getValues(List<Value> values) throws TowerException {
        List<Reading> readings = new ArrayList<>(values.size());
        for (Value v : values) {
            try {
                readings.add(new Reading(v, getValue(v.source(), v.argument()), null));
            } catch (TowerException e) {
                if (e.isGone()) {
                    throw e;
                }
                readings.add(new Reading(v, 0, e));
            }
        }
        return readings;
    }

    /**
     * Reads a variable of the running program.
     *
     * @param variable the variable's number, 0 to 31
     * @return its value, -32768 to 32767
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when variable is out of range
     */
    public int getVariable(int variable) throws TowerException {
        return getValue(VARIABLE, inRange(variable, "variable", 0, VARIABLES - 1));
    }

    /**
     * Reads one of the RCX's four timers, which count tenths of a second.
     *
     * @param timer the timer's number, 0 to 3
     * @return its count, in tenths of a second
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when timer is out of range
     */
    public int getTimer(int timer) throws TowerException {
        return getValue(TIMER, inRange(timer, "timer", 0, TIMERS - 1));
    }

    /**
     * Reads a sensor's value as its type and mode make it: 0 or 1 for a touch sensor, a percentage for a light
     * sensor, and so on.
     *
     * @param sensor the input, 1 to 3 as the RCX labels them
     * @return the value
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when sensor is out of range
     */
    public int getSensor(int sensor) throws TowerException {
        return getValue(SENSOR_VALUE, inRange(sensor, "sensor", 1, SENSORS) - 1);
    }

    /**
     * Reads a sensor's raw reading, whatever its type and mode.
     *
     * @param sensor the input, 1 to 3 as the RCX labels them
     * @return the reading, 0 to 1023
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when sensor is out of range
     */
    public int getSensorRaw(int sensor) throws TowerException {
        return getValue(SENSOR_RAW, inRange(sensor, "sensor", 1, SENSORS) - 1);
    }

    /**
     * Reads the message the RCX received last, from another RCX or from {@link #sendMessage(int)}.
     *
     * @return the message, 0 to 255; 0 when none has come
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public int getMessage() throws TowerException {
        return getValue(MESSAGE, 0);
    }

    /**
     * Reads the RCX's clock, as its display shows it and {@link #setTime(int, int)} sets it.
     *
     * @return minutes since midnight, 0 to 1439: hours times 60 plus minutes
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public int getClock() throws TowerException {
        return getValue(CLOCK, 0);
    }

    /**
     * Reads which program is selected, the one {@link #startTask(int)} starts tasks of.
     *
     * @return the program slot, 1 to 5 as the RCX's display shows it and {@link #selectProgram(int)} takes it
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public int getProgram() throws TowerException {
        return getValue(PROGRAM, 0) + 1;
    }

    /**
     * Sets a variable to a value from a source (source 2 is a constant, the argument the value itself).
     *
     * @param variable the variable's number, 0 to 255
     * @param source the value's source, 0 to 255
     * @param argument the source's argument, a 16-bit number (-32768 to 65535)
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public void setVariable(int variable, int source, int argument) throws TowerException {
        if (argument < Short.MIN_VALUE || argument > 0xffff) {
            throw new IllegalArgumentException("argument must fit in 16 bits, not " + argument);
        }
        exchange((byte) SET_VARIABLE, u8(variable, "variable"), u8(source, "source"),
                (byte) argument, (byte) (argument >> 8));
    }

    /**
     * Plays one of the RCX's system sounds.
     *
     * @param sound the sound's number, 0 to 5
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when sound is out of range
     */
    public void playSound(int sound) throws TowerException {
        exchange((byte) PLAY_SOUND, (byte) inRange(sound, "sound", 0, SOUNDS - 1));
    }

    /**
     * Stops every task of the running program.
     *
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public void stopAllTasks() throws TowerException {
        exchange((byte) STOP_ALL_TASKS);
    }

    /**
     * Starts a task of the selected program.
     *
     * @param task the task's number (0 to 9 on the RCX's firmware)
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public void startTask(int task) throws TowerException {
        exchange((byte) START_TASK, u8(task, "task"));
    }

    /**
     * Sets a variable to a number.
     *
     * @param variable the variable's number, 0 to 31
     * @param value the value, -32768 to 32767
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when a number is out of range
     */
    public void setVariable(int variable, int value) throws TowerException {
        inRange(variable, "variable", 0, VARIABLES - 1);
        setVariable(variable, CONSTANT, inRange(value, "value", Short.MIN_VALUE, Short.MAX_VALUE));
    }

    /**
     * Selects the program that {@link #startTask(int)} starts tasks of.
     *
     * @param slot the program slot, 1 to 5 as the RCX's display shows it
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when slot is out of range
     */
    public void selectProgram(int slot) throws TowerException {
        if (slot < 1 || slot > PROGRAMS) {
            throw new IllegalArgumentException("slot must be 1 to " + PROGRAMS + ", not " + slot);
        }
        exchange((byte) SELECT_PROGRAM, (byte) (slot - 1));
    }

    /**
     * Sets the RCX's message, which a running program reads, as another RCX's message would. The RCX never
     * answers it, so nothing tells whether it arrived.
     *
     * @param message the message, 0 to 255
     * @throws TowerException when the tower fails
     * @throws IllegalArgumentException when message is out of range
     */
    public void sendMessage(int message) throws TowerException {
        exchange((byte) SET_MESSAGE, u8(message, "message"));
    }

    /**
     * Switches the RCX off. It answers first; after that it answers nothing until it is switched on.
     *
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public void powerOff() throws TowerException {
        exchange((byte) POWER_OFF);
    }

    /**
     * Deletes the tasks and subroutines of one of the RCX's programs, and leaves that program selected.
     *
     * @param slot the program slot, 1 to 5 as the RCX's display shows it
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when slot is out of range
     */
    public void deleteProgram(int slot) throws TowerException {
        selectProgram(slot);
        exchange((byte) DELETE_TASKS);
        exchange((byte) DELETE_SUBROUTINES);
    }

    /**
     * Sets the size of the RCX's datalog, which empties it; a running program logs into it until it is full.
     *
     * @param entries the entries it holds, 0 to 32767; 0 clears it and leaves none (the RCX refuses, silently,
     *     a size its memory cannot hold)
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when entries is out of range
     */
    public void setDatalogSize(int entries) throws TowerException {
        if (entries < 0 || entries > Short.MAX_VALUE) {
            throw new IllegalArgumentException("entries must be 0 to 32767, not " + entries);
        }
        exchange((byte) DATALOG_SIZE, (byte) entries, (byte) (entries >> 8));
    }

    /**
     * Sets the RCX's clock, which its display shows and programs read.
     *
     * @param hours 0 to 23
     * @param minutes 0 to 59
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when a number is out of range
     */
    public void setTime(int hours, int minutes) throws TowerException {
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
            throw new IllegalArgumentException("the time must be 0:00 to 23:59, not " + hours + ":" + minutes);
        }
        exchange((byte) SET_TIME, (byte) hours, (byte) minutes);
    }

    /**
     * Sets the range of the RCX's IR transmitter: far reaches across a room, near saves its batteries and
     * disturbs other RCXs less.
     *
     * @param far true for the far range
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public void setTransmitterRange(boolean far) throws TowerException {
        exchange((byte) RANGE, (byte) (far ? 1 : 0));
    }

    /**
     * Sets how long the RCX waits without a button pressed or a message heard before it switches itself off.
     *
     * @param minutes 1 to 255, or 0 for never
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when minutes is out of range
     */
    public void setPowerDownDelay(int minutes) throws TowerException {
        exchange((byte) POWER_DOWN_DELAY, u8(minutes, "minutes"));
    }

    /**
     * Turns motors on, off (braking) or lets them float (coast). A motor turned on runs at the direction and
     * power it was given last.
     *
     * @param motors the motors, at least one
     * @param state what they do
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when motors is empty
     */
    public void setMotors(Set<Motor> motors, MotorState state) throws TowerException {
        exchange((byte) MOTOR_ON_OFF, (byte) (motorBits(motors) | state.bits));
    }

    /**
     * Sets which way motors turn, whether they run or not.
     *
     * @param motors the motors, at least one
     * @param direction forward, reverse, or the other way than before
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when motors is empty
     */
    public void setDirection(Set<Motor> motors, Direction direction) throws TowerException {
        exchange((byte) MOTOR_DIRECTION, (byte) (motorBits(motors) | direction.bits));
    }

    /**
     * Sets the power motors run at, whether they run or not.
     *
     * @param motors the motors, at least one
     * @param power 0 (the least) to 7 (the most)
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when motors is empty or power is out of range
     */
    public void setPower(Set<Motor> motors, int power) throws TowerException {
        int bits = motorBits(motors);
        inRange(power, "power", 0, Protocol.MOTOR_POWER_MAX);
        exchange((byte) MOTOR_POWER, (byte) bits, (byte) CONSTANT, (byte) power);
    }

    /**
     * Tells the RCX what is plugged into a sensor input. The mode stays as it was; see
     * {@link SensorType#defaultMode()}.
     *
     * @param sensor the input, 1 to 3 as the RCX labels them
     * @param type what is plugged in
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when sensor is out of range
     */
    public void setSensorType(int sensor, SensorType type) throws TowerException {
        exchange((byte) SET_SENSOR_TYPE, (byte) (inRange(sensor, "sensor", 1, SENSORS) - 1), (byte) type.code);
    }

    /**
     * Sets how the RCX makes a sensor's value of its reading, which also sets its count back to 0.
     *
     * @param sensor the input, 1 to 3 as the RCX labels them
     * @param mode the mode
     * @param slope 0 for a boolean value by fixed thresholds, or 1 to 31: the value turns 1 when the reading
     *     falls by more than this between two readings, and 0 when it rises by more
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when sensor or slope is out of range
     */
    public void setSensorMode(int sensor, SensorMode mode, int slope) throws TowerException {
        int input = inRange(sensor, "sensor", 1, SENSORS) - 1;
        inRange(slope, "slope", 0, Protocol.MODE_SLOPE);
        exchange((byte) SET_SENSOR_MODE, (byte) input, (byte) (mode.code | slope));
    }

    /**
     * Reads what the RCX was told is plugged into a sensor input.
     *
     * @param sensor the input, 1 to 3 as the RCX labels them
     * @return its type
     * @throws TowerException when the RCX does not answer, the tower fails, or the RCX reports a type this
     *     library does not know
     * @throws IllegalArgumentException when sensor is out of range
     */
    public SensorType getSensorType(int sensor) throws TowerException {
        int code = getValue(SENSOR_TYPE, inRange(sensor, "sensor", 1, SENSORS) - 1);
        for (SensorType type : SensorType.values()) {
            if (type.code == code) {
                return type;
            }
        }
        throw unknownAnswer("sensor type", code);
    }

    /**
     * Reads the mode the RCX makes a sensor's value in.
     *
     * @param sensor the input, 1 to 3 as the RCX labels them
     * @return its mode (without its slope)
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when sensor is out of range
     */
    public SensorMode getSensorMode(int sensor) throws TowerException {
        int code = getValue(SENSOR_MODE, inRange(sensor, "sensor", 1, SENSORS) - 1) & ~Protocol.MODE_SLOPE & 0xff;
        for (SensorMode mode : SensorMode.values()) {
            if (mode.code == code) {
                return mode;
            }
        }
        throw unknownAnswer("sensor mode", code);
    }

    /**
     * Sets a sensor's count (edges, pulses) or angle back to 0.
     *
     * @param sensor the input, 1 to 3 as the RCX labels them
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when sensor is out of range
     */
    public void clearSensor(int sensor) throws TowerException {
        exchange((byte) CLEAR_SENSOR, (byte) (inRange(sensor, "sensor", 1, SENSORS) - 1));
    }

    /**
     * Makes the RCX's display show its clock.
     *
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public void displayClock() throws TowerException {
        display(Protocol.DISPLAY_CLOCK);
    }

    /**
     * Makes the RCX's display show a sensor's value.
     *
     * @param sensor the input, 1 to 3 as the RCX labels them
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when sensor is out of range
     */
    public void displaySensor(int sensor) throws TowerException {
        display(Protocol.DISPLAY_SENSOR + inRange(sensor, "sensor", 1, SENSORS) - 1);
    }

    /**
     * Makes the RCX's display show a motor's state.
     *
     * @param motor the motor
     * @throws TowerException when the RCX does not answer or the tower fails
     */
    public void displayMotor(Motor motor) throws TowerException {
        display(Protocol.DISPLAY_MOTOR + motor.ordinal());
    }

    /**
     * Plays a tone; the RCX plays the tones it is sent one after another.
     *
     * @param hz the frequency, 1 to 65535 Hz
     * @param duration how long, 10 ms to 2.55 s, played in whole tens of milliseconds (the nearest)
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws IllegalArgumentException when hz or duration is out of range
     */
    public void playTone(int hz, Duration duration) throws TowerException {
        inRange(hz, "hz", 1, 0xffff);
        long ms = duration.toMillis();
        if (duration.isNegative() || ms < TONE_UNIT_MS || ms > 255 * TONE_UNIT_MS) {
            throw new IllegalArgumentException("a tone lasts 10 ms to 2.55 s, not " + duration.toMillis() + " ms");
        }
        exchange((byte) PLAY_TONE, (byte) hz, (byte) (hz >> 8), (byte) Math.round(ms / (double) TONE_UNIT_MS));
    }

    private void display(int what) throws TowerException {
        exchange((byte) SET_DISPLAY, (byte) CONSTANT, (byte) what, (byte) 0);
    }

    private static int motorBits(Set<Motor> motors) {
        if (motors.isEmpty()) {
            throw new IllegalArgumentException("name at least one motor of A, B and C");
        }
        int bits = 0;
        for (Motor m : motors) {
            bits |= m.bit();
        }
        return bits;
    }

    private TowerException unknownAnswer(String what, int code) {
        return TowerException.status(port, Status.BAD_RESPONSE, "the RCX reports " + what + " " + code
                + ", which this library does not know", null);
    }

    /**
     * Loads firmware into the RCX, as its ROM expects it: after an alive check the old firmware is deleted,
     * the image goes in blocks of 200 bytes, and the RCX unlocks it once it has checked it. A block whose reply
     * is lost is sent again; one the RCX refuses counts against its attempts. Takes about 2 min 40 s for 16 KB
     * on a 2400-baud line.
     *
     * @param firmware the image
     * @param listener told of the progress after every block, and asked whether to stop; or null
     * @return the versions the RCX reports with its new firmware
     * @throws TowerException when no RCX answers (nothing is deleted then), a block's attempts run out, the
     *     RCX refuses a block or the image, or the tower fails; the message names the block and says that the
     *     RCX holds no firmware then
     * @throws InterruptedIOException when the thread was interrupted or the listener asked to stop: after the
     *     block on the air, which leaves the RCX without firmware
     */
    public Versions downloadFirmware(Firmware firmware, DownloadListener listener)
            throws TowerException, InterruptedIOException {
        live();
        return Transfers.firmware(session, firmware, listener);
    }

    /**
     * Loads a program into one of the RCX's five program slots, on the RCX's own firmware: stops all tasks,
     * deletes the slot's tasks and subroutines, then sends each subroutine and task in blocks.
     *
     * @param slot the program slot, 1 to 5 as the RCX's display shows it
     * @param tasks each task's bytecode, by task number (0 to 9); a null element for a number without a task
     * @param subroutines each subroutine's bytecode, by number (0 to 7); null elements likewise
     * @param listener told of the progress after every block, and asked whether to stop; or null
     * @throws TowerException when the RCX refuses a task or subroutine (no memory for it, a bad number) or a
     *     block, a block's attempts run out, or the tower fails
     * @throws InterruptedIOException when the thread was interrupted or the listener asked to stop, after the
     *     block on the air
     * @throws IllegalArgumentException when the slot, a number or a size is out of range
     */
    public void downloadProgram(int slot, List<byte[]> tasks, List<byte[]> subroutines, DownloadListener listener)
            throws TowerException, InterruptedIOException {
        live();
        Transfers.program(session, slot, tasks, subroutines, listener);
    }

    /**
     * Loads a program image into one of the RCX's five program slots, as {@link #downloadProgram(int, List,
     * List, DownloadListener)} loads its tasks and subroutines. The image is checked first ({@link
     * RcxImage#checkForRcx()}): nothing is sent for a program of another brick, or one with sounds.
     *
     * @param slot the program slot, 1 to 5 as the RCX's display shows it
     * @param image the program
     * @param listener told of the progress after every block, and asked whether to stop; or null
     * @throws RcxImageFormatException when the RCX's standard firmware cannot take the image, before anything
     *     is sent
     * @throws TowerException when the RCX refuses a task or subroutine or a block, a block's attempts run out,
     *     or the tower fails; the message names the task or subroutine and says what the slot holds
     * @throws InterruptedIOException when the thread was interrupted or the listener asked to stop, after the
     *     block on the air; the message says what the slot holds
     * @throws IllegalArgumentException when the slot is out of range
     */
    public void downloadProgram(int slot, RcxImage image, DownloadListener listener)
            throws RcxImageFormatException, TowerException, InterruptedIOException {
        image.checkForRcx();
        downloadProgram(slot, RcxImage.byNumber(image.tasks()), RcxImage.byNumber(image.subroutines()), listener);
    }

    /**
     * Reads the RCX's datalog: its size, then its entries in chunks of 50.
     *
     * @return the entries, from index 1 on; empty when the log is
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws InterruptedIOException when the thread was interrupted
     */
    public List<DatalogEntry> datalog() throws TowerException, InterruptedIOException {
        return datalog(null);
    }

    /**
     * Reads the RCX's datalog, telling a listener the progress after every chunk.
     *
     * @param listener told of the progress, and asked whether to stop (between chunks, and between a chunk's
     *     attempts); or null
     * @return the entries, from index 1 on; empty when the log is; only those read before the listener asked
     *     to stop, when it did
     * @throws TowerException when the RCX does not answer or the tower fails
     * @throws InterruptedIOException when the thread was interrupted
     */
    public List<DatalogEntry> datalog(DownloadListener listener) throws TowerException, InterruptedIOException {
        live();
        return Transfers.datalog(session, listener);
    }

    /**
     * Sends one request and returns the RCX's reply. The reply's length comes from the RCX's opcode table;
     * for a request the RCX never answers (set message, remote command) nothing is awaited and the result is
     * empty.
     *
     * @param request the request's data bytes, its opcode first (the toggle bit is managed here)
     * @return the reply's data bytes, its opcode first (the complement of the request's); empty for a request
     *     that has no reply
     * @throws TowerException when no attempt brought the reply, or the tower fails or has gone away
     * @throws IllegalArgumentException when the opcode is not in the table (use
     *     {@link #exchange(byte[], int)}) or the request's length is not the opcode's
     */
    public byte[] exchange(byte... request) throws TowerException {
        checkRequest(request);
        if (Protocol.opcode(request[0]) == null) {
            throw new IllegalArgumentException(Session.unknownOpcode(request[0])
                    + ": give it with exchange(request, replyLength)");
        }
        return transact(request, replyLength(request));
    }

    /**
     * The length of the RCX's reply to a request, from the RCX's opcode table, so that a request can be
     * checked before a tower is opened.
     *
     * @param request the request's data bytes, its opcode first
     * @return the reply's data bytes after its opcode, or -1 for a request the RCX never answers
     * @throws IllegalArgumentException when the request is empty or longer than 255 bytes, its opcode is not in
     *     the table, its length is not the opcode's, or its reply is longer than the library reads; the message
     *     says which, in words fit to show a user as they are
     */
    public static int replyLength(byte... request) {
        return Session.replyLength(request);
    }

    /**
     * Sends one request whose reply length the opcode table does not give, and returns the reply.
     *
     * @param request the request's data bytes, its opcode first (the toggle bit is managed here)
     * @param replyLength the reply's data bytes after its opcode, 0 to 2044
     * @return the reply's data bytes, its opcode first
     * @throws TowerException when no attempt brought the reply, or the tower fails or has gone away
     * @throws IllegalArgumentException when the request is empty or longer than 255 bytes, or replyLength is
     *     out of range
     */
    public byte[] exchange(byte[] request, int replyLength) throws TowerException {
        checkRequest(request);
        if (replyLength < 0 || replyLength > Session.Limits.MAX_REPLY) {
            throw new IllegalArgumentException("replyLength must be 0 to " + Session.Limits.MAX_REPLY + ", not " + replyLength);
        }
        return transact(request, replyLength);
    }

    /**
     * Writes raw bytes to the tower, unframed.
     *
     * @param data the bytes
     * @throws TowerException when the write fails or the tower has gone away
     */
    public synchronized void write(byte... data) throws TowerException {
        live();
        int n = Link.write(fd, usb, data);
        if (n != data.length) {
            // A failed write gives the system's -1, which is no status code: "tower not responding" it is not.
            checkGone(Status.WRITE_FAIL);
            throw TowerException.status(port, Status.WRITE_FAIL, "wrote " + Math.max(n, 0) + " of " + data.length + " bytes",
                    null);
        }
    }

    /**
     * Reads raw bytes from the tower: what has arrived, waiting up to 500 ms for each next byte.
     *
     * @param max the most bytes to read, 0 or more
     * @return the bytes read, possibly none
     * @throws TowerException when the read fails or the tower has gone away
     */
    public synchronized byte[] read(int max) throws TowerException {
        if (max < 0) {
            throw new IllegalArgumentException("max must be 0 or more, not " + max);
        }
        live();
        byte[] data = new byte[max];
        int n = Link.read(fd, usb, data);
        if (n < 0) {
            checkGone(n);
            throw TowerException.status(port, n, null, null);
        }
        if (n == 0 && max > 0) {
            checkGone(Status.NO_RESPONSE);
        }
        return Arrays.copyOf(data, n);
    }

    /**
     * The name of an opcode in the RCX's opcode table, such as "battery" for 0x30.
     *
     * @param opcode the opcode (the toggle bit is ignored)
     * @return the name, or null when the table lacks the opcode
     */
    public static String opcodeName(int opcode) {
        Protocol.Opcode entry = Protocol.opcode(opcode);
        return entry == null ? null : entry.name();
    }

    /**
     * Turns the library's wire traces (bytes written, echoes, replies, as hex dumps) on standard output on or
     * off, for every tower of the process. RCXCOMM_DEBUG=Y turns them on at each open; this turns them on or
     * off at any time.
     *
     * @param on true to trace
     */
    public static void trace(boolean on) {
        Link.trace(on);
    }

    /**
     * Whether this object is open, that is, not yet closed.
     *
     * @return true until {@link #close()}
     */
    public synchronized boolean isOpen() {
        return !session.closed;
    }

    /** Closes the tower. Closing again does nothing. */
    @Override
    public synchronized void close() {
        if (session.closed) {
            return;
        }
        session.closed = true;
        release.clean();
    }

    @Override
    public String toString() {
        return (usb ? "USB" : "serial") + " tower on " + port + (session.closed ? " (closed)" : "");
    }

    /**
     * The one exchange every request goes through: sends the request up to {@link #attempts()} times and
     * returns the reply that answers it.
     *
     * @param request the request's data bytes, its opcode first, checked by the caller
     * @param replyLength the reply's data bytes after its opcode, or -1 for a request that has no reply
     * @return the reply's data bytes, its opcode first; empty for a request that has no reply
     */
    byte[] transact(byte[] request, int replyLength) throws TowerException {
        return session.transact(request, replyLength);
    }

    private void checkGone(int code) throws TowerException {
        session.checkGone(code);
    }

    private void live() throws TowerException {
        session.live();
    }

    private static void checkRequest(byte[] request) {
        Session.checkRequest(request);
    }

    private static int inRange(int value, String what, int low, int high) {
        if (value < low || value > high) {
            throw new IllegalArgumentException(what + " must be " + low + " to " + high + ", not " + value);
        }
        return value;
    }

    private static byte u8(int value, String what) {
        if (value < 0 || value > 0xff) {
            throw new IllegalArgumentException(what + " must be 0 to 255, not " + value);
        }
        return (byte) value;
    }

    private static int u16(byte[] b, int at) {
        return (b[at] & 0xff) | (b[at + 1] & 0xff) << 8;
    }
}
