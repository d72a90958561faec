package vorn.rcxcomm;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Arrays;
import vorn.rcxcomm.internal.BoundedInput;
import vorn.rcxcomm.internal.Protocol;

/**
 * A firmware image for the RCX, read from a Motorola S-record file ({@code .srec}, {@code .lgo}).
 *
 * <pre>{@code
 * Firmware firmware = Firmware.read(Path.of("firm0309.lgo"));
 * rcx.downloadFirmware(firmware, null);
 * }</pre>
 *
 * <p>The image is the file's data from its lowest to its highest address, gaps filled with 0. The RCX takes
 * firmware at 0x8000 up to 0xffff. Every record's checksum is checked; LF or CRLF line ends and blank lines
 * are fine. Header (S0), data (S1, S2, S3), count (S5, S6) and start (S7, S8, S9) records are read. A line
 * longer than 515 characters (an S-record has at most 514) or a file of more than 1 MB (a full image in
 * records of one byte each is about 600 KB) is refused as soon as it shows, so that reading never holds more.
 */
public final class Firmware {
    /** The lowest address the RCX takes firmware at. */
    public static final int FIRST_ADDRESS = Protocol.FIRMWARE_START;
    /** The highest address the RCX takes firmware at. */
    public static final int LAST_ADDRESS = 0xffff;
    // The ROM sums the image only below this address.
    private static final int CHECKED_END = Protocol.FIRMWARE_CHECKED_END;
    private static final int SHOWN = 24;
    // "S", the type, and 255 bytes of count, address, data and checksum in hex: 514; one more for a stray space.
    private static final int MAX_LINE = 515;
    private static final int MAX_FILE = 1 << 20;

    private final String source;
    private final String name;
    private final int start;
    private final byte[] image;

    private Firmware(String source, String name, int start, byte[] image) {
        this.source = source;
        this.name = name;
        this.start = start;
        this.image = image;
    }

    /**
     * Reads a firmware file.
     *
     * @param file the S-record file
     * @return its image
     * @throws FirmwareFormatException when the file is not a firmware image for the RCX, naming the line and
     *     what is wrong
     * @throws IOException when the file cannot be read
     */
    public static Firmware read(Path file) throws IOException {
        String source = file.toString();
        try (BoundedInput.Lines lines = input(source).lines(file, StandardCharsets.ISO_8859_1)) {
            return new Reader(source).read(lines);
        }
    }

    /**
     * Reads a firmware image from a stream of S-records, to its end; the stream is not closed.
     *
     * @param in the S-records
     * @return the image
     * @throws FirmwareFormatException when the stream does not hold a firmware image for the RCX
     * @throws IOException when the stream cannot be read
     */
    public static Firmware read(InputStream in) throws IOException {
        return read(in, "(stream)");
    }

    /**
     * Reads a firmware image from a stream of S-records, to its end; the stream is not closed.
     *
     * @param in the S-records
     * @param source what to call the stream in errors, such as a file or URL
     * @return the image
     * @throws FirmwareFormatException when the stream does not hold a firmware image for the RCX
     * @throws IOException when the stream cannot be read
     */
    public static Firmware read(InputStream in, String source) throws IOException {
        return new Reader(source).read(input(source).lines(in, StandardCharsets.ISO_8859_1));
    }

    private static BoundedInput input(String source) {
        return new BoundedInput("an S-record file", MAX_FILE, MAX_LINE,
                (line, problem) -> new FirmwareFormatException(source, line, problem));
    }

    /**
     * The name the file gives the image (its header record), such as "firm0309.lgo".
     *
     * @return the name, or "" when the file has no header
     */
    public String name() {
        return name;
    }

    /**
     * Where the image was read from, as it was named to {@link #read}.
     *
     * @return the file's name
     */
    public String source() {
        return source;
    }

    /**
     * The image's first address, where the download starts.
     *
     * @return 0x8000 to 0xffff; 0x8000 for the RCX's firmware
     */
    public int start() {
        return start;
    }

    /**
     * The image's size.
     *
     * @return bytes from the first address to the last
     */
    public int size() {
        return image.length;
    }

    /**
     * The image.
     *
     * @return a copy of its bytes, from {@link #start()} on
     */
    public byte[] bytes() {
        return image.clone();
    }

    /**
     * The checksum the RCX's ROM compares the image with: the sum of its bytes below 0xcc00, modulo 65536.
     *
     * @return 0 to 65535
     */
    public int checksum() {
        int sum = 0;
        for (int i = 0; i < image.length && start + i < CHECKED_END; i++) {
            sum += image[i] & 0xff;
        }
        return sum & 0xffff;
    }

    // The image as the download sends it, without copying.
    byte[] image() {
        return image;
    }

    @Override
    public String toString() {
        return String.format("firmware %s(%d bytes at 0x%04x)", name.isEmpty() ? "" : name + " ", image.length,
                start);
    }

    /** One pass over the records: each line's checks, then the image. */
    private static final class Reader {
        private final String source;
        // The line that stored each address (0: none yet), so that an overlap names both lines.
        private final int[] owner = new int[LAST_ADDRESS + 1 - FIRST_ADDRESS];
        private final byte[] memory = new byte[LAST_ADDRESS + 1 - FIRST_ADDRESS];
        private int line;
        private int dataRecords;
        private int low = Integer.MAX_VALUE;
        private int high = -1;
        private String name = "";

        Reader(String source) {
            this.source = source;
        }

        Firmware read(BoundedInput.Lines lines) throws IOException {
            for (String text; (text = lines.next()) != null; ) {
                line = lines.number();
                text = text.strip();
                if (!text.isEmpty()) {
                    record(text);
                }
            }
            if (high < 0) {
                throw new FirmwareFormatException(source, 0, "no data records (S1, S2 or S3)");
            }
            return new Firmware(source, name, low, Arrays.copyOfRange(memory, low - FIRST_ADDRESS,
                    high + 1 - FIRST_ADDRESS));
        }

        private void record(String text) throws FirmwareFormatException {
            if (text.length() < 2 || (text.charAt(0) != 'S' && text.charAt(0) != 's')) {
                throw error("not an S-record: " + shown(text));
            }
            char type = text.charAt(1);
            int addressBytes = switch (type) {
                case '0', '1', '5', '9' -> 2;
                case '2', '6', '8' -> 3;
                case '3', '7' -> 4;
                default -> throw error("S" + type + " is not a record type: " + shown(text));
            };
            byte[] b = hex(text.substring(2));
            if (b.length < 1 || (b[0] & 0xff) != b.length - 1) {
                throw error(b.length < 1 ? "the record is empty"
                        : "the record's count says " + (b[0] & 0xff) + " bytes, but " + (b.length - 1) + " follow");
            }
            if (b.length < addressBytes + 2) {
                throw error("an S" + type + " record needs " + addressBytes + " address bytes and a checksum");
            }
            int sum = 0;
            for (int i = 0; i < b.length - 1; i++) {
                sum += b[i] & 0xff;
            }
            int expected = ~sum & 0xff;
            int found = b[b.length - 1] & 0xff;
            if (found != expected) {
                throw error(String.format("the record's checksum is %02x, not %02x", found, expected));
            }
            long address = 0;
            for (int i = 1; i <= addressBytes; i++) {
                address = address << 8 | (b[i] & 0xff);
            }
            int from = 1 + addressBytes;
            int length = b.length - 1 - from;
            switch (type) {
                case '0' -> name = new String(b, from, length, StandardCharsets.ISO_8859_1).replace("\0", "").strip();
                case '1', '2', '3' -> data(address, b, from, length);
                case '5', '6' -> {
                    if (address != dataRecords) {
                        throw error("the record count says " + address + " data records, but " + dataRecords
                                + " came before it");
                    }
                }
                default -> { }  // the start address: the RCX starts its firmware itself
            }
        }

        private void data(long address, byte[] b, int from, int length) throws FirmwareFormatException {
            dataRecords++;
            if (length == 0) {
                return;
            }
            long last = address + length - 1;
            if (address < FIRST_ADDRESS || last > LAST_ADDRESS) {
                throw error(String.format("data at 0x%04x to 0x%04x is outside the RCX's firmware memory, "
                        + "0x%04x to 0x%04x", address, last, FIRST_ADDRESS, LAST_ADDRESS));
            }
            for (int i = 0; i < length; i++) {
                int at = (int) address + i - FIRST_ADDRESS;
                if (owner[at] != 0) {
                    throw error(String.format("data at 0x%04x to 0x%04x overlaps line %d's at 0x%04x", address,
                            last, owner[at], at + FIRST_ADDRESS));
                }
                owner[at] = line;
                memory[at] = b[from + i];
            }
            low = Math.min(low, (int) address);
            high = Math.max(high, (int) last);
        }

        private byte[] hex(String digits) throws FirmwareFormatException {
            if (digits.length() % 2 != 0) {
                throw error("odd number of hex digits");
            }
            byte[] b = new byte[digits.length() / 2];
            for (int i = 0; i < b.length; i++) {
                int hi = Character.digit(digits.charAt(2 * i), 16);
                int lo = Character.digit(digits.charAt(2 * i + 1), 16);
                if (hi < 0 || lo < 0) {
                    throw error("not a hex digit: " + shown(digits.substring(2 * i, 2 * i + 2)));
                }
                b[i] = (byte) (hi << 4 | lo);
            }
            return b;
        }

        private FirmwareFormatException error(String problem) {
            return new FirmwareFormatException(source, line, problem);
        }

        private static String shown(String text) {
            String s = text.length() > SHOWN ? text.substring(0, SHOWN) + "..." : text;
            StringBuilder out = new StringBuilder("'");
            s.chars().forEach(c -> out.append(c >= 0x20 && c < 0x7f ? String.valueOf((char) c)
                    : String.format("\\x%02x", c)));
            return out.append('\'').toString();
        }
    }
}
