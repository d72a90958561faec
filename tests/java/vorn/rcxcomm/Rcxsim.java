package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * rcxsim as a process of its own, as users run it; its first line of output names the device. The JVM must
 * be given the tool's path as the property rcxcomm.test.rcxsim.
 */
public final class Rcxsim implements AutoCloseable {
    private final Process process;
    private final String device;
    private final boolean usb;
    private final StringBuffer traffic = new StringBuffer();

    public Rcxsim(boolean usb, String... options) throws IOException {
        String path = System.getProperty("rcxcomm.test.rcxsim");
        assertNotNull(path, "rcxcomm.test.rcxsim not given");
        List<String> cmd = new ArrayList<>(List.of(path));
        if (usb) {
            cmd.add("--usb");
        }
        cmd.addAll(List.of(options));
        this.usb = usb;
        process = new ProcessBuilder(cmd).start();
        Thread reader = new Thread(() -> {
            try {
                process.getErrorStream().transferTo(new OutputStream() {
                    @Override
                    public void write(int b) {
                        traffic.append((char) b);
                    }
                });
            } catch (IOException e) {
                // rcxsim ended
            }
        });
        reader.setDaemon(true);
        reader.start();
        BufferedReader lines = new BufferedReader(new InputStreamReader(process.getInputStream(),
                StandardCharsets.UTF_8));
        device = lines.readLine();
        assertNotNull(device, () -> "rcxsim printed no device: " + traffic);
    }

    public String device() {
        return device;
    }

    /** What rcxsim reported on standard error so far: its traffic and messages. */
    public String traffic() {
        return traffic.toString();
    }

    /** Opens the layer on this tower (a USB one through RCXUSB). */
    public Rcx open() throws TowerException {
        if (!usb) {
            return Rcx.open(device);
        }
        try (Host.Env env = Host.env().set("RCXUSB", device)) {
            return Rcx.open("usb");
        }
    }

    @Override
    public void close() throws InterruptedException {
        process.destroy();
        if (!process.waitFor(10, TimeUnit.SECONDS)) {
            process.destroyForcibly();
        }
    }
}
