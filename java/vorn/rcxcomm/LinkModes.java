package vorn.rcxcomm;

/**
 * The process-wide link mode, as {@link Rcx} shares it out: the library keeps one mode for
 * the whole process, so towers of only one mode may be open at a time.
 */
final class LinkModes {
    private static int serial;  // guarded by LinkModes.class
    private static int usb;     // guarded by LinkModes.class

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
     * Counts one open tower of a mode less.
     *
     * @param usbMode the mode it was claimed in
     */
    static synchronized void release(boolean usbMode) {
        if (usbMode) {
            usb--;
        } else {
            serial--;
        }
    }
}
