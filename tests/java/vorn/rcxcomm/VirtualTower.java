package vorn.rcxcomm;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;

/**
 * An IR tower (with an RCX in front of it) played in this process on the
 * master side of a pseudo-terminal; a {@link Tower} opens {@link #path()}.
 *
 * <p>A serial tower echoes each burst the client writes (see {@link Echo}); a
 * USB tower never does. Either answers each well-formed request with the RCX's
 * reply, or with the next {@linkplain #scriptReply scripted} reply. Both
 * directions are logged.
 *
 * <p>A pseudo-terminal refuses the same line settings applied twice, so open
 * each serial tower once, or call {@link #resetLine()} before opening it again.
 */
public final class VirtualTower implements AutoCloseable {
    static {
        String path = System.getProperty("rcxsim.library");
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("rcxsim_jni");
        }
    }

    /** What a serial tower sends back of each burst it hears. */
    public enum Echo {
        /** Every byte, as a real tower does. */
        FULL,
        /** Nothing: a tower that is off or out of reach. */
        NONE,
        /** All but the last byte. */
        SHORTER,
        /** As many bytes, none of them right. */
        GARBLED,
        /** Every byte and one more. */
        EXTRA
    }

    /** One entry of the wire log. */
    public record Event(boolean fromClient, byte[] bytes) {
        @Override
        public String toString() {
            return (fromClient ? "client> " : "tower> ") + hex(bytes);
        }
    }

    /** The client side's line settings, speeds in baud (-1 for an unusual one). */
    public record Line(int iflag, int oflag, int cflag, int lflag, int inputBaud, int outputBaud,
                       int vmin, int vtime) {}

    private long handle;
    private final boolean usb;

    private VirtualTower(boolean usb) {
        this.usb = usb;
        try {
            handle = create(usb);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** A tower on a serial port: it echoes and must be woken. */
    public static VirtualTower serial() {
        return new VirtualTower(false);
    }

    /** A USB tower: no echo, no wake-up. */
    public static VirtualTower usb() {
        return new VirtualTower(true);
    }

    public boolean isUsb() {
        return usb;
    }

    /** The device node for {@link Tower#open(String)}. */
    public String path() {
        return path(live());
    }

    public VirtualTower echo(Echo echo) {
        setEcho(live(), echo.name().toLowerCase(Locale.ROOT));
        return this;
    }

    /** Whether the RCX answers well-formed requests by itself (it does at first). */
    public VirtualTower rcx(boolean answers) {
        setRcx(live(), answers);
        return this;
    }

    /**
     * Answers the next well-formed request with exactly these raw bytes instead
     * of the RCX's own reply; replies queue in order, and an empty one is silence.
     */
    public VirtualTower scriptReply(byte... reply) {
        scriptReply(live(), reply);
        return this;
    }

    /**
     * Loses every reply to requests of an opcode (its toggle bit either way) while the RCX still carries them
     * out, as when only the way back fails; -1 for none.
     */
    public VirtualTower loseRepliesTo(int opcode) {
        loseRepliesTo(live(), opcode);
        return this;
    }

    /** Queues a reply carrying {@code data}, framed as the RCX frames it. */
    public VirtualTower scriptFramedReply(boolean complement, byte... data) {
        return scriptReply(frame(complement, data));
    }

    /** A reply frame carrying {@code data}, made the RCX's way, not the library's. */
    public static byte[] frame(boolean complement, byte... data) {
        return frameReply(data, complement);
    }

    /** Sends bytes to the client now, unasked. */
    public void send(byte... bytes) {
        send(live(), bytes);
    }

    /** While stalled the tower reads nothing, so the client's writes back up. */
    public void stall(boolean stalled) {
        stall(live(), stalled);
    }

    /** Closes the tower's side: the client sees the line hang up. */
    public void hangUp() {
        hangUp(live());
    }

    /**
     * Opens the line as another program would that takes no lock, and sets the
     * serial tower's settings on it, so that the line refuses the same settings
     * again while the returned descriptor stays open (close it through a Tower's fh).
     */
    public int holdSetLine() {
        try {
            return holdSetLine(live());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** Puts the line back to raw from the tower's side, so that a client may set it again. */
    public void resetLine() {
        try {
            resetLine(live());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    public Line line() {
        int[] v;
        try {
            v = line(live());
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return new Line(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    }

    /** Everything the client wrote. */
    public byte[] received() {
        return received(live());
    }

    /** Everything sent to the client: echoes, replies and {@link #send} alike. */
    public byte[] transmitted() {
        return transmitted(live());
    }

    /** Both directions, in order; the client's writes are split into bursts. */
    public List<Event> log() {
        List<Event> events = new ArrayList<>();
        for (byte[] tagged : log(live())) {
            events.add(new Event(tagged[0] == 0, Arrays.copyOfRange(tagged, 1, tagged.length)));
        }
        return events;
    }

    /** Well-formed requests heard since the start or the last {@link #clearLog()}. */
    public int requests() {
        return requests(live());
    }

    public void clearLog() {
        clearLog(live());
    }

    /** Waits until the client has written at least n bytes; false on time-out. */
    public boolean waitReceived(int n, Duration limit) {
        return waitReceived(live(), n, (int) Math.min(Integer.MAX_VALUE, limit.toMillis()));
    }

    @Override
    public void close() {
        if (handle != 0) {
            long h = handle;
            handle = 0;
            destroy(h);
        }
    }

    @Override
    public String toString() {
        return (usb ? "usb" : "serial") + " tower" + (handle != 0 ? " at " + path() : " (closed)");
    }

    /** Lower-case hex, bytes parted by spaces, as the traces print them. */
    public static String hex(byte[] bytes) {
        return HexFormat.ofDelimiter(" ").formatHex(bytes);
    }

    /** Bytes from ints, so that tests may write 0xff without casts. */
    public static byte[] bytes(int... values) {
        byte[] out = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            out[i] = (byte) values[i];
        }
        return out;
    }

    private long live() {
        if (handle == 0) {
            throw new IllegalStateException("virtual tower is closed");
        }
        return handle;
    }

    private static native long create(boolean usb) throws IOException;
    private static native void destroy(long handle);
    private static native String path(long handle);
    private static native void setEcho(long handle, String mode);
    private static native void setRcx(long handle, boolean answers);
    private static native void scriptReply(long handle, byte[] reply);
    private static native void loseRepliesTo(long handle, int opcode);
    private static native void send(long handle, byte[] bytes);
    private static native void stall(long handle, boolean stalled);
    private static native void hangUp(long handle);
    private static native void resetLine(long handle) throws IOException;
    private static native int holdSetLine(long handle) throws IOException;
    private static native int[] line(long handle) throws IOException;
    private static native byte[] received(long handle);
    private static native byte[] transmitted(long handle);
    private static native byte[][] log(long handle);
    private static native int requests(long handle);
    private static native void clearLog(long handle);
    private static native boolean waitReceived(long handle, int n, int ms);
    private static native byte[] frameReply(byte[] data, boolean complement);
}
