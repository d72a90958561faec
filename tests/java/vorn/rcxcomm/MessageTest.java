package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.VirtualTower.bytes;
import static vorn.rcxcomm.Wire.BOUND;
import static vorn.rcxcomm.Wire.SENTINEL;
import static vorn.rcxcomm.Wire.assertHeard;
import static vorn.rcxcomm.Wire.silent;

import java.io.ByteArrayOutputStream;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.function.ToIntFunction;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;

/** The message natives send, receive and isAlive, in both link modes, on open and closed towers. */
class MessageTest {
    enum Mode {
        SERIAL, USB;

        VirtualTower tower() {
            return this == USB ? VirtualTower.usb() : VirtualTower.serial();
        }
    }

    /** The alive check's request, and the RCX's answer to it. */
    private static final byte[] PING = bytes(0x55, 0xff, 0x00, 0x10, 0xef, 0x10, 0xef);
    private static final byte[] PONG = bytes(0x55, 0xff, 0x00, 0xef, 0x10, 0xef, 0x10);
    /** A frame without data bytes. */
    private static final byte[] NO_DATA = bytes(0x55, 0xff, 0x00, 0x00, 0xff);

    /** What receive's array holds beforehand, so that bytes it did not store show. */
    private static final byte UNTOUCHED = 0x77;
    /** Sent after a call to see what it left unread: a read of the right size ends when it is in. */
    private static final byte MARKER = 0x5a;

    private static final byte[] NOTHING = new byte[0];

    private static byte[] concat(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte[] part : parts) {
            out.writeBytes(part);
        }
        return out.toByteArray();
    }

    private static byte[] repeat(byte[] part, int times) {
        byte[][] parts = new byte[times][];
        Arrays.fill(parts, part);
        return concat(parts);
    }

    /** Data bytes of every kind, so that checksums wrap. */
    private static byte[] pattern(int n) {
        byte[] data = new byte[n];
        for (int i = 0; i < n; i++) {
            data[i] = (byte) (i * 7 + 3);
        }
        return data;
    }

    /**
     * Reads what the port still holds, up to a marker sent now. Reads repeat
     * because a USB read polls only briefly.
     */
    private static void assertLeftInPort(Tower t, VirtualTower tower, byte[] rest) {
        tower.send(MARKER);
        byte[] expected = concat(rest, new byte[] {MARKER});
        ByteArrayOutputStream got = new ByteArrayOutputStream();
        for (int tries = 0; tries < 20 && got.size() < expected.length; tries++) {
            byte[] buf = new byte[expected.length - got.size()];
            int n = t.read(buf);
            assertTrue(n >= 0, "read " + n);
            got.write(buf, 0, n);
        }
        assertArrayEquals(expected, got.toByteArray(), () -> "left in the port; wire: " + tower.log());
    }

    // --- send ---

    static Stream<Arguments> messages() {
        byte[] longest = pattern(255);
        return Stream.of(Mode.values()).flatMap(mode -> Stream.of(
                Arguments.of(mode, "no data bytes", NOTHING, 0, NO_DATA),
                Arguments.of(mode, "no data bytes of a longer array", bytes(0x10), 0, NO_DATA),
                Arguments.of(mode, "one byte", bytes(0x10), 1, PING),
                Arguments.of(mode, "three bytes, the checksum wrapping", bytes(0x01, 0x80, 0xff), 3,
                        bytes(0x55, 0xff, 0x00, 0x01, 0xfe, 0x80, 0x7f, 0xff, 0x00, 0x80, 0x7f)),
                Arguments.of(mode, "a prefix of the array", bytes(0x01, 0x80, 0xff, 0x42), 2,
                        bytes(0x55, 0xff, 0x00, 0x01, 0xfe, 0x80, 0x7f, 0x81, 0x7e)),
                Arguments.of(mode, "255 bytes, the most a frame can count", longest, 255,
                        VirtualTower.frame(true, longest))));
    }

    @ParameterizedTest(name = "{0}: {1}")
    @MethodSource("messages")
    void sendWritesOneFrameAndTakesItsEcho(Mode mode, String what, byte[] data, int len, byte[] frame) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            tower.rcx(false);  // only the frame and its echo on the line
            t.err = SENTINEL;
            byte[] copy = data.clone();

            assertEquals(len, t.send(data, len));

            assertEquals(0, t.err);
            assertHeard(tower, frame);
            assertArrayEquals(mode == Mode.SERIAL ? frame : NOTHING, tower.transmitted(), "the echo, serial only");
            assertLeftInPort(t, tower, NOTHING);  // the echo was taken whole
            assertArrayEquals(copy, data, "send leaves the array alone");
            assertEquals(0, t.close());
        }
    }

    static Stream<Arguments> echoes() {
        return Stream.of(
                Arguments.of(VirtualTower.Echo.FULL, 3, NOTHING),
                Arguments.of(VirtualTower.Echo.GARBLED, 3, NOTHING),
                Arguments.of(VirtualTower.Echo.EXTRA, 3, bytes(0x00)),
                Arguments.of(VirtualTower.Echo.SHORTER, -3, NOTHING),
                Arguments.of(VirtualTower.Echo.NONE, -3, NOTHING));
    }

    /** Only the echo's length counts, and no more than the frame is read of it. */
    @ParameterizedTest(name = "{0} echo")
    @MethodSource("echoes")
    void serialSendJudgesTheEchoByItsLength(VirtualTower.Echo echo, int result, byte[] rest) {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower t = Wire.openClean(tower);
            tower.rcx(false).echo(echo);
            t.err = SENTINEL;

            assertEquals(result, assertTimeoutPreemptively(BOUND, () -> t.send(bytes(0x01, 0x80, 0xff), 3)));

            assertEquals(0, t.err);
            assertHeard(tower, bytes(0x55, 0xff, 0x00, 0x01, 0xfe, 0x80, 0x7f, 0xff, 0x00, 0x80, 0x7f));
            assertLeftInPort(t, tower, rest);
            assertEquals(0, t.close());
        }
    }

    @Test
    void usbSendReadsNoEcho() {
        try (VirtualTower tower = VirtualTower.usb()) {
            Tower t = Wire.openClean(tower);
            tower.rcx(false);
            tower.send(PONG);  // waiting input, of the echo's length, that an echo read would take

            assertEquals(1, t.send(bytes(0x10), 1));

            assertHeard(tower, PING);
            assertLeftInPort(t, tower, PONG);
            assertEquals(0, t.close());
        }
    }

    @ParameterizedTest
    @EnumSource(Mode.class)
    void sendOfMoreThan255BytesFailsUnwritten(Mode mode) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            byte[] data = new byte[4096];
            Arrays.fill(data, (byte) 0x10);
            for (int len : new int[] {256, 257, 511, 4096}) {
                t.err = SENTINEL;
                assertEquals(-6, t.send(data, len), "length " + len);
                assertEquals(0, t.err, "length " + len);
            }
            assertTrue(silent(tower), () -> "wire: " + tower.log());
            tower.rcx(false);
            assertEquals(1, t.send(data, 1), "the tower is still usable");
            assertHeard(tower, PING);
            assertEquals(0, t.close());
        }
    }

    // --- receive ---

    /** One reply, the array it goes into, and what comes of it; rest is what stays in the port. */
    private record Reply(String what, byte[] reply, int room, int result, byte[] data, byte[] rest) {
        static Reply good(String what, byte[] reply, int room, byte[] data, byte[] rest) {
            return new Reply(what, reply, room, data.length, data, rest);
        }

        static Reply bad(String what, int result, byte[] reply, int room, byte[] rest) {
            return new Reply(what, reply, room, result, NOTHING, rest);
        }
    }

    private static final List<Reply> REPLIES;

    static {
        byte[] wide = pattern(2100);
        byte[] wideFrame = VirtualTower.frame(true, wide);  // 4205 bytes, more than one read may hold
        REPLIES = List.of(
                Reply.good("one data byte", PONG, 1, bytes(0xef), NOTHING),
                Reply.good("no data bytes", NO_DATA, 0, NOTHING, NOTHING),
                Reply.good("no data bytes, room for more", NO_DATA, 4, NOTHING, NOTHING),
                Reply.good("three data bytes", VirtualTower.frame(true, bytes(0x01, 0x80, 0xff)), 3,
                        bytes(0x01, 0x80, 0xff), NOTHING),
                Reply.good("fewer data bytes than room", VirtualTower.frame(true, bytes(0x01, 0x02)), 8,
                        bytes(0x01, 0x02), NOTHING),
                // A rejected reply's rest is drained, so it cannot pass for the next echo or reply.
                Reply.bad("data into an empty array: cut after the first pair", -5, PONG, 0, NOTHING),
                Reply.good("data into an empty array, the first byte 0: the cut passes",
                        VirtualTower.frame(true, bytes(0x00, 0x05)), 0, NOTHING, bytes(0x05, 0xfa, 0x05, 0xfa)),
                Reply.bad("more data bytes than room: cut after 7 bytes", -5,
                        bytes(0x55, 0xff, 0x00, 0xef, 0x10, 0x01, 0xfe, 0xf0, 0x0f), 1, NOTHING),
                Reply.good("cut where the last pair kept equals the sum before it",
                        VirtualTower.frame(true, bytes(0x05, 0x05, 0x0a)), 1, bytes(0x05),
                        bytes(0x0a, 0xf5, 0x14, 0xeb)),
                Reply.bad("longer than the 4096-byte buffer", -5, wideFrame, 3000, NOTHING),
                Reply.bad("silence", -4, NOTHING, 1, NOTHING),
                Reply.bad("wrong first header byte", -5, bytes(0x54, 0xff, 0x00, 0xef, 0x10, 0xef, 0x10), 1, NOTHING),
                Reply.bad("wrong second header byte", -5, bytes(0x55, 0xfe, 0x00, 0xef, 0x10, 0xef, 0x10), 1, NOTHING),
                Reply.bad("wrong third header byte", -5, bytes(0x55, 0xff, 0x01, 0xef, 0x10, 0xef, 0x10), 1, NOTHING),
                Reply.bad("a data byte without its complement", -5,
                        bytes(0x55, 0xff, 0x00, 0xef, 0x11, 0xef, 0x10), 1, NOTHING),
                Reply.bad("wrong checksum", -5, bytes(0x55, 0xff, 0x00, 0xef, 0x10, 0xee, 0x11), 1, NOTHING),
                Reply.bad("checksum without its complement", -5,
                        bytes(0x55, 0xff, 0x00, 0x10, 0xef, 0x10, 0xee), 1, NOTHING),
                Reply.bad("even length", -5, bytes(0x55, 0xff, 0x00, 0xef, 0x10, 0xef), 1, NOTHING),
                Reply.bad("even length, pairs and sum fine if the last pair were at n - 2", -5,
                        bytes(0x55, 0xff, 0x00, 0xff, 0x00, 0x00, 0xff, 0x00), 2, NOTHING),
                Reply.bad("header and one byte", -5, bytes(0x55, 0xff, 0x00, 0x00), 1, NOTHING),
                Reply.bad("one byte", -5, bytes(0x55), 1, NOTHING));
    }

    static Stream<Arguments> replies() {
        return Stream.of(Mode.values()).flatMap(mode -> REPLIES.stream().map(r -> Arguments.of(mode, r.what(), r)));
    }

    @ParameterizedTest(name = "{0}: {1}")
    @MethodSource("replies")
    void receiveChecksOneReply(Mode mode, String what, Reply r) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            tower.send(r.reply());
            byte[] buf = new byte[r.room()];
            Arrays.fill(buf, UNTOUCHED);
            t.err = SENTINEL;

            int n = assertTimeoutPreemptively(BOUND, () -> t.receive(buf));

            assertEquals(r.result(), n);
            assertEquals(0, t.err);
            if (n >= 0) {
                byte[] after = Arrays.copyOf(r.data(), r.room());
                Arrays.fill(after, n, after.length, UNTOUCHED);
                assertArrayEquals(after, buf, "the data bytes, and nothing stored past them");
            }
            assertLeftInPort(t, tower, r.rest());
            assertTrue(silent(tower), "receive writes nothing");
            assertEquals(0, t.close());
        }
    }

    /** A request, the room for its reply, and the RCX's answer: the complement of the first byte. */
    private record Exchange(byte[] request, int room, byte answer) {}

    private static final List<Exchange> EXCHANGES = List.of(
            new Exchange(bytes(0x10), 1, (byte) 0xef),
            new Exchange(bytes(0x51, 0x03), 1, (byte) 0xae),
            new Exchange(bytes(0x00), 4, (byte) 0xff),
            new Exchange(bytes(0xf7, 0x12, 0x34), 1, (byte) 0x08));

    /** Exchanges in a row on one tower: each leaves the port as it found it. */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void sendThenReceiveTalksToTheRcx(Mode mode) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            int sent = 0;
            for (Exchange x : EXCHANGES) {
                String what = VirtualTower.hex(x.request());
                byte[] buf = new byte[x.room()];

                assertEquals(x.request().length, t.send(x.request(), x.request().length), what);
                sent += 2 * x.request().length + 5;
                if (mode == Mode.USB) {
                    // The tower answers from its own thread, and a USB read polls only briefly.
                    assertTrue(tower.waitReceived(sent, Duration.ofSeconds(5)), what);
                }
                assertEquals(1, assertTimeoutPreemptively(BOUND, () -> t.receive(buf)), what);
                assertEquals(x.answer(), buf[0], what);
            }
            assertEquals(EXCHANGES.size(), tower.requests());
            assertLeftInPort(t, tower, NOTHING);
            assertEquals(0, t.close());
        }
    }

    // --- refusals and closed towers ---

    private record Refusal(String what, Class<? extends Throwable> thrown, ToIntFunction<Tower> call) {}

    private static final List<Refusal> BAD_ARRAYS = List.of(
            new Refusal("send null", NullPointerException.class, t -> t.send(null, 0)),
            new Refusal("send null, length 1", NullPointerException.class, t -> t.send(null, 1)),
            new Refusal("send length -1", IndexOutOfBoundsException.class, t -> t.send(bytes(0x10), -1)),
            new Refusal("send length MIN_VALUE", IndexOutOfBoundsException.class,
                    t -> t.send(bytes(0x10), Integer.MIN_VALUE)),
            new Refusal("send past the end", IndexOutOfBoundsException.class, t -> t.send(bytes(0x10, 0x20), 3)),
            new Refusal("send from an empty array", IndexOutOfBoundsException.class, t -> t.send(NOTHING, 1)),
            new Refusal("send of 256 from 10", IndexOutOfBoundsException.class, t -> t.send(new byte[10], 256)),
            new Refusal("receive null", NullPointerException.class, t -> t.receive(null)));

    @ParameterizedTest
    @EnumSource(Mode.class)
    void badArraysThrowAndTouchNothing(Mode mode) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            tower.send(PONG);
            for (Refusal r : BAD_ARRAYS) {
                assertThrows(r.thrown(), () -> r.call().applyAsInt(t), r.what());
            }
            assertTrue(silent(tower), () -> "wire: " + tower.log());
            byte[] buf = new byte[1];
            assertEquals(1, t.receive(buf), "the reply is still there");
            assertEquals((byte) 0xef, buf[0]);
            assertEquals(0, t.close());
        }
    }

    private record Call(String what, ToIntFunction<Tower> call) {}

    /** Calls that meet the closed-tower check before any other. */
    private static final List<Call> ON_A_CLOSED_TOWER = List.of(
            new Call("send", t -> t.send(bytes(0x10), 1)),
            new Call("send nothing", t -> t.send(NOTHING, 0)),
            new Call("send null", t -> t.send(null, 0)),
            new Call("send bad length", t -> t.send(bytes(0x10), -1)),
            new Call("send too long for the array", t -> t.send(bytes(0x10), 2)),
            new Call("send too long for a frame", t -> t.send(new byte[300], 300)),
            new Call("receive", t -> t.receive(new byte[1])),
            new Call("receive null", t -> t.receive(null)));

    /** Closed towers: one closed after use, one never opened, one whose fh has -1 in its low half only. */
    private static List<Tower> closedTowers(VirtualTower tower) {
        Tower closed = Wire.openClean(tower);
        assertEquals(0, closed.close());
        Tower lowHalf = new Tower();
        lowHalf.fh = 0xffff_ffffL;
        return List.of(closed, new Tower(), lowHalf);
    }

    @Test
    void closedTowerRefusesSendAndReceiveFirst() {
        try (VirtualTower tower = VirtualTower.serial()) {
            for (Tower t : closedTowers(tower)) {
                for (Call c : ON_A_CLOSED_TOWER) {
                    t.err = SENTINEL;
                    assertEquals(-12, c.call().applyAsInt(t), c.what());
                    assertEquals(SENTINEL, t.err, c.what() + ": err untouched");
                }
            }
            assertTrue(silent(tower), () -> "wire: " + tower.log());
        }
    }

    // --- isAlive ---

    @ParameterizedTest
    @EnumSource(Mode.class)
    void isAliveAsksOnceWhenTheRcxAnswers(Mode mode) {
        try (VirtualTower tower = mode.tower()) {
            Tower t = Wire.openClean(tower);
            t.err = SENTINEL;

            assertEquals(1, assertTimeoutPreemptively(BOUND, t::isAlive));

            assertEquals(SENTINEL, t.err, "isAlive leaves err alone");
            if (mode == Mode.SERIAL) {
                assertHeard(tower, PING);
                assertEquals(1, tower.requests());
                // The echo, then the answer.
                assertArrayEquals(concat(PING, PONG), tower.transmitted());
                assertLeftInPort(t, tower, NOTHING);
            } else {
                // A USB read polls for only a few milliseconds, so on a busy
                // machine the answer may come in after a retry; no echo either way.
                int asked = tower.requests();
                assertTrue(asked >= 1 && asked <= 5, "requests: " + asked);
                assertHeard(tower, repeat(PING, asked));
                assertArrayEquals(repeat(PONG, asked), tower.transmitted());
            }
            assertEquals(0, t.close());
        }
    }

    static Stream<Arguments> aliveChecks() {
        byte[] silence = NOTHING;
        return Stream.of(
                Arguments.of("a data byte of 0 counts", new byte[][] {VirtualTower.frame(true, bytes(0x00))},
                        VirtualTower.Echo.FULL, 1, 1),
                Arguments.of("a reply without a data byte ends the check, as no", new byte[][] {NO_DATA},
                        VirtualTower.Echo.FULL, 0, 1),
                Arguments.of("a bad reply, then the RCX's own",
                        new byte[][] {bytes(0x55, 0xff, 0x00, 0xef, 0x11, 0xef, 0x10)}, VirtualTower.Echo.FULL, 1, 2),
                Arguments.of("four silences, then the RCX's own",
                        new byte[][] {silence, silence, silence, silence}, VirtualTower.Echo.FULL, 1, 5),
                Arguments.of("five silences: a sixth request would be answered",
                        new byte[][] {silence, silence, silence, silence, silence}, VirtualTower.Echo.FULL, 0, 5),
                Arguments.of("no echo, every time",
                        new byte[][] {silence, silence, silence, silence, silence}, VirtualTower.Echo.NONE, 0, 5));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("aliveChecks")
    void isAliveRetriesUpToFiveTimes(String what, byte[][] replies, VirtualTower.Echo echo, int alive, int attempts) {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower t = Wire.openClean(tower);
            for (byte[] reply : replies) {
                tower.scriptReply(reply);
            }
            tower.echo(echo);
            t.err = SENTINEL;

            assertEquals(alive, assertTimeoutPreemptively(BOUND, t::isAlive));

            assertEquals(SENTINEL, t.err);
            assertHeard(tower, repeat(PING, attempts));
            assertEquals(attempts, tower.requests());
            assertLeftInPort(t, tower, NOTHING);
            assertEquals(0, t.close());
        }
    }

    /** The link mode is process-wide: the last open's mode decides how fh -1 fails. */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void isAliveOnAClosedTowerIsNoNotAnError(Mode mode) {
        try (VirtualTower tower = mode.tower()) {
            for (Tower t : closedTowers(tower)) {
                long fh = t.fh;
                t.err = SENTINEL;
                assertEquals(0, assertTimeoutPreemptively(BOUND, t::isAlive));
                assertEquals(SENTINEL, t.err);
                assertEquals(fh, t.fh);
            }
            assertTrue(silent(tower), () -> "wire: " + tower.log());
        }
    }

    /**
     * A descriptor that cannot be open: each message native fails in its own
     * way, receive with a bad response rather than a read failure.
     */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void messagesOnADescriptorThatIsNotOpen(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower()) {
            Tower open = Wire.openClean(tower);  // sets the process's link mode
            Tower t = new Tower();
            t.fh = Integer.MAX_VALUE;

            t.err = SENTINEL;
            assertEquals(-6, t.send(bytes(0x10), 1));
            assertEquals(0, t.err);

            t.err = SENTINEL;
            Host.Captured<Integer> receive = Host.capture(() -> t.receive(new byte[1]));
            assertEquals(-5, receive.value());
            assertEquals(0, t.err);
            assertEquals(mode == Mode.SERIAL ? "select: Bad file descriptor\n" : "nbread: error exit !\n",
                    receive.errText());

            t.err = SENTINEL;
            assertEquals(0, assertTimeoutPreemptively(BOUND, t::isAlive));
            assertEquals(SENTINEL, t.err);
            assertTrue(silent(tower), () -> "wire: " + tower.log());
            assertEquals(0, open.close());
        }
    }
}
