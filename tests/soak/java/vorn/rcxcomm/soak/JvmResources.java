package vorn.rcxcomm.soak;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;

import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.Tower;
import vorn.rcxcomm.TowerException;
import vorn.rcxcomm.testkit.SimProcess;

/**
 * Resources of a JVM that uses the library for a long time: open/close cycles of the layer in both modes and
 * failing opens leave the descriptor count where it was, and the heap (after collection) and the resident
 * size stay flat across many send/receive calls of the natives.
 *
 * <pre>
 * usage: JvmResources --rcxsim PATH [--usb-cycles N] [--serial-cycles N] [--calls N]
 * </pre>
 * RCXUSB must name a path for rcxsim to link its USB device to. Exit status 0 when everything held.
 */
public final class JvmResources {
    // Generous: a collector may keep some garbage and the JIT grows the code cache, but a native copy leaked
    // per call (255 bytes and more) over the calls of even the short run passes them.
    private static final long HEAP_BOUND = 16L << 20;
    private static final long RSS_BOUND = 64L << 20;
    private static final int WARM_UP_CYCLES = 20;
    private static final int WARM_UP_CALLS = 2000;
    private static final int FAILING_OPENS = 100;

    private int failures;

    /*
     * Descriptors of the kind the library opens: terminals (the virtual towers' devices) and the files this
     * check opens on purpose. The JVM opens and closes descriptors of its own at any moment (jars, /proc files,
     * its compiler threads), which a count of all of them would take for leaks or mask.
     */
    private static long fdCount() throws IOException {
        try (Stream<Path> s = Files.list(Path.of("/proc/self/fd"))) {
            return s.map(JvmResources::target).filter(t -> t.startsWith("/dev/pts/") || t.equals("/dev/ptmx")
                    || t.contains("rcxcomm-soak")).count();
        }
    }

    private static String target(Path fd) {
        try {
            return Files.readSymbolicLink(fd).toString();
        } catch (IOException e) {
            return "";  // closed while listed
        }
    }

    private static long rss() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", "")) * 1024;
            }
        }
        throw new IOException("no VmRSS in /proc/self/status");
    }

    private static long heapAfterGc() throws InterruptedException {
        for (int i = 0; i < 3; i++) {
            System.gc();
            Thread.sleep(50);
        }
        return ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getUsed();
    }

    private void check(boolean ok, String what) {
        System.out.println((ok ? "ok   " : "FAIL ") + what);
        if (!ok) {
            failures++;
        }
    }

    private static SimProcess startSim(String rcxsim, boolean usb) throws IOException {
        return new SimProcess(rcxsim, usb, false, usb ? List.of("--link", link().toString()) : List.of());
    }

    private static Path link() {
        String v = System.getenv("RCXUSB");
        if (v == null || v.isEmpty()) {
            throw new IllegalStateException("set RCXUSB to a path for rcxsim to link its USB device to");
        }
        return Path.of(v).toAbsolutePath();
    }

    private void cycles(String rcxsim, boolean usb, int count) throws IOException, InterruptedException {
        SimProcess sim = startSim(rcxsim, usb);
        String port = usb ? "usb" : sim.device();
        try {
            int warmUp = Math.min(WARM_UP_CYCLES, count);
            for (int i = 0; i < warmUp; i++) {
                Rcx.open(port).close();
            }
            long before = fdCount();
            int pings = 0;
            for (int i = 0; i < count; i++) {
                try (Rcx rcx = Rcx.open(port)) {
                    if (i % 50 == 0 && rcx.ping()) {
                        pings++;
                    }
                }
            }
            long after = fdCount();
            check(after == before, String.format("%d %s open/close cycles: descriptors %d before, %d after", count,
                    usb ? "USB" : "serial", before, after));
            check(pings == (count + 49) / 50, String.format("%d of %d pings between the cycles answered", pings,
                    (count + 49) / 50));
        } finally {
            sim.close();
        }
    }

    private void failingOpens() throws IOException {
        Path dir = Files.createTempDirectory("rcxcomm-soak");
        Path file = Files.createFile(dir.resolve("plain-file"));
        String[][] cases = {
            {"missing device", dir.resolve("no-such-device").toString()},
            {"not a tty", file.toString()},
            {"a directory", dir.toString()},
        };
        try {
            for (String[] c : cases) {
                // The first failure loads what every later one needs (classes, messages).
                opensFail(c[1], 1);
                long before = fdCount();
                int thrown = opensFail(c[1], FAILING_OPENS);
                long after = fdCount();
                check(thrown == FAILING_OPENS && after == before, String.format(
                        "%d failing opens (%s): %d threw, descriptors %d before, %d after", FAILING_OPENS, c[0],
                        thrown, before, after));
            }
        } finally {
            Files.delete(file);
            Files.delete(dir);
        }
    }

    private static int opensFail(String port, int times) {
        int thrown = 0;
        for (int i = 0; i < times; i++) {
            try {
                Rcx.open(port).close();
            } catch (TowerException e) {
                thrown++;
            }
        }
        return thrown;
    }

    private void memory(String rcxsim, long calls) throws IOException, InterruptedException {
        SimProcess sim = startSim(rcxsim, true);
        Tower tower = new Tower();
        try {
            check(tower.open("usb") == 0, "the natives open the USB tower");
            // The longest request: its array is copied or pinned on every call.
            byte[] request = new byte[255];
            request[0] = 0x01;  // outside the opcode table; the RCX answers with its complement alone
            for (int i = 1; i < request.length; i++) {
                request[i] = (byte) 0x80;  // never the running sum of the bytes before it
            }
            fixSums(request);
            byte[] reply = new byte[1];
            long good = 0;
            for (int i = 0; i < WARM_UP_CALLS; i++) {
                tower.send(request, request.length);
                tower.receive(reply);
            }
            long heap0 = heapAfterGc();
            long rss0 = rss();
            long start = System.nanoTime();
            for (long i = 0; i < calls; i++) {
                tower.send(request, request.length);
                if (tower.receive(reply) == 1 && reply[0] == (byte) 0xfe) {
                    good++;
                }
            }
            double seconds = (System.nanoTime() - start) / 1e9;
            long heap1 = heapAfterGc();
            long rss1 = rss();
            System.out.printf("     %d send/receive pairs in %.1f s, %d answered; heap after GC %.1f -> %.1f MB,"
                    + " RSS %.1f -> %.1f MB%n", calls, seconds, good, heap0 / 1e6, heap1 / 1e6, rss0 / 1e6,
                    rss1 / 1e6);
            check(good > calls * 9 / 10, "nine in ten exchanges or more answered");
            check(heap1 - heap0 < HEAP_BOUND, String.format("heap after GC grew %.1f MB (bound %d MB)",
                    (heap1 - heap0) / 1e6, HEAP_BOUND >> 20));
            check(rss1 - rss0 < RSS_BOUND, String.format("RSS grew %.1f MB (bound %d MB)", (rss1 - rss0) / 1e6,
                    RSS_BOUND >> 20));
        } finally {
            tower.close();
            sim.close();
        }
    }

    // Makes every byte differ from the running sum before it, as an RCX message of an unknown opcode needs.
    private static void fixSums(byte[] request) {
        int sum = 0;
        for (int i = 0; i < request.length; i++) {
            if (i > 0 && (request[i] & 0xff) == (sum & 0xff)) {
                request[i]++;
            }
            sum += request[i] & 0xff;
        }
    }

    public static void main(String[] args) throws IOException, InterruptedException {
        String rcxsim = null;
        int usbCycles = 300;
        int serialCycles = 3;
        long calls = 20_000;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--rcxsim" -> rcxsim = args[i + 1];
                case "--usb-cycles" -> usbCycles = Integer.parseInt(args[i + 1]);
                case "--serial-cycles" -> serialCycles = Integer.parseInt(args[i + 1]);
                case "--calls" -> calls = Long.parseLong(args[i + 1]);
                default -> rcxsim = null;
            }
        }
        if (rcxsim == null || args.length % 2 != 0) {
            System.err.println("usage: JvmResources --rcxsim PATH [--usb-cycles N] [--serial-cycles N] [--calls N]");
            System.exit(2);
        }
        JvmResources r = new JvmResources();
        r.failingOpens();
        r.cycles(rcxsim, true, usbCycles);
        r.cycles(rcxsim, false, serialCycles);
        r.memory(rcxsim, calls);
        System.exit(r.failures == 0 ? 0 : 1);
    }
}
