package vorn.rcxcomm;

import java.nio.charset.StandardCharsets;
import java.util.Random;

/** Firmware images made up for the tests: random bytes with the text the RCX's ROM looks for. */
public final class SyntheticFirmware {
    public static final byte[] KNOCK = "Do you byte, when I knock?".getBytes(StandardCharsets.US_ASCII);

    private SyntheticFirmware() {}

    /** size random bytes from seed, with the knock text in the middle when asked for. */
    public static byte[] image(int size, long seed, boolean knock) {
        byte[] b = new byte[size];
        new Random(seed).nextBytes(b);
        if (knock) {
            System.arraycopy(KNOCK, 0, b, (size - KNOCK.length) / 2, KNOCK.length);
        }
        return b;
    }

    /** One S-record: its type digit, address and data; the count and checksum are worked out. */
    public static String record(int type, long address, byte[] data, int from, int length) {
        int addressBytes = switch (type) {
            case 2, 6, 8 -> 3;
            case 3, 7 -> 4;
            default -> 2;
        };
        StringBuilder line = new StringBuilder("S").append(type);
        int count = addressBytes + length + 1;
        int sum = count;
        line.append(String.format("%02X", count));
        for (int i = addressBytes - 1; i >= 0; i--) {
            int b = (int) (address >> (8 * i)) & 0xff;
            line.append(String.format("%02X", b));
            sum += b;
        }
        for (int i = 0; i < length; i++) {
            line.append(String.format("%02X", data[from + i] & 0xff));
            sum += data[from + i] & 0xff;
        }
        return line.append(String.format("%02X", ~sum & 0xff)).toString();
    }

    /** A whole file: a header, the image in data records of the given type, a count and a start record. */
    public static String srec(int start, byte[] image, int dataType, int perRecord, String lineEnd) {
        StringBuilder file = new StringBuilder();
        byte[] name = "synthetic".getBytes(StandardCharsets.US_ASCII);
        file.append(record(0, 0, name, 0, name.length)).append(lineEnd);
        int records = 0;
        for (int at = 0; at < image.length; at += perRecord) {
            file.append(record(dataType, start + at, image, at, Math.min(perRecord, image.length - at)))
                    .append(lineEnd);
            records++;
        }
        file.append(record(5, records, image, 0, 0)).append(lineEnd);
        file.append(record(10 - dataType, start, image, 0, 0)).append(lineEnd);
        return file.toString();
    }

    /** The usual file: S1 records of 32 bytes from 0x8000, LF line ends. */
    public static String srec(byte[] image) {
        return srec(Firmware.FIRST_ADDRESS, image, 1, 32, "\n");
    }
}
