package vorn.rcxcomm.bench;

import static vorn.rcxcomm.bench.JavaBench.arrayReceive;
import static vorn.rcxcomm.bench.JavaBench.arraySend;
import static vorn.rcxcomm.bench.JavaBench.directExchange;
import static vorn.rcxcomm.bench.JavaBench.directReceive;
import static vorn.rcxcomm.bench.JavaBench.directSend;
import static vorn.rcxcomm.bench.JavaBench.emit;
import static vorn.rcxcomm.bench.JavaBench.median;
import static vorn.rcxcomm.bench.JavaBench.pairRatio;
import static vorn.rcxcomm.bench.JavaBench.pinClientAndPeers;
import static vorn.rcxcomm.bench.JavaBench.releaseClient;
import static vorn.rcxcomm.bench.JavaBench.setenv;
import static vorn.rcxcomm.bench.JavaBench.startPeer;
import static vorn.rcxcomm.bench.JavaBench.stopPeers;
import static vorn.rcxcomm.bench.JavaBench.us;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Instant;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.Tower;
import vorn.rcxcomm.TowerException;

/**
 * The Java layer's exchange over the same exchange called directly in C++, and
 * the {@code rcx} tool's start-up to its first answer, split into the JVM's
 * start, the library's load and the exchange. Prints the same tab-separated
 * lines as rcxcomm_measure.
 *
 * <p>Needs the properties of {@link JavaBench}, and {@code rcxcomm.bench.jar}
 * (the product's jar, run as users run it) and {@code rcxcomm.bench.rcxsim}
 * (the virtual tower). Arguments: {@code [--rounds N] [--quick]}.
 */
public final class LayerBench {
    private LayerBench() {}

    private static String ms(double ns) {
        return String.format("%.1f ms", ns / 1e6);
    }

    private static Tower openTower(boolean usb, String device) {
        Tower tower = new Tower();
        int rc;
        if (usb) {
            setenv("RCXUSB", device);
            rc = tower.open("usb");
        } else {
            rc = tower.open(device);
        }
        if (rc != 0) {
            tower.close();
            return null;
        }
        return tower;
    }

    // Small methods of their own, so that the JIT compiles them in the warm-up.
    private static long layerRound(Rcx rcx, int n) {
        long failed = 0;
        for (int j = 0; j < n; j++) {
            try {
                rcx.exchange((byte) 0x10);
            } catch (TowerException e) {
                failed++;
            }
        }
        return failed;
    }

    private static final byte[] ALIVE = {0x10};

    private static long splitRound(Tower tower, int n) {
        long failed = 0;
        for (int j = 0; j < n; j++) {
            if (directSend(tower.fh) != 1 || directReceive(tower.fh) != 1) {
                failed++;
            }
        }
        return failed;
    }

    private static long arrayRound(Tower tower, int n, boolean region) {
        long failed = 0;
        byte[] reply = new byte[1];
        for (int j = 0; j < n; j++) {
            if (arraySend(tower.fh, ALIVE, region) != 1 || arrayReceive(tower.fh, reply, region) != 1) {
                failed++;
            }
        }
        return failed;
    }

    private static long rawRound(Tower tower, int n) {
        long failed = 0;
        byte[] reply = new byte[1];
        for (int j = 0; j < n; j++) {
            if (tower.send(ALIVE, 1) != 1 || tower.receive(reply) != 1) {
                failed++;
            }
        }
        return failed;
    }

    /** Row 9: Rcx.exchange of the alive request over one direct rcx_sendrecv of it. */
    private static void layerOverCpp(boolean usb, int rounds, int n) {
        String what = "Rcx.exchange(0x10) over C++ rcx_sendrecv, " + (usb ? "USB" : "serial");
        // Two peers alike, one for each side's tower; in USB mode the library
        // opens whatever RCXUSB names at that moment.
        String device = startPeer(usb, true);
        String directDevice = startPeer(usb, true);
        Tower tower = null;
        if (usb) {
            setenv("RCXUSB", device);
        }
        try (Rcx rcx = Rcx.open(usb ? "usb" : device)) {
            tower = openTower(usb, directDevice);
            if (tower == null) {
                emit(9, what, "-", "-", "-", "-", "not measured: the direct side cannot open " + directDevice,
                        "-");
                return;
            }
            long failed = 0;
            // Three sides, in an order that turns every round: the layer, the
            // raw natives it sits on, and the direct C++ call.
            double[][] t = new double[6][rounds];
            for (int r = -200; r < rounds; r++) {
                for (int k = 0; k < 6; k++) {
                    int side = Math.floorMod(r + k, 6);
                    long t0 = System.nanoTime();
                    long took;
                    if (side == 0) {
                        failed += layerRound(rcx, n);
                        took = System.nanoTime() - t0;
                    } else if (side == 1) {
                        failed += rawRound(tower, n);
                        took = System.nanoTime() - t0;
                    } else if (side == 3) {
                        failed += splitRound(tower, n);
                        took = System.nanoTime() - t0;
                    } else if (side >= 4) {
                        failed += arrayRound(tower, n, side == 5);
                        took = System.nanoTime() - t0;
                    } else {
                        took = directExchange(tower.fh, n);
                        if (took < 0) {
                            failed++;
                        }
                    }
                    if (r >= 0) {
                        t[side][r] = (double) Math.abs(took) / n;
                    }
                }
            }
            double l = median(t[0]);
            double raw = median(t[1]);
            double d = median(t[2]);
            String verdict = failed != 0 ? "FAILED (" + failed + " bad exchanges)" : "info";
            emit(9, what, us(l), "direct " + us(d), String.format("%.3f", pairRatio(t[0], t[2])), "(none)",
                    verdict, "-");
            emit(9, "  Tower.send + Tower.receive, the natives under it", us(raw), "direct " + us(d),
                    String.format("%.3f", pairRatio(t[1], t[2])), "(none)", verdict, "-");
            double split = median(t[3]);
            emit(9, "  rcx_send + rcx_recv as two JNI calls without arrays", us(split), "direct " + us(d),
                    String.format("%.3f", pairRatio(t[3], t[2])), "(none)", verdict, "-");
            String[] arrays = {"  the same with array elements (as the natives)",
                "  the same with array regions (a stack copy)"};
            for (int i = 0; i < 2; i++) {
                double a = median(t[4 + i]);
                emit(9, arrays[i], us(a), "direct " + us(d), String.format("%.3f", pairRatio(t[4 + i], t[2])),
                        "(none)", verdict, "-");
            }
        } catch (TowerException e) {
            emit(9, what, "-", "-", "-", "-", "not measured: " + e.getMessage(), "-");
        } finally {
            if (tower != null) {
                tower.close();
            }
            stopPeers();
        }
    }

    private static String java() {
        return Path.of(System.getProperty("java.home"), "bin", "java").toString();
    }

    /** Runs a command from an empty directory; the nanoseconds to its end, or -1 when it failed. */
    private static long timed(List<String> command, File dir, String usbNode, List<String> output)
            throws IOException, InterruptedException {
        ProcessBuilder pb = new ProcessBuilder(command).directory(dir).redirectErrorStream(true);
        pb.environment().remove("RCXTTY");
        pb.environment().remove("RCXCOMM_DEBUG");
        pb.environment().put("RCXUSB", usbNode);
        long t0 = System.nanoTime();
        Process p = pb.start();
        try (BufferedReader in = new BufferedReader(
                new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = in.readLine()) != null; ) {
                output.add(line);
            }
        }
        int rc = p.waitFor();
        long took = System.nanoTime() - t0;
        return rc == 0 ? took : -1;
    }

    /**
     * Row 9: "java -jar rcxcomm.jar --port usb ping" to its answer, against an
     * unpaced USB rcxsim, over a JVM that starts and ends doing nothing; and the
     * same steps inside one JVM, timed: reaching main, loading the library from
     * the jar, opening the tower and the ping.
     */
    private static void startup(int rounds) throws IOException, InterruptedException {
        String jar = System.getProperty("rcxcomm.bench.jar");
        String sim = System.getProperty("rcxcomm.bench.rcxsim");
        String what = "rcx ping, whole process (USB rcxsim, unpaced)";
        if (jar == null || sim == null) {
            emit(9, what, "-", "-", "-", "-", "not measured: rcxcomm.bench.jar or rcxcomm.bench.rcxsim not set",
                    "-");
            return;
        }
        Process rcxsim = new ProcessBuilder(sim, "--usb").redirectError(ProcessBuilder.Redirect.DISCARD).start();
        Path empty = Files.createTempDirectory("rcxcomm-bench-");
        try {
            BufferedReader simOut = new BufferedReader(
                    new InputStreamReader(rcxsim.getInputStream(), StandardCharsets.UTF_8));
            String node = simOut.readLine();
            if (node == null) {
                emit(9, what, "-", "-", "-", "-", "not measured: rcxsim --usb did not start", "-");
                return;
            }
            String self = System.getProperty("java.class.path");
            List<String> tool = List.of(java(), "-jar", jar, "--port", "usb", "ping");
            List<String> bare = List.of(java(), "-cp", self, LayerBench.class.getName(), "--nothing");
            double[] toolT = new double[rounds];
            double[] bareT = new double[rounds];
            double[][] split = new double[4][rounds];
            long failed = 0;
            for (int r = 0; r < rounds; r++) {
                List<String> out = new ArrayList<>();
                for (int side = 0; side < 2; side++) {
                    if ((side == 0) == (r % 2 == 0)) {
                        long t = timed(tool, empty.toFile(), node, out);
                        if (t < 0) {
                            failed++;
                        }
                        toolT[r] = Math.abs(t);
                    } else {
                        bareT[r] = Math.abs(timed(bare, empty.toFile(), node, out));
                    }
                }
                // The split: the child reports its own steps; the start is taken
                // from the moment this JVM starts it, handed over as a property.
                List<String> splitCmd = List.of(java(), "-Dbench.t0=" + epochNanos(), "-cp",
                        self + File.pathSeparator + jar, LayerBench.class.getName(), "--split");
                List<String> lines = new ArrayList<>();
                if (timed(splitCmd, empty.toFile(), node, lines) < 0 || lines.isEmpty()) {
                    failed++;
                    continue;
                }
                String[] f = lines.get(lines.size() - 1).split("\t");
                for (int i = 0; i < 4 && i < f.length; i++) {
                    split[i][r] = Double.parseDouble(f[i]);
                }
            }
            double t = median(toolT);
            double b = median(bareT);
            String verdict = failed != 0 ? "FAILED (" + failed + " runs)" : "info";
            emit(9, what, ms(t), "bare JVM " + ms(b), String.format("%.2f", t / b), "(none)", verdict, "-");
            String[] names = {"JVM start, to main", "library load (from the jar)", "Rcx.open(\"usb\")",
                "ping, the exchange"};
            for (int i = 0; i < 4; i++) {
                emit(9, "  " + names[i], ms(median(split[i])), "-", "-", "(none)", "info", "-");
            }
        } finally {
            rcxsim.destroy();
            rcxsim.waitFor(5, TimeUnit.SECONDS);
            Files.deleteIfExists(empty);
        }
    }

    private static long epochNanos() {
        Instant now = Instant.now();
        return now.getEpochSecond() * 1_000_000_000L + now.getNano();
    }

    /** The child of the split: prints the nanoseconds of each step, tab-separated. */
    private static void split() throws TowerException {
        long main = epochNanos() - Long.parseLong(System.getProperty("bench.t0"));
        long t0 = System.nanoTime();
        new Tower(); // loads the library the way the tool does: the copy in the jar
        long load = System.nanoTime() - t0;
        t0 = System.nanoTime();
        try (Rcx rcx = Rcx.open("usb")) {
            long open = System.nanoTime() - t0;
            t0 = System.nanoTime();
            boolean alive = rcx.ping();
            long ping = System.nanoTime() - t0;
            if (!alive) {
                System.exit(1);
            }
            System.out.println(main + "\t" + load + "\t" + open + "\t" + ping);
        }
    }

    public static void main(String[] args) throws Exception {
        int rounds = 9;
        boolean quick = false;
        for (int i = 0; i < args.length; i++) {
            switch (args[i]) {
                case "--nothing" -> {
                    return;
                }
                case "--split" -> {
                    split();
                    return;
                }
                case "--quick" -> quick = true;
                case "--rounds" -> rounds = Integer.parseInt(args[++i]);
                default -> {
                    System.err.println("usage: LayerBench [--rounds N] [--quick]");
                    System.exit(2);
                }
            }
        }
        JavaBench.loadNatives();
        int n = quick ? 20 : 25;
        int many = quick ? 1 : 20 * rounds;
        // This thread on one CPU, both sides' peers on another, so that the
        // layer's peer and the direct side's are placed alike; released before
        // the start-up, whose processes would inherit the one CPU.
        pinClientAndPeers();
        layerOverCpp(false, many, n);
        layerOverCpp(true, many, n);
        releaseClient();
        startup(quick ? 1 : rounds);
    }
}
