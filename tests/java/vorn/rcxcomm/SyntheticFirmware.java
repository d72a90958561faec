package vorn.rcxcomm;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import vorn.rcxcomm.testkit.Processes;

/**
 * Firmware for the tests as a user makes it, with {@code rcxsim --write-firmware}: the image rcxsim's RCX
 * unlocks. Besides, made-up bytes that are no firmware, and S-records written by hand for the reader's cases.
 */
public final class SyntheticFirmware {
    private static final Map<Integer, byte[]> FILES = new ConcurrentHashMap<>();

    private SyntheticFirmware() {}

    /** Writes the S-record file rcxsim makes for an image of size bytes to file, and returns file. */
    public static Path file(Path file, int size) throws IOException {
        Files.write(file, srecFile(size));
        return file;
    }

    /** The image held by the file rcxsim makes for size bytes. */
    public static byte[] image(int size) {
        try {
            return Firmware.read(new java.io.ByteArrayInputStream(srecFile(size)), "rcxsim.srec").bytes();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    // What rcxsim --write-firmware - writes, asked once per size.
    private static byte[] srecFile(int size) {
        return FILES.computeIfAbsent(size, n -> {
            try {
                Process p = new ProcessBuilder(Processes.property("rcxcomm.test.rcxsim"), "--write-firmware", "-",
                        "--size", Integer.toString(n)).redirectError(ProcessBuilder.Redirect.INHERIT).start();
                byte[] text = p.getInputStream().readAllBytes();
                if (!p.waitFor(30, TimeUnit.SECONDS) || p.exitValue() != 0) {
                    throw new IllegalStateException("rcxsim --write-firmware - --size " + n + " failed");
                }
                return text;
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new IllegalStateException(e);
            }
        }).clone();
    }

    /** size made-up bytes from seed: a program's code, or an image the RCX's ROM refuses to unlock. */
    public static byte[] bytes(int size, long seed) {
        byte[] b = new byte[size];
        new Random(seed).nextBytes(b);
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
