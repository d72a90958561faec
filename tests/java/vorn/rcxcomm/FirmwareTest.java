package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.SyntheticFirmware.record;
import static vorn.rcxcomm.SyntheticFirmware.srec;

import java.io.ByteArrayInputStream;
import java.io.IOException;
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
    private static final byte[] IMAGE = SyntheticFirmware.image(1000, 7, true);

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
