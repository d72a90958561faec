package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.InterruptedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Program images downloaded through the layer into rcxsim running as a process of its own, serial and USB,
 * at once and at the line's pace, with faults: what rcxsim stores (its --program-out files) is the oracle.
 */
class ImageDownloadTest {
    /** Two subroutines and two tasks, out of order, of 1 to 3 blocks: 808 bytes in 7 blocks. */
    static byte[] program() {
        return new ImageWriter()
                .chunk(0, 3, ImageWriter.code(7, 1)).chunk(1, 2, ImageWriter.code(201, 2))
                .chunk(0, 0, ImageWriter.code(450, 3)).chunk(1, 0, ImageWriter.code(150, 4))
                .symbol(0, 0, "main").symbol(1, 2, "turn").symbol(2, 0, "count")
                .bytes();
    }

    static RcxImage read(byte[] bytes) throws Exception {
        return RcxImage.read(new ByteArrayInputStream(bytes), "prog.rcx");
    }

    /** Asserts that rcxsim stored in dir exactly the tasks and subroutines named, each as the image holds it. */
    static void assertStored(Path dir, int slot, RcxImage image, String... pieces) throws Exception {
        TreeSet<String> expected = new TreeSet<>();
        for (String piece : pieces) {
            String[] p = piece.split(" ");
            String name = "program" + slot + "-" + (p[0].equals("task") ? "task" : "sub") + p[1] + ".bin";
            expected.add(name);
            List<RcxImage.Chunk> list = p[0].equals("task") ? image.tasks() : image.subroutines();
            RcxImage.Chunk chunk = list.stream().filter(c -> c.toString().equals(piece)).findFirst().orElseThrow();
            assertArrayEquals(chunk.code(), Files.readAllBytes(dir.resolve(name)), piece);
        }
        TreeSet<String> stored = new TreeSet<>();
        try (Stream<Path> files = Files.list(dir)) {
            files.filter(f -> f.getFileName().toString().startsWith("program"))
                    .forEach(f -> stored.add(f.getFileName().toString()));
        }
        assertEquals(expected, stored);
    }

    private static String[] options(Path dir, String more) {
        List<String> all = new ArrayList<>(List.of("--program-out", dir.toString(), "--seed", "7"));
        all.addAll(List.of(more.isBlank() ? new String[0] : more.strip().split(" ")));
        return all.toArray(String[]::new);
    }

    @ParameterizedTest(name = "usb {0}, slot {1}, rcxsim {2}")
    @CsvSource(delimiter = ';', value = {
        "false; 1; ''",
        "true; 5; ''",
        "false; 2; --baud 2400",
        "true; 3; --baud 2400",
        "false; 4; --drop 0.1 --no-reply 0.1 --corrupt 0.1",
        "true; 2; --drop 0.1 --no-reply 0.1 --corrupt 0.1 --strict-toggle"})
    void everyTaskAndSubroutineIsStoredInItsSlot(boolean usb, int slot, String faults, @TempDir Path dir)
            throws Exception {
        RcxImage image = read(program());
        List<DownloadListener.Progress> seen = new ArrayList<>();
        try (Rcxsim sim = new Rcxsim(usb, options(dir, faults)); Rcx rcx = sim.open()) {
            rcx.attempts(10);
            rcx.downloadProgram(slot, image, seen::add);
        }
        assertStored(dir, slot, image, "subroutine 0", "subroutine 2", "task 0", "task 3");
        DownloadListener.Progress last = seen.get(seen.size() - 1);
        assertEquals(808, last.bytesTotal());
        assertEquals(808, last.bytesDone());
        assertEquals(7, last.blocksDone());
        if (faults.contains("drop")) {
            assertTrue(last.retries() > 0, "the faults were retried");
        }
    }

    @ParameterizedTest(name = "cancelled after {0} blocks")
    @CsvSource(delimiter = ';', value = {
        "0; the RCX is unchanged; ''",
        "3; program 2 is left incomplete, with subroutine 0, subroutine 2 but not task 0, task 3: download it "
                + "again; subroutine 0,subroutine 2",
        "4; program 2 is left incomplete, with subroutine 0, subroutine 2 but not task 0, task 3: download it "
                + "again; subroutine 0,subroutine 2"})
    void aCancelledDownloadSaysWhatTheSlotHolds(int blocks, String holds, String stored, @TempDir Path dir)
            throws Exception {
        RcxImage image = read(program());
        try (Rcxsim sim = new Rcxsim(false, options(dir, "")); Rcx rcx = sim.open()) {
            DownloadListener stopAt = new DownloadListener() {
                private int done;

                @Override
                public void progress(Progress p) {
                    done = p.blocksDone();
                }

                @Override
                public boolean cancelled() {
                    return done >= blocks && blocks > 0;
                }
            };
            // Cancelled at once: by the listener after some blocks, or by an interrupt before any.
            if (blocks == 0) {
                Thread.currentThread().interrupt();
            }
            InterruptedIOException e = assertThrows(InterruptedIOException.class,
                    () -> rcx.downloadProgram(2, image, stopAt));
            Thread.interrupted();
            assertTrue(e.getMessage().endsWith("; " + holds), e::getMessage);
            if (blocks == 4) {
                assertTrue(e.getMessage().contains("stopped after block 4 of 7, in task 0 (551 of 808 bytes done)"),
                        e::getMessage);
            }
        }
        assertStored(dir, 2, image, stored.isEmpty() ? new String[0] : stored.split(","));
    }

    @Test
    void aRefusedDownloadSaysWhatTheSlotHolds(@TempDir Path dir) throws Exception {
        // Task 1 is larger than the RCX's program memory.
        RcxImage image = read(new ImageWriter().chunk(1, 0, ImageWriter.code(30, 1))
                .chunk(0, 0, ImageWriter.code(40, 2)).chunk(0, 1, ImageWriter.code(20000, 3)).bytes());
        try (Rcxsim sim = new Rcxsim(true, options(dir, "")); Rcx rcx = sim.open()) {
            TowerException e = assertThrows(TowerException.class, () -> rcx.downloadProgram(1, image, null));
            assertTrue(e.getMessage().contains("the RCX would not take task 1: status 1 (not enough memory)"),
                    e::getMessage);
            assertTrue(e.isRefused(), "the RCX answered");
            assertTrue(e.getMessage().endsWith("program 1 is left incomplete, with subroutine 0, task 0 but not "
                    + "task 1: download it again"), e::getMessage);
        }
        assertStored(dir, 1, image, "subroutine 0", "task 0");
    }

    @Test
    void anImageTheRcxCannotTakeSendsNothing(@TempDir Path dir) throws Exception {
        RcxImage scout = read(new ImageWriter().target(2).chunk(0, 0, ImageWriter.code(9, 1)).bytes());
        Path log = dir.resolve("traffic.log");
        try (Rcxsim sim = new Rcxsim(false, options(dir, "--log " + log)); Rcx rcx = sim.open()) {
            RcxImageFormatException e = assertThrows(RcxImageFormatException.class,
                    () -> rcx.downloadProgram(1, scout, null));
            assertEquals("prog.rcx is a Scout program, not an RCX program", e.getMessage());
            // Its answer comes after anything sent before it.
            assertTrue(rcx.ping(), "the tower is still usable");
        }
        String traffic = Files.readString(log);
        assertTrue(traffic.contains("alive"), traffic);
        for (String request : List.of("select-program", "stop-all-tasks", "delete-tasks")) {
            assertTrue(!traffic.contains(request), request + " was sent: " + traffic);
        }
        assertStored(dir, 1, scout);
    }
}
