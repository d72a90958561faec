package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.VirtualTower.bytes;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.function.BiConsumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Firmware and program downloads and the datalog upload, proven byte for byte against rcxsim running as a
 * process of its own (its stored image and programs are the oracle), and, where a reply must be scripted,
 * against the virtual tower in this JVM.
 */
class DownloadTest {
    enum Mode {
        SERIAL, USB;

        boolean usb() {
            return this == USB;
        }
    }

    private static Firmware firmware(byte[] image) throws IOException {
        byte[] text = SyntheticFirmware.srec(image).getBytes(StandardCharsets.US_ASCII);
        return Firmware.read(new ByteArrayInputStream(text), "synthetic.srec");
    }

    /** Every progress record a transfer reported, and each retry as "step: attempt of attempts". */
    private static class Recorder implements DownloadListener {
        final List<Progress> seen = new ArrayList<>();
        final List<String> retried = new ArrayList<>();

        @Override
        public void progress(Progress p) {
            seen.add(p);
        }

        @Override
        public void retrying(String step, int attempt, int attempts, TowerException cause) {
            retried.add(step + ": " + attempt + " of " + attempts);
        }

        Progress last() {
            return seen.get(seen.size() - 1);
        }
    }

    private static String[] options(Path dir, String... more) {
        List<String> all = new ArrayList<>(List.of("--no-firmware", "--firmware-out", dir.resolve("stored.bin")
                .toString(), "--program-out", dir.toString()));
        all.addAll(List.of(more));
        return all.toArray(String[]::new);
    }

    // ---- firmware, through rcxsim ----

    static Stream<Arguments> images() {
        return Stream.of(
                Arguments.of(Mode.SERIAL, 16384), Arguments.of(Mode.USB, 16384),
                Arguments.of(Mode.SERIAL, 200), Arguments.of(Mode.USB, 201), Arguments.of(Mode.SERIAL, 30),
                Arguments.of(Mode.USB, 0x8000));
    }

    @ParameterizedTest(name = "{0}, {1} bytes")
    @MethodSource("images")
    void theStoredImageIsTheFile(Mode mode, int size, @TempDir Path dir) throws Exception {
        byte[] image = SyntheticFirmware.image(size);
        Recorder progress = new Recorder();
        try (Rcxsim sim = new Rcxsim(mode.usb(), options(dir)); Rcx rcx = sim.open()) {
            assertEquals(new Rcx.Versions(3, 1, 0, 0), rcx.versions());
            Rcx.Versions after = rcx.downloadFirmware(firmware(image), progress);
            assertEquals(new Rcx.Versions(3, 1, 3, 9), after);
            assertArrayEquals(image, Files.readAllBytes(dir.resolve("stored.bin")));
            assertTrue(rcx.ping());
            assertEquals(0, rcx.getValue(0, 1), "the firmware answers");
        }
        int blocks = (size + 199) / 200;
        assertEquals(blocks + 1, progress.seen.size(), "once before the first block and after each");
        DownloadListener.Progress last = progress.last();
        assertEquals(new DownloadListener.Progress(size, size, blocks, blocks, 0, last.elapsed(),
                java.time.Duration.ZERO), last);
        assertTrue(last.isDone());
        assertEquals(100, last.percent());
        for (int i = 1; i < progress.seen.size(); i++) {
            assertEquals(Math.min(size, 200L * i), progress.seen.get(i).bytesDone());
        }
    }

    /** At the line's real speed a USB tower relays a block for 1.9 s after its write: longer than a reply's wait. */
    @ParameterizedTest
    @EnumSource(Mode.class)
    void onAPacedLineEveryBlockIsAnsweredAtTheFirstAttempt(Mode mode, @TempDir Path dir) throws Exception {
        byte[] image = SyntheticFirmware.image(400);
        Recorder progress = new Recorder();
        try (Rcxsim sim = new Rcxsim(mode.usb(), options(dir, "--baud", "2400")); Rcx rcx = sim.open()) {
            rcx.attempts(1);
            rcx.downloadFirmware(firmware(image), progress);
        }
        assertArrayEquals(image, Files.readAllBytes(dir.resolve("stored.bin")));
        assertEquals(0, progress.last().retries());
    }

    /** rcxsim's fault options, each profile with its seed. */
    static Stream<Arguments> faults() {
        String[] mixed = {"--drop", "0.1", "--no-reply", "0.1", "--corrupt", "0.1"};
        List<Arguments> all = new ArrayList<>();
        for (Mode mode : Mode.values()) {
            all.add(Arguments.of(mode, "drops, silences and corruptions at 10 %", mixed));
            all.add(Arguments.of(mode, "the same, repeats not acted on", concat(mixed, "--strict-toggle")));
        }
        all.add(Arguments.of(Mode.SERIAL, "late and stale replies, noise",
                new String[] {"--late", "0.05", "--stale", "0.05", "--noise", "300"}));
        return all.stream();
    }

    private static String[] concat(String[] a, String... b) {
        String[] all = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, all, a.length, b.length);
        return all;
    }

    @ParameterizedTest(name = "{0}: {1}")
    @MethodSource("faults")
    void faultsAreRetriedAndTheImageStaysExact(Mode mode, String what, String[] faults, @TempDir Path dir)
            throws Exception {
        byte[] image = SyntheticFirmware.image(8000);
        Recorder progress = new Recorder();
        try (Rcxsim sim = new Rcxsim(mode.usb(), options(dir, concat(faults, "--seed", "5")));
                Rcx rcx = sim.open()) {
            rcx.attempts(8);
            rcx.downloadFirmware(firmware(image), progress);
            assertArrayEquals(image, Files.readAllBytes(dir.resolve("stored.bin")));
        }
        assertTrue(progress.last().retries() > 0, "retries are counted");
        for (int i = 1; i < progress.seen.size(); i++) {
            assertTrue(progress.seen.get(i).retries() >= progress.seen.get(i - 1).retries());
        }
        // The unlock's and the versions' come after the last block's progress.
        assertEquals(progress.last().retries(), progress.retried.stream()
                .filter(r -> !r.startsWith("the unlock") && !r.startsWith("the versions")).count(),
                "each retry is told");
        for (String r : progress.retried) {
            assertTrue(r.matches("(block ([1-9]|[1-3][0-9]|40) of 40|the alive check|the delete|the download's start"
                    + "|the unlock|the versions): [2-8] of 8"), r);
        }
    }

    @ParameterizedTest
    @EnumSource(Mode.class)
    void anImageWithoutTheKnockIsRefused(Mode mode, @TempDir Path dir) throws Exception {
        try (Rcxsim sim = new Rcxsim(mode.usb(), options(dir)); Rcx rcx = sim.open()) {
            rcx.attempts(2);
            TowerException e = assertThrows(TowerException.class,
                    () -> rcx.downloadFirmware(firmware(SyntheticFirmware.bytes(3000, 1)), null));
            assertTrue(e.getMessage().contains("failed after its last block (3,000 of 3,000 bytes done): the RCX did "
                    + "not answer the unlock"), e::getMessage);
            assertTrue(e.isRefused(), "its silence at the unlock is how the RCX refuses");
            assertTrue(e.getMessage().contains("the RCX holds no firmware if it refused the image, or the new "
                    + "firmware if only its answer was lost"), e::getMessage);
            assertEquals(new Rcx.Versions(3, 1, 0, 0), rcx.versions());
        }
        assertFalse(Files.exists(dir.resolve("stored.bin")));
    }

    /** Two ways to stop a download: the listener says so, or the thread is interrupted. */
    static Stream<Arguments> cancels() {
        BiConsumer<DownloadListener.Progress, boolean[]> byListener = (p, flag) -> flag[0] = p.blocksDone() >= 10;
        BiConsumer<DownloadListener.Progress, boolean[]> byInterrupt = (p, flag) -> {
            if (p.blocksDone() == 10) {
                Thread.currentThread().interrupt();
            }
        };
        return Stream.of(Arguments.of("listener", byListener), Arguments.of("interrupt", byInterrupt));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cancels")
    void aCancelledDownloadStopsAfterTheBlockOnTheAir(String how, BiConsumer<DownloadListener.Progress, boolean[]> stop,
            @TempDir Path dir) throws Exception {
        boolean[] cancel = {false};
        List<Integer> blocks = new ArrayList<>();
        DownloadListener listener = new DownloadListener() {
            @Override
            public void progress(Progress p) {
                blocks.add(p.blocksDone());
                stop.accept(p, cancel);
            }

            @Override
            public boolean cancelled() {
                return cancel[0];
            }
        };
        try (Rcxsim sim = new Rcxsim(false, options(dir)); Rcx rcx = sim.open()) {
            InterruptedIOException e = assertThrows(InterruptedIOException.class,
                    () -> rcx.downloadFirmware(firmware(SyntheticFirmware.image(4000)), listener));
            assertEquals("interrupt".equals(how), Thread.interrupted(), "the interrupt is left set");
            assertEquals(10, blocks.get(blocks.size() - 1), "no block after the cancel");
            assertEquals(2000, e.bytesTransferred);
            assertTrue(e.getMessage().contains("the firmware download was stopped after block 10 of 20 (2,000 of "
                    + "4,000 bytes done)"), e::getMessage);
            assertTrue(e.getMessage().contains("holds no firmware"), e::getMessage);
            assertEquals(new Rcx.Versions(3, 1, 0, 0), rcx.versions(), "the object is still usable");
        }
        assertFalse(Files.exists(dir.resolve("stored.bin")));
    }

    // ---- failures that need a scripted reply: the virtual tower in this JVM ----

    private static Rcx open(VirtualTower tower) throws TowerException {
        if (!tower.isUsb()) {
            return Rcx.open(tower.path());
        }
        try (Host.Env env = Host.env().set("RCXUSB", tower.path())) {
            return Rcx.open("usb");
        }
    }

    /** The transfer-data requests the client sent, as transmitted (toggle bit included), in order. */
    private static List<byte[]> blocksSent(VirtualTower tower) {
        List<byte[]> sent = new ArrayList<>();
        for (VirtualTower.Event e : tower.log()) {
            byte[] b = e.bytes();
            if (e.fromClient() && b.length > 13 && (b[0] & 0xff) == 0x55 && (b[3] & 0xf7) == 0x45) {
                byte[] data = new byte[(b.length - 5) / 2];
                for (int i = 0; i < data.length; i++) {
                    data[i] = b[3 + 2 * i];
                }
                sent.add(data);
            }
        }
        return sent;
    }

    // Scripts the RCX's answer to the next new block: the transmitted opcode flips from the last one.
    private static int scriptStatus(VirtualTower tower, int opcode, int status) {
        int next = opcode ^ 0x08;
        tower.scriptFramedReply(true, (byte) ~next, (byte) status);
        return next;
    }

    @ParameterizedTest
    @EnumSource(Mode.class)
    void aRefusedBlockIsSentAgainAsANewRequest(Mode mode) throws Exception {
        try (VirtualTower tower = mode.usb() ? VirtualTower.usb() : VirtualTower.serial(); Rcx rcx = open(tower)) {
            Recorder progress = new Recorder() {
                @Override
                public void progress(Progress p) {
                    super.progress(p);
                    if (p.blocksDone() == 2) {
                        List<byte[]> sent = blocksSent(tower);
                        scriptStatus(tower, sent.get(sent.size() - 1)[0] & 0xff, 3);
                    }
                }
            };
            rcx.downloadFirmware(firmware(SyntheticFirmware.image(1000)), progress);
            List<byte[]> sent = blocksSent(tower);
            assertEquals(6, sent.size(), "5 blocks, the third twice");
            assertArrayEquals(Arrays.copyOfRange(sent.get(2), 1, sent.get(2).length),
                    Arrays.copyOfRange(sent.get(3), 1, sent.get(3).length), "the same block");
            assertEquals(0x08, (sent.get(2)[0] ^ sent.get(3)[0]) & 0xff, "its toggle bit flipped");
            assertEquals(1, progress.last().retries());
            assertEquals(List.of("block 3 of 5: 2 of 5"), progress.retried);
        }
    }

    /** Failures scripted after the second block: what the RCX says, and what the message must name. */
    static Stream<Arguments> blockFailures() {
        return Stream.of(
                Arguments.of("refused every time", 3, 5, "the RCX refused the block with status 3"),
                Arguments.of("out of order", 6, 1, "status 6 (no download in progress, or a block out of order)"),
                Arguments.of("never answered", -1, 5, "failed after 5 attempts: no response from rcx"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("blockFailures")
    void aBlockThatFailsNamesItselfAndTheRcxsState(String what, int status, int times, String says)
            throws Exception {
        try (VirtualTower tower = VirtualTower.serial(); Rcx rcx = open(tower)) {
            Recorder listener = new Recorder() {
                @Override
                public void progress(Progress p) {
                    if (p.blocksDone() == 2) {
                        int opcode = blocksSent(tower).get(1)[0] & 0xff;
                        for (int i = 0; i < times; i++) {
                            if (status < 0) {
                                tower.scriptReply();
                            } else {
                                opcode = scriptStatus(tower, opcode, status);
                            }
                        }
                    }
                }
            };
            TowerException e = assertThrows(TowerException.class,
                    () -> rcx.downloadFirmware(firmware(SyntheticFirmware.image(1000)), listener));
            String m = e.getMessage();
            assertTrue(m.contains("the firmware download failed at block 3 of 5 (400 of 1,000 bytes done)"), m);
            assertTrue(m.contains(says), m);
            assertTrue(m.contains("the RCX now holds no firmware, and the download must be started again"), m);
            // A refusal and a silence count alike against the block's attempts.
            assertEquals(times == 1 ? List.of() : List.of("block 3 of 5: 2 of 5", "block 3 of 5: 3 of 5",
                    "block 3 of 5: 4 of 5", "block 3 of 5: 5 of 5"), listener.retried);
        }
    }

    /**
     * A request the RCX carried out although its answers were lost, and a tower that went away mid-download:
     * the message says what the RCX may hold now and how far the download came, and the RCX's versions show
     * that it holds no firmware.
     */
    @Test
    void aLostDeleteAnswerSaysTheFirmwareMayBeGone() throws Exception {
        try (VirtualTower tower = VirtualTower.serial(); Rcx rcx = open(tower)) {
            rcx.attempts(2);
            tower.loseRepliesTo(0x65);
            TowerException e = assertThrows(TowerException.class,
                    () -> rcx.downloadFirmware(firmware(SyntheticFirmware.image(1000)), null));
            assertTrue(e.getMessage().contains("the firmware download failed before its first block: 0x65 "),
                    e::getMessage);
            assertTrue(e.getMessage().contains("the RCX may have deleted its firmware (a request whose answer is lost "
                    + "may still have been carried out), and the download must be started again"), e::getMessage);
            tower.loseRepliesTo(-1);
            assertEquals(new Rcx.Versions(3, 1, 0, 0), rcx.versions(), "it was deleted");
        }
    }

    @Test
    void aTowerGoneMidDownloadSaysWhereAndWhatTheRcxHolds() throws Exception {
        try (VirtualTower tower = VirtualTower.serial(); Rcx rcx = open(tower)) {
            DownloadListener listener = p -> {
                if (p.blocksDone() == 3) {
                    tower.hangUp();
                }
            };
            TowerException e = assertThrows(TowerException.class,
                    () -> rcx.downloadFirmware(firmware(SyntheticFirmware.image(1000)), listener));
            assertTrue(e.isGone(), e::getMessage);
            assertEquals("the tower on " + tower.path() + " is gone (the line hung up or the device was removed): the "
                    + "firmware download failed at block 4 of 5 (600 of 1,000 bytes done); the RCX now holds no "
                    + "firmware, and the download must be started again; reconnect the tower and open it again",
                    e.getMessage());
        }
    }

    @Test
    void aWrongImageChecksumIsReportedAtTheLastBlock() throws Exception {
        try (VirtualTower tower = VirtualTower.serial(); Rcx rcx = open(tower)) {
            DownloadListener listener = p -> {
                if (p.blocksDone() == p.blocksTotal() - 1) {
                    List<byte[]> sent = blocksSent(tower);
                    scriptStatus(tower, sent.get(sent.size() - 1)[0] & 0xff, 4);
                }
            };
            TowerException e = assertThrows(TowerException.class,
                    () -> rcx.downloadFirmware(firmware(SyntheticFirmware.image(1000)), listener));
            assertTrue(e.getMessage().contains("at block 5 of 5"), e::getMessage);
            assertTrue(e.getMessage().contains("status 4 (the image's checksum does not match the one announced)"),
                    e::getMessage);
        }
    }

    @Test
    void anotherRomsUnlockTextIsAccepted() throws Exception {
        try (VirtualTower tower = VirtualTower.serial(); Rcx rcx = open(tower)) {
            DownloadListener listener = p -> {
                if (p.isDone()) {
                    byte[] text = "Unlocked.".getBytes(StandardCharsets.US_ASCII);
                    byte[] reply = new byte[1 + text.length];
                    reply[0] = (byte) ~0xa5;
                    System.arraycopy(text, 0, reply, 1, text.length);
                    tower.scriptFramedReply(true, reply);
                }
            };
            rcx.attempts(1);  // taken at the first answer, not after a retry
            assertEquals(new Rcx.Versions(3, 1, 3, 9),
                    rcx.downloadFirmware(firmware(SyntheticFirmware.image(300)), listener));
        }
    }

    @Test
    void nothingIsDeletedWhenNoRcxAnswers() throws Exception {
        try (VirtualTower tower = VirtualTower.serial(); Rcx rcx = open(tower)) {
            tower.rcx(false);
            rcx.attempts(2);
            tower.clearLog();
            TowerException e = assertThrows(TowerException.class,
                    () -> rcx.downloadFirmware(firmware(SyntheticFirmware.image(500)), null));
            assertTrue(e.getMessage().contains("no RCX answers; the download did not start"), e::getMessage);
            assertFalse(e.isRefused(), "silence at the alive check is no RCX, not a refusal");
            List<byte[]> frames = new ArrayList<>();
            tower.log().stream().filter(VirtualTower.Event::fromClient).forEach(ev -> frames.add(ev.bytes()));
            assertFalse(frames.isEmpty());
            for (byte[] f : frames) {
                assertEquals(0x10, f[3] & 0xf7, () -> "only alive checks, not " + VirtualTower.hex(f));
            }
        }
    }

    // ---- programs ----

    @ParameterizedTest
    @EnumSource(Mode.class)
    void theStoredTasksAndSubroutinesAreWhatWasSent(Mode mode, @TempDir Path dir) throws Exception {
        byte[] task0 = SyntheticFirmware.bytes(450, 10);
        byte[] task3 = SyntheticFirmware.bytes(7, 11);
        byte[] sub1 = SyntheticFirmware.bytes(200, 12);
        Recorder progress = new Recorder();
        try (Rcxsim sim = new Rcxsim(mode.usb(), "--program-out", dir.toString()); Rcx rcx = sim.open()) {
            rcx.downloadProgram(3, Arrays.asList(task0, null, null, task3), Arrays.asList(null, sub1), progress);
        }
        assertArrayEquals(task0, Files.readAllBytes(dir.resolve("program3-task0.bin")));
        assertArrayEquals(task3, Files.readAllBytes(dir.resolve("program3-task3.bin")));
        assertArrayEquals(sub1, Files.readAllBytes(dir.resolve("program3-sub1.bin")));
        assertEquals(new DownloadListener.Progress(657, 657, 5, 5, 0, progress.last().elapsed(),
                java.time.Duration.ZERO), progress.last());
    }

    @Test
    void aProgramTheRcxCannotTakeIsRefusedWithItsReason() throws Exception {
        try (Rcxsim sim = new Rcxsim(false); Rcx rcx = sim.open()) {
            List<byte[]> huge = List.of(new byte[0xffff]);
            TowerException e = assertThrows(TowerException.class, () -> rcx.downloadProgram(1, huge, List.of(),
                    null));
            assertTrue(e.getMessage().contains("would not take task 0: status 1 (not enough memory)"),
                    e::getMessage);
            assertThrows(IllegalArgumentException.class, () -> rcx.downloadProgram(6, huge, List.of(), null));
            assertThrows(IllegalArgumentException.class,
                    () -> rcx.downloadProgram(1, List.of(new byte[0]), List.of(), null));
        }
    }

    // ---- the datalog ----

    static Stream<Arguments> datalogs() {
        return Stream.of(Arguments.of(Mode.SERIAL, 0), Arguments.of(Mode.USB, 1), Arguments.of(Mode.SERIAL, 50),
                Arguments.of(Mode.USB, 51), Arguments.of(Mode.USB, 2000));
    }

    @ParameterizedTest(name = "{0}, {1} entries")
    @MethodSource("datalogs")
    void theDatalogComesOffAsTheRcxHoldsIt(Mode mode, int entries) throws Exception {
        Recorder progress = new Recorder();
        try (Rcxsim sim = new Rcxsim(mode.usb(), "--datalog", Integer.toString(entries)); Rcx rcx = sim.open()) {
            List<Rcx.DatalogEntry> log = rcx.datalog(progress);
            assertEquals(entries, log.size());
            // The oracle: the same entries asked for in chunks of another size.
            for (int first = 1; first <= entries; first += 300) {
                int count = Math.min(300, entries - first + 1);
                byte[] raw = rcx.exchange(bytes(0xa4, first, first >> 8, count, count >> 8));
                for (int i = 0; i < count; i++) {
                    Rcx.DatalogEntry e = log.get(first - 1 + i);
                    assertEquals(first + i, e.index());
                    assertEquals(raw[1 + 3 * i] & 0xff, e.type());
                    assertEquals((short) ((raw[2 + 3 * i] & 0xff) | (raw[3 + 3 * i] & 0xff) << 8), e.value());
                }
            }
        }
        assertEquals((entries + 49) / 50 + 1, progress.seen.size());
        assertEquals(3L * entries, progress.last().bytesTotal());
    }

    @ParameterizedTest(name = "{0} is {1}")
    @CsvSource({"0, variable 0", "31, variable 31", "32, timer 0", "35, timer 3", "64, sensor 1", "66, sensor 3",
        "128, clock", "36, type 36", "129, type 129", "255, type 255"})
    void datalogTypesHaveTheirNames(int type, String name) {
        assertEquals(name, new Rcx.DatalogEntry(1, type, 0).typeName());
    }

    @Test
    void theRomAloneHasNoDatalog() throws Exception {
        try (Rcxsim sim = new Rcxsim(false, "--no-firmware"); Rcx rcx = sim.open()) {
            rcx.attempts(1);
            TowerException e = assertThrows(TowerException.class, rcx::datalog);
            assertEquals(-4, e.code());
            assertTrue(rcx.ping());
        }
    }
}
