package vorn.rcxcomm;

import java.io.IOException;
import java.util.List;
import vorn.rcxcomm.testkit.Processes;
import vorn.rcxcomm.testkit.SimProcess;

/** The build's rcxsim (the property rcxcomm.test.rcxsim), its traffic kept, and the layer opened on it. */
public final class Rcxsim extends SimProcess {
    public Rcxsim(boolean usb, String... options) throws IOException {
        super(Processes.property("rcxcomm.test.rcxsim"), usb, true, List.of(options));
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
