package vorn.rcxcomm.bench;

import java.util.Arrays;
import vorn.rcxcomm.Tower;

/**
 * The Java side of the benchmarks: the alive check through {@link Tower#isAlive()}
 * against the same check called directly in C++, in this one process, rounds
 * alternating. Prints the same tab-separated lines as rcxcomm_measure.
 *
 * <p>Needs the properties {@code rcxcomm.library} (the library) and
 * {@code rcxcomm.bench.jni} (this benchmark's natives). Arguments:
 * {@code [--rounds N] [--quick]}.
 */
public final class JavaBench {
    private static native String startPeer(boolean usb);

    private static native void stopPeer();

    private static native long directAlive(long fh, int n);

    private static native int usbFlag();

    private static native void setenv(String name, String value);

    private JavaBench() {}

    private static double median(double[] v) {
        double[] s = v.clone();
        Arrays.sort(s);
        int m = s.length / 2;
        return s.length % 2 == 1 ? s[m] : (s[m - 1] + s[m]) / 2;
    }

    private static void emit(int row, String what, String measured, String reference, String ratio, String goal,
            String verdict, String calls) {
        System.out.println(row + "\t" + what + "\t" + measured + "\t" + reference + "\t" + ratio + "\t" + goal + "\t"
                + verdict + "\t" + calls);
    }

    private static String us(double ns) {
        return String.format("%.1f us", ns / 1000);
    }

    private static void javaOverCpp(boolean usb, int rounds, int n) {
        String what = "Java isAlive() over C++ rcx_is_alive, " + (usb ? "USB" : "serial");
        String device = startPeer(usb);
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
            for (int i = 0; i < 10; i++) {
                for (int j = 0; j < n; j++) {
                    if (tower.isAlive() != 1) failed++;
                }
                if (directAlive(tower.fh, n) < 0) failed++;
            }
            double[] java = new double[rounds];
            double[] direct = new double[rounds];
            for (int r = 0; r < rounds; r++) {
                for (int side = 0; side < 2; side++) {
                    if ((side == 0) == (r % 2 == 0)) {
                        long t0 = System.nanoTime();
                        for (int j = 0; j < n; j++) {
                            if (tower.isAlive() != 1) failed++;
                        }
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
            double ratio = j / d;
            String verdict = failed != 0 ? "FAILED (" + failed + " bad checks)" : ratio <= 1.03 ? "ok" : "MISSED";
            emit(5, what, us(j), "direct " + us(d), String.format("%.3f", ratio), "<= 1.03", verdict, "-");
        } finally {
            tower.close();
            stopPeer();
        }
    }

    public static void main(String[] args) {
        int rounds = 9;
        boolean quick = false;
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--quick")) {
                quick = true;
                rounds = 1;
            } else if (args[i].equals("--rounds") && i + 1 < args.length) {
                rounds = Integer.parseInt(args[++i]);
            } else {
                System.err.println("usage: JavaBench [--rounds N] [--quick]");
                System.exit(2);
            }
        }
        new Tower(); // loads the library before the natives below link against it
        System.load(System.getProperty("rcxcomm.bench.jni"));
        // Many short rounds, as in rcxcomm_measure's unpaced rows.
        int n = quick ? 20 : 100;
        javaOverCpp(false, quick ? 1 : 5 * rounds, n);
        javaOverCpp(true, quick ? 1 : 5 * rounds, n);
    }
}
