package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.VirtualTower.bytes;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import vorn.rcxcomm.testkit.Processes;

/** The natives that need no tower: strerror and hexdump. */
class StatusAndDumpTest {
    /** One row of the library's status table, as its header writes it: X(RCX_NAME, code, "message"). */
    record Row(String name, int code, String message) {}

    /**
     * The table itself, from the header the build names: the link's own test pins its numbers and messages,
     * and here the Java side is checked against it, so that neither is written twice.
     */
    static List<Row> table() throws IOException {
        Matcher m = Pattern.compile("X\\(RCX_([A-Z_]+), (-?[0-9]+), \"([^\"]*)\"\\)")
                .matcher(Files.readString(Path.of(Processes.property("rcxcomm.test.status_header"))));
        List<Row> rows = new ArrayList<>();
        while (m.find()) {
            rows.add(new Row(m.group(1), Integer.parseInt(m.group(2)), m.group(3)));
        }
        assertTrue(rows.size() > 1, "no rows of the status table");
        return rows;
    }

    /** strerror gives each code's message from the table, through the native; the code after the last none. */
    @Test
    void strerrorGivesTheTablesMessages() throws IOException {
        int last = 0;
        for (Row row : table()) {
            assertEquals(row.message(), Tower.strerror(row.code()), row::toString);
            last = Math.min(last, row.code());
        }
        assertEquals("unknown error", Tower.strerror(last - 1));
    }

    /** Positive values are byte counts, not codes. */
    @ParameterizedTest
    @ValueSource(ints = {1, 5, 4096, Integer.MAX_VALUE, Integer.MIN_VALUE})
    void strerrorOfAValueOutsideTheTableIsUnknown(int code) {
        assertEquals("unknown error", Tower.strerror(code));
    }

    /** The generated Status holds the table's rows, each by its name and code, and nothing else. */
    @Test
    void statusIsTheLibrarysTable() throws Exception {
        Map<String, Integer> generated = new TreeMap<>();
        for (java.lang.reflect.Field f : Status.class.getFields()) {
            generated.put(f.getName(), f.getInt(null));
        }
        Map<String, Integer> rows = new TreeMap<>();
        for (Row row : table()) {
            rows.put(row.name(), row.code());
        }
        assertEquals(rows, generated);
    }

    static byte[] range(int from, int count) {
        byte[] out = new byte[count];
        for (int i = 0; i < count; i++) {
            out[i] = (byte) (from + i);
        }
        return out;
    }

    static Stream<Arguments> dumps() {
        return Stream.of(
                Arguments.of("the wake-up probe", "W", bytes(0x10, 0xfe, 0x10, 0xfe), 4,
                        "W 0000: 10 fe 10 fe  \n"),
                Arguments.of("two rows, no prefix", null, range(0, 18), 18,
                        "0000: 00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  \n"
                                + "0010: 10 11 \n"),
                Arguments.of("five bytes, empty prefix", "", bytes(0xaa, 0xbb, 0xcc, 0xdd, 0xee), 5,
                        " 0000: aa bb cc dd  ee \n"),
                Arguments.of("bytes read as unsigned", "R", bytes(0x80, 0xff, 0x7f), 3,
                        "R 0000: 80 ff 7f \n"),
                Arguments.of("offsets in hex, prefix on every row", "C", range(0, 33), 33,
                        "C 0000: 00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  \n"
                                + "C 0010: 10 11 12 13  14 15 16 17  18 19 1a 1b  1c 1d 1e 1f  \n"
                                + "C 0020: 20 \n"),
                Arguments.of("only the first len bytes", "X", range(1, 10), 2, "X 0000: 01 02 \n"),
                Arguments.of("length 0 prints nothing", "W", range(1, 4), 0, ""),
                Arguments.of("length 0 of an empty array", null, new byte[0], 0, ""),
                Arguments.of("a longer prefix", "dump", bytes(1), 1, "dump 0000: 01 \n"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("dumps")
    void hexdumpPrintsExactlyOnStandardOutput(String what, String prefix, byte[] data, int len,
                                              String expected) throws Exception {
        byte[] copy = data.clone();
        Host.Captured<Void> run = Host.captureRun(() -> Tower.hexdump(prefix, data, len));
        assertEquals(expected, run.outText());
        assertEquals("", run.errText());
        assertEquals(Arrays.toString(copy), Arrays.toString(data), "the array is left alone");
    }

    @Test
    void hexdumpPrefixIsPrintedAsUtf8() throws Exception {
        Host.Captured<Void> run = Host.captureRun(() -> Tower.hexdump("\u00e9", bytes(0x42), 1));
        assertEquals("\u00e9 0000: 42 \n", new String(run.out(), StandardCharsets.UTF_8));
    }

    @Test
    void hexdumpRefusesBadArraysAndPrintsNothing() throws Exception {
        byte[] three = bytes(1, 2, 3);
        Host.Captured<Void> run = Host.captureRun(() -> {
            assertThrows(NullPointerException.class, () -> Tower.hexdump("W", null, 0));
            assertThrows(NullPointerException.class, () -> Tower.hexdump(null, null, 4));
            assertThrows(IndexOutOfBoundsException.class, () -> Tower.hexdump("W", three, -1));
            assertThrows(IndexOutOfBoundsException.class, () -> Tower.hexdump("W", three, 4));
            assertThrows(IndexOutOfBoundsException.class, () -> Tower.hexdump(null, new byte[0], 1));
        });
        assertEquals("", run.outText());
    }
}
