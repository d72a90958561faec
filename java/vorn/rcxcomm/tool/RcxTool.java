package vorn.rcxcomm.tool;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.TowerException;

/**
 * The {@code rcx} tool, the main class of rcxcomm.jar: talks to an RCX from the command line.
 *
 * <p>Run {@code java -jar rcxcomm.jar --help} for its usage. Data go to standard output, messages to
 * standard error; the exit status is 0 on success, 1 when the tower or the RCX fails, 2 on a usage error.
 */
public final class RcxTool {
    private static final String USAGE = """
            usage: %s [--port NAME] [--trace] [--retries N] COMMAND [ARG...]

            Talks to an RCX through an IR tower.

            commands:
              ping           ask whether an RCX answers
              battery        print the RCX's battery voltage
              versions       print the RCX's ROM and firmware versions
              sound N        play the RCX's system sound N (0 to 5)
              send HEX...    send one message, its bytes in hex, opcode first (send 12 00 00),
                             and print the reply's bytes, its opcode first
              write HEX...   write raw bytes to the tower
              read [MAX]     read raw bytes (at most MAX, default 4096) and print them in hex

            options:
              --port NAME    a serial device, or "usb" for the USB tower (/dev/lego0, or RCXUSB)
                             (default: RCXTTY, else /dev/ttyS0)
              --trace        print the library's wire traces on standard output
              --retries N    attempts per request (default 5)
              --help         print this help and exit
              --version      print the version and exit

            exit status: 0 success, 1 the tower or the RCX failed, 2 usage error
            """;

    // How the user started the tool: the installed launcher says "rcx".
    private static final String PROGRAM = System.getProperty("rcxcomm.program", "java -jar rcxcomm.jar");

    private static final int OK = 0;
    private static final int FAILED = 1;
    private static final int USAGE_ERROR = 2;
    private static final int READ_DEFAULT = 4096;
    private static final HexFormat HEX = HexFormat.ofDelimiter(" ");

    private final PrintStream out;
    private final PrintStream err;

    private RcxTool(PrintStream out, PrintStream err) {
        this.out = out;
        this.err = err;
    }

    /** A usage error: the message, then a pointer to --help. */
    private static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    /** What the command line asks for. */
    private record Command(String port, boolean trace, int attempts, String name, List<String> args) {}

    /**
     * Runs the tool and exits with its status.
     *
     * @param args the command line
     */
    public static void main(String[] args) {
        RcxTool tool = new RcxTool(System.out, System.err);
        int status = tool.run(args);
        System.out.flush();
        System.err.flush();
        System.exit(status);
    }

    private int run(String[] args) {
        Command command;
        try {
            command = parse(args);
        } catch (UsageException e) {
            err.println("rcx: " + e.getMessage());
            err.println("Try '" + PROGRAM + " --help' for more information.");
            return USAGE_ERROR;
        }
        if (command == null) {
            return OK;  // --help or --version
        }
        if (command.trace() && !"Y".equals(System.getenv("RCXCOMM_DEBUG"))) {
            return again(args);
        }
        try {
            return execute(command);
        } catch (UsageException e) {
            err.println("rcx: " + e.getMessage());
            return USAGE_ERROR;
        } catch (TowerException e) {
            err.println("rcx: " + e.getMessage());
            return FAILED;
        } catch (UnsatisfiedLinkError e) {
            err.println("rcx: " + e.getMessage());
            return FAILED;
        }
    }

    // The manifest's version on the class path; a module (on the module path, or linked into an image
    // that has no manifest) carries it in its descriptor.
    private static String version() {
        String version = RcxTool.class.getPackage().getImplementationVersion();
        if (version == null && RcxTool.class.getModule().getDescriptor() != null) {
            version = RcxTool.class.getModule().getDescriptor().rawVersion().orElse(null);
        }
        return version;
    }

    private Command parse(String[] args) throws UsageException {
        String port = null;
        boolean trace = false;
        int attempts = Rcx.DEFAULT_ATTEMPTS;
        String name = null;
        List<String> rest = new ArrayList<>();
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            String value = null;
            int eq = arg.indexOf('=');
            if (arg.startsWith("--") && eq > 0) {
                value = arg.substring(eq + 1);
                arg = arg.substring(0, eq);
            }
            switch (arg) {
                case "--help", "-h" -> {
                    out.print(USAGE.formatted(PROGRAM));
                    return null;
                }
                case "--version" -> {
                    String version = version();
                    out.println("rcx " + (version == null ? "(unknown version)" : version));
                    return null;
                }
                case "--trace" -> trace = true;
                case "--port", "--retries" -> {
                    if (value == null) {
                        if (i + 1 >= args.length) {
                            throw new UsageException(arg + " needs a value");
                        }
                        value = args[++i];
                    }
                    if (arg.equals("--port")) {
                        port = value;
                    } else {
                        attempts = number(value, "--retries", 1, 1000);
                    }
                }
                default -> {
                    if (arg.startsWith("--")) {
                        throw new UsageException("unknown option " + args[i]);
                    }
                    if (name == null) {
                        name = arg;
                    } else {
                        rest.add(args[i]);
                    }
                }
            }
        }
        if (name == null) {
            throw new UsageException("no command given");
        }
        int arity = switch (name) {
            case "ping", "battery", "versions" -> 0;
            case "sound" -> 1;
            case "send", "write" -> -1;
            case "read" -> -2;
            default -> throw new UsageException("unknown command " + name);
        };
        if (arity >= 0 && rest.size() != arity || arity == -1 && rest.isEmpty() || arity == -2 && rest.size() > 1) {
            throw new UsageException(switch (name) {
                case "sound" -> "sound takes one number, the sound to play";
                case "send", "write" -> name + " takes the bytes to send, in hex";
                case "read" -> "read takes at most one number, the most bytes to read";
                default -> name + " takes no arguments";
            });
        }
        return new Command(port, trace, attempts, name, rest);
    }

    // The library turns traces on at open when RCXCOMM_DEBUG is "Y" in its environment, which a running JVM
    // cannot change: run again with it set.
    private int again(String[] args) {
        List<String> cmd = new ArrayList<>();
        cmd.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        String library = System.getProperty("rcxcomm.library");
        if (library != null) {
            cmd.add("-Drcxcomm.library=" + library);
        }
        cmd.add("-Drcxcomm.program=" + PROGRAM);
        cmd.add("-cp");
        cmd.add(System.getProperty("java.class.path"));
        cmd.add(RcxTool.class.getName());
        cmd.addAll(List.of(args));
        ProcessBuilder builder = new ProcessBuilder(cmd).inheritIO();
        Map<String, String> env = builder.environment();
        env.put("RCXCOMM_DEBUG", "Y");
        try {
            return builder.start().waitFor();
        } catch (IOException e) {
            err.println("rcx: cannot run again with tracing on: " + e.getMessage());
            return FAILED;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return FAILED;
        }
    }

    private int execute(Command c) throws UsageException, TowerException {
        // Check arguments before the tower is opened and woken.
        byte[] bytes = c.name().equals("send") || c.name().equals("write") ? hex(c.args()) : null;
        int number = switch (c.name()) {
            case "sound" -> number(c.args().get(0), "sound", 0, 5);
            case "read" -> c.args().isEmpty() ? READ_DEFAULT : number(c.args().get(0), "read", 0, 65536);
            default -> 0;
        };
        if (bytes != null && c.name().equals("send")) {
            checkSend(bytes);
        }
        String port = portName(c.port());
        // A missing device is an open failure at once, with nothing to wake.
        if (!port.equals("usb") && Files.exists(Path.of(port))) {
            err.println("rcx: waking the tower on " + port + " (up to 4 s)");
        }
        try (Rcx rcx = Rcx.open(c.port())) {
            rcx.attempts(c.attempts());
            switch (c.name()) {
                case "ping" -> {
                    if (!rcx.ping()) {
                        err.println("rcx: " + rcx.port() + ": no RCX answers; check that it is on, in range "
                                + "and facing the tower");
                        return FAILED;
                    }
                    out.println("alive");
                }
                case "battery" -> {
                    int mv = rcx.batteryMillivolts();
                    out.println(String.format(Locale.ROOT, "%d mV (%.2f V)", mv, mv / 1000.0));
                }
                case "versions" -> out.println(rcx.versions());
                case "sound" -> rcx.playSound(number);
                case "send" -> send(rcx, bytes);
                case "write" -> rcx.write(bytes);
                case "read" -> {
                    byte[] data = rcx.read(number);
                    if (data.length > 0) {
                        out.println(HEX.formatHex(data));
                    }
                }
                default -> throw new IllegalStateException(c.name());
            }
        }
        return OK;
    }

    // Before the tower is woken: a request the RCX's table refuses would only fail after it.
    private static void checkSend(byte[] request) throws UsageException {
        if (request.length > 255) {
            throw new UsageException("a message has at most 255 bytes, not " + request.length);
        }
        if (Rcx.opcodeName(request[0]) == null) {
            throw new UsageException(String.format("opcode %02x is not in the RCX's opcode table, so its reply "
                    + "length is unknown; use write and read for it", request[0] & 0xff));
        }
        try {
            Rcx.replyLength(request);
        } catch (IllegalArgumentException e) {
            throw new UsageException(e.getMessage());
        }
    }

    private void send(Rcx rcx, byte[] request) throws TowerException {
        String name = String.format("%s (%02x)", Rcx.opcodeName(request[0]), request[0] & 0xff);
        byte[] reply = rcx.exchange(request);  // checked by checkSend before the tower was opened
        if (reply.length == 0) {
            err.println("rcx: sent " + name + ", which the RCX does not answer");
            return;
        }
        out.println(HEX.formatHex(reply));
        err.println("rcx: reply to " + name);
    }

    private static String portName(String port) {
        if (port != null && !port.isEmpty()) {
            return port;
        }
        String tty = System.getenv("RCXTTY");
        return tty == null || tty.isEmpty() ? "/dev/ttyS0" : tty;
    }

    /** Bytes from arguments such as "12", "0x12" or "120000". */
    private static byte[] hex(List<String> args) throws UsageException {
        StringBuilder digits = new StringBuilder();
        for (String arg : args) {
            String a = arg.startsWith("0x") || arg.startsWith("0X") ? arg.substring(2) : arg;
            if (a.length() == 1) {
                a = "0" + a;
            }
            if (a.isEmpty() || a.length() % 2 != 0 || !a.chars().allMatch(ch -> Character.digit(ch, 16) >= 0)) {
                throw new UsageException("not hex bytes: " + arg);
            }
            digits.append(a);
        }
        return HexFormat.of().parseHex(digits);
    }

    private static int number(String text, String what, int min, int max) throws UsageException {
        int n;
        try {
            n = Integer.parseInt(text);
        } catch (NumberFormatException e) {
            throw new UsageException(what + " takes a number, not " + text);
        }
        if (n < min || n > max) {
            throw new UsageException(what + " takes " + min + " to " + max + ", not " + n);
        }
        return n;
    }
}
