package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static vorn.rcxcomm.VirtualTower.bytes;
import static vorn.rcxcomm.Wire.BOUND;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import vorn.rcxcomm.internal.Protocol;

/** The layer over the natives: replies checked against requests, retries, toggling, failures as exceptions. */
class RcxTest {
    enum Mode {
        SERIAL, USB;

        VirtualTower tower() {
            return this == USB ? VirtualTower.usb() : VirtualTower.serial();
        }
    }

    /**
     * Opens the layer on a virtual tower (a USB one through RCXUSB), starts its session and forgets both on the
     * wire. Two pings start it (the first request of a session is preceded by an alive exchange unless it is
     * one) and leave the alive request's toggle bit where a fresh object's starts, so that each test sees only
     * the requests it makes.
     */
    private static Rcx open(VirtualTower tower) throws TowerException {
        Rcx rcx = openFresh(tower);
        assertTrue(rcx.ping());
        assertTrue(rcx.ping());
        tower.clearLog();
        return rcx;
    }

    /** Opens the layer on a virtual tower and forgets the wake-up on the wire; the session is not started. */
    private static Rcx openFresh(VirtualTower tower) throws TowerException {
        Rcx rcx;
        if (tower.isUsb()) {
            try (Host.Env env = Host.env().set("RCXUSB", tower.path())) {
                rcx = Rcx.open("usb");
            }
        } else {
            rcx = Rcx.open(tower.path());
        }
        tower.clearLog();
        return rcx;
    }

    /** The opcodes of the requests the client sent, in order, as transmitted (toggle bit included). */
    private static List<Integer> opcodesSent(VirtualTower tower) {
        List<Integer> ops = new ArrayList<>();
        for (VirtualTower.Event e : tower.log()) {
            byte[] b = e.bytes();
            for (int i = 0; e.fromClient() && i + 4 < b.length; i++) {
                if ((b[i] & 0xff) == 0x55 && (b[i + 1] & 0xff) == 0xff && b[i + 2] == 0) {
                    ops.add(b[i + 3] & 0xff);
                    i += 4;
                }
            }
        }
        return ops;
    }

    // ---- replies ----

    @ParameterizedTest
    @EnumSource(Mode.class)
    void requestsReturnTheDecodedReply(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower)) {
            tower.scriptFramedReply(true, bytes(0xcf, 0x28, 0x23));
            assertEquals(9000, rcx.batteryMillivolts());

            tower.scriptFramedReply(true, bytes(0xea, 0x00, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x09));
            assertEquals(new Rcx.Versions(3, 1, 3, 9), rcx.versions());

            tower.scriptFramedReply(true, bytes(0xed, 0xfe, 0xff));
            assertEquals(-2, rcx.getValue(0, 7));

            tower.scriptFramedReply(true, bytes(0xef));
            assertTrue(rcx.ping());

            // The second battery request goes out as 0x38.
            tower.scriptFramedReply(true, bytes(0xc7, 0x01, 0x02));
            assertArrayEquals(bytes(0xc7, 0x01, 0x02), rcx.exchange(bytes(0x30)));
        }
    }

    @ParameterizedTest
    @EnumSource(Mode.class)
    void requestsGoOutAsTheRcxExpectsThem(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower)) {
            tower.scriptFramedReply(true, bytes(0xeb));
            rcx.setVariable(4, 2, 0x1234);
            tower.scriptFramedReply(true, bytes(0xae));
            rcx.playSound(3);
            tower.scriptFramedReply(true, bytes(0xaf));
            rcx.stopAllTasks();
            tower.scriptFramedReply(true, bytes(0x8e));
            rcx.startTask(2);
            byte[] wire = tower.received();
            byte[] expected = concat(
                    VirtualTower.frame(true, bytes(0x14, 4, 2, 0x34, 0x12)),
                    VirtualTower.frame(true, bytes(0x51, 3)),
                    VirtualTower.frame(true, bytes(0x50)),
                    VirtualTower.frame(true, bytes(0x71, 2)));
            assertEquals(VirtualTower.hex(expected), VirtualTower.hex(wire));
        }
    }

    private static byte[] concat(byte[]... parts) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        for (byte[] p : parts) {
            out.writeBytes(p);
        }
        return out.toByteArray();
    }

    // ---- the session ----

    /**
     * A new object's first request is preceded by one alive exchange, unless it is one, so that the RCX's last
     * message and answer are this session's own: it counts as no attempt of the request and tells no listener,
     * and its failure is not the request's.
     */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void aSessionStartsWithAnAliveExchange(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = openFresh(tower)) {
            List<Integer> told = new ArrayList<>();
            rcx.attempts(2).onRetry((attempt, attempts, cause) -> told.add(attempt));
            tower.scriptReply();  // silence, twice: the alive exchange goes unanswered
            tower.scriptReply();
            rcx.setVariable(3, 7);
            rcx.setVariable(4, 8);
            assertEquals(List.of(0x10, 0x10, 0x14, 0x1c), opcodesSent(tower));
            assertEquals(List.of(), told);
        }
        try (VirtualTower tower = mode.tower(); Rcx rcx = openFresh(tower)) {
            assertTrue(rcx.ping());
            rcx.batteryMillivolts();
            assertEquals(List.of(0x10, 0x30), opcodesSent(tower));
        }
    }

    // ---- toggle bit ----

    @ParameterizedTest
    @EnumSource(Mode.class)
    void aRepeatedOpcodeTogglesAndADifferentOneDoesNot(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower)) {
            tower.scriptFramedReply(true, bytes(0xef));
            tower.scriptFramedReply(true, bytes(0xe7));
            tower.scriptFramedReply(true, bytes(0xcf, 0, 0));
            tower.scriptFramedReply(true, bytes(0xef));
            tower.scriptFramedReply(true, bytes(0xe7));
            assertTrue(rcx.ping());
            assertTrue(rcx.ping());
            rcx.batteryMillivolts();
            assertTrue(rcx.ping());
            assertTrue(rcx.ping());
            assertEquals(List.of(0x10, 0x18, 0x30, 0x10, 0x18), opcodesSent(tower));
        }
    }

    /** A ping between two battery readings: the second reading still flips the bit, so a late answer to the
     * first cannot pass for it. */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void anOpcodeTogglesFromItsOwnLastRequest(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower)) {
            tower.scriptFramedReply(true, bytes(0xcf, 0x28, 0x23));
            tower.scriptFramedReply(true, bytes(0xef));
            tower.scriptFramedReply(true, bytes(0xc7, 0x28, 0x23));
            rcx.batteryMillivolts();
            assertTrue(rcx.ping());
            assertEquals(9000, rcx.batteryMillivolts());
            assertEquals(List.of(0x30, 0x10, 0x38), opcodesSent(tower));
        }
    }

    /** The RCX answers a repeat without acting on it again, so a retry is the same message, byte for byte. */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void retriesAreTheSameMessageAndTheNextRequestFlips(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower).attempts(3)) {
            tower.rcx(false);
            assertFalse(rcx.ping());
            tower.rcx(true);
            tower.scriptReply();  // silence
            tower.scriptFramedReply(true, bytes(0xeb));
            rcx.setVariable(3, 2, 0x0102);
            assertTrue(rcx.ping());
            assertEquals(List.of(0x10, 0x10, 0x10, 0x14, 0x14, 0x18), opcodesSent(tower));
            byte[] set = VirtualTower.frame(true, bytes(0x14, 3, 2, 0x02, 0x01));
            String wire = VirtualTower.hex(tower.received());
            assertTrue(wire.contains(VirtualTower.hex(concat(set, set))), wire);
        }
    }

    /**
     * An answer to a request that needed a retry may still come after it: before the next request of the
     * same form goes out, what may still come has come, and what came is discarded. The wait starts at the
     * retry; a request of the other form does not wait.
     */
    @Test
    void theNextRequestOfARetriedOnesFormWaitsOutTheBound() throws Exception {
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower).attempts(2)) {
            tower.scriptReply();  // silence, then the answer to the retry and a copy of it
            tower.scriptReply(concat(VirtualTower.frame(true, bytes(0xed, 5, 0)), VirtualTower.frame(true,
                    bytes(0xed, 5, 0))));
            // Timed on this thread alone, so that a late look can only lengthen what it measures: the
            // retry goes out a reply time-out after the start, and the third request a bound after the retry.
            long start = System.nanoTime();
            assertEquals(5, rcx.getValue(2, 5));
            assertEquals(6, rcx.getValue(2, 6));
            assertEquals(7, rcx.getValue(2, 7));
            long elapsed = System.nanoTime() - start;
            assertEquals(List.of(0x12, 0x12, 0x1a, 0x12), opcodesSent(tower));
            assertTrue(elapsed >= Rcx.REPLY_BOUND_MILLIS * 1_000_000L, elapsed / 1_000_000 + " ms");
        }
    }

    /**
     * After a request that went unanswered, both forms of its opcode may be that of the RCX's last answer, a
     * copy of which could pass for the next one's reply: an alive check first makes the RCX answer anew.
     */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void afterAnUnansweredRequestTheNextOfItsOpcodeFollowsAnAliveCheck(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower).attempts(1)) {
            assertEquals(5, rcx.getValue(2, 5));
            tower.scriptReply();  // silence
            assertThrows(TowerException.class, () -> rcx.getValue(2, 6));
            assertEquals(7, rcx.getValue(2, 7));
            assertEquals(8, rcx.getValue(2, 8));  // answered: no check before the next
            assertEquals(List.of(0x12, 0x1a, 0x10, 0x12, 0x1a), opcodesSent(tower));
        }
    }

    /** Requests answered at their first attempt never wait for one another, whatever their forms. */
    @Test
    void answeredRequestsDoNotWait() throws Exception {
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower)) {
            long start = System.nanoTime();
            for (int i = 0; i < 20; i++) {
                assertEquals(i, rcx.getValue(2, i));
            }
            // A wait of the bound per request would take 20 s; this is only a generous bound.
            assertTrue(System.nanoTime() - start < 10_000_000_000L);
        }
    }

    // ---- the retry hook ----

    /** Told before each retry, with the attempt about to be made and why the one before failed. */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void eachRetryIsToldWithItsCause(Mode mode) throws Exception {
        List<String> told = new ArrayList<>();
        try (VirtualTower tower = mode.tower();
             Rcx rcx = open(tower).attempts(3).onRetry((attempt, attempts, cause) ->
                     told.add(attempt + "/" + attempts + " " + cause.code() + " " + cause.getMessage()))) {
            tower.scriptFramedReply(true, bytes(0xcf, 0x28, 0x23));    // answers another request
            assertTrue(rcx.ping());
            assertEquals(1, told.size(), told.toString());
            assertTrue(told.get(0).startsWith("2/3 -5 ") && told.get(0).contains("attempt 1 of 3"), told.toString());

            told.clear();
            tower.rcx(false);
            assertFalse(rcx.ping());
            assertEquals(2, told.size(), told.toString());
            assertTrue(told.get(0).startsWith("2/3 -4 ") && told.get(1).startsWith("3/3 -4 "), told.toString());

            // None after a first attempt that succeeds, and none once the listener is taken away.
            told.clear();
            tower.rcx(true);
            assertTrue(rcx.ping());
            rcx.onRetry(null);
            tower.rcx(false);
            assertFalse(rcx.ping());
            assertEquals(List.of(), told);
        }
    }

    /** An unchecked exception from the listener ends the call: the way a caller cancels a long job. */
    @Test
    void aListenerThatThrowsEndsTheCall() throws Exception {
        try (VirtualTower tower = VirtualTower.usb();
             Rcx rcx = open(tower).attempts(5).onRetry((attempt, attempts, cause) -> {
                 throw new IllegalStateException("cancelled at " + attempt);
             })) {
            tower.rcx(false);
            IllegalStateException e = assertThrows(IllegalStateException.class, rcx::ping);
            assertEquals("cancelled at 2", e.getMessage());
            assertEquals(1, tower.requests());
        }
    }

    // ---- replies that do not answer the request ----

    @ParameterizedTest
    @EnumSource(Mode.class)
    void aReplyToAnotherRequestIsRetriedAndNeverReturned(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower)) {
            tower.scriptFramedReply(true, bytes(0xcf, 0x28, 0x23));    // a stale battery reply
            tower.scriptFramedReply(true, bytes(0xe5, 0x34, 0x12));    // answers the other form, 0x1a
            tower.scriptFramedReply(true, bytes(0xed, 0x07, 0x00));
            assertEquals(7, rcx.getValue(0, 1));
            assertEquals(List.of(0x12, 0x12, 0x12), opcodesSent(tower));
        }
    }

    /**
     * A stale reply as long as the right one, with more close behind: what is left on the line is discarded
     * before the retry, which is answered afresh.
     */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void whatFollowsAWrongReplyIsDiscardedBeforeTheRetry(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower).attempts(3)) {
            tower.scriptReply(concat(VirtualTower.frame(true, bytes(0xcf, 0x28, 0x23)),
                    VirtualTower.frame(true, bytes(0xe5, 0x05, 0x00))));
            tower.scriptFramedReply(true, bytes(0xed, 0x07, 0x00));
            assertEquals(7, rcx.getValue(0, 1));
            assertEquals(List.of(0x12, 0x12), opcodesSent(tower));
        }
    }

    /** Wrong replies, each alone in a single attempt: the layer throws -5 instead of returning them. */
    static Stream<Arguments> wrongReplies() {
        return Stream.of(
                Arguments.of("a doubled echo", VirtualTower.frame(true, bytes(0x12, 0x00, 0x01))),
                Arguments.of("another opcode's reply", VirtualTower.frame(true, bytes(0xcf, 0x00, 0x01))),
                Arguments.of("too short", VirtualTower.frame(true, bytes(0xed, 0x01))),
                Arguments.of("without data", VirtualTower.frame(true)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("wrongReplies")
    void aWrongReplyIsAFailedAttempt(String what, byte[] reply) throws Exception {
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower).attempts(1)) {
            tower.scriptReply(reply);
            TowerException e = assertThrows(TowerException.class, () -> rcx.getValue(0, 1));
            assertEquals(-5, e.code());
            assertEquals("bad response from rcx", e.libraryMessage());
            assertTrue(e.getMessage().contains("get-value"), e.getMessage());
            assertFalse(e.isGone());
        }
    }

    /**
     * Calls that each meet a few wrong replies before the right one, or only wrong ones: every value returned
     * is the one the right reply carried, and every other call throws. Requests all use one opcode, so the
     * calls alternate 0x12 and 0x1a, each with its retries.
     */
    @Test
    void noMixOfWrongRepliesIsEverReturned() throws Exception {
        java.util.Random random = new java.util.Random(7);
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower).attempts(4)) {
            int transmissions = 0;
            // The forms whose answer the RCX may have sent last, and the next alive check's form.
            java.util.Set<Integer> mayBeLast = new java.util.HashSet<>();
            int ping = 0x10;
            // A call after one that needed a retry may wait out the reply bound: few calls suffice.
            for (int call = 0; call < 24; call++) {
                int wrong = random.nextInt(6);  // 4 or more: no attempt can succeed
                int value = random.nextInt(0x8000);
                int sent = call % 2 == 0 ? 0x12 : 0x1a;
                if (mayBeLast.contains(sent)) {
                    // After a call that failed, so that a copy of the answer before it cannot pass.
                    tower.scriptFramedReply(true, bytes(~ping));
                    mayBeLast = new java.util.HashSet<>(List.of(ping));
                    ping ^= Protocol.TOGGLE;
                    transmissions++;
                }
                for (int i = 0; i < Math.min(wrong, 4); i++) {
                    int other = sent ^ Protocol.TOGGLE;
                    byte[][] kinds = {
                        VirtualTower.frame(true, bytes(~other, value, value >> 8)),   // a stale reply
                        VirtualTower.frame(true, bytes(sent, 0, 1)),                  // a doubled echo
                        VirtualTower.frame(true, bytes(0xcf, value, value >> 8)),     // another request's reply
                        VirtualTower.frame(true, bytes(~sent, value)),                // one data byte short
                    };
                    tower.scriptReply(kinds[random.nextInt(kinds.length)]);
                }
                if (wrong < 4) {
                    tower.scriptFramedReply(true, bytes(~sent, value, value >> 8));
                    assertEquals(value, rcx.getValue(0, 1), "call " + call);
                    transmissions += wrong + 1;
                    mayBeLast = new java.util.HashSet<>(List.of(sent));
                } else {
                    TowerException e = assertThrows(TowerException.class, () -> rcx.getValue(0, 1));
                    assertEquals(-5, e.code());
                    transmissions += 4;
                    mayBeLast.add(sent);
                }
                assertEquals(transmissions, tower.requests());
            }
        }
    }

    // ---- the opcode table ----

    @Test
    void requestsWithoutReplyAreSentOnceAndNotAwaited() throws Exception {
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower)) {
            assertArrayEquals(new byte[0], rcx.exchange(bytes(0xf7, 0x05)));
            Wire.assertHeard(tower, VirtualTower.frame(true, bytes(0xf7, 0x05)));
        }
    }

    @Test
    void opcodesOutsideTheTableNeedTheirReplyLength() throws Exception {
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower)) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                    () -> rcx.exchange(bytes(0x04, 0x01)));
            assertTrue(e.getMessage().contains("replyLength"), e.getMessage());
            tower.scriptFramedReply(true, bytes(0xfb, 0x11, 0x22));
            assertArrayEquals(bytes(0xfb, 0x11, 0x22), rcx.exchange(bytes(0x04, 0x01), 2));
        }
    }

    @Test
    void versionsPrintAsTheRcxsToolsDo() {
        assertEquals("ROM 3.1, firmware 3.9", new Rcx.Versions(3, 1, 3, 9).toString());
    }

    @Test
    void theTableSizesRequestsAndReplies() throws Exception {
        assertEquals("battery", Rcx.opcodeName(0x30));
        assertEquals("battery", Rcx.opcodeName(0x38));
        assertEquals("upload-datalog", Rcx.opcodeName(0xa4));
        assertNull(Rcx.opcodeName(0x04));
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower).attempts(1)) {
            assertThrows(IllegalArgumentException.class, () -> rcx.exchange(bytes(0x51)));
            assertThrows(IllegalArgumentException.class, () -> rcx.exchange(new byte[0]));
            assertThrows(IllegalArgumentException.class, () -> rcx.exchange(new byte[256], 0));
            // Two datalog entries: a reply of 3 x 2 data bytes after the opcode.
            byte[] log = bytes(0x5b, 1, 2, 3, 4, 5, 6);
            tower.scriptFramedReply(true, log);
            assertArrayEquals(log, rcx.exchange(bytes(0xa4, 0, 0, 2, 0)));
            assertEquals(1, tower.requests());
        }
    }

    // ---- named reads ----

    /** A call on an open Rcx; void ones return null. */
    @FunctionalInterface
    interface Call<T> {
        T call(Rcx rcx) throws Exception;

        static Call<Void> of(VoidCall c) {
            return rcx -> {
                c.call(rcx);
                return null;
            };
        }
    }

    @FunctionalInterface
    interface VoidCall {
        void call(Rcx rcx) throws Exception;
    }

    /** A read by name, and the source and argument it must ask for. */
    record Read(String call, Call<Integer> read, int source, int argument) {
        @Override
        public String toString() {
            return call;
        }
    }

    static Stream<Read> namedReads() {
        return Stream.of(
                new Read("getVariable(31)", rcx -> rcx.getVariable(31), 0, 31),
                new Read("getTimer(3)", rcx -> rcx.getTimer(3), 1, 3),
                new Read("getSensor(1)", rcx -> rcx.getSensor(1), 9, 0),
                new Read("getSensor(3)", rcx -> rcx.getSensor(3), 9, 2),
                new Read("getSensorRaw(2)", rcx -> rcx.getSensorRaw(2), 12, 1),
                new Read("getMessage()", Rcx::getMessage, 15, 0),
                new Read("getClock()", Rcx::getClock, 14, 0));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("namedReads")
    void aNamedReadAsksItsSourceAndReturnsTheValue(Read read) throws Exception {
        try (VirtualTower tower = VirtualTower.serial(); Rcx rcx = open(tower)) {
            tower.scriptFramedReply(true, bytes(0xed, 0xfe, 0xff));
            assertEquals(-2, read.read().call(rcx));
            Wire.assertHeard(tower, VirtualTower.frame(true, bytes(0x12, read.source(), read.argument())));
        }
    }

    @Test
    void aVariableSetIsReadBack() throws Exception {
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower)) {
            rcx.setVariable(31, -1234);
            assertEquals(-1234, rcx.getVariable(31));
        }
    }

    /** The program counts from 1, as selectProgram takes it and the RCX's display shows it. */
    @Test
    void theSelectedProgramAndTheClockReadBackAsSet() throws Exception {
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower)) {
            for (int slot : new int[] {1, 5, 3}) {
                rcx.selectProgram(slot);
                assertEquals(slot, rcx.getProgram());
                assertEquals(slot - 1, rcx.getValue(8, 0), "as on the wire");
            }
            rcx.setTime(23, 59);
            assertEquals(23 * 60 + 59, rcx.getClock());
        }
    }

    /** What the tool refuses the layer refuses too, before anything is sent. */
    static Stream<Arguments> outOfRange() {
        return Stream.of(
                Arguments.of("getVariable(32)", (Call<?>) r -> r.getVariable(32), "variable must be 0 to 31, not 32"),
                Arguments.of("getVariable(-1)", (Call<?>) r -> r.getVariable(-1), "variable must be 0 to 31, not -1"),
                Arguments.of("setVariable(40, 1)", Call.of(r -> r.setVariable(40, 1)), "variable must be 0 to 31, not 40"),
                Arguments.of("getTimer(4)", (Call<?>) r -> r.getTimer(4), "timer must be 0 to 3, not 4"),
                Arguments.of("getSensor(0)", (Call<?>) r -> r.getSensor(0), "sensor must be 1 to 3, not 0"),
                Arguments.of("getSensorRaw(4)", (Call<?>) r -> r.getSensorRaw(4), "sensor must be 1 to 3, not 4"),
                Arguments.of("playSound(6)", Call.of(r -> r.playSound(6)), "sound must be 0 to 5, not 6"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("outOfRange")
    void namedRangesAreTheTools(String call, Call<?> action, String message) throws Exception {
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower)) {
            IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> action.call(rcx));
            assertEquals(message, e.getMessage());
            assertEquals(0, tower.received().length);
        }
    }

    // ---- failures ----

    /** Open failures: the port, then the code, errno, errno's name and what the message must mention. */
    static Stream<Arguments> openFailures() throws IOException {
        Path file = Files.createTempFile("rcxcomm-", ".not-a-tty");
        file.toFile().deleteOnExit();
        return Stream.of(
                Arguments.of("/nonexistent/ttyS9", -8, Wire.ENOENT, "ENOENT", "RCXTTY"),
                Arguments.of("/", -8, Wire.EISDIR, "EISDIR", "cannot open /"),
                Arguments.of(file.toString(), -8, Wire.ENOTTY, "ENOTTY", "not a serial port"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("openFailures")
    void openFailuresExplainThemselves(String port, int code, int errno, String name, String mentioned)
            throws Exception {
        Host.Captured<TowerException> run = Host.capture(() -> assertThrows(TowerException.class,
                () -> Rcx.open(port)));
        assertEquals("", run.errText(), "the exception is the one message");
        TowerException e = run.value();
        assertEquals(code, e.code());
        assertEquals("open failure", e.libraryMessage());
        assertEquals(errno, e.errno());
        assertEquals(name, e.errnoName());
        assertTrue(e.getMessage().contains(e.errnoText()), e.getMessage());
        assertTrue(e.getMessage().contains(mentioned), e.getMessage());
        assertTrue(e.getMessage().startsWith("cannot open " + port + ": "), e.getMessage());
    }

    /**
     * The port named in a failure is the one the library opened, from the environment it reads (set here
     * natively, where System.getenv does not see it): name, RCXTTY, RCXUSB, the device.
     */
    static Stream<Arguments> resolutions() {
        return Stream.of(
                Arguments.of(null, "/nonexistent/tty", null, "/nonexistent/tty"),
                Arguments.of("", "usb", "/nonexistent/usb", "/nonexistent/usb"),
                Arguments.of("usb", "/nonexistent/tty", "/nonexistent/usb", "/nonexistent/usb"),
                Arguments.of("/nonexistent/given", "usb", "/nonexistent/usb", "/nonexistent/given"));
    }

    @ParameterizedTest(name = "name {0}, RCXTTY {1}, RCXUSB {2}")
    @MethodSource("resolutions")
    void theLayerNamesThePortTheLibraryOpened(String name, String rcxtty, String rcxusb, String device) {
        try (Host.Env env = Host.env().set("RCXTTY", rcxtty).set("RCXUSB", rcxusb)) {
            TowerException e = assertThrows(TowerException.class, () -> Rcx.open(name));
            assertEquals(-8, e.code());
            assertEquals(device, e.port());
            assertTrue(e.getMessage().startsWith("cannot open " + device + ": "), e.getMessage());
            assertEquals(rcxtty, Rcx.defaultPort());
        }
    }

    /**
     * A USB tower that is not a character device (a regular file, a FIFO) is refused before it is opened, so
     * nothing is written to it; a terminal is one, and opens.
     */
    @Test
    void aUsbTowerMustBeACharacterDevice(@TempDir Path dir) throws Exception {
        Path file = Files.createFile(dir.resolve("tower"));
        Path fifo = dir.resolve("fifo");
        assertEquals(0, new ProcessBuilder("mkfifo", fifo.toString()).start().waitFor());
        for (Path p : List.of(file, fifo)) {
            try (Host.Env env = Host.env().set("RCXUSB", p.toString())) {
                TowerException e = assertThrows(TowerException.class, () -> Rcx.open("usb"));
                assertEquals(-8, e.code());
                assertEquals(p.toString(), e.port());
                assertEquals("cannot open " + p + " as the USB tower: it is " + (p == file ? "a regular file"
                        : "a FIFO") + ", not a character device; set RCXUSB to the USB tower's device node, such as "
                        + "/dev/usb/legousbtower0", e.getMessage());
            }
        }
        assertEquals(0, Files.size(file));
        try (VirtualTower tower = VirtualTower.serial(); Host.Env env = Host.env().set("RCXUSB", tower.path());
             Rcx rcx = Rcx.open("usb")) {
            assertTrue(rcx.isUsb());
        }
    }

    /** The layer's default attempts are the library's alive check's, counted on the wire. */
    @Test
    void theDefaultAttemptsAreTheAliveChecks() throws Exception {
        int alive;
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower t = Wire.openClean(tower);
            tower.rcx(false);
            assertEquals(0, t.isAlive());
            alive = tower.requests();
            assertEquals(0, t.close());
        }
        try (VirtualTower tower = VirtualTower.serial(); Rcx rcx = open(tower)) {
            tower.rcx(false);
            assertFalse(rcx.ping());
            assertEquals(alive, tower.requests());
            assertEquals(alive, Rcx.DEFAULT_ATTEMPTS);
        }
    }

    /** The bound the layer documents is the one the library's request rule keeps. */
    @Test
    void theReplyBoundIsTheLibrarys() {
        assertEquals(Link.replyBoundMillis(), Rcx.REPLY_BOUND_MILLIS);
    }

    /**
     * The longest request the layer takes is the longest the library frames: a longer limit here would meet
     * the library's write failure (-6), a shorter one would refuse a request the library sends.
     */
    @Test
    void theLongestRequestIsTheLibrarys() throws Exception {
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower).attempts(1)) {
            byte[] longest = new byte[Link.maxRequest()];
            longest[0] = (byte) 0x77;  // outside the opcode table
            try {
                rcx.exchange(longest, 0);
            } catch (TowerException e) {
                assertFalse(e.code() == -6, e.getMessage());  // the library refused the frame
            }
            assertEquals(1, tower.requests(), "sent whole");
            assertThrows(IllegalArgumentException.class, () -> rcx.exchange(new byte[longest.length + 1], 0));
        }
    }

    @Test
    void aPortWithoutPermissionPointsAtTheDialoutGroup(@TempDir Path dir) throws IOException {
        assumeFalse("root".equals(System.getProperty("user.name")), "root may open anything");
        Path port = dir.resolve("ttyS9");
        Files.createFile(port, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("---------")));
        TowerException e = assertThrows(TowerException.class, () -> Rcx.open(port.toString()));
        assertEquals("EACCES", e.errnoName());
        assertTrue(e.hint().contains("dialout"), e.hint());
    }

    /** A port that another open holds: refused at once, naming the holder where the system's locks tell it. */
    @Test
    void aPortInUseSaysByWhom() throws Exception {
        try (VirtualTower tower = VirtualTower.usb()) {
            try (Rcx first = open(tower)) {
                TowerException e = assertThrows(TowerException.class, () -> open(tower));
                assertEquals("EBUSY", e.errnoName());
                assertTrue(e.getMessage().contains("already open in this program"), e.getMessage());
                assertTrue(first.ping());
            }
            // The holder's command line as ps shows it; a long one keeps its first word and its end; one with
            // ESC is shown escaped.
            Path named = Files.copy(Path.of("/usr/bin/flock"), Files.createTempDirectory("rcx-holder-")
                    .resolve("fl\u001b[7mck"));
            String script = "echo locked; sleep 30";
            String longer = script + "; : " + "x".repeat(100) + " the end";
            for (List<String> command : List.of(List.of("flock", script), List.of("flock", longer),
                    List.of("./" + named.getFileName(), script))) {
                Process holder = new ProcessBuilder(command.get(0), "-x", tower.path(), "-c", command.get(1))
                        .directory(named.getParent().toFile()).redirectErrorStream(true).start();
                try {
                    assertEquals('l', holder.getInputStream().read());
                    TowerException e = assertThrows(TowerException.class, () -> open(tower));
                    assertEquals("EBUSY", e.errnoName());
                    String shown = command.get(1).equals(longer) ? "flock ... the end"
                        : command.get(0).replace("\u001b", "\\x1b") + " -x " + tower.path() + " -c " + script;
                    assertTrue(e.getMessage().contains("in use by process " + holder.pid() + " (" + shown + ")"),
                            e.getMessage());
                } finally {
                    holder.descendants().forEach(ProcessHandle::destroy);
                    holder.destroy();
                    holder.waitFor();
                }
            }
            Files.delete(named);
            Files.delete(named.getParent());
        }
    }

    @Test
    void aMissingUsbTowerPointsAtRcxusb() {
        try (Host.Env env = Host.env().set("RCXUSB", "/nonexistent/lego9")) {
            TowerException e = assertThrows(TowerException.class, () -> Rcx.open("usb"));
            assertEquals(-8, e.code());
            assertEquals("ENOENT", e.errnoName());
            assertTrue(e.hint().contains("RCXUSB"), e.hint());
        }
    }

    /** Towers that fail after the open: what to set on the tower, and the code and message that follow. */
    static Stream<Arguments> exchangeFailures() {
        return Stream.of(
                Arguments.of("no RCX", Mode.SERIAL, (Consumer<VirtualTower>) t -> t.rcx(false), -4,
                        "no response from rcx"),
                Arguments.of("no RCX over USB", Mode.USB, (Consumer<VirtualTower>) t -> t.rcx(false), -4,
                        "no response from rcx"),
                Arguments.of("no echo", Mode.SERIAL,
                        (Consumer<VirtualTower>) t -> t.echo(VirtualTower.Echo.NONE).rcx(false), -3, "bad ir echo"),
                Arguments.of("a garbled reply", Mode.SERIAL,
                        (Consumer<VirtualTower>) t -> t.scriptReply(bytes(0x55, 0xff, 0x00, 0xcf, 0x31, 0xcf, 0x30))
                                .scriptReply(bytes(0x55, 0xff, 0x00, 0xcf, 0x31, 0xcf, 0x30)), -5,
                        "bad response from rcx"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("exchangeFailures")
    void exchangeFailuresThrowWithTheLibrarysMessage(String what, Mode mode, Consumer<VirtualTower> fault, int code,
                                                    String message) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower).attempts(2)) {
            fault.accept(tower);
            TowerException e = assertThrows(TowerException.class, () -> rcx.batteryMillivolts());
            assertEquals(code, e.code());
            assertEquals(message, e.libraryMessage());
            assertEquals(0, e.errno());
            assertNull(e.errnoName());
            assertTrue(e.getMessage().contains(message) && e.getMessage().contains("battery")
                    && e.getMessage().contains("2 attempts"), e.getMessage());
            assertFalse(e.isGone());
        }
    }

    @Test
    void aTowerThatDoesNotWakeIsClosedAgain() throws Exception {
        try (VirtualTower tower = VirtualTower.serial().echo(VirtualTower.Echo.NONE)) {
            TowerException e = assertThrows(TowerException.class, () -> Rcx.open(tower.path()));
            assertEquals(-1, e.code());
            assertEquals("tower not responding", e.libraryMessage());
            assertEquals(0, e.errno());
            assertTrue(e.getMessage().contains("batteries"), e.getMessage());
            assertEquals(List.of(), Host.fdsOn(tower.path()));
        }
    }

    // ---- a tower that goes away ----

    @ParameterizedTest
    @EnumSource(Mode.class)
    void aVanishedTowerIsReportedOnceAndNeverSpun(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower)) {
            tower.hangUp();
            Host.Captured<Integer> run = Host.capture(() -> {
                int thrown = 0;
                for (int i = 0; i < 50; i++) {
                    try {
                        rcx.ping();
                    } catch (TowerException e) {
                        assertTrue(e.isGone(), e.getMessage());
                        assertTrue(e.getMessage().contains("is gone"), e.getMessage());
                        thrown++;
                    }
                }
                return thrown;
            });
            assertEquals(50, run.value());
            // The natives print a line per empty USB read: the layer stops at the first.
            long lines = run.errText().lines().count();
            assertTrue(lines <= Rcx.DEFAULT_ATTEMPTS, run.errText());
            assertThrows(TowerException.class, () -> rcx.exchange(bytes(0x30)));
        }
    }

    /** The system's -1 of a failed write is a write failure, not a status: not "tower not responding". */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void aFailedWriteIsAWriteFailure(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower)) {
            tower.hangUp();
            TowerException e = assertThrows(TowerException.class, () -> rcx.write(bytes(1, 2, 3)));
            assertEquals(Status.WRITE_FAIL, e.code(), e.getMessage());
            assertEquals("write failure", e.libraryMessage());
        }
    }

    @ParameterizedTest
    @EnumSource(Mode.class)
    void aTowerVanishingDuringAWaitEndsTheCall(Mode mode) throws Exception {
        try (VirtualTower tower = mode.tower(); Rcx rcx = open(tower).attempts(1000)) {
            tower.rcx(false);
            Thread hangUp = new Thread(() -> {
                tower.waitReceived(1, BOUND);
                tower.hangUp();
            });
            hangUp.start();
            TowerException e = assertTimeoutPreemptively(BOUND,
                    () -> assertThrows(TowerException.class, () -> rcx.ping()));
            hangUp.join();
            assertTrue(e.isGone(), e.getMessage());
        }
    }

    // ---- life cycle ----

    @Test
    void closeIsIdempotentAndUseAfterCloseIsRefused() throws Exception {
        try (VirtualTower tower = VirtualTower.usb()) {
            Rcx rcx = open(tower);
            assertTrue(rcx.isOpen());
            rcx.close();
            rcx.close();
            assertFalse(rcx.isOpen());
            assertThrows(IllegalStateException.class, rcx::ping);
            assertThrows(IllegalStateException.class, rcx::batteryMillivolts);
            assertThrows(IllegalStateException.class, () -> rcx.exchange(bytes(0x10)));
            assertThrows(IllegalStateException.class, () -> rcx.read(1));
            assertEquals(List.of(), Host.fdsOn(tower.path()));
        }
    }

    /**
     * An object never closed lets go of its port and its link mode once it is collected: the port, which only
     * one open may hold, opens again, and so does a tower of the other mode.
     */
    @Test
    void anUnreachableRcxClosesItsTower() throws Exception {
        try (VirtualTower usb = VirtualTower.usb(); VirtualTower serial = VirtualTower.serial()) {
            assertTrue(open(usb).ping());
            assertEquals(1, Host.fdsOn(usb.path()).size());
            long deadline = System.nanoTime() + BOUND.toNanos();
            while (!Host.fdsOn(usb.path()).isEmpty() && System.nanoTime() < deadline) {
                System.gc();
                Thread.sleep(20);
            }
            assertEquals(List.of(), Host.fdsOn(usb.path()));
            try (Rcx again = open(usb)) {
                assertTrue(again.ping());
            }
            try (Rcx other = open(serial)) {
                assertTrue(other.ping());
            }
        }
    }

    /** Opening a port again without closing the object that had it: the collector is given its chance. */
    @Test
    void objectsLeftUnclosedInALoopDoNotHoldThePort() throws Exception {
        try (VirtualTower tower = VirtualTower.usb()) {
            for (int i = 0; i < 50; i++) {
                assertTrue(open(tower).ping(), "open " + i);
            }
            assertTrue(Host.fdsOn(tower.path()).size() <= 1, Host.fdsOn(tower.path()).toString());
            // The last one too, so that its claim on the link mode does not outlive the test.
            long deadline = System.nanoTime() + BOUND.toNanos();
            while (!Host.fdsOn(tower.path()).isEmpty() && System.nanoTime() < deadline) {
                System.gc();
                Thread.sleep(20);
            }
            assertEquals(List.of(), Host.fdsOn(tower.path()));
        }
    }

    /**
     * Objects dropped without close, their port opened again at once while another thread keeps the collector
     * busy: every open waits for the collector to let the port go, silently, and none blames another program.
     */
    @Test
    void reopensOfDroppedObjectsSucceedUnderCollectorLoad() throws Exception {
        AtomicBoolean stop = new AtomicBoolean();
        Thread allocator = new Thread(() -> {
            List<byte[]> kept = new ArrayList<>();
            while (!stop.get()) {
                kept.add(new byte[1 << 16]);
                if (kept.size() > 64) {
                    kept.clear();
                }
            }
        });
        allocator.start();
        try (VirtualTower tower = VirtualTower.usb()) {
            List<String> failures = new ArrayList<>();
            StringBuilder printed = new StringBuilder();
            for (int i = 0; i < 300; i++) {
                Host.Captured<String> run = Host.capture(() -> {
                    try {
                        open(tower);  // dropped at once
                        return null;
                    } catch (TowerException e) {
                        return e.getMessage();
                    }
                });
                if (run.value() != null) {
                    failures.add(i + ": " + run.value());
                }
                printed.append(run.errText());
            }
            stop.set(true);
            allocator.join();
            assertEquals(List.of(), failures);
            assertEquals("", printed.toString(), "the waits print nothing");
            awaitNoneOn(tower);
        } finally {
            stop.set(true);
            allocator.join();
        }
    }

    /** A port that a reachable object of this program holds: the program named, and nothing printed. */
    @Test
    void aPortHeldInThisProgramIsNamedSoWithOneLine() throws Exception {
        try (VirtualTower tower = VirtualTower.usb(); Rcx first = open(tower)) {
            Host.Captured<TowerException> run = Host.capture(() -> assertThrows(TowerException.class,
                    () -> open(tower)));
            assertEquals("cannot open " + tower.path() + ": Device or resource busy (EBUSY); " + tower.path()
                    + " is already open in this program: close that tower first", run.value().getMessage());
            assertEquals("", run.errText());
            assertTrue(first.ping(), "the first object keeps its port");
        }
    }

    // Lets the collector close what the test left unreachable, so that its claim on the link mode ends here.
    private static void awaitNoneOn(VirtualTower tower) throws InterruptedException {
        long deadline = System.nanoTime() + BOUND.toNanos();
        while (!Host.fdsOn(tower.path()).isEmpty() && System.nanoTime() < deadline) {
            System.gc();
            Thread.sleep(20);
        }
    }

    /** Each object keeps its own link mode: a serial and a USB tower open at once, each in its own. */
    @Test
    void towersOfBothModesAreOpenAtOnce() throws Exception {
        try (VirtualTower serial = VirtualTower.serial(); VirtualTower usb = VirtualTower.usb()) {
            try (Rcx first = open(serial); Rcx second = open(usb)) {
                assertFalse(first.isUsb());
                assertTrue(second.isUsb());
                assertTrue(first.ping());
                assertTrue(second.ping());
                first.close();
                assertTrue(second.ping(), "the USB tower outlives the serial one");
            }
        }
    }

    @Test
    void callsFromManyThreadsAreSerialised() throws Exception {
        try (VirtualTower tower = VirtualTower.usb(); Rcx rcx = open(tower)) {
            ExecutorService pool = Executors.newFixedThreadPool(4);
            try {
                List<Future<Boolean>> pings = new ArrayList<>();
                for (int i = 0; i < 40; i++) {
                    pings.add(pool.submit(rcx::ping));
                }
                for (Future<Boolean> ping : pings) {
                    assertTrue(ping.get());
                }
            } finally {
                pool.shutdown();
            }
            assertEquals(40, tower.requests());
        }
    }
}
