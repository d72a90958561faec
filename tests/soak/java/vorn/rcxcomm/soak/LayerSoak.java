package vorn.rcxcomm.soak;

import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;

import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.TowerException;
import vorn.rcxcomm.testkit.LineTime;
import vorn.rcxcomm.testkit.SimProcess;

/**
 * Fault soak of the Java layer: {@link Rcx#exchange} through rcxsim, run as a process of its own with its
 * fault options, in one link mode.
 *
 * <p>The requests and the state they are checked against come from the model shared with the C++ soak: every
 * value returned must be the one the virtual RCX holds (a variable as set, a constant, a fixed answer, a timer
 * reading within the call), or the call must throw a {@link TowerException}; anything else, or a call that
 * outlasts its bound, fails the run.
 *
 * <pre>
 * usage: LayerSoak --rcxsim PATH --profiles FILE --mode serial|usb [--calls N] [--seed N] [--profile NAME]...
 *                  [--long]
 * </pre>
 * USB mode opens "usb", so RCXUSB must name a path for rcxsim to link to its device.
 */
public final class LayerSoak {
    private static final double REPLY_WAIT_S = 0.5;
    // What a retry may add: the link's drain of a rejected reply.
    private static final double DRAIN_BOUND_S = 2.0;
    // What a call may wait before its first transmission, for answers to an earlier request of its form.
    private static final double HOLD_S = Rcx.REPLY_BOUND_MILLIS / 1000.0 + 0.1;
    private static final double SLACK_S = 1.0;
    private static final double WAKEUP_BOUND_S = 4.0 + 0.5 + 1.0;
    private static final int CALLS_AFTER_GONE = 2;
    private static final int OPEN_TRIES = 3;

    private record Profile(String name, List<String> options, boolean longOnly) {
        boolean hangsUp() {
            return options.contains("--hangup-after");
        }

        int baud() {
            int at = options.indexOf("--baud");
            return at < 0 ? 0 : Integer.parseInt(options.get(at + 1));
        }
    }

    // rcxsim hangs up only once the line has been quiet for a moment; a client that pauses now and then, as
    // programs do, gives it one.
    private static final int PAUSE_EVERY = 5;
    private static final long PAUSE_MS = 300;

    private static final class Tally {
        long calls;
        long good;
        long wrong;
        long gone;
        long afterGone;
        long reopens;
        long overTime;
        long bad;
        double longest;
        final Map<Integer, Long> codes = new TreeMap<>();
        final Map<String, Long> openFailures = new TreeMap<>();

        long failures() {
            return wrong + overTime + bad;
        }

        void add(Tally t) {
            calls += t.calls;
            good += t.good;
            wrong += t.wrong;
            gone += t.gone;
            afterGone += t.afterGone;
            reopens += t.reopens;
            overTime += t.overTime;
            bad += t.bad;
            longest = Math.max(longest, t.longest);
            t.codes.forEach((k, v) -> codes.merge(k, v, Long::sum));
            t.openFailures.forEach((k, v) -> openFailures.merge(k, v, Long::sum));
        }
    }

    private final String rcxsim;
    private final boolean usb;
    private final long calls;
    private final long seed;
    private final Profile profile;
    private final Model model;
    private final Tally tally = new Tally();
    private SimProcess sim;
    private Rcx rcx;

    private LayerSoak(String rcxsim, boolean usb, long calls, long seed, Profile profile, Model model) {
        this.rcxsim = rcxsim;
        this.usb = usb;
        this.calls = calls;
        this.seed = seed;
        this.profile = profile;
        this.model = model;
    }

    private Tally run() throws IOException, InterruptedException {
        try {
            if (!open()) {
                tally.bad++;
                return tally;
            }
            for (long i = 0; i < calls; i++) {
                boolean gone = call(false);
                if (profile.hangsUp() && i % PAUSE_EVERY == PAUSE_EVERY - 1) {
                    Thread.sleep(PAUSE_MS);
                }
                if (gone || !sim.process().isAlive()) {
                    // rcxsim exits a moment after it hangs up; a tower reported gone while it still runs
                    // is a false alarm.
                    if (!sim.process().waitFor(3, TimeUnit.SECONDS)) {
                        tally.bad++;
                        System.err.printf("%s %s: the layer said the tower is gone, but rcxsim still runs%n",
                                mode(), profile.name());
                    }
                    for (int k = 0; k < CALLS_AFTER_GONE; k++) {
                        call(true);
                    }
                    rcx.close();
                    rcx = null;
                    tally.reopens++;
                    if (!open()) {
                        tally.bad++;
                        break;
                    }
                }
            }
        } finally {
            if (rcx != null) {
                rcx.close();
            }
            stopSim();
        }
        if (profile.hangsUp() && tally.reopens == 0) {
            tally.bad++;
            System.err.printf("%s %s: no hang-up met: give more calls%n", mode(), profile.name());
        }
        return tally;
    }

    private boolean open() throws IOException, InterruptedException {
        for (int attempt = 0; attempt < OPEN_TRIES; attempt++) {
            String device = startSim(attempt);
            if (device == null) {
                return false;
            }
            long start = System.nanoTime();
            try {
                rcx = Rcx.open(usb ? "usb" : device);
                return true;
            } catch (TowerException e) {
                // A noisy line may garble every echo of the wake-up; another wake-up may pass.
                tally.openFailures.merge(e.getMessage(), 1L, Long::sum);
            } finally {
                checkTime("open", start, WAKEUP_BOUND_S);
            }
        }
        return false;
    }

    private String startSim(int attempt) throws IOException {
        stopSim();
        List<String> options = new ArrayList<>(profile.options());
        options.addAll(List.of("--seed", Long.toString(seed + 10 * tally.reopens + attempt)));
        if (usb) {
            String link = System.getenv("RCXUSB");
            if (link == null || link.isEmpty()) {
                throw new IllegalStateException("USB mode opens \"usb\": set RCXUSB to a path for rcxsim to link");
            }
            options.addAll(List.of("--link", Path.of(link).toAbsolutePath().toString()));
        }
        model.simLaunched();
        try {
            sim = new SimProcess(rcxsim, usb, false, options);
        } catch (IOException e) {
            System.err.println(e.getMessage());
            return null;
        }
        model.simReady();
        return sim.device();
    }

    private void stopSim() {
        if (sim != null) {
            sim.close();
            sim = null;
        }
    }

    /** One call; true when it found the tower gone. */
    private boolean call(boolean afterGone) {
        tally.calls++;
        if (afterGone) {
            tally.afterGone++;
        }
        byte[] data = model.next();
        String kind = model.kind();
        int replyLength = model.replyLength();
        int attempts = model.between(1, 5);
        rcx.attempts(attempts);
        long start = System.nanoTime();
        try {
            byte[] got = replyLength < 0 ? rcx.exchange(data) : rcx.exchange(data, replyLength);
            String wrong = model.check(got);
            if (afterGone) {
                bad(kind, "a reply after the tower was gone");
            } else if (wrong.isEmpty()) {
                tally.good++;
            } else {
                tally.wrong++;
                System.err.printf("%s %s %s: %s%n", mode(), profile.name(), kind, wrong);
            }
            return false;
        } catch (TowerException e) {
            model.failed();
            tally.codes.merge(e.code(), 1L, Long::sum);
            if (e.isGone()) {
                tally.gone++;
            }
            return e.isGone();
        } catch (RuntimeException e) {
            model.failed();
            bad(kind, e.toString());
            return false;
        } finally {
            checkTime(kind, start, bound(attempts, data.length));
        }
    }

    // Each attempt its reply wait and a drain, on a paced line the bytes' own time (the longest reply, an echo
    // and a stale reply besides), and a wait for an earlier request's answers first.
    private double bound(int attempts, int requestLength) {
        double line = LineTime.of(2 * requestLength + 5 + 2 * (2 * 189 + 5), profile.baud()).toNanos() / 1e9;
        return HOLD_S + attempts * (REPLY_WAIT_S + DRAIN_BOUND_S + line) + SLACK_S;
    }

    private void checkTime(String what, long startNanos, double bound) {
        double took = (System.nanoTime() - startNanos) / 1e9;
        tally.longest = Math.max(tally.longest, took);
        if (took > bound) {
            tally.overTime++;
            System.err.printf("%s %s %s: %.2f s, bound %.2f s%n", mode(), profile.name(), what, took, bound);
        }
    }

    private void bad(String kind, String what) {
        tally.bad++;
        System.err.printf("%s %s %s: %s%n", mode(), profile.name(), kind, what);
    }

    private String mode() {
        return usb ? "usb" : "serial";
    }

    private static void printRow(String mode, String profile, Tally t) {
        StringBuilder codes = new StringBuilder();
        t.codes.forEach((k, v) -> codes.append(' ').append(k).append(':').append(v));
        System.out.printf("java %-6s %-11s calls %5d good %5d TowerException%s gone %d after-gone %d reopens %d"
                + " open-failures %d longest %.2f s | wrong %d over-time %d bad %d%n",
                mode, profile, t.calls, t.good, codes.length() == 0 ? " none" : codes, t.gone, t.afterGone,
                t.reopens, t.openFailures.values().stream().mapToLong(Long::longValue).sum(), t.longest, t.wrong,
                t.overTime, t.bad);
        t.openFailures.forEach((k, v) -> System.out.printf("    open failed %d x: %s%n", v, k));
    }

    private static int usage() {
        System.err.println("usage: LayerSoak --rcxsim PATH --profiles FILE --mode serial|usb [--calls N] "
                + "[--seed N] [--profile NAME]... [--long]");
        return 2;
    }

    private static int main2(String[] args) throws IOException, InterruptedException {
        String rcxsim = null;
        String profilesFile = null;
        Boolean usb = null;
        long calls = 40;
        long seed = 1;
        boolean longMode = false;
        List<String> chosen = new ArrayList<>();
        for (int i = 0; i < args.length; i++) {
            String a = args[i];
            if (a.equals("--long")) {
                longMode = true;
                continue;
            }
            if (i + 1 >= args.length) {
                return usage();
            }
            String v = args[++i];
            switch (a) {
                case "--rcxsim" -> rcxsim = v;
                case "--profiles" -> profilesFile = v;
                case "--mode" -> usb = v.equals("usb") ? Boolean.TRUE : v.equals("serial") ? Boolean.FALSE : null;
                case "--calls" -> calls = Long.parseLong(v);
                case "--seed" -> seed = Long.parseLong(v);
                case "--profile" -> chosen.add(v);
                default -> {
                    return usage();
                }
            }
        }
        if (rcxsim == null || profilesFile == null || usb == null || calls < 1) {
            return usage();
        }
        String[][] rows = Model.profiles(profilesFile);
        if (rows == null) {
            return 2;
        }
        List<Profile> profiles = new ArrayList<>();
        for (String[] row : rows) {
            profiles.add(new Profile(row[0], List.of(row).subList(2, row.length), row[1].equals("long")));
        }
        for (String name : chosen) {
            if (profiles.stream().noneMatch(p -> p.name().equals(name))) {
                System.err.println("no profile " + name);
                return usage();
            }
        }
        Tally total = new Tally();
        try (Model model = new Model(seed)) {
            for (Profile p : profiles) {
                boolean run = chosen.isEmpty() ? !p.longOnly() || longMode : chosen.contains(p.name());
                if (!run) {
                    continue;
                }
                Tally t = new LayerSoak(rcxsim, usb, calls, seed, p, model).run();
                printRow(usb ? "usb" : "serial", p.name(), t);
                total.add(t);
            }
        }
        printRow("all", "", total);
        return total.failures() == 0 ? 0 : 1;
    }

    public static void main(String[] args) throws IOException, InterruptedException {
        System.exit(main2(args));
    }
}
