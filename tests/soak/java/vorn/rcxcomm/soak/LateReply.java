package vorn.rcxcomm.soak;

import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;

import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.TowerException;
import vorn.rcxcomm.testkit.SimProcess;

/**
 * A late reply to an earlier request never passes for the answer to a later one with the same opcode.
 *
 * <p>Here a transfer-data block with a wrong checksum (answer ba 03) is answered 600 ms late, after its wait
 * has ended; then a set-message, which awaits nothing; then a good block (answer ba 00). The toggle bit of the
 * second block must differ from the first's even though another opcode went between, so the late ba 03 does
 * not answer it.
 *
 * <pre>
 * usage: LateReply RCXSIM   (RCXUSB names a path for rcxsim to link its USB device to)
 * </pre>
 * Exit status 0 when both link modes hand back only the right answer, 1 when either does not.
 */
public final class LateReply {
    private static final byte[] WRONG_SUM = {0x45, 0, 0, 1, 0, 0x11, 0x12};  // answer ba 03
    private static final byte[] RIGHT_SUM = {0x45, 1, 0, 1, 0, 0x11, 0x11};  // answer ba 00
    private static final byte[] SET_MESSAGE = {(byte) 0xf7, 1};            // never answered

    private static boolean run(String rcxsim, boolean usb) throws IOException, InterruptedException {
        List<String> options = new ArrayList<>(List.of("--late", "1"));
        if (usb) {
            options.addAll(List.of("--link", Path.of(System.getenv("RCXUSB")).toAbsolutePath().toString()));
        }
        try (SimProcess sim = new SimProcess(rcxsim, usb, false, options);
                Rcx rcx = Rcx.open(usb ? "usb" : sim.device())) {
            rcx.attempts(1);
            try {
                rcx.exchange(WRONG_SUM);
            } catch (TowerException expected) {
                // its answer comes after the wait
            }
            rcx.exchange(SET_MESSAGE);
            byte[] got;
            try {
                got = rcx.exchange(RIGHT_SUM);
            } catch (TowerException e) {
                System.out.println((usb ? "usb" : "serial") + ": failed, which is sound: " + e.getMessage());
                return true;
            }
            boolean right = got.length == 2 && got[1] == 0;
            System.out.println((usb ? "usb" : "serial") + ": transfer-data returned "
                    + HexFormat.ofDelimiter(" ").formatHex(got) + (right ? "" : ", the answer to the block before")
                    + " (its own answer is ba 00)");
            return right;
        }
    }

    public static void main(String[] args) throws IOException, InterruptedException {
        if (args.length != 1 || System.getenv("RCXUSB") == null) {
            System.err.println("usage: LateReply RCXSIM (with RCXUSB set)");
            System.exit(2);
        }
        boolean serial = run(args[0], false);
        boolean usb = run(args[0], true);
        System.exit(serial && usb ? 0 : 1);
    }
}
