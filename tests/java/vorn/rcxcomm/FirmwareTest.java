package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.SyntheticFirmware.record;
import static vorn.rcxcomm.SyntheticFirmware.srec;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.RandomAccessFile;
import java.time.Duration;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The S-record reader: the images good files make, and where and why bad ones fail. */
class FirmwareTest {
    private static final byte[] IMAGE = SyntheticFirmware.image(1000);

    private static Firmware read(String text) throws IOException {
        return Firmware.read(new ByteArrayInputStream(text.getBytes(StandardCharsets.ISO_8859_1)), "test.srec");
    }

    private static String data(int address, int... bytes) {
        byte[] b = new byte[bytes.length];
        for (int i = 0; i < b.length; i++) {
            b[i] = (byte) bytes[i];
        }
        return record(1, address, b, 0, b.length) + "\n";
    }

    /** A file, the first address and the image it must give. */
    static Stream<Arguments> goodFiles() {
        byte[] gapped = new byte[0x13];
        gapped[0] = 1;
        gapped[1] = 2;
        gapped[0x12] = 3;
        return Stream.of(
                Arguments.of("S1 records, LF", srec(IMAGE), 0x8000, IMAGE),
                Arguments.of("S2 records, CRLF", srec(0x8000, IMAGE, 2, 16, "\r\n"), 0x8000, IMAGE),
                Arguments.of("S2 records, CR alone", srec(0x8000, IMAGE, 2, 16, "\r"), 0x8000, IMAGE),
                Arguments.of("S3 records of 255 bytes' room", srec(0x8000, IMAGE, 3, 250, "\n"), 0x8000, IMAGE),
                Arguments.of("blank lines and spaces", "\n" + srec(IMAGE).replace("\n", "  \n\n"), 0x8000, IMAGE),
                Arguments.of("lower-case hex", srec(IMAGE).toLowerCase(), 0x8000, IMAGE),
                Arguments.of("a gap is zeros", data(0x8100, 1, 2) + data(0x8112, 3), 0x8100, gapped),
                Arguments.of("records in any order", data(0x8112, 3) + data(0x8100, 1, 2), 0x8100, gapped),
                Arguments.of("up to 0xffff", data(0xfffe, 9, 8), 0xfffe, new byte[] {9, 8}),
                Arguments.of("an empty data record", data(0x9000) + data(0x8000, 5), 0x8000, new byte[] {5}));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("goodFiles")
    void goodFilesGiveTheirImage(String what, String file, int start, byte[] image) throws IOException {
        Firmware f = read(file);
        assertEquals(start, f.start());
        assertArrayEquals(image, f.bytes());
        assertEquals(image.length, f.size());
    }

    @Test
    void theHeaderNamesTheImageAndTheChecksumIsTheRoms() throws IOException {
        Firmware f = read(srec(IMAGE));
        assertEquals("synthetic", f.name());
        int sum = 0;
        for (byte b : IMAGE) {
            sum += b & 0xff;
        }
        assertEquals(sum & 0xffff, f.checksum());
        // The ROM sums only below 0xcc00.
        Firmware high = read(data(0xcbff, 1) + data(0xcc00, 200));
        assertEquals(1, high.checksum());
    }

    /** A file, the line of its fault (0: the whole file's) and a part of what is said to be wrong. */
    static Stream<Arguments> badFiles() {
        String good = data(0x8000, 1, 2, 3);
        String badSum = good.substring(0, good.length() - 3) + "00\n";
        return Stream.of(
                Arguments.of("not S-records", "hello, world\n", 1, "not an S-record: 'hello, world'"),
                Arguments.of("binary", "\u007fELF\u0002\u0001\n", 1, "not an S-record: '\\x7fELF"),
                Arguments.of("a bad checksum", good + "\n" + badSum, 3, "checksum is 00, not"),
                Arguments.of("below 0x8000", good + data(0x7ffe, 1, 2, 3), 2,
                        "data at 0x7ffe to 0x8000 is outside the RCX's firmware memory"),
                Arguments.of("past 0xffff", record(2, 0xfff0, new byte[32], 0, 32) + "\n", 1,
                        "data at 0xfff0 to 0x1000f is outside"),
                Arguments.of("overlapping", good + data(0x9000, 1) + data(0x8002, 7, 7), 3,
                        "data at 0x8002 to 0x8003 overlaps line 1's at 0x8002"),
                Arguments.of("a record type that does not exist", good + "S4030000FC\n", 2, "S4 is not a record type"),
                Arguments.of("a count that disagrees", good + "S1050000FC\n", 2, "count says 5 bytes, but 3 follow"),
                Arguments.of("an odd number of digits", good + "S1030000F\n", 2, "odd number of hex digits"),
                Arguments.of("not hex", good + "S10300G0FC\n", 2, "not a hex digit: 'G0'"),
                Arguments.of("a record count that is wrong", good + record(5, 2, new byte[0], 0, 0) + "\n", 2,
                        "record count says 2 data records, but 1 came before it"),
                Arguments.of("no data", record(0, 0, new byte[] {'x'}, 0, 1) + "\nS9030000FC\n", 0,
                        "no data records"),
                Arguments.of("empty", "", 0, "no data records"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("badFiles")
    void badFilesSayWhereAndWhy(String what, String file, int line, String problem) {
        FirmwareFormatException e = assertThrows(FirmwareFormatException.class, () -> read(file));
        assertEquals("test.srec", e.file());
        assertEquals(line, e.line(), e::getMessage);
        assertTrue(e.problem().contains(problem), e::getMessage);
        assertEquals("test.srec" + (line > 0 ? ":" + line : "") + ": " + e.problem(), e.getMessage());
    }

    /** The head, then the pattern again and again up to length bytes in all, made as they are read. */
    private static InputStream stream(String head, String pattern, long length) {
        byte[] h = head.getBytes(StandardCharsets.ISO_8859_1);
        byte[] p = pattern.getBytes(StandardCharsets.ISO_8859_1);
        return new InputStream() {
            private long at;

            @Override
            public int read() {
                byte[] one = new byte[1];
                return read(one, 0, 1) < 0 ? -1 : one[0] & 0xff;
            }

            @Override
            public int read(byte[] b, int off, int len) {
                int n = (int) Math.min(len, length - at);
                if (n <= 0) {
                    return len == 0 ? 0 : -1;
                }
                for (int i = 0; i < n; i++, at++) {
                    b[off + i] = at < h.length ? h[(int) at] : p[(int) ((at - h.length) % p.length)];
                }
                return n;
            }
        };
    }

    /**
     * Input larger than any firmware file is refused as soon as it shows, in little memory, naming the line
     * (0: the whole file); a line of the longest length passes.
     */
    static Stream<Arguments> oversizedInput() {
        String good = data(0x8000, 1, 2, 3);
        String longest = good.strip() + " ".repeat(515 - good.strip().length()) + "\r\n";
        return Stream.of(
                Arguments.of("an endless line", stream("", "S1", Long.MAX_VALUE), 1,
                        "line is longer than 515 characters, more than an S-record file has"),
                Arguments.of("a 100 MB line after a good one", stream(good, "0", good.length() + (100L << 20)), 2,
                        "line is longer than 515 characters"),
                Arguments.of("a line of 516", stream(longest.replace("\r\n", " \n"), "", longest.length()), 1,
                        "line is longer than 515 characters"),
                Arguments.of("endless good records", stream(good, "S9030000FC\n", Long.MAX_VALUE), 0,
                        "the file is longer than 1,048,576 bytes, more than an S-record file may have"),
                Arguments.of("endless blank lines", stream("", "\n", Long.MAX_VALUE), 0,
                        "the file is longer than 1,048,576 bytes"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("oversizedInput")
    void oversizedInputIsRefusedAtOnce(String what, InputStream in, int line, String problem) {
        FirmwareFormatException e = assertThrows(FirmwareFormatException.class,
                () -> assertTimeoutPreemptively(Duration.ofSeconds(30), () -> Firmware.read(in, "big.srec")));
        assertEquals(line, e.line(), e::getMessage);
        assertTrue(e.problem().contains(problem), e::getMessage);
    }

    @Test
    void theLongestLineIsRead() throws IOException {
        String good = data(0x8000, 1, 2, 3).strip();
        assertArrayEquals(new byte[] {1, 2, 3}, read(good + " ".repeat(515 - good.length()) + "\r\n").bytes());
    }

    /** A device that never ends and a file larger than any firmware, as users name them. */
    @Test
    void devZeroAndAHugeFileAreRefused(@TempDir Path dir) throws IOException {
        FirmwareFormatException zero = assertThrows(FirmwareFormatException.class,
                () -> assertTimeoutPreemptively(Duration.ofSeconds(30), () -> Firmware.read(Path.of("/dev/zero"))));
        assertEquals("/dev/zero:1: line is longer than 515 characters, more than an S-record file has",
                zero.getMessage());
        Path huge = dir.resolve("huge.srec");
        try (RandomAccessFile f = new RandomAccessFile(huge.toFile(), "rw")) {
            f.setLength(4L << 30);  // sparse: nothing is written, and reading it would take minutes
        }
        FirmwareFormatException big = assertThrows(FirmwareFormatException.class,
                () -> assertTimeoutPreemptively(Duration.ofSeconds(30), () -> Firmware.read(huge)));
        assertEquals(huge + ": the file has 4,294,967,296 bytes, more than the 1,048,576 an S-record file may have",
                big.getMessage());
    }

    @Test
    void aFileIsNamedAsGiven(@TempDir Path dir) throws IOException {
        Path file = dir.resolve("firm.srec");
        Files.writeString(file, srec(IMAGE));
        assertArrayEquals(IMAGE, Firmware.read(file).bytes());
        Files.writeString(file, "junk\n");
        FirmwareFormatException e = assertThrows(FirmwareFormatException.class, () -> Firmware.read(file));
        assertEquals(file + ":1: not an S-record: 'junk'", e.getMessage());
    }
}
