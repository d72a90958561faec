package vorn.rcxcomm;

import java.util.HashMap;
import java.util.Map;

/**
 * The process-wide link mode, as {@link Rcx} shares it out: the library keeps one mode for
 * the whole process, so towers of only one mode may be open at a time. Also the devices that
 * open {@link Rcx} objects hold, reachable or not, which an open of the same device waits for.
 */
final class LinkModes {
    private static int serial;  // guarded by LinkModes.class
    private static int usb;     // guarded by LinkModes.class
    private static final Map<String, Integer> HELD = new HashMap<>();  // guarded by LinkModes.class

    private LinkModes() {}

    /**
     * Counts one more open tower of a mode.
     *
     * @param usbMode true for USB, false for serial
     * @throws IllegalStateException when a tower of the other mode is open
     */
    static synchronized void claim(boolean usbMode) {
        if (usbMode ? serial > 0 : usb > 0) {
            String open = usbMode ? "serial" : "USB";
            throw new IllegalStateException("a " + open + " tower is open, and the link mode is shared by the whole "
                    + "process: close it before opening a " + (usbMode ? "USB" : "serial") + " tower");
        }
        if (usbMode) {
            usb++;
        } else {
            serial++;
        }
    }

    /**
     * Counts one more object that holds a device, once it has opened it.
     *
     * @param device the device's path, as the library opened it
     */
    static synchronized void hold(String device) {
        HELD.merge(device, 1, Integer::sum);
    }

    /**
     * Whether an object of this process holds a device: one not yet closed, nor yet collected.
     *
     * @param device the device's path
     * @return true while one does
     */
    static synchronized boolean holds(String device) {
        return HELD.containsKey(device);
    }

    /**
     * Counts one open tower of a mode less, and the device it held, after its descriptor is closed.
     *
     * @param usbMode the mode it was claimed in
     * @param device the device it held, or null when it opened none
     */
    static synchronized void release(boolean usbMode, String device) {
        if (usbMode) {
            usb--;
        } else {
            serial--;
        }
        if (device != null) {
            HELD.computeIfPresent(device, (d, n) -> n == 1 ? null : n - 1);
        }
    }
}
