package vorn.rcxcomm.bench;

import java.util.Arrays;
import vorn.rcxcomm.Tower;

/**
 * The Java side of the benchmarks: the alive check through {@link Tower#isAlive()}
 * against the same check called directly in C++, in this one process, rounds
 * alternating. Prints the same tab-separated lines as rcxcomm_measure.
 *
 * <p>Needs the properties {@code rcxcomm.library} (the library) and
 * {@code rcxcomm.bench.jni} (the natives below). Arguments:
 * {@code [--rounds N] [--quick]}.
 */
public final class JavaBench {
    static native String startPeer(boolean usb, boolean answerOpcode);

    static native void stopPeers();

    static native long directAlive(long fh, int n);

    static native long directExchange(long fh, int n);

    static native int directSend(long fh);

    static native int directReceive(long fh);

    static native int arraySend(long fh, byte[] data, boolean region);

    static native int arrayReceive(long fh, byte[] data, boolean region);

    static native int usbFlag();

    private static native int lookupAlive(Tower tower, boolean cached);

    static native void pinClientAndPeers();

    static native void releaseClient();

    static native void setenv(String name, String value);

    private JavaBench() {}

    /** The median of a[i] / b[i]: each pair ran back to back, so the machine's drift cancels. */
    static double pairRatio(double[] a, double[] b) {
        double[] r = new double[a.length];
        for (int i = 0; i < a.length; i++) {
            r[i] = a[i] / b[i];
        }
        return median(r);
    }

    static double median(double[] v) {
        double[] s = v.clone();
        Arrays.sort(s);
        int m = s.length / 2;
        return s.length % 2 == 1 ? s[m] : (s[m - 1] + s[m]) / 2;
    }

    static void emit(int row, String what, String measured, String reference, String ratio, String goal,
            String verdict, String calls) {
        System.out.println(row + "\t" + what + "\t" + measured + "\t" + reference + "\t" + ratio + "\t" + goal + "\t"
                + verdict + "\t" + calls);
    }

    static String us(double ns) {
        return String.format("%.1f us", ns / 1000);
    }

    /**
     * Where the Java side's time goes: a static native that finds the tower's
     * descriptor as the Tower natives do (class, field ID, field, on every
     * call), and one that looks the field ID up only once, each against the
     * direct loop.
     */
    private static void lookups(Tower tower, int rounds, int n) {
        double[][] t = new double[3][rounds];
        long failed = 0;
        for (int r = -100; r < rounds; r++) {
            for (int k = 0; k < 3; k++) {
                int side = Math.floorMod(r + k, 3);
                long t0 = System.nanoTime();
                long took;
                if (side == 2) {
                    took = Math.abs(directAlive(tower.fh, n));
                } else {
                    failed += lookupRound(tower, n, side == 1);
                    took = System.nanoTime() - t0;
                }
                if (r >= 0) {
                    t[side][r] = (double) took / n;
                }
            }
        }
        String verdict = failed != 0 ? "FAILED (" + failed + " bad checks)" : "info";
        String[] names = {"  through a native that looks up fh on every call, as the bridge does",
            "  the same with the field ID looked up once"};
        for (int i = 0; i < 2; i++) {
            emit(5, names[i], us(median(t[i])), "direct " + us(median(t[2])),
                    String.format("%.3f", pairRatio(t[i], t[2])), "(none)", verdict, "-");
        }
    }

    private static long lookupRound(Tower tower, int n, boolean cached) {
        long failed = 0;
        for (int j = 0; j < n; j++) {
            if (lookupAlive(tower, cached) != 1) {
                failed++;
            }
        }
        return failed;
    }

    // Its own small method, so that the JIT compiles it during the warm-up.
    private static long javaRound(Tower tower, int n) {
        long failed = 0;
        for (int j = 0; j < n; j++) {
            if (tower.isAlive() != 1) {
                failed++;
            }
        }
        return failed;
    }

    private static void javaOverCpp(boolean usb, int rounds, int n) {
        String what = "Java isAlive() over C++ rcx_is_alive, " + (usb ? "USB" : "serial");
        String device = startPeer(usb, false);
        Tower tower = new Tower();
        int rc;
        if (usb) {
            setenv("RCXUSB", device);
            rc = tower.open("usb");
        } else {
            rc = tower.open(device);
        }
        try {
            if (rc != 0) {
                emit(5, what, "-", "-", "-", "-", "not measured: open gave " + Tower.strerror(rc), "-");
                return;
            }
            if (usbFlag() != (usb ? 1 : 0)) {
                emit(5, what, "-", "-", "-", "-", "not measured: the natives see another copy of the library", "-");
                return;
            }
            long failed = 0;
            // Warm-up, so that the loop below is compiled before it is timed.
            for (int i = 0; i < 300; i++) {
                failed += javaRound(tower, n);
                if (directAlive(tower.fh, n) < 0) {
                    failed++;
                }
            }
            double[] java = new double[rounds];
            double[] direct = new double[rounds];
            for (int r = 0; r < rounds; r++) {
                for (int side = 0; side < 2; side++) {
                    if ((side == 0) == (r % 2 == 0)) {
                        long t0 = System.nanoTime();
                        failed += javaRound(tower, n);
                        java[r] = (double) (System.nanoTime() - t0) / n;
                    } else {
                        long took = directAlive(tower.fh, n);
                        if (took < 0) failed++;
                        direct[r] = (double) Math.abs(took) / n;
                    }
                }
            }
            double j = median(java);
            double d = median(direct);
            double ratio = pairRatio(java, direct);
            String verdict = failed != 0 ? "FAILED (" + failed + " bad checks)" : ratio <= 1.03 ? "ok" : "MISSED";
            emit(5, what, us(j), "direct " + us(d), String.format("%.3f", ratio), "<= 1.03", verdict, "-");
            lookups(tower, rounds, n);
        } finally {
            tower.close();
            stopPeers();
        }
    }

    /**
     * Row 5 without the line: the same calls on a tower that was never opened
     * (descriptor -1, every write fails at once), which leaves the cost of the
     * Java call itself.
     */
    private static void javaCallCost(int rounds, int n) {
        Tower tower = new Tower();
        double[] java = new double[rounds];
        double[] direct = new double[rounds];
        for (int r = -10; r < rounds; r++) {
            for (int side = 0; side < 2; side++) {
                if ((side == 0) == (r % 2 == 0)) {
                    long t0 = System.nanoTime();
                    for (int j = 0; j < n; j++) {
                        tower.isAlive();
                    }
                    if (r >= 0) {
                        java[r] = (double) (System.nanoTime() - t0) / n;
                    }
                } else {
                    long took = Math.abs(directAlive(tower.fh, n));
                    if (r >= 0) {
                        direct[r] = (double) took / n;
                    }
                }
            }
        }
        double j = median(java);
        double d = median(direct);
        emit(5, "  the same on descriptor -1 (no I/O): the Java call's own cost",
                String.format("%.0f ns (+%.0f ns)", j, j - d), String.format("direct %.0f ns", d),
                String.format("%.3f", pairRatio(java, direct)), "(none)", "info", "-");
    }

    /** Loads the library, then these natives, which link against it. */
    static void loadNatives() {
        new Tower();
        System.load(System.getProperty("rcxcomm.bench.jni"));
    }

    public static void main(String[] args) {
        int rounds = 9;
        boolean quick = false;
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--quick")) {
                quick = true;
            } else if (args[i].equals("--rounds") && i + 1 < args.length) {
                rounds = Integer.parseInt(args[++i]);
            } else {
                System.err.println("usage: JavaBench [--rounds N] [--quick]");
                System.exit(2);
            }
        }
        loadNatives();
        // This thread on one CPU, the peers on another, as in rcxcomm_measure.
        pinClientAndPeers();
        // Many short rounds, as in rcxcomm_measure's unpaced rows: each side
        // then sees the same drift of the machine.
        int n = quick ? 20 : 25;
        int many = quick ? 1 : 20 * rounds;
        javaOverCpp(false, many, n);
        javaOverCpp(true, many, n);
        javaCallCost(many, quick ? 100 : 10000);
    }
}
