package vorn.rcxcomm.bench;

import java.io.IOException;
import java.util.Arrays;
import java.util.List;
import vorn.rcxcomm.Tower;
import vorn.rcxcomm.testkit.Processes;
import vorn.rcxcomm.testkit.SimProcess;

/**
 * The Java side of the benchmarks: the alive check through {@link Tower#isAlive()}
 * against the same check called directly in C++, in this one process, rounds
 * alternating, against rcxsim answering at once. Prints the same tab-separated
 * lines as rcxcomm_measure.
 *
 * <p>Needs the properties {@code rcxcomm.library} (the library),
 * {@code rcxcomm.bench.jni} (the natives below) and {@code rcxcomm.bench.rcxsim}.
 * Arguments: {@code [--rounds N] [--quick]}.
 */
public final class JavaBench {
    static native long directAlive(long fh, int n);

    static native int usbFlag();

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

    static void emit(String what, String measured, String reference, String ratio, String goal, String verdict) {
        System.out.println("5\t" + what + "\t" + measured + "\t" + reference + "\t" + ratio + "\t" + goal + "\t"
                + verdict + "\t-");
    }

    static String us(double ns) {
        return String.format("%.1f us", ns / 1000);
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

    private static void javaOverCpp(boolean usb, int rounds, int n) throws IOException {
        String what = "Java isAlive() over C++ rcx_is_alive, " + (usb ? "USB" : "serial");
        SimProcess sim;
        try {
            sim = new SimProcess(Processes.property("rcxcomm.bench.rcxsim"), usb, false, List.of());
        } catch (IOException e) {
            emit(what, "-", "-", "-", "-", "not measured: " + e.getMessage());
            return;
        }
        Tower tower = new Tower();
        try {
            String device = sim.device();
            int rc;
            if (usb) {
                setenv("RCXUSB", device);
                rc = tower.open("usb");
            } else {
                rc = tower.open(device);
            }
            if (rc != 0) {
                emit(what, "-", "-", "-", "-", "not measured: open gave " + Tower.strerror(rc));
                return;
            }
            if (usbFlag() != (usb ? 1 : 0)) {
                emit(what, "-", "-", "-", "-", "not measured: the natives see another copy of the library");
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
                        if (took < 0) {
                            failed++;
                        }
                        direct[r] = (double) Math.abs(took) / n;
                    }
                }
            }
            double ratio = pairRatio(java, direct);
            String verdict = failed != 0 ? "FAILED (" + failed + " bad checks)" : ratio <= 1.03 ? "ok" : "MISSED";
            emit(what, us(median(java)), "direct " + us(median(direct)), String.format("%.3f", ratio), "<= 1.03",
                    verdict);
        } finally {
            tower.close();
            sim.close();
        }
    }

    public static void main(String[] args) throws IOException {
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
        // The library first, then these natives, which link against it.
        new Tower();
        System.load(Processes.property("rcxcomm.bench.jni"));
        // Many short rounds, as in rcxcomm_measure's unpaced rows: each side
        // then sees the same drift of the machine.
        int n = quick ? 20 : 25;
        int many = quick ? 1 : 20 * rounds;
        javaOverCpp(false, many, n);
        javaOverCpp(true, many, n);
    }
}
