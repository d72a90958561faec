/**
 * Talk to an RCX unit through an infrared tower, on a serial port or a USB tower's device.
 *
 * <p>{@link vorn.rcxcomm.Rcx} is where to start: open a tower with {@link vorn.rcxcomm.Rcx#open(String)}
 * ("/dev/ttyS0", "usb", or null for the port RCXTTY names), ask the RCX things, and close it, best with
 * try-with-resources. Each request is retried and its reply checked against it, so that a call never returns
 * another request's answer. Failures are {@link vorn.rcxcomm.TowerException}s, checked, whose message names
 * the port, the reason and what to try.
 *
 * <pre>{@code
 * try (Rcx rcx = Rcx.open("/dev/ttyS0")) {
 *     int level = rcx.batteryMillivolts();
 *     int count = rcx.getVariable(3);
 *     int light = rcx.getSensor(2);
 * }
 * }</pre>
 *
 * <p>Downloads go through the same object: {@link vorn.rcxcomm.Firmware} reads an S-record firmware image for
 * {@link vorn.rcxcomm.Rcx#downloadFirmware}, programs go with {@link vorn.rcxcomm.Rcx#downloadProgram}, a
 * {@link vorn.rcxcomm.DownloadListener} follows either's progress, and {@link vorn.rcxcomm.Datalog} turns the
 * RCX's datalog into a chart or reads it back from CSV.
 *
 * <p>{@link vorn.rcxcomm.Tower} keeps the library's raw natives, with the status codes that
 * {@link vorn.rcxcomm.Status} names, for those who frame and retry on their own.
 *
 * <p>The jar carries the native library for the platforms it was built for and loads it without any setting;
 * {@code -Drcxcomm.library=FILE} names another. An {@code Rcx} serialises the calls made on it; towers of one
 * link mode (serial or USB) may be open in a process at a time.
 */
package vorn.rcxcomm;
