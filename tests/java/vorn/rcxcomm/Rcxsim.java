package vorn.rcxcomm;

import java.io.IOException;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.TimeUnit;
import vorn.rcxcomm.testkit.Processes;
import vorn.rcxcomm.testkit.SimProcess;

/** The build's rcxsim (the property rcxcomm.test.rcxsim), its traffic kept, and the layer opened on it. */
public final class Rcxsim extends SimProcess {
    public Rcxsim(boolean usb, String... options) throws IOException {
        super(Processes.property("rcxcomm.test.rcxsim"), usb, true, List.of(options));
    }

    /**
     * The data bytes of each complement-framed request the client sent, in hex ("21 81"), in order, from the
     * rx lines of the traffic kept: what reached the RCX, however the writes were split.
     */
    public List<String> requests() {
        StringBuilder hex = new StringBuilder();
        for (String line : traffic().split("\n")) {
            if (line.startsWith("rx ")) {
                hex.append(line.substring(3).replaceAll(" \\(.*\\)$", "")).append(' ');
            }
        }
        String[] words = hex.toString().trim().split(" +");
        int[] b = new int[words.length];
        for (int i = 0; i < words.length; i++) {
            b[i] = words[i].isEmpty() ? -1 : Integer.parseInt(words[i], 16);
        }
        List<String> requests = new ArrayList<>();
        for (int at = 0; at + 2 < b.length; at++) {
            if (b[at] != 0x55 || b[at + 1] != 0xff || b[at + 2] != 0x00) {
                continue;
            }
            List<Integer> data = new ArrayList<>();
            int p = at + 3;
            for (; p + 1 < b.length && (b[p] ^ b[p + 1]) == 0xff; p += 2) {
                data.add(b[p]);
            }
            if (data.size() < 2) {
                continue;
            }
            int sum = 0;
            for (int i = 0; i < data.size() - 1; i++) {
                sum += data.get(i);
            }
            if ((sum & 0xff) == data.get(data.size() - 1)) {
                byte[] bytes = new byte[data.size() - 1];
                for (int i = 0; i < bytes.length; i++) {
                    bytes[i] = (byte) (int) data.get(i);
                }
                requests.add(HexFormat.ofDelimiter(" ").formatHex(bytes));
                at = p - 1;
            }
        }
        return requests;
    }

    /**
     * The requests from the nth on (see {@link #requests()}), once there are at least count of them: rcxsim
     * reports its traffic every few milliseconds, after the reply has gone. Waits at most a minute.
     */
    public List<String> requestsFrom(int n, int count) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.MINUTES.toNanos(1);
        List<String> all = requests();
        while (all.size() < n + count && System.nanoTime() < end) {
            Thread.sleep(5);
            all = requests();
        }
        return all.subList(Math.min(n, all.size()), all.size());
    }

    /** Opens the layer on this tower (a USB one through RCXUSB). */
    public Rcx open() throws TowerException {
        if (!isUsb()) {
            return Rcx.open(device());
        }
        try (Host.Env env = Host.env().set("RCXUSB", device())) {
            return Rcx.open("usb");
        }
    }
}
