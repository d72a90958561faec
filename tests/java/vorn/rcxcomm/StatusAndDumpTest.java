package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.VirtualTower.bytes;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/** The natives that need no tower: strerror and hexdump. */
class StatusAndDumpTest {
    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "0   | no error",
        "-1  | tower not responding",
        "-2  | bad ir link",
        "-3  | bad ir echo",
        "-4  | no response from rcx",
        "-5  | bad response from rcx",
        "-6  | write failure",
        "-7  | read failure",
        "-8  | open failure",
        "-9  | internal error",
        "-10 | already closed",
        "-11 | already open",
        "-12 | not open",
        "-13 | unknown error",
        "1   | unknown error",
        "5   | unknown error",
        "4096 | unknown error",
        "2147483647 | unknown error",
        "-2147483648 | unknown error",
    })
    void strerrorNamesEveryCode(int code, String message) {
        assertEquals(message, Tower.strerror(code));
    }

    /** Status names every code the library has, once: its table, as strerror reads it. */
    @Test
    void statusNamesEachCodeOfTheLibrarysTable() throws Exception {
        java.util.Map<Integer, String> named = new java.util.TreeMap<>();
        for (java.lang.reflect.Field f : Status.class.getFields()) {
            assertEquals(null, named.put(f.getInt(null), f.getName()), f.getName() + " repeats a code");
        }
        for (int code = -12; code <= 0; code++) {
            assertTrue(named.containsKey(code), "no name for " + code);
        }
        assertEquals(13, named.size(), named::toString);
        named.forEach((code, name) -> assertTrue(!Tower.strerror(code).equals("unknown error"), name));
        assertEquals("no response from rcx", Tower.strerror(Status.NO_RESPONSE));
        assertEquals("not open", Tower.strerror(Status.NOT_OPEN));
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
