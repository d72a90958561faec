package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.ByteArrayInputStream;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The RCX program image reader, over images that {@link ImageWriter} lays out as a compiler does. */
class RcxImageTest {
    private static final byte[] MAIN = ImageWriter.code(13, 1);   // padded to 16
    private static final byte[] BLINK = ImageWriter.code(8, 2);   // no padding
    private static final byte[] BEEP = ImageWriter.code(2, 3);
    private static final byte[] TUNE = ImageWriter.code(6, 4);

    private static RcxImage read(byte[] bytes) throws Exception {
        return RcxImage.read(new ByteArrayInputStream(bytes), "prog.rcx");
    }

    @Test
    void everyFieldIsRead(@TempDir Path dir) throws Exception {
        // A subroutine first, tasks out of order, and a sound, as compilers may write them.
        byte[] bytes = new ImageWriter().target(3)
                .chunk(1, 0, BEEP).chunk(0, 4, BLINK).chunk(0, 0, MAIN).chunk(2, 1, TUNE)
                .symbol(0, 0, "main").symbol(0, 4, "blink").symbol(1, 0, "beep")
                .symbol(2, 0, "count").symbol(2, 31, "speed").symbol(0, 9, "nowhere")
                .bytes();
        RcxImage image = read(bytes);
        assertEquals("prog.rcx", image.name());
        assertEquals(3, image.target());
        assertEquals("RCX 2.0", image.targetName());
        List<RcxImage.Chunk> tasks = image.tasks();
        assertEquals(List.of("task 0", "task 4"), tasks.stream().map(Object::toString).toList());
        assertArrayEquals(MAIN, tasks.get(0).code());
        assertEquals("main", tasks.get(0).name());
        assertArrayEquals(BLINK, tasks.get(1).code());
        assertEquals("blink", tasks.get(1).name());
        assertEquals(12 + 4 + 4, tasks.get(1).offset(), "after the subroutine's chunk, padded to 4");
        assertArrayEquals(BEEP, image.subroutines().get(0).code());
        assertEquals("beep", image.subroutines().get(0).name());
        assertArrayEquals(TUNE, image.sounds().get(0).code());
        assertNull(image.sounds().get(0).name());
        assertEquals(Map.of(0, "count", 31, "speed"), image.variables());
        assertEquals(13 + 8 + 2, image.size(), "the sound is not downloaded");
        assertEquals("2 tasks, 1 subroutine, 23 bytes", image.summary());

        Path file = Files.write(dir.resolve("prog.rcx"), bytes);
        RcxImage fromFile = RcxImage.read(file);
        assertEquals(file.toString(), fromFile.name());
        assertArrayEquals(MAIN, fromFile.tasks().get(0).code());
    }

    @Test
    void theTargetAndWhatTheRcxCannotTakeAreCheckedApart() throws Exception {
        for (int rcx : new int[] {0, 3}) {
            assertDoesNotThrow(() -> read(new ImageWriter().target(rcx).chunk(0, 0, MAIN).bytes()).checkForRcx());
        }
        Map<byte[], String> refused = Map.of(
                new ImageWriter().target(2).chunk(0, 0, MAIN).bytes(),
                "prog.rcx is a Scout program, not an RCX program",
                new ImageWriter().target(7).chunk(0, 0, MAIN).bytes(),
                "prog.rcx is a program for target 7, not an RCX program",
                new ImageWriter().chunk(0, 0, MAIN).chunk(2, 0, TUNE).bytes(),
                "prog.rcx: byte 32: sound 0: the RCX's standard firmware has no sound download; compile the "
                        + "program without sounds",
                new ImageWriter().chunk(1, 0, BEEP).bytes(),
                "prog.rcx holds no task, so nothing on the RCX could run it");
        for (var c : refused.entrySet()) {
            RcxImage image = read(c.getKey());  // each is a well-formed image
            RcxImageFormatException e = assertThrows(RcxImageFormatException.class, image::checkForRcx);
            assertEquals(c.getValue(), e.getMessage());
        }
    }

    static Stream<Arguments> broken() {
        byte[] good = new ImageWriter().chunk(0, 0, MAIN).symbol(2, 0, "count").bytes();
        return Stream.of(
                Arguments.of("not an image", new ImageWriter().signature("RCXJ").bytes(), 0,
                        "the file does not start with RCXI: it is not an RCX program image"),
                Arguments.of("another version", new ImageWriter().version(0x0101).bytes(), 4,
                        "the format version is 0x0101; this reader knows 0x0102"),
                Arguments.of("empty", new byte[0], 0, "the file is empty: it is not an RCX program image"),
                Arguments.of("a short text file", "hello\n".getBytes(StandardCharsets.US_ASCII), 0,
                        "the file does not start with RCXI: it is not an RCX program image"),
                Arguments.of("a cut signature", Arrays.copyOf(good, 2), 2,
                        "the file ends inside the header (12 bytes, 2 left): it is truncated"),
                Arguments.of("a short header", Arrays.copyOf(good, 7), 7,
                        "the file ends inside the header (12 bytes, 7 left): it is truncated"),
                Arguments.of("a chunk's header cut", Arrays.copyOf(good, 14), 14,
                        "the file ends inside chunk 1's header (4 bytes, 2 left): it is truncated"),
                Arguments.of("a missing chunk", new ImageWriter().counts(2, 0).chunk(0, 0, BLINK).bytes(), 24,
                        "the file ends inside chunk 2's header (4 bytes, 0 left): it is truncated"),
                Arguments.of("a length past the end", new ImageWriter().counts(1, 0).raw(0, 0, 0x90, 1, 1, 2, 3)
                        .bytes(), 14, "task 0's bytecode (400 bytes) runs past the end of the file (3 bytes left)"),
                Arguments.of("padding cut", Arrays.copyOf(new ImageWriter().chunk(0, 0, MAIN).bytes(), 16 + 13),
                        14, "task 0's bytecode (13 bytes, 16 padded) runs past the end of the file (13 bytes left)"),
                Arguments.of("a duplicate task", new ImageWriter().chunk(0, 1, BLINK).chunk(0, 1, BLINK).bytes(),
                        24, "a second task 1 (the first is at byte 12)"),
                Arguments.of("a duplicate subroutine", new ImageWriter().chunk(1, 7, BEEP).chunk(0, 7, BLINK)
                        .chunk(1, 7, BEEP).bytes(), 32, "a second subroutine 7 (the first is at byte 12)"),
                Arguments.of("an unknown chunk type", new ImageWriter().chunk(3, 0, BLINK).bytes(), 12,
                        "chunk 1 has the unknown type 3 (0 task, 1 subroutine, 2 sound)"),
                Arguments.of("task 10", new ImageWriter().chunk(0, 0, BLINK).chunk(0, 10, BLINK).bytes(), 25,
                        "task 10 is out of range: the RCX has tasks 0 to 9"),
                Arguments.of("subroutine 8", new ImageWriter().chunk(1, 8, BLINK).bytes(), 13,
                        "subroutine 8 is out of range: the RCX has subroutines 0 to 7"),
                Arguments.of("an empty task", new ImageWriter().chunk(0, 2, new byte[0]).bytes(), 14,
                        "task 2 has no bytecode"),
                Arguments.of("a missing symbol", new ImageWriter().counts(1, 1).chunk(0, 0, BLINK).bytes(), 24,
                        "the file ends inside symbol 1's header (4 bytes, 0 left): it is truncated"),
                Arguments.of("a symbol past the end", Arrays.copyOf(good, good.length - 2), 34,
                        "symbol 1's name (6 bytes with its NUL) runs past the end of the file (4 bytes left)"),
                Arguments.of("a symbol without its NUL", new ImageWriter().counts(0, 1).raw(2, 0, 3, 0, 'a', 'b',
                        'c').bytes(), 18, "symbol 1's name does not end with a NUL"),
                Arguments.of("a symbol of length 0", new ImageWriter().counts(0, 1).raw(2, 0, 0, 0).bytes(), 14,
                        "symbol 1's name (0 bytes with its NUL) is empty: it has no NUL"),
                Arguments.of("an unknown symbol type", new ImageWriter().symbol(3, 0, "x").bytes(), 12,
                        "symbol 1 has the unknown type 3 (0 task, 1 subroutine, 2 variable)"),
                Arguments.of("bytes after the end", new ImageWriter().chunk(0, 0, BLINK).raw(0, 0).bytes(), 24,
                        "2 bytes follow the last symbol, where the file should end"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("broken")
    void aBrokenImageIsRefusedAtItsOffset(String what, byte[] bytes, int offset, String problem) {
        RcxImageFormatException e = assertThrows(RcxImageFormatException.class, () -> read(bytes));
        assertEquals(problem, e.problem());
        assertEquals(offset, e.offset());
        assertEquals("prog.rcx", e.file());
        assertEquals("prog.rcx: byte " + offset + ": " + problem, e.getMessage());
    }

    @Test
    void aStreamWithoutEndIsRefusedInBoundedMemory() {
        InputStream endless = new InputStream() {
            private long served;

            @Override
            public int read() {
                served++;
                return 'R';
            }

            @Override
            public int read(byte[] b, int off, int len) {
                Arrays.fill(b, off, off + len, (byte) 'R');
                served += len;
                return len;
            }
        };
        RcxImageFormatException e = assertThrows(RcxImageFormatException.class,
                () -> RcxImage.read(endless, "endless"));
        assertEquals(-1, e.offset(), "a limit of the whole file, at no byte of it");
        assertEquals("endless: the file is longer than 65,536 bytes, more than an RCX program image may have",
                e.getMessage());
        assertEquals("prog.rcx: the file is longer than 65,536 bytes, more than an RCX program image may have",
                assertThrows(RcxImageFormatException.class, () -> read(new byte[RcxImage.MAX_SIZE + 1]))
                        .getMessage(), "a stream with an end, one byte over");
    }

    @Test
    void aFileOver64KbIsRefusedByItsSize(@TempDir Path dir) throws Exception {
        Path big = dir.resolve("big.rcx");
        try (var f = new java.io.RandomAccessFile(big.toFile(), "rw")) {
            f.setLength(1L << 32);  // sparse: no disk for it, and no reading of it
        }
        RcxImageFormatException e = assertThrows(RcxImageFormatException.class, () -> RcxImage.read(big));
        assertEquals(big + ": the file has 4,294,967,296 bytes, more than the 65,536 an RCX program image may have",
                e.getMessage());
        assertEquals(-1, e.offset());
    }
}
