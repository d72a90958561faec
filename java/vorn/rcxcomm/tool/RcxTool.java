package vorn.rcxcomm.tool;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.file.Path;
import java.time.LocalTime;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.RcxImage;
import vorn.rcxcomm.RcxImageFormatException;
import vorn.rcxcomm.Status;
import vorn.rcxcomm.TowerException;
import vorn.rcxcomm.internal.BoundedInput;
import vorn.rcxcomm.internal.Protocol;

/**
 * The {@code rcx} tool, the main class of rcxcomm.jar: talks to an RCX from the command line.
 *
 * <p>Run {@code java -jar rcxcomm.jar --help} for its usage. Data go to standard output, messages to
 * standard error; {@link ExitStatus} says which failure ends with which status.
 */
public final class RcxTool {
    // How the user started the tool: the installed launcher says "rcx".
    private static final String PROGRAM = System.getProperty("rcxcomm.program", "java -jar rcxcomm.jar");

    private static final int READ_DEFAULT = 4096;
    private static final int READ_MAX = 65536;
    private static final int MAX_ATTEMPTS = 1000;
    // The longest line of a shell script: room for a raw write of 16 KB in hex, and no more.
    private static final int SCRIPT_LINE = 65536;
    private static final int PROGRAM_SLOTS = Protocol.PROGRAM_SLOTS;
    private static final HexFormat HEX = HexFormat.ofDelimiter(" ");

    /** A usage error: the message, then a pointer to --help. */
    static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    /** A command that failed for a reason the message gives in full, and the status it ends the tool with. */
    static class Failure extends Exception {
        private static final long serialVersionUID = 1L;
        final transient ExitStatus status;

        Failure(String message) {
            this(message, ExitStatus.FAILED);
        }

        Failure(String message, ExitStatus status) {
            super(message);
            this.status = status;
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
     * One row of the command table: --help, help, Tab completion, the arity check and the dispatch all read
     * it, so they cannot disagree. {@code flags} are the command's own options ("--csv", or "--size=N" for
     * "--size=" for one with a value); they reach its parser among its arguments, as "--size=N" however they
     * were given,
     * and are not counted by {@code min} and {@code max}. {@code choices} are the fixed words its first
     * argument may be.
     */
    record Command(String name, String operands, String help, int min, int max, boolean tower, List<String> flags,
            List<String> choices, Parser parser) {
        String synopsis() {
            return operands.isEmpty() ? name : name + " " + operands;
        }

        Command withFlags(String... flags) {
            return new Command(name, operands, help, min, max, tower, List.of(flags), choices, parser);
        }

        Command withChoices(List<String> choices) {
            return new Command(name, operands, help, min, max, tower, flags, choices, parser);
        }

        Command withoutTower() {
            return new Command(name, operands, help, min, max, false, flags, choices, parser);
        }

        /** The flag an argument gives ("--size" for "--size=3"), or null when it gives none of this command's. */
        String flag(String arg) {
            for (String f : flags) {
                String bare = f.endsWith("=") ? f.substring(0, f.length() - 1) : f;
                if (arg.equals(bare) || f.endsWith("=") && arg.startsWith(f)) {
                    return bare;
                }
            }
            return null;
        }

        boolean flagTakesValue(String bare) {
            return flags.contains(bare + "=");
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
            new Option('q', "quiet", null, "print nothing but results and errors (no waking, retrying or progress)"),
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
                command("run", "TASK", "start task TASK (0 to " + (Protocol.TASKS - 1) + ") of the selected "
                        + "program", 1, 1, args -> {
                            int task = number(args.get(0), "run", 0, Protocol.TASKS - 1);
                            return rcx -> rcx.startTask(task);
                        }),
                command("stop", "", "stop all tasks", 0, 0, args -> Rcx::stopAllTasks),
                command("program", "SLOT", "select program SLOT (1 to " + PROGRAM_SLOTS + ", as the RCX's "
                        + "display shows it)", 1, 1, args -> {
                            int slot = number(args.get(0), "program", 1, PROGRAM_SLOTS);
                            return rcx -> rcx.selectProgram(slot);
                        }),
                command("get", "SOURCE [N]", "print a value (get variable 3, get sensor 1): SOURCE is one of "
                        + Source.names() + ", or a number (0 to 255) with N (0 to 255)", 1, 2, this::get)
                        .withChoices(Source.labels()),
                command("set", "VAR VALUE", "set variable VAR (0 to 31) to VALUE (-32768 to 32767)", 2, 2, args -> {
                    int variable = number(args.get(0), "set's variable", 0, Source.VARIABLE.last);
                    int value = number(args.get(1), "set's value", Short.MIN_VALUE, Short.MAX_VALUE);
                    return rcx -> rcx.setVariable(variable, value);
                }),
                command("message", "N", "send message N (0 to 255), which the RCX does not answer", 1, 1, args -> {
                    int message = number(args.get(0), "message", 0, 255);
                    return rcx -> rcx.sendMessage(message);
                }),
                command("sound", "N", "play the RCX's system sound N (0 to " + (Protocol.SOUNDS - 1) + ")", 1, 1,
                        args -> {
                            int sound = number(args.get(0), "sound", 0, Protocol.SOUNDS - 1);
                            return rcx -> rcx.playSound(sound);
                        }),
                command("time", "[HH:MM|now]", "set the RCX's clock to HH:MM (00:00 to 23:59), or to this "
                        + "computer's time (now, the default)", 0, 1, this::time).withChoices(List.of("now")),
                command("range", "near|far", "set the range of the RCX's IR transmitter", 1, 1, args -> {
                    boolean far = choice(args.get(0), "range", "near", "far") == 1;
                    return rcx -> rcx.setTransmitterRange(far);
                }).withChoices(List.of("near", "far")),
                command("sleep", "MINUTES", "switch the RCX off after MINUTES (1 to 255) without use; 0 never", 1,
                        1, args -> {
                            int minutes = number(args.get(0), "sleep", 0, 255);
                            return rcx -> rcx.setPowerDownDelay(minutes);
                        }),
                command("clear", "", "stop all tasks, delete every program's tasks and subroutines (all five "
                        + "slots) and clear the datalog", 0, 0, args -> this::clear),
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
                        args -> TransferCommands.firmware(TransferCommands.read(args.get(0)), out::println)),
                command("datalog", "[--csv] [--plot FILE] [--size N]", "print the RCX's datalog, one entry a line: "
                        + "index, type and value (--csv: comma-separated, with a header line); --plot FILE also "
                        + "draws it as an SVG chart in FILE (--plot -: the chart on standard output instead); "
                        + "--size N sets its size to N entries (0 to 32767) instead, which clears it", 0, 0,
                        this::datalog).withFlags("--csv", "--plot=", "--size="),
                command("plot", "FILE [--out SVG]", "draw a datalog that 'datalog --csv' wrote as an SVG "
                        + "chart, on standard output or in SVG", 1, 1, this::plot).withFlags("--out=")
                        .withoutTower(),
                command("download", "[--slot N] [--run] FILE", "download an RCX program image (.rcx) into "
                        + "program slot N (1 to 5, default 1) and print what it holds; --run starts it then. The "
                        + "progress goes to standard error, and Ctrl-C stops after the block on the air", 1, 1,
                        this::download).withFlags("--slot=", "--run"),
                command("image", "FILE", "print what an RCX program image holds: its target, each task and "
                        + "subroutine with its size and name, the variables' names", 1, 1, args -> {
                            RcxImage image = TransferCommands.read(args.get(0), RcxImage::read);
                            return rcx -> image(image);
                        }).withoutTower(),
                command("shell", "", "run commands read from standard input, one a line, with the tower "
                        + "opened and woken once; exits 1 if any failed", 0, 0, args -> this::shell),
                command("ports", "", "list the ports that could hold a tower, and whether you may open them",
                        0, 0, args -> rcx -> ports()).withoutTower(),
                command("help", "[COMMAND]", "list the commands, or say what one does", 0, 1, this::help)
                        .withoutTower());
    }

    private static Command command(String name, String operands, String help, int min, int max, Parser parser) {
        return new Command(name, operands, help, min, max, true, List.of(), List.of(), parser);
    }

    /**
     * Runs the tool and exits with its status.
     *
     * @param args the command line
     */
    public static void main(String[] args) {
        Stop.install();
        int status;
        try {
            status = new RcxTool().run(args);
        } catch (RuntimeException | LinkageError e) {
            // Whatever went wrong, a user sees one line, not a stack trace.
            Messages.error(e.getMessage() == null ? e.toString() : e.getMessage());
            status = ExitStatus.FAILED.code;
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
            Messages.quiet(settings.quiet);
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
                return ExitStatus.OK.code;
            }
            try (Rcx rcx = open()) {
                runJob(command, job, rcx);
            }
            return ExitStatus.OK.code;
        } catch (ShellFailed e) {
            return e.status.code;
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

    /**
     * Runs a command, which Ctrl-C or SIGTERM stops at its next point: between attempts, or a transfer's
     * blocks. A request that fails on an RCX which answers its alive check gets the no-firmware hint, alone or
     * in a shell.
     */
    private static void runJob(Command command, Job job, Rcx rcx) throws Failure, IOException {
        Stop.begin();
        try {
            job.run(rcx);
        } catch (Stopped e) {
            throw new Failure("stopped by " + Stop.name(Stop.signal()) + ": " + e.getMessage(), Stop.signal());
        } catch (TowerException e) {
            if (rcx == null || command.name().equals("ping") || command.name().equals("firmware")) {
                throw e;
            }
            TransferCommands.failed(rcx, e, PROGRAM);
        } finally {
            Stop.end();
        }
    }

    /** Thrown by the retry listener to end a request that Ctrl-C or SIGTERM stopped. */
    private static final class Stopped extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Stopped(String what) {
            super(what, null, false, false);
        }
    }

    private int print(String text) {
        try {
            out.print(text);
            return ExitStatus.OK.code;
        } catch (WriteError e) {
            return report(e);
        }
    }

    private static int usageError(String message) {
        Messages.error(message);
        System.err.println("Try '" + PROGRAM + " --help' for more information.");
        return ExitStatus.USAGE.code;
    }

    /** Prints a failure (a broken pipe quietly) and returns its exit status. */
    private int report(Exception e) {
        if (!(e instanceof WriteError w && w.brokenPipe)) {
            Messages.error(e.getMessage() + otherPorts(e));
        }
        return ExitStatus.of(e).code;
    }

    /**
     * When the default port gives no tower, the other ports that could hold one, as "; other ports ..."; else
     * nothing.
     */
    private String otherPorts(Exception e) {
        // A tower that went away mid-command was there: the port was right.
        boolean atOpen = e instanceof TowerException t && !t.isGone();
        if (settings.port != null && !settings.port.isEmpty() || !atOpen || ExitStatus.of(e) != ExitStatus.NO_TOWER) {
            return "";
        }
        String fallback = Rcx.port(null).device();
        List<String> others = new ArrayList<>();
        for (Rcx.Port p : Rcx.ports()) {
            if (!p.device().equals(fallback)) {
                others.add(p.name());
            }
        }
        return others.isEmpty() ? "" : "; other ports that could hold a tower: " + String.join(", ", others)
                + " (give one with --port; '" + PROGRAM + " ports' says more)";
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
                String flag = command == null ? null : command.flag(arg);
                if (flag != null && command.flagTakesValue(flag)) {
                    // A command's option with a value reaches its parser as one word, "--plot=FILE".
                    if (eq < 0 && i + 1 >= args.length) {
                        throw new UsageException("option '" + flag + "' requires an argument");
                    }
                    operands.add(flag + "=" + (eq < 0 ? args[++i] : arg.substring(eq + 1)));
                    continue;
                }
                if (flag != null) {
                    operands.add(arg);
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
    private static Job parse(Command command, List<String> given) throws UsageException, IOException {
        List<String> args = new ArrayList<>();
        int counted = 0;
        for (int i = 0; i < given.size(); i++) {
            String a = given.get(i);
            String flag = command.flag(a);
            if (flag == null) {
                args.add(a);
                counted++;
            } else if (command.flagTakesValue(flag) && a.equals(flag)) {
                if (i + 1 >= given.size()) {
                    throw new UsageException("option '" + flag + "' requires an argument");
                }
                args.add(flag + "=" + given.get(++i));
            } else {
                args.add(a);
            }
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
        return command.flag(arg) != null;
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
                .append("Talks to an RCX through an IR tower.\n\n").append(commandList());
        text.append("\noptions:\n");
        for (Option o : OPTIONS) {
            item(text, "-" + o.letter() + ", --" + o.name() + (o.value() == null ? "" : " " + o.value()), o.help());
        }
        text.append("\nexit status:\n");
        for (ExitStatus e : ExitStatus.values()) {
            item(text, Integer.toString(e.code), e.meaning);
        }
        return text.toString();
    }

    /** The commands with their arguments, as --help and help list them. */
    private String commandList() {
        StringBuilder text = new StringBuilder("commands:\n");
        for (Command c : commands) {
            item(text, c.synopsis(), c.help());
        }
        return text.toString();
    }

    // One entry of --help: its left column, then its text wrapped to 79 columns.
    private static void item(StringBuilder text, String left, String help) {
        item(text, left, help, 22);
    }

    private static void item(StringBuilder text, String left, String help, int column) {
        final int width = 79;
        text.append("  ").append(left);
        int at = 2 + left.length();
        if (!left.isEmpty() && at + 2 > column) {
            text.append('\n');
            at = 0;
        }
        for (String paragraph : help.split("\n")) {
            boolean first = true;
            for (String word : paragraph.split(" ")) {
                if (first || at + 1 + word.length() > width) {
                    if (at > column || at == column && !(first && left.isEmpty())) {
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
        // What can be told before the open is said once, by the tool, rather than by the library as well.
        if (port.problem() != null) {
            Rcx.check(settings.port);
        }
        // Only a terminal can be woken: for anything else the open has failed at once, and said why.
        if (!port.isUsb()) {
            Messages.info("waking the tower on " + port.device() + " (up to " + (Rcx.wakeUpMillis() + 999) / 1000
                    + " s)");
        }
        if (settings.trace) {
            Rcx.trace(true);
        }
        Rcx rcx = Rcx.open(settings.port);
        rcx.attempts(settings.attempts);
        boolean shown = Rcx.isTerminal(2);
        rcx.onRetry((attempt, attempts, cause) -> {
            // A transfer stops between its blocks, and says how far it came.
            if (Stop.requested() && !TransferCommands.isRunning()) {
                throw new Stopped(cause.getMessage().replaceFirst(" attempt \\d+ of .*", "") + " after "
                        + (attempt - 1) + " of " + plural(attempts, "attempt"));
            }
            // Said as it happens, where someone watches; a log gets the outcome only.
            if (shown) {
                Messages.info((cause.code() == Status.NO_RESPONSE ? "no answer" : cause.libraryMessage())
                        + ", trying again (" + attempt + " of " + attempts + ")");
            }
        });
        return rcx;
    }

    // ---- the commands ----

    private void ping(Rcx rcx) throws Failure, IOException {
        if (!rcx.ping()) {
            throw new Failure(rcx.port() + ": no RCX answers; check that it is on, in range and facing the tower",
                    ExitStatus.NO_RCX);
        }
        out.println("alive");
    }

    private void battery(Rcx rcx) throws Failure, IOException {
        int mv = rcx.batteryMillivolts();
        // Not String.format: its first use costs a JVM tens of milliseconds, a fifth of a wake-up.
        int centivolts = (mv + 5) / 10;
        out.println(mv + " mV (" + centivolts / 100 + "." + centivolts / 10 % 10 + centivolts % 10 + " V)");
    }

    private Job plot(List<String> args) throws IOException {
        String file = operands(commandOrNull("plot"), args).get(0);
        String svg = flagValue(args, "--out=");
        Charts.Target target = Charts.target(svg == null ? "-" : svg);
        List<Rcx.DatalogEntry> log = Charts.readCsv(file);
        return rcx -> Charts.write(target, log, Charts.modified(file), out::println);
    }

    private Job download(List<String> args) throws UsageException, IOException {
        String slotText = flagValue(args, "--slot=");
        int slot = slotText == null ? 1 : number(slotText, "--slot", 1, 5);
        boolean run = args.contains("--run");
        String file = operands(commandOrNull("download"), args).get(0);
        // Everything about the file is said before the tower is woken.
        RcxImage image = TransferCommands.read(file, RcxImage::read);
        image.checkForRcx();
        if (run && (image.tasks().get(0).number() != 0)) {
            throw new IOException(file + " has no task 0, which --run would start");
        }
        return TransferCommands.program(image, slot, run, out::println);
    }

    /** An image's contents, one item a line: its target, tasks, subroutines, sounds, variables, and the sum. */
    private void image(RcxImage image) throws WriteError {
        out.println(String.format(Locale.ROOT, "%-15s%s", "target", image.targetName()));
        for (List<RcxImage.Chunk> list : List.of(image.tasks(), image.subroutines(), image.sounds())) {
            for (RcxImage.Chunk c : list) {
                out.println(String.format(Locale.ROOT, "%-15s%5d bytes  %s", c, c.code().length,
                        c.name() == null ? "" : c.name()).stripTrailing());
            }
        }
        for (var v : image.variables().entrySet()) {
            out.println(String.format(Locale.ROOT, "%-15s%s", "variable " + v.getKey(), v.getValue()));
        }
        out.println(image.summary());
        try {
            image.checkForRcx();
        } catch (RcxImageFormatException e) {
            Messages.info(e.getMessage() + ": download refuses it");
        }
    }

    /**
     * The sources of values that people read most, by name; any other by its number. Sensors are numbered 1
     * to 3, as the RCX and the datalog number its inputs; on the wire they are 0 to 2.
     */
    enum Source {
        VARIABLE(Protocol.Source.VARIABLE, 0),
        TIMER(Protocol.Source.TIMER, 0),
        SENSOR(Protocol.Source.SENSOR, 1),
        SENSOR_RAW(Protocol.Source.SENSOR_RAW, 1),
        SENSOR_TYPE(Protocol.Source.SENSOR_TYPE, 1),
        SENSOR_MODE(Protocol.Source.SENSOR_MODE, 1),
        PROGRAM(Protocol.Source.PROGRAM, 0),
        CLOCK(Protocol.Source.CLOCK, 0),
        MESSAGE(Protocol.Source.MESSAGE, 0);

        final String label;
        final int number;
        final boolean argument;  // whether it takes one
        final int first;         // the lowest number a user gives: the wire's plus the offset
        final int last;

        Source(Protocol.Source wire, int offset) {
            this.label = wire.label;
            this.number = wire.number;
            this.argument = wire.argument;
            this.first = wire.first + offset;
            this.last = wire.last + offset;
        }

        static List<String> labels() {
            List<String> labels = new ArrayList<>();
            for (Source s : values()) {
                labels.add(s.label);
            }
            return labels;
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
            if (!named.argument) {
                if (args.size() > 1) {
                    throw new UsageException("get " + name + " takes no N");
                }
                argument = 0;
            } else if (args.size() < 2) {
                throw new UsageException("get " + name + " takes the " + name + "'s number, " + named.first
                        + " to " + named.last);
            } else {
                argument = number(args.get(1), "get " + name, named.first, named.last) - named.first;
            }
        } else {
            if (!isNumber(name)) {
                throw new UsageException("get takes a SOURCE of " + Source.names() + ", or a number, not '"
                        + name + "'");
            }
            source = number(name, "get's SOURCE", 0, 255);
            if (args.size() < 2) {
                throw new UsageException("get " + name + " takes an N, 0 to 255");
            }
            argument = number(args.get(1), "get's N", 0, 255);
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
                Messages.info("sent " + name + ", which the RCX does not answer");
                return;
            }
            out.println(HEX.formatHex(reply));
            Messages.info("reply to " + name);
        };
    }

    private Job time(List<String> args) throws UsageException {
        if (args.isEmpty() || args.get(0).equals("now")) {
            return rcx -> {
                LocalTime now = LocalTime.now();
                rcx.setTime(now.getHour(), now.getMinute());
            };
        }
        String text = args.get(0);
        if (!text.matches("[0-9]{1,2}:[0-9]{2}")) {
            throw new UsageException("time takes HH:MM (00:00 to 23:59) or now, not '" + text + "'");
        }
        int hours = Integer.parseInt(text.substring(0, text.indexOf(':')));
        int minutes = Integer.parseInt(text.substring(text.indexOf(':') + 1));
        if (hours > 23 || minutes > 59) {
            throw new UsageException("time takes 00:00 to 23:59, not " + text);
        }
        return rcx -> rcx.setTime(hours, minutes);
    }

    // Prints the log (and draws it), or with --size sets its size.
    private Job datalog(List<String> args) throws UsageException, IOException {
        boolean csv = args.contains("--csv");
        String plot = flagValue(args, "--plot=");
        String size = flagValue(args, "--size=");
        if (size != null) {
            if (csv || plot != null) {
                throw new UsageException("datalog --size sets the log's size: it takes no --csv or --plot");
            }
            int entries = number(size, "datalog --size", 0, Short.MAX_VALUE);
            return rcx -> rcx.setDatalogSize(entries);
        }
        if (csv && "-".equals(plot)) {
            throw new UsageException("datalog --csv prints the table, and --plot - the chart, on standard output: "
                    + "give --plot a file");
        }
        // A chart that cannot be written is said before the tower is woken.
        Charts.Target target = plot == null ? null : Charts.target(plot);
        return TransferCommands.datalog(csv, target, out::println);
    }

    // The program that was selected stays selected: clearing changes what the slots hold, not which is chosen.
    private void clear(Rcx rcx) throws Failure, IOException {
        int selected = rcx.getValue(Source.PROGRAM.number, 0) + 1;
        rcx.stopAllTasks();
        for (int slot = 1; slot <= PROGRAM_SLOTS; slot++) {
            rcx.deleteProgram(slot);
        }
        rcx.setDatalogSize(0);
        rcx.selectProgram(selected >= 1 && selected <= PROGRAM_SLOTS ? selected : 1);
    }

    private Job help(List<String> args) throws UsageException {
        if (args.isEmpty()) {
            return rcx -> {
                StringBuilder text = new StringBuilder(commandList());
                if (inShell) {
                    item(text, String.join(", ", QUIT), "end the session, as Ctrl-D does");
                }
                out.print(text.toString());
            };
        }
        Command command = find(args.get(0));
        return rcx -> {
            StringBuilder text = new StringBuilder("usage: " + PROGRAM + " " + command.synopsis() + "\n");
            item(text, "", command.help(), 2);
            if (!command.choices().isEmpty()) {
                text.append("choices: ").append(String.join(" ", command.choices())).append('\n');
            }
            out.print(text.toString());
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

    /** The shell's end when a command of it failed, or a signal ended it; each failure was reported as it happened. */
    private static final class ShellFailed extends Failure {
        private static final long serialVersionUID = 1L;

        ShellFailed(ExitStatus status) {
            super("a command failed", status);
        }
    }

    // The words that end a session, as Ctrl-D does.
    private static final List<String> QUIT = List.of("quit", "exit");
    private boolean inShell;  // help then lists them too

    private void shell(Rcx rcx) throws Failure, IOException {
        // Someone typing gets a prompt, editing, completion and the history; a script gets none of it, and
        // its errors name their line.
        LineEditor editor = Rcx.isTerminal(0) && Rcx.isTerminal(2)
                ? LineEditor.open(System.err, "rcx> ", historyFile(), this::completions) : null;
        ExitStatus status;
        if (editor != null) {
            try (editor) {
                status = session(rcx, () -> {
                    Stop.atPrompt(editor::interrupt);
                    try {
                        return editor.readLine();
                    } finally {
                        Stop.atPrompt(null);
                    }
                }, false);
            }
        } else {
            // Each line is one command: a longer one is no script, and is refused before it fills the memory.
            BoundedInput.Lines in = new BoundedInput("a command", Long.MAX_VALUE, SCRIPT_LINE,
                    (line, problem) -> new IOException("line " + line + ": " + problem))
                    .lines(System.in, Charset.defaultCharset());
            status = session(rcx, in::next, true);
        }
        if (status != ExitStatus.OK) {
            throw new ShellFailed(status);
        }
    }

    /** Where a session's lines come from; null at their end. */
    @FunctionalInterface
    private interface Lines {
        String next() throws IOException;
    }

    /** Runs lines until their end or quit: 0, 1 once any failed, or 143 when SIGTERM ended the session. */
    private ExitStatus session(Rcx rcx, Lines lines, boolean numbered) throws WriteError, IOException {
        inShell = true;
        ExitStatus status = ExitStatus.OK;
        int number = 0;
        for (String line; (line = lines.next()) != null; ) {
            ExitStatus done = runLine(rcx, line, numbered ? ++number : 0);
            if (done == null) {
                break;
            }
            if (done == ExitStatus.TERMINATED) {
                return done;
            }
            status = done == ExitStatus.OK ? status : ExitStatus.FAILED;
        }
        return status;
    }

    /**
     * Runs one line of a shell and reports its failure, with the script's line number when it has one.
     *
     * @param number the line's number in a script, 0 at a terminal
     * @return the line's status; null for a line that ends the session
     */
    private ExitStatus runLine(Rcx rcx, String line, int number) throws WriteError, TowerException {
        String where = number == 0 ? "" : "line " + number + ": ";
        try {
            List<String> words = words(line);
            if (words.isEmpty()) {
                return ExitStatus.OK;
            }
            if (words.size() == 1 && QUIT.contains(words.get(0))) {
                return null;
            }
            Command command = find(words.get(0));
            if (command.name().equals("shell")) {
                throw new UsageException("a shell runs no shell");
            }
            runJob(command, parse(command, words.subList(1, words.size())), command.tower() ? rcx : null);
            return ExitStatus.OK;
        } catch (UsageException e) {
            Messages.error(where + e.getMessage());
            return ExitStatus.USAGE;
        } catch (WriteError e) {
            throw e;
        } catch (TowerException e) {
            if (e.isGone()) {
                throw e;  // nothing after this can reach the RCX
            }
            Messages.error(where + e.getMessage());
            return ExitStatus.of(e);
        } catch (Failure | IOException e) {
            Messages.error(where + e.getMessage());
            return ExitStatus.of(e);
        }
    }

    // $XDG_STATE_HOME/rcxcomm/history, else ~/.local/state/rcxcomm/history; none without a home.
    private static Path historyFile() {
        String state = System.getenv("XDG_STATE_HOME");
        if (state != null && state.startsWith("/")) {
            return Path.of(state, "rcxcomm", "history");
        }
        String home = System.getProperty("user.home");
        return home == null || home.isEmpty() || home.equals("?") ? null
            : Path.of(home, ".local", "state", "rcxcomm", "history");
    }

    /** What Tab may complete the last word of a shell line with: commands, then their choices and flags. */
    List<String> completions(String before) {
        List<String> words;
        try {
            words = words(before + "x");  // the word being typed, even an empty one
        } catch (UsageException e) {
            return List.of();
        }
        List<String> fits = new ArrayList<>();
        if (words.size() == 1) {
            for (Command c : commands) {
                if (!c.name().equals("shell")) {
                    fits.add(c.name());
                }
            }
            fits.addAll(QUIT);
            return fits;
        }
        Command command = commandOrNull(words.get(0));
        if (command == null) {
            return fits;
        }
        if (words.get(words.size() - 1).startsWith("-")) {
            for (String f : command.flags()) {
                fits.add(f.contains("=") ? f.substring(0, f.indexOf('=')) : f);
            }
        } else if (words.size() == 2 && command.name().equals("help")) {
            fits.addAll(completions(""));
            fits.removeAll(QUIT);
        } else if (words.size() == 2) {
            fits.addAll(command.choices());
        }
        return fits;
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

    /** Which of the words an argument is, by its place among them. */
    static int choice(String text, String what, String... words) throws UsageException {
        for (int i = 0; i < words.length; i++) {
            if (words[i].equals(text)) {
                return i;
            }
        }
        throw new UsageException(what + " takes " + String.join(" or ", words) + ", not '" + text + "'");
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
