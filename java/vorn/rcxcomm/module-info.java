/**
 * Talk to an RCX through an infrared tower: {@link vorn.rcxcomm.Rcx} opens a tower and asks the RCX
 * things; {@link vorn.rcxcomm.Tower} keeps the raw natives.
 */
module vorn.rcxcomm {
    exports vorn.rcxcomm;
    // The rcx tool's handler of Ctrl-C and SIGTERM.
    requires jdk.unsupported;
}
