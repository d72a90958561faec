package vorn.rcxcomm.testkit;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;

/**
 * rcxsim as a process of its own, as users run it. Its first line of output names the device, and any
 * {@code --link} it was given already points there. Its standard input stays open while it runs.
 */
public class SimProcess implements AutoCloseable {
    /** How long rcxsim may take to end when asked, and a client to open its device. */
    private static final long BOUND_SECONDS = 60;

    private final Process process;
    private final String device;
    private final boolean usb;
    private final StringBuffer traffic;

    /**
     * Starts program (rcxsim) with options; a USB tower when usb ({@code --usb} is added). With keepTraffic
     * what it says on standard error is kept for {@link #traffic()}; else it is discarded (a long soak's
     * traffic would fill the heap it measures).
     */
    public SimProcess(String program, boolean usb, boolean keepTraffic, List<String> options) throws IOException {
        List<String> cmd = new ArrayList<>(List.of(program));
        if (usb) {
            cmd.add("--usb");
        }
        cmd.addAll(options);
        this.usb = usb;
        ProcessBuilder builder = new ProcessBuilder(cmd);
        if (!keepTraffic) {
            builder.redirectError(ProcessBuilder.Redirect.DISCARD);
        }
        process = builder.start();
        traffic = keepTraffic ? new StringBuffer() : null;
        if (keepTraffic) {
            Thread reader = new Thread(() -> copy(process.getErrorStream(), traffic), "rcxsim stderr");
            reader.setDaemon(true);
            reader.start();
        }
        device = firstLine(process.getInputStream());
        if (device == null) {
            close();
            throw new IOException("rcxsim printed no device" + (keepTraffic ? ": " + traffic : ""));
        }
    }

    private static void copy(InputStream in, StringBuffer to) {
        try {
            in.transferTo(new OutputStream() {
                @Override
                public void write(int b) {
                    to.append((char) b);
                }
            });
        } catch (IOException e) {
            // rcxsim ended
        }
    }

    /** The line up to its newline, or null at the end of the stream before one. */
    private static String firstLine(InputStream in) throws IOException {
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        for (int c; (c = in.read()) != '\n'; ) {
            if (c < 0) {
                return null;
            }
            line.write(c);
        }
        return line.toString(StandardCharsets.UTF_8);
    }

    /** The virtual tower's device: a serial port's path, or the USB tower's node. */
    public final String device() {
        return device;
    }

    public final boolean isUsb() {
        return usb;
    }

    /** What rcxsim said on standard error so far (its traffic and messages), if it was kept. */
    public final String traffic() {
        return traffic == null ? "(not kept)" : traffic.toString();
    }

    public final Process process() {
        return process;
    }

    /**
     * Waits, at most a minute, until client has opened the device for its work: it holds it open, and
     * rcxsim has heard from a client (kept traffic shows an "rx" line). A check that opens and closes the
     * device first (the tool probes a port before it opens it) sends nothing, and a test that ended rcxsim
     * after seeing only that would leave the client to open the name later, when the kernel may have given
     * it to another test's pseudo-terminal. For a tower with one client.
     */
    public final void awaitOpenBy(Process client) throws InterruptedException {
        if (traffic == null) {
            throw new IllegalStateException("awaitOpenBy needs rcxsim's traffic kept");
        }
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(BOUND_SECONDS);
        while (!(holds(client.pid()) && heard())) {
            if (System.nanoTime() > end || !client.isAlive()) {
                throw new AssertionError(device + " was never opened by process " + client.pid()
                        + "; rcxsim said: " + traffic());
            }
            Thread.sleep(20);
        }
    }

    private boolean heard() {
        String said = traffic.toString();
        return said.startsWith("rx ") || said.contains("\nrx ");
    }

    private boolean holds(long pid) {
        try (Stream<Path> fds = Files.list(Path.of("/proc/" + pid + "/fd"))) {
            return fds.anyMatch(fd -> {
                try {
                    return Files.readSymbolicLink(fd).toString().equals(device);
                } catch (IOException e) {
                    return false;  // closed meanwhile
                }
            });
        } catch (IOException e) {
            return false;  // not started yet, or ended
        }
    }

    /** Asks rcxsim to end (SIGTERM), and kills it if it has not within a minute. */
    @Override
    public void close() {
        process.destroy();
        try {
            if (!process.waitFor(BOUND_SECONDS, TimeUnit.SECONDS)) {
                process.destroyForcibly().waitFor();
            }
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }
}
