package vorn.rcxcomm.tool;

import com.sun.management.OperatingSystemMXBean;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Random;
import vorn.rcxcomm.DownloadListener;
import vorn.rcxcomm.Firmware;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.RcxImage;
import vorn.rcxcomm.testkit.Processes;
import vorn.rcxcomm.testkit.SimProcess;

/**
 * Rows 8, 9 and 12: a 16 KB firmware download, a 2000-entry datalog upload and a 600-byte program image
 * download through the layer, with the
 * tool's progress display drawing, against rcxsim paced as the 2400-baud line, serial and USB; each timed
 * against its wire floor (every request frame and every reply frame, 11 bits a byte), and the CPU this
 * process uses meanwhile. In the tool's package, to draw with its display.
 *
 * <p>Needs {@code rcxcomm.bench.rcxsim}, and RCXUSB set to a path rcxsim may link its USB device at.
 * Arguments: {@code [--quick]}, which runs small transfers unpaced, to see that everything runs.
 */
public final class TransferBench {
    private static final double BYTE_SECONDS = 11.0 / 2400;
    private static final int FIRMWARE = 16384;
    private static final int ENTRIES = 2000;
    private static final int BLOCK = 200;
    private static final int CHUNK = 50;

    private TransferBench() {}

    // A frame of n data bytes: header, each byte and its complement, the checksum and its complement.
    private static long frame(int data) {
        return 3 + 2L * data + 2;
    }

    // The alive check, delete, start, the blocks, the unlock and the versions: request and reply frames.
    private static long firmwareFloorBytes(int size) {
        long bytes = frame(1) + frame(1) + frame(6) + frame(1) + frame(6) + frame(2);
        for (int at = 0; at < size; at += BLOCK) {
            bytes += frame(6 + Math.min(BLOCK, size - at)) + frame(2);
        }
        return bytes + frame(6) + frame(26) + frame(6) + frame(9);
    }

    // The size entry, then chunks of 50.
    private static long datalogFloorBytes(int entries) {
        long bytes = frame(5) + frame(4);
        for (int first = 1; first <= entries; first += CHUNK) {
            bytes += frame(5) + frame(1 + 3 * Math.min(CHUNK, entries - first + 1));
        }
        return bytes;
    }

    // Select the slot, stop all tasks, delete its tasks and subroutines; then each piece's start and blocks.
    private static long programFloorBytes(RcxImage image) {
        long bytes = frame(2) + frame(1) + 3 * (frame(1) + frame(1));
        for (List<RcxImage.Chunk> list : List.of(image.subroutines(), image.tasks())) {
            for (RcxImage.Chunk c : list) {
                bytes += frame(6) + frame(2);
                int size = c.code().length;
                for (int at = 0; at < size; at += BLOCK) {
                    bytes += frame(6 + Math.min(BLOCK, size - at)) + frame(2);
                }
            }
        }
        return bytes;
    }

    // A program image as compilers lay it out: two tasks and a subroutine, each padded to 4 bytes.
    private static RcxImage program() throws IOException {
        int[][] chunks = {{0, 0, 300}, {0, 1, 200}, {1, 0, 100}};
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.writeBytes(new byte[] {'R', 'C', 'X', 'I', 2, 1, (byte) chunks.length, 0, 0, 0, 0, 0});
        Random random = new Random(2);
        for (int[] c : chunks) {
            byte[] code = new byte[c[2]];
            random.nextBytes(code);
            out.writeBytes(new byte[] {(byte) c[0], (byte) c[1], (byte) c[2], (byte) (c[2] >> 8)});
            out.writeBytes(code);
            out.writeBytes(new byte[-c[2] & 3]);
        }
        return RcxImage.read(new ByteArrayInputStream(out.toByteArray()), "bench.rcx");
    }

    // The image rcxsim --write-firmware makes, which its RCX unlocks.
    private static Firmware image(int size) throws IOException {
        Process p = new ProcessBuilder(Processes.property("rcxcomm.bench.rcxsim"), "--write-firmware", "-", "--size",
                Integer.toString(size)).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        Firmware firmware = Firmware.read(p.getInputStream(), "rcxsim.srec");
        try {
            if (p.waitFor() != 0) {
                throw new IOException("rcxsim --write-firmware failed");
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException(e);
        }
        return firmware;
    }

    /** rcxsim as a process of its own, paced at 2400 baud or not; a USB one is linked where RCXUSB says. */
    private static SimProcess sim(boolean usb, boolean paced, String... more) throws IOException {
        List<String> options = new ArrayList<>();
        if (paced) {
            options.addAll(List.of("--baud", "2400"));
        }
        if (usb) {
            options.addAll(List.of("--link", System.getenv("RCXUSB")));
        }
        options.addAll(List.of(more));
        return new SimProcess(Processes.property("rcxcomm.bench.rcxsim"), usb, false, options);
    }

    interface Transfer {
        void run(Rcx rcx, DownloadListener display) throws IOException;
    }

    private static void row(int row, String what, boolean usb, boolean paced, long floorBytes, Transfer transfer,
            String... sim) {
        String mode = usb ? "USB" : "serial";
        OperatingSystemMXBean os = (OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean();
        PrintStream nowhere = new PrintStream(OutputStream.nullOutputStream());
        // The display as a terminal gets it: a redraw after every block.
        ProgressDisplay display = new ProgressDisplay(nowhere, ProgressDisplay.Style.BAR, what, 1, () -> false);
        try (SimProcess s = sim(usb, paced, sim); Rcx rcx = Rcx.open(usb ? "usb" : s.device())) {
            long cpu0 = os.getProcessCpuTime();
            long t0 = System.nanoTime();
            transfer.run(rcx, display);
            double seconds = (System.nanoTime() - t0) / 1e9;
            double cpu = (os.getProcessCpuTime() - cpu0) / 1e9 / seconds;
            double floor = floorBytes * BYTE_SECONDS;
            if (paced) {
                double ratio = seconds / floor;
                emit(row, what + ", " + mode, seconds(seconds), "floor " + seconds(floor),
                        String.format(Locale.ROOT, "%.4f", ratio), "<= 1.01", ratio <= 1.01 ? "ok" : "MISSED");
            } else {
                emit(row, what + ", " + mode + " (unpaced, quick)", seconds(seconds), "-", "-", "-", "ran");
            }
            double goal = usb ? 0.05 : 0.02;
            emit(row, "CPU during the " + what + ", " + mode, String.format(Locale.ROOT, "%.4f CPU s/s", cpu),
                    "-", "-", String.format(Locale.ROOT, "< %.2f", goal),
                    !paced ? "ran" : cpu < goal ? "ok" : "MISSED");
        } catch (IOException | RuntimeException e) {
            String why = e.getMessage() == null ? e.toString() : e.getMessage();
            emit(row, what + ", " + mode, "-", "-", "-", "-", "not measured: " + why);
        }
    }

    private static String seconds(double s) {
        return String.format(Locale.ROOT, "%.3f s", s);
    }

    private static void emit(int row, String what, String measured, String reference, String ratio, String goal,
            String verdict) {
        System.out.println(row + "\t" + what + "\t" + measured + "\t" + reference + "\t" + ratio + "\t" + goal + "\t"
                + verdict + "\t-");
    }

    public static void main(String[] args) throws IOException {
        boolean quick = args.length == 1 && args[0].equals("--quick");
        if (args.length > 0 && !quick) {
            System.err.println("usage: TransferBench [--quick]");
            System.exit(2);
        }
        int size = quick ? 2000 : FIRMWARE;
        int entries = quick ? 200 : ENTRIES;
        Firmware firmware = image(size);
        for (boolean usb : new boolean[] {false, true}) {
            row(8, "16 KB firmware download", usb, !quick, firmwareFloorBytes(size),
                    (rcx, display) -> rcx.downloadFirmware(firmware, display), "--no-firmware");
        }
        for (boolean usb : new boolean[] {false, true}) {
            row(9, ENTRIES + "-entry datalog upload", usb, !quick, datalogFloorBytes(entries),
                    (rcx, display) -> {
                        if (rcx.datalog(display).size() != entries) {
                            throw new IOException("the datalog came back short");
                        }
                    }, "--datalog", Integer.toString(entries));
        }
        RcxImage program = program();
        for (boolean usb : new boolean[] {false, true}) {
            row(12, program.size() + "-byte program image download", usb, !quick, programFloorBytes(program),
                    (rcx, display) -> rcx.downloadProgram(1, program, display));
        }
    }
}
