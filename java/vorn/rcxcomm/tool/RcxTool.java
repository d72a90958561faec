package vorn.rcxcomm.tool;

import java.io.BufferedReader;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.Charset;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.Status;
import vorn.rcxcomm.TowerException;

/**
 * The {@code rcx} tool, the main class of rcxcomm.jar: talks to an RCX from the command line.
 *
 * <p>Run {@code java -jar rcxcomm.jar --help} for its usage. Data go to standard output, messages to
 * standard error; the exit status is 0 on success, 1 when the tower or the RCX fails, 2 on a usage error.
 */
public final class RcxTool {
    // How the user started the tool: the installed launcher says "rcx".
    private static final String PROGRAM = System.getProperty("rcxcomm.program", "java -jar rcxcomm.jar");

    private static final int OK = 0;
    private static final int FAILED = 1;
    private static final int USAGE_ERROR = 2;
    private static final int READ_DEFAULT = 4096;
    private static final int READ_MAX = 65536;
    private static final int MAX_ATTEMPTS = 1000;
    private static final HexFormat HEX = HexFormat.ofDelimiter(" ");

    /** A usage error: the message, then a pointer to --help. */
    static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    /** A command that failed for a reason the message gives in full: exit status 1. */
    static class Failure extends Exception {
        private static final long serialVersionUID = 1L;

        Failure(String message) {
            super(message);
        }
    }

    /** Standard output could not be written; a closed pipe is said by nothing at all, as head users expect. */
    static final class WriteError extends Failure {
        private static final long serialVersionUID = 1L;
        final boolean brokenPipe;

        WriteError(IOException cause) {
            super("write error: " + cause.getMessage());
            brokenPipe = "Broken pipe".equals(cause.getMessage());
        }
    }

    /** What a command does once its arguments have been checked; {@code rcx} is null for a command without one. */
    @FunctionalInterface
    interface Job {
        void run(Rcx rcx) throws Failure, IOException;
    }

    /** Checks a command's arguments and returns its job, all before any tower is opened. */
    @FunctionalInterface
    interface Parser {
        Job parse(List<String> args) throws UsageException, IOException;
    }

    /**
     * One row of the command table: --help, the arity check and the dispatch all read it, so they cannot
     * disagree. {@code flags} are the command's own options (such as "--csv"); they reach its parser among
     * its arguments and are not counted by {@code min} and {@code max}.
     */
    record Command(String name, String operands, String help, int min, int max, boolean tower, List<String> flags,
            Parser parser) {
        String synopsis() {
            return operands.isEmpty() ? name : name + " " + operands;
        }
    }

    /** One row of the option table. {@code value} names the option's value, or is null for a switch. */
    private record Option(char letter, String name, String value, String help) {}

    private static final List<Option> OPTIONS = List.of(
            new Option('p', "port", "NAME", "a serial device, or \"usb\" for the USB tower (/dev/lego0, or RCXUSB) "
                    + "(default: RCXTTY, else /dev/ttyS0; the command ports lists them)"),
            new Option('r', "retries", "N", "attempts per request, 1 to " + MAX_ATTEMPTS + " (default "
                    + Rcx.DEFAULT_ATTEMPTS + ")"),
            new Option('t', "trace", null, "print the library's wire traces on standard output"),
            new Option('q', "quiet", null, "print no messages of waking and retrying"),
            new Option('h', "help", null, "print this help and exit"),
            new Option('V', "version", null, "print the version and exit"));

    /** The command line once its options are read. */
    private static final class Settings {
        String port;
        int attempts = Rcx.DEFAULT_ATTEMPTS;
        boolean trace;
        boolean quiet;
        boolean help;
        boolean version;
    }

    private final List<Command> commands;
    private final Output out = new Output();
    private final Settings settings = new Settings();

    private RcxTool() {
        commands = List.of(
                command("ping", "", "ask whether an RCX answers", 0, 0, args -> this::ping),
                command("battery", "", "print the RCX's battery voltage", 0, 0, args -> this::battery),
                command("versions", "", "print the RCX's ROM and firmware versions", 0, 0,
                        args -> rcx -> out.println(rcx.versions().toString())),
                command("run", "TASK", "start task TASK (0 to 9) of the selected program", 1, 1, args -> {
                    int task = number(args.get(0), "run", 0, 9);
                    return rcx -> rcx.startTask(task);
                }),
                command("stop", "", "stop all tasks", 0, 0, args -> Rcx::stopAllTasks),
                command("program", "SLOT", "select program SLOT (1 to 5, as the RCX's display shows it)", 1, 1,
                        args -> {
                            int slot = number(args.get(0), "program", 1, 5);
                            return rcx -> rcx.selectProgram(slot);
                        }),
                command("get", "SOURCE [ARG]", "print a value (get variable 3, get sensor 0): SOURCE is one of "
                        + Source.names() + ", or a number (0 to 255) with ARG (0 to 255)", 1, 2, this::get),
                command("set", "VAR VALUE", "set variable VAR (0 to 31) to VALUE (-32768 to 32767)", 2, 2, args -> {
                    int variable = number(args.get(0), "set's variable", 0, Source.VARIABLE.last);
                    int value = number(args.get(1), "set's value", Short.MIN_VALUE, Short.MAX_VALUE);
                    return rcx -> rcx.setVariable(variable, value);
                }),
                command("message", "N", "send message N (0 to 255), which the RCX does not answer", 1, 1, args -> {
                    int message = number(args.get(0), "message", 0, 255);
                    return rcx -> rcx.sendMessage(message);
                }),
                command("sound", "N", "play the RCX's system sound N (0 to 5)", 1, 1, args -> {
                    int sound = number(args.get(0), "sound", 0, 5);
                    return rcx -> rcx.playSound(sound);
                }),
                command("off", "", "switch the RCX off", 0, 0, args -> Rcx::powerOff),
                command("send", "HEX...", "send one message, its bytes in hex, opcode first (send 12 00 00), "
                        + "and print the reply's bytes, its opcode first; for opcodes that "
                        + "the RCX's opcode table lacks, use write and read", 1, Integer.MAX_VALUE, this::send),
                command("write", "HEX...", "write raw bytes to the tower", 1, Integer.MAX_VALUE, args -> {
                    byte[] bytes = hex(args);
                    return rcx -> rcx.write(bytes);
                }),
                command("read", "[MAX]", "read raw bytes (at most MAX, default " + READ_DEFAULT + ") and print them in hex",
                        0, 1, args -> {
                            int max = args.isEmpty() ? READ_DEFAULT : number(args.get(0), "read", 0, READ_MAX);
                            return rcx -> {
                                byte[] data = rcx.read(max);
                                if (data.length > 0) {
                                    out.println(HEX.formatHex(data));
                                }
                            };
                        }),
                command("firmware", "FILE", "load firmware into the RCX from an S-record file (.srec, .lgo) and "
                        + "print the new versions; the progress goes to standard error, and Ctrl-C stops after the "
                        + "block on the air", 1, 1,
                        args -> TransferCommands.firmware(TransferCommands.read(args.get(0)), settings.quiet,
                                out::println)),
                new Command("datalog", "[--csv] [--plot FILE]", "print the RCX's datalog, one entry a line: "
                        + "index, type and value (--csv: comma-separated, with a header line); --plot FILE also "
                        + "draws it as an SVG chart in FILE (--plot -: the chart on standard output instead)",
                        0, 0, true, List.of("--csv", "--plot="), this::datalog),
                new Command("plot", "FILE [--out SVG]", "draw a datalog that 'datalog --csv' wrote as an SVG "
                        + "chart, on standard output or in SVG", 1, 1, false, List.of("--out="), this::plot),
                command("shell", "", "run commands read from standard input, one a line, with the tower "
                        + "opened and woken once; exits 1 if any failed", 0, 0, args -> this::shell),
                new Command("ports", "", "list the ports that could hold a tower, and whether you may open them",
                        0, 0, false, List.of(), args -> rcx -> ports()));
    }

    private static Command command(String name, String operands, String help, int min, int max, Parser parser) {
        return new Command(name, operands, help, min, max, true, List.of(), parser);
    }

    /**
     * Runs the tool and exits with its status.
     *
     * @param args the command line
     */
    public static void main(String[] args) {
        int status;
        try {
            status = new RcxTool().run(args);
        } catch (RuntimeException | LinkageError e) {
            // Whatever went wrong, a user sees one line, not a stack trace.
            System.err.println("rcx: " + (e.getMessage() == null ? e.toString() : e.getMessage()));
            status = FAILED;
        }
        System.err.flush();
        System.exit(status);
    }

    private int run(String[] args) {
        Command command;
        List<String> operands;
        Job job;
        try {
            List<String> rest = options(args);
            if (settings.help) {
                return print(usage());
            }
            if (settings.version) {
                String version = version();
                return print("rcx " + (version == null ? "(unknown version)" : version) + "\n");
            }
            if (rest.isEmpty()) {
                throw new UsageException("no command given");
            }
            command = find(rest.get(0));
            operands = rest.subList(1, rest.size());
            job = parse(command, operands);
        } catch (UsageException e) {
            return usageError(e.getMessage());
        } catch (IOException e) {
            return report(e);  // an argument's file, read before the tower is woken
        }
        try {
            if (!command.tower()) {
                job.run(null);
                return OK;
            }
            try (Rcx rcx = open()) {
                runJob(command, job, rcx);
            }
            return OK;
        } catch (ShellFailed e) {
            return FAILED;
        } catch (Failure | IOException e) {
            return report(e);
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

    // A request that fails on an RCX which answers its alive check gets the no-firmware hint, alone or in a shell.
    private static void runJob(Command command, Job job, Rcx rcx) throws Failure, IOException {
        try {
            job.run(rcx);
        } catch (TowerException e) {
            if (rcx == null || command.name().equals("ping") || command.name().equals("firmware")) {
                throw e;
            }
            TransferCommands.failed(rcx, e, PROGRAM);
        }
    }

    private int print(String text) {
        try {
            out.print(text);
            return OK;
        } catch (WriteError e) {
            return report(e);
        }
    }

    private static int usageError(String message) {
        System.err.println("rcx: " + message);
        System.err.println("Try '" + PROGRAM + " --help' for more information.");
        return USAGE_ERROR;
    }

    /** Prints a failure (a broken pipe quietly) and returns its exit status. */
    private static int report(Exception e) {
        if (!(e instanceof WriteError w && w.brokenPipe)) {
            System.err.println("rcx: " + e.getMessage());
        }
        return FAILED;
    }

    /** Reads the options, as getopt_long does: clustered short ones, --opt=value, unique prefixes, "--". */
    private List<String> options(String[] args) throws UsageException {
        List<String> operands = new ArrayList<>();
        Command command = null;
        boolean optionsEnd = false;
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            if (optionsEnd || !isOption(arg)) {
                if (command == null && !optionsEnd) {
                    command = commandOrNull(arg);
                }
                operands.add(arg);
            } else if (arg.equals("--")) {
                optionsEnd = true;
            } else if (arg.startsWith("--")) {
                int eq = arg.indexOf('=');
                String name = arg.substring(2, eq < 0 ? arg.length() : eq);
                if (command != null && command.flags().contains("--" + name)) {
                    operands.add(arg);
                    continue;
                }
                if (command != null && command.flags().contains("--" + name + "=")) {
                    // A command's option with a value reaches its parser as one word, "--plot=FILE".
                    if (eq < 0 && i + 1 >= args.length) {
                        throw new UsageException("option '--" + name + "' requires an argument");
                    }
                    operands.add("--" + name + "=" + (eq < 0 ? args[++i] : arg.substring(eq + 1)));
                    continue;
                }
                Option option = longOption(name, arg);
                String value = eq < 0 ? null : arg.substring(eq + 1);
                if (option.value() == null && value != null) {
                    throw new UsageException("option '--" + option.name() + "' doesn't allow an argument");
                }
                if (option.value() != null && value == null) {
                    if (i + 1 >= args.length) {
                        throw new UsageException("option '--" + option.name() + "' requires an argument");
                    }
                    value = args[++i];
                }
                set(option, value);
            } else {
                for (int at = 1; at < arg.length(); at++) {
                    char letter = arg.charAt(at);
                    Option option = null;
                    for (Option o : OPTIONS) {
                        option = o.letter() == letter ? o : option;
                    }
                    if (option == null) {
                        throw new UsageException("invalid option -- '" + letter + "'");
                    }
                    String value = null;
                    if (option.value() != null) {
                        if (at + 1 < arg.length()) {
                            value = arg.substring(at + 1);
                        } else if (i + 1 < args.length) {
                            value = args[++i];
                        } else {
                            throw new UsageException("option requires an argument -- '" + letter + "'");
                        }
                        at = arg.length();
                    }
                    set(option, value);
                }
            }
        }
        return operands;
    }

    // A lone "-" and negative numbers ("set 3 -5") are operands.
    private static boolean isOption(String arg) {
        return arg.length() > 1 && arg.charAt(0) == '-' && !(arg.charAt(1) >= '0' && arg.charAt(1) <= '9');
    }

    private static Option longOption(String name, String arg) throws UsageException {
        List<Option> matches = new ArrayList<>();
        for (Option o : OPTIONS) {
            if (o.name().equals(name)) {
                return o;
            }
            if (!name.isEmpty() && o.name().startsWith(name)) {
                matches.add(o);
            }
        }
        if (matches.size() == 1) {
            return matches.get(0);
        }
        String shown = arg.indexOf('=') < 0 ? arg : arg.substring(0, arg.indexOf('='));
        if (matches.isEmpty()) {
            throw new UsageException("unrecognized option '" + shown + "'");
        }
        StringBuilder all = new StringBuilder();
        matches.forEach(o -> all.append(" '--").append(o.name()).append('\''));
        throw new UsageException("option '" + shown + "' is ambiguous; possibilities:" + all);
    }

    private void set(Option option, String value) throws UsageException {
        switch (option.letter()) {
            case 'p' -> settings.port = value;
            case 'r' -> settings.attempts = number(value, "--retries", 1, MAX_ATTEMPTS);
            case 't' -> settings.trace = true;
            case 'q' -> settings.quiet = true;
            case 'h' -> settings.help = true;
            case 'V' -> settings.version = true;
            default -> throw new IllegalStateException("option " + option.name());
        }
    }

    private Command commandOrNull(String name) {
        // Loops, not streams, here and below: a shell's first command runs right after the wake-up, and a
        // stream's first use costs a JVM milliseconds on the wire.
        for (Command c : commands) {
            if (c.name().equals(name)) {
                return c;
            }
        }
        return null;
    }

    private Command find(String name) throws UsageException {
        Command command = commandOrNull(name);
        if (command == null) {
            throw new UsageException("unknown command '" + name + "'");
        }
        return command;
    }

    /** Checks a command's arity from its row, then lets its parser check the arguments themselves. */
    private static Job parse(Command command, List<String> args) throws UsageException, IOException {
        int counted = 0;
        for (String a : args) {
            counted += isFlag(command, a) ? 0 : 1;
        }
        if (counted < command.min() || counted > command.max()) {
            String takes = command.max() == 0 ? "no arguments"
                    : command.min() == command.max() ? plural(command.min(), "argument")
                    : command.max() == Integer.MAX_VALUE ? "at least " + plural(command.min(), "argument")
                    : command.min() + " to " + command.max() + " arguments";
            throw new UsageException(command.name() + " takes " + takes + ", not " + counted
                    + " (usage: " + command.synopsis() + ")");
        }
        return command.parser().parse(args);
    }

    private static boolean isFlag(Command command, String arg) {
        int eq = arg.indexOf('=');
        return command.flags().contains(arg) || arg.startsWith("--") && eq > 0
                && command.flags().contains(arg.substring(0, eq + 1));
    }

    /** The value of a command's option ("--plot=" for --plot FILE), the last one given; null when none was. */
    static String flagValue(List<String> args, String flag) {
        String value = null;
        for (String a : args) {
            value = a.startsWith(flag) ? a.substring(flag.length()) : value;
        }
        return value;
    }

    /** The command's operands, without its options. */
    private static List<String> operands(Command command, List<String> args) {
        List<String> operands = new ArrayList<>();
        for (String a : args) {
            if (!isFlag(command, a)) {
                operands.add(a);
            }
        }
        return operands;
    }

    private String usage() {
        StringBuilder text = new StringBuilder();
        text.append("usage: ").append(PROGRAM).append(" [OPTION...] COMMAND [ARG...]\n\n")
                .append("Talks to an RCX through an IR tower.\n\ncommands:\n");
        for (Command c : commands) {
            item(text, c.synopsis(), c.help());
        }
        text.append("\noptions:\n");
        for (Option o : OPTIONS) {
            item(text, "-" + o.letter() + ", --" + o.name() + (o.value() == null ? "" : " " + o.value()), o.help());
        }
        return text.append("\nexit status: 0 success, 1 the tower or the RCX failed, 2 usage error\n").toString();
    }

    // One entry of --help: its left column, then its text wrapped to 79 columns.
    private static void item(StringBuilder text, String left, String help) {
        final int column = 22;
        final int width = 79;
        text.append("  ").append(left);
        int at = 2 + left.length();
        if (at + 2 > column) {
            text.append('\n');
            at = 0;
        }
        for (String paragraph : help.split("\n")) {
            boolean first = true;
            for (String word : paragraph.split(" ")) {
                if (first || at + 1 + word.length() > width) {
                    if (at >= column) {
                        text.append('\n');
                        at = 0;
                    }
                    text.append(" ".repeat(column - at)).append(word);
                    at = column + word.length();
                    first = false;
                } else {
                    text.append(' ').append(word);
                    at += 1 + word.length();
                }
            }
        }
        text.append('\n');
    }

    private Rcx open() throws TowerException {
        Rcx.Port port = Rcx.port(settings.port);
        // Only a terminal can be woken: for anything else the open fails at once, and says why.
        if (!settings.quiet && !port.isUsb() && port.problem() == null) {
            System.err.println("rcx: waking the tower on " + port.device() + " (up to "
                    + (Rcx.wakeUpMillis() + 999) / 1000 + " s)");
        }
        if (settings.trace) {
            Rcx.trace(true);
        }
        Rcx rcx = Rcx.open(settings.port);
        rcx.attempts(settings.attempts);
        // Said as it happens, where someone watches; a log gets the outcome only.
        if (!settings.quiet && Rcx.isTerminal(2)) {
            rcx.onRetry((attempt, attempts, cause) -> System.err.println("rcx: "
                    + (cause.code() == Status.NO_RESPONSE ? "no answer"
                        : cause.libraryMessage()) + ", trying again (" + attempt + " of " + attempts + ")"));
        }
        return rcx;
    }

    // ---- the commands ----

    private void ping(Rcx rcx) throws Failure, IOException {
        if (!rcx.ping()) {
            throw new Failure(rcx.port() + ": no RCX answers; check that it is on, in range and facing the tower");
        }
        out.println("alive");
    }

    private void battery(Rcx rcx) throws Failure, IOException {
        int mv = rcx.batteryMillivolts();
        // Not String.format: its first use costs a JVM tens of milliseconds, a fifth of a wake-up.
        int centivolts = (mv + 5) / 10;
        out.println(mv + " mV (" + centivolts / 100 + "." + centivolts / 10 % 10 + centivolts % 10 + " V)");
    }

    private Job datalog(List<String> args) throws UsageException, IOException {
        boolean csv = args.contains("--csv");
        String plot = flagValue(args, "--plot=");
        if (csv && "-".equals(plot)) {
            throw new UsageException("datalog --csv prints the table, and --plot - the chart, on standard output: "
                    + "give --plot a file");
        }
        // A chart that cannot be written is said before the tower is woken.
        Charts.Target target = plot == null ? null : Charts.target(plot);
        return TransferCommands.datalog(csv, target, settings.quiet, out::println);
    }

    private Job plot(List<String> args) throws IOException {
        String file = operands(commandOrNull("plot"), args).get(0);
        String svg = flagValue(args, "--out=");
        Charts.Target target = Charts.target(svg == null ? "-" : svg);
        List<Rcx.DatalogEntry> log = Charts.readCsv(file);
        return rcx -> Charts.write(target, log, Charts.modified(file), settings.quiet, out::println);
    }

    /** The sources of values that people read most, by name; any other by its number. */
    enum Source {
        VARIABLE("variable", 0, 31),
        TIMER("timer", 1, 3),
        SENSOR("sensor", 9, 2),
        SENSOR_RAW("sensor-raw", 12, 2),
        SENSOR_TYPE("sensor-type", 10, 2),
        SENSOR_MODE("sensor-mode", 11, 2),
        PROGRAM("program", 8, 0),
        CLOCK("clock", 14, 0),
        MESSAGE("message", 15, 0);

        final String label;
        final int number;
        final int last;  // the highest argument; 0 for a source that takes none

        Source(String label, int number, int last) {
            this.label = label;
            this.number = number;
            this.last = last;
        }

        static String names() {
            StringBuilder names = new StringBuilder();
            for (Source s : values()) {
                names.append(names.length() == 0 ? "" : s.ordinal() == values().length - 1 ? " or " : ", ")
                        .append(s.label);
            }
            return names.toString();
        }
    }

    private Job get(List<String> args) throws UsageException {
        String name = args.get(0);
        Source named = null;
        for (Source s : Source.values()) {
            if (s.label.equals(name)) {
                named = s;
            }
        }
        int source;
        int argument;
        if (named != null) {
            source = named.number;
            if (named.last == 0) {
                if (args.size() > 1) {
                    throw new UsageException("get " + name + " takes no ARG");
                }
                argument = 0;
            } else if (args.size() < 2) {
                throw new UsageException("get " + name + " takes the " + name + "'s number, 0 to " + named.last);
            } else {
                argument = number(args.get(1), "get " + name, 0, named.last);
            }
        } else {
            if (!isNumber(name)) {
                throw new UsageException("get takes a SOURCE of " + Source.names() + ", or a number, not '"
                        + name + "'");
            }
            source = number(name, "get's SOURCE", 0, 255);
            if (args.size() < 2) {
                throw new UsageException("get " + name + " takes an ARG, 0 to 255");
            }
            argument = number(args.get(1), "get's ARG", 0, 255);
        }
        return rcx -> out.println(Integer.toString(rcx.getValue(source, argument)));
    }

    private Job send(List<String> args) throws UsageException {
        byte[] request = hex(args);
        try {
            Rcx.replyLength(request);  // refused now rather than after the tower is woken
        } catch (IllegalArgumentException e) {
            throw new UsageException(e.getMessage());
        }
        return rcx -> {
            String name = String.format("%s (%02x)", Rcx.opcodeName(request[0]), request[0] & 0xff);
            byte[] reply = rcx.exchange(request);
            if (reply.length == 0) {
                System.err.println("rcx: sent " + name + ", which the RCX does not answer");
                return;
            }
            out.println(HEX.formatHex(reply));
            System.err.println("rcx: reply to " + name);
        };
    }

    /** One port a line: the name to give --port, its kind, whether this user may open it, and why not. */
    private void ports() throws WriteError {
        String fallback = Rcx.port(null).device();
        for (Rcx.Port p : Rcx.ports()) {
            String detail = p.device().equals(fallback) ? "(the default) " : "";
            detail += p.problem() != null ? p.problem() : p.isUsb() ? p.device() : "";
            out.println(String.format("%-14s %-6s %-2s %s", p.name(), p.isUsb() ? "usb" : "serial",
                    p.problem() == null ? "ok" : "no", detail).stripTrailing());
        }
    }

    // ---- the session ----

    /** The shell's end when a command of it failed; each failure was reported as it happened. */
    private static final class ShellFailed extends Failure {
        private static final long serialVersionUID = 1L;

        ShellFailed() {
            super("a command failed");
        }
    }

    private void shell(Rcx rcx) throws Failure, IOException {
        boolean failed = false;
        // Someone typing gets a prompt, editing and the session's history; a script gets none of it.
        LineEditor editor = Rcx.isTerminal(0) && Rcx.isTerminal(2) ? LineEditor.open(System.err, "rcx> ") : null;
        if (editor != null) {
            try (editor) {
                for (String line; (line = editor.readLine()) != null; ) {
                    failed |= !runLine(rcx, line);
                }
            }
        } else {
            BufferedReader in = new BufferedReader(new InputStreamReader(System.in, Charset.defaultCharset()));
            for (String line; (line = in.readLine()) != null; ) {
                failed |= !runLine(rcx, line);
            }
        }
        if (failed) {
            throw new ShellFailed();
        }
    }

    /** Runs one line of a shell: reports its failure and returns false, or true. */
    private boolean runLine(Rcx rcx, String line) throws WriteError, TowerException {
        List<String> words;
        try {
            words = words(line);
            if (words.isEmpty()) {
                return true;
            }
            Command command = find(words.get(0));
            if (command.name().equals("shell")) {
                throw new UsageException("a shell runs no shell");
            }
            runJob(command, parse(command, words.subList(1, words.size())), command.tower() ? rcx : null);
            return true;
        } catch (UsageException e) {
            System.err.println("rcx: " + e.getMessage());
            return false;
        } catch (WriteError e) {
            throw e;
        } catch (TowerException e) {
            if (e.isGone()) {
                throw e;  // nothing after this can reach the RCX
            }
            System.err.println("rcx: " + e.getMessage());
            return false;
        } catch (Failure | IOException e) {
            System.err.println("rcx: " + e.getMessage());
            return false;
        }
    }

    // ---- arguments ----

    /** A shell line's words: split at blanks, with '...' and "..." for words that hold blanks; # starts a comment. */
    static List<String> words(String line) throws UsageException {
        List<String> words = new ArrayList<>();
        StringBuilder word = null;
        char quote = 0;
        for (int i = 0; i < line.length(); i++) {
            char c = line.charAt(i);
            if (quote != 0) {
                if (c == quote) {
                    quote = 0;
                } else {
                    word.append(c);
                }
            } else if (c == '\'' || c == '"') {
                quote = c;
                word = word == null ? new StringBuilder() : word;
            } else if (c == ' ' || c == '\t') {
                if (word != null) {
                    words.add(word.toString());
                    word = null;
                }
            } else if (c == '#' && word == null) {
                break;
            } else {
                word = word == null ? new StringBuilder() : word;
                word.append(c);
            }
        }
        if (quote != 0) {
            throw new UsageException("unmatched " + quote + " in: " + line);
        }
        if (word != null) {
            words.add(word.toString());
        }
        return words;
    }

    private static String plural(int n, String word) {
        return n + " " + word + (n == 1 ? "" : "s");
    }

    // ASCII only: Java's own parsers also take other scripts' digits, which no user means.
    private static boolean isNumber(String text) {
        int from = text.startsWith("-") || text.startsWith("+") ? 1 : 0;
        if (text.length() == from) {
            return false;
        }
        for (int i = from; i < text.length(); i++) {
            if (text.charAt(i) < '0' || text.charAt(i) > '9') {
                return false;
            }
        }
        return true;
    }

    static int number(String text, String what, int min, int max) throws UsageException {
        if (!isNumber(text)) {
            throw new UsageException(what + " takes a number from " + min + " to " + max + ", not '" + text + "'");
        }
        String digits = text.replaceFirst("^[+-]?0*", "");
        // Past ten digits it cannot be in range, and it may not fit in a long either.
        boolean inRange = digits.length() <= 10 && Long.parseLong(text) >= min && Long.parseLong(text) <= max;
        if (!inRange) {
            throw new UsageException(what + " takes " + min + " to " + max + ", not " + text);
        }
        return Integer.parseInt(text);
    }

    /** Bytes from arguments such as "12", "0x12" or "120000": ASCII hex digits, two a byte (one alone is a byte). */
    static byte[] hex(List<String> args) throws UsageException {
        StringBuilder digits = new StringBuilder();
        for (String arg : args) {
            String a = arg.startsWith("0x") || arg.startsWith("0X") ? arg.substring(2) : arg;
            if (a.length() == 1) {
                a = "0" + a;
            }
            boolean ascii = true;
            for (int i = 0; i < a.length(); i++) {
                char ch = a.charAt(i);
                ascii &= ch >= '0' && ch <= '9' || ch >= 'a' && ch <= 'f' || ch >= 'A' && ch <= 'F';
            }
            if (a.isEmpty() || a.length() % 2 != 0 || !ascii) {
                throw new UsageException("not hex bytes: '" + arg + "'");
            }
            digits.append(a);
        }
        return HexFormat.of().parseHex(digits);
    }

    /** Standard output, unbuffered below each call, so that a failed write is seen where it happens. */
    private static final class Output {
        private final FileOutputStream stream = new FileOutputStream(FileDescriptor.out);

        void print(String text) throws WriteError {
            try {
                stream.write(text.getBytes(Charset.defaultCharset()));
            } catch (IOException e) {
                throw new WriteError(e);
            }
        }

        void println(String line) throws WriteError {
            print(line + "\n");
        }
    }
}
