package vorn.rcxcomm.tool;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.Status;
import vorn.rcxcomm.TowerException;
import vorn.rcxcomm.internal.Protocol;

/**
 * The {@code rcx} tool, the main class of rcxcomm.jar: talks to an RCX from the command line.
 *
 * <p>Run {@code java -jar rcxcomm.jar --help} for its usage. Data go to standard output, messages to
 * standard error; {@link ExitStatus} says which failure ends with which status.
 */
public final class RcxTool {
    // How the user started the tool: the installed launcher says "rcx".
    static final String PROGRAM = System.getProperty("rcxcomm.program", "java -jar rcxcomm.jar");
    // A shell session runs: its help lists the words that end it and names no program. Here rather than in
    // Shell, so that help loads no shell.
    static volatile boolean inShell;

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

    /** The shell's end when a command of it failed, or a signal ended it; each failure was reported as it happened. */
    static final class ShellFailed extends Failure {
        private static final long serialVersionUID = 1L;

        ShellFailed(ExitStatus status) {
            super("a command failed", status);
        }
    }

    /** What a command does once its arguments have been checked; {@code rcx} is null for a command without one. */
    @FunctionalInterface
    interface Job {
        void run(Rcx rcx) throws Failure, IOException;
    }

    /** A job of a command that needs the tower which turned out to need none, as a clear answered no. */
    record TowerlessJob(Job job) implements Job {
        @Override
        public void run(Rcx rcx) throws Failure, IOException {
            job.run(rcx);
        }
    }

    /**
     * The room that holds a command's body. A row names its room rather than its handler, so that listing the
     * commands loads none of them: the room makes the job only when the command runs.
     */
    enum Room { TOOL, REQUESTS, DRIVE, WATCH, PROGRAMS, RAW, TRANSFERS, CHARTS, SHELL }

    /**
     * One row of the command table: --help, help, Tab completion, the arity check and the dispatch all read
     * it, so they cannot disagree. {@code flags} are the command's own options ("--csv", or "--size=N" for
     * "--size=" for one with a value); they reach its room among its arguments, as "--size=N" however they
     * were given,
     * and are not counted by {@code min} and {@code max}. {@code choices} are the fixed words its first
     * argument may be, {@code then} those its later ones may be.
     */
    record Command(String name, String operands, String help, int min, int max, boolean tower, List<String> flags,
            List<String> choices, List<String> then, Room room) {
        String synopsis() {
            return operands.isEmpty() ? name : name + " " + operands;
        }

        Command withFlags(String... flags) {
            return new Command(name, operands, help, min, max, tower, List.of(flags), choices, then, room);
        }

        Command withChoices(List<String> choices) {
            return new Command(name, operands, help, min, max, tower, flags, choices, then, room);
        }

        Command withChoices(List<String> choices, List<String> then) {
            return new Command(name, operands, help, min, max, tower, flags, choices, then, room);
        }

        Command withoutTower() {
            return new Command(name, operands, help, min, max, false, flags, choices, then, room);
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

        /** Checks the arity from the row, then lets the command's room check the arguments and make its job. */
        Job job(List<String> given) throws UsageException, IOException {
            List<String> args = new ArrayList<>();
            int counted = 0;
            for (int i = 0; i < given.size(); i++) {
                String a = given.get(i);
                String flag = flag(a);
                if (flag == null) {
                    args.add(a);
                    counted++;
                } else if (flagTakesValue(flag) && a.equals(flag)) {
                    if (i + 1 >= given.size()) {
                        throw new UsageException("option '" + flag + "' requires an argument");
                    }
                    args.add(flag + "=" + given.get(++i));
                } else {
                    args.add(a);
                }
            }
            if (counted < min || counted > max) {
                String takes = max == 0 ? "no arguments"
                        : min == max ? CommandLine.plural(min, "argument")
                        : max == Integer.MAX_VALUE ? "at least " + CommandLine.plural(min, "argument")
                        : min + " to " + max + " arguments";
                throw new UsageException(name + " takes " + takes + ", not " + counted + " (usage: " + synopsis()
                        + ")");
            }
            return switch (room) {
                case TOOL -> RcxTool.job(name, args);
                case REQUESTS -> RequestCommands.job(name, args);
                case DRIVE -> DriveCommands.job(name, args);
                case WATCH -> WatchCommands.job(name, args);
                case PROGRAMS -> ProgramCommands.job(name, args);
                case RAW -> RawCommands.job(name, args);
                case TRANSFERS -> TransferCommands.job(name, args);
                case CHARTS -> Charts.job(name, args);
                case SHELL -> Shell.job(name, args);
            };
        }
    }

    private static List<Command> commands;

    /** The command table, in the order that --help lists it. */
    static List<Command> commands() {
        if (commands == null) {
            commands = table();
        }
        return commands;
    }

    private static List<Command> table() {
        return List.of(
                command("ping", "", "ask whether an RCX answers", 0, 0, Room.REQUESTS),
                command("battery", "", "print the RCX's battery voltage", 0, 0, Room.REQUESTS),
                command("versions", "", "print the RCX's ROM and firmware versions", 0, 0, Room.REQUESTS),
                command("run", "TASK", "start task TASK (0 to " + (Protocol.TASKS - 1) + ") of the selected "
                        + "program", 1, 1, Room.PROGRAMS),
                command("stop", "", "stop all tasks", 0, 0, Room.PROGRAMS),
                command("program", "SLOT", "select program SLOT (1 to " + Protocol.PROGRAM_SLOTS + ", as the RCX's "
                        + "display shows it)", 1, 1, Room.PROGRAMS),
                command("get", "SOURCE [N]", "print a value (get variable 3, get sensor 1): SOURCE is one of "
                        + Source.names() + ", or a number (0 to 255) with N (0 to 255)", 1, 2,
                        Room.REQUESTS).withChoices(Source.labels()),
                command("watch", "[--every MS] [--for SECONDS] [--csv] [--plot FILE] [SOURCE [N]]...", "read "
                        + "values in turn (as get names them; by default the three sensors) until --for SECONDS "
                        + "(1 or more) have passed or Ctrl-C: on a terminal a table redrawn in place, with each "
                        + "value's last reading, minimum and maximum and the readings per second; else, or with "
                        + "--csv, a line a round, its time in seconds first. --every MS (1 or more) starts a round "
                        + "every MS; --plot FILE also draws what was read as an SVG chart", 0, Integer.MAX_VALUE,
                        Room.WATCH).withFlags("--every=", "--for=", "--csv", "--plot=")
                        .withChoices(Source.labels(), Source.labels()),
                command("set", "VAR VALUE", "set variable VAR (0 to 31) to VALUE (-32768 to 32767)", 2, 2,
                        Room.REQUESTS),
                command("message", "N", "send message N (0 to 255), which the RCX does not answer", 1, 1,
                        Room.REQUESTS),
                command("sound", "N", "play the RCX's system sound N (0 to " + (Protocol.SOUNDS - 1) + ")", 1, 1,
                        Room.REQUESTS),
                command("time", "[HH:MM|now]", "set the RCX's clock to HH:MM (00:00 to 23:59), or to this "
                        + "computer's time (now, the default)", 0, 1, Room.REQUESTS).withChoices(List.of("now")),
                command("motor", "MOTORS on|off|float [forward|reverse|flip] [power 0-7]", "turn motors on, "
                        + "off (braking) or let them float (coast): MOTORS is A, B, C or several (BC, ABC); the "
                        + "direction and power, when given, are set first", 2, 5, Room.DRIVE)
                        .withChoices(DriveWords.MOTOR_SETS, DriveWords.MOTOR_WORDS),
                command("sensor", "N TYPE [MODE [SLOPE]]|N clear", "tell the RCX what is plugged into sensor N (1 to "
                        + "3): TYPE is " + DriveWords.TYPES.names() + "; MODE " + DriveWords.MODES.names()
                        + ", by default the type's own (boolean for touch, percent for light, celsius for "
                        + "temperature, angle for rotation, raw for none); SLOPE 0 to 31 (default 0). clear sets "
                        + "its count or angle back to 0", 2, 4, Room.DRIVE)
                        .withChoices(DriveWords.SENSORS, DriveWords.SENSOR_WORDS),
                command("display", "clock|sensor N|motor M", "choose what the RCX's display shows: its clock, "
                        + "sensor N (1 to 3) or motor M (A, B or C)", 1, 2, Room.DRIVE)
                        .withChoices(List.of("clock", "sensor", "motor"), DriveWords.DISPLAY_WORDS),
                command("tone", "HZ MS", "play a tone of HZ (1 to 65535) for MS milliseconds (10 to 2550, "
                        + "played in tens)", 2, 2, Room.DRIVE),
                command("range", "near|far", "set the range of the RCX's IR transmitter", 1, 1, Room.REQUESTS)
                        .withChoices(List.of("near", "far")),
                command("sleep", "MINUTES", "switch the RCX off after MINUTES (1 to 255) without use; 0 never", 1,
                        1, Room.REQUESTS),
                command("clear", "[--yes]", "stop all tasks, delete every program's tasks and subroutines (all "
                        + "five slots) and clear the datalog; asks first when standard input is a terminal, unless "
                        + "--yes (Ctrl-L clears the shell's screen)", 0, 0, Room.PROGRAMS).withFlags("--yes"),
                command("off", "", "switch the RCX off", 0, 0, Room.REQUESTS),
                command("send", "HEX...", "send one message, its bytes in hex, opcode first (send 12 00 00), "
                        + "and print the reply's bytes, its opcode first; for opcodes that "
                        + "the RCX's opcode table lacks, use write and read", 1, Integer.MAX_VALUE, Room.RAW),
                command("write", "HEX...", "write raw bytes to the tower", 1, Integer.MAX_VALUE, Room.RAW),
                command("read", "[MAX]", "read raw bytes (at most MAX, default " + RawCommands.READ_DEFAULT
                        + ") and print them in hex", 0, 1, Room.RAW),
                command("firmware", "FILE", "load firmware into the RCX from an S-record file (.srec, .lgo) and "
                        + "print the new versions; the progress goes to standard error, and Ctrl-C stops after the "
                        + "block on the air", 1, 1, Room.TRANSFERS),
                command("datalog", "[--csv] [--plot FILE] [--size N]", "print the RCX's datalog, one entry a line: "
                        + "index, type and value (--csv: comma-separated, with a header line); --plot FILE also "
                        + "draws it as an SVG chart in FILE (--plot -: the chart on standard output instead); "
                        + "--size N sets its size to N entries (0 to 32767) instead, which clears it", 0, 0,
                        Room.TRANSFERS).withFlags("--csv", "--plot=", "--size="),
                command("plot", "FILE [--out SVG]", "draw a datalog that 'datalog --csv' wrote as an SVG "
                        + "chart, on standard output or in SVG", 1, 1, Room.CHARTS).withFlags("--out=")
                        .withoutTower(),
                command("download", "[--slot N] [--run] FILE", "download an RCX program image (.rcx) into "
                        + "program slot N (1 to 5, default 1) and print what it holds; --run starts it then. The "
                        + "progress goes to standard error, and Ctrl-C stops after the block on the air", 1, 1,
                        Room.TRANSFERS).withFlags("--slot=", "--run"),
                command("image", "FILE", "print what an RCX program image holds: its target, each task and "
                        + "subroutine with its size and name, the variables' names", 1, 1, Room.PROGRAMS)
                        .withoutTower(),
                command("shell", "", "run commands read from standard input, one a line, with the tower "
                        + "opened and woken once; exits 1 if any failed", 0, 0, Room.SHELL),
                command("ports", "", "list the ports that could hold a tower, and whether you may open them",
                        0, 0, Room.TOOL).withoutTower(),
                command("help", "[COMMAND]", "list the commands, or say what one does", 0, 1, Room.TOOL)
                        .withoutTower());
    }

    private static Command command(String name, String operands, String help, int min, int max, Room room) {
        return new Command(name, operands, help, min, max, true, List.of(), List.of(), List.of(), room);
    }

    private final CommandLine line = new CommandLine();

    private RcxTool() {}

    /**
     * Runs the tool and exits with its status.
     *
     * @param args the command line
     */
    public static void main(String[] args) {
        // Whatever went wrong, in whichever thread, a user sees one line, not a stack trace.
        Thread.setDefaultUncaughtExceptionHandler(new OneLine());
        int status;
        try {
            status = new RcxTool().run(args);
        } catch (RuntimeException | Error e) {
            Messages.error(fault(e));
            status = ExitStatus.FAILED.code;
        }
        System.err.flush();
        System.exit(status);
    }

    // A class, not a lambda, which would cost the start a first lambda's machinery.
    private static final class OneLine implements Thread.UncaughtExceptionHandler {
        @Override
        public void uncaughtException(Thread thread, Throwable e) {
            Messages.error(fault(e));
            System.exit(ExitStatus.FAILED.code);
        }
    }

    // A fault of the tool's own, said in a line: the JVM's words for running out, else the exception's.
    private static String fault(Throwable e) {
        if (e instanceof OutOfMemoryError) {
            return "out of memory (" + e.getMessage() + "); start Java with more (-Xmx), or report this to the "
                    + "authors with the command that did it";
        }
        if (e instanceof StackOverflowError) {
            return "out of stack; report this to the authors with the command that did it";
        }
        return e.getMessage() == null ? e.toString() : e.getMessage();
    }

    private int run(String[] args) {
        Command command;
        List<String> operands;
        Job job;
        try {
            List<String> rest = line.read(args);
            Messages.quiet(line.quiet);
            if (line.help) {
                return print(usage());
            }
            if (line.version) {
                String version = version();
                return print("rcx " + (version == null ? "(unknown version)" : version) + "\n");
            }
            if (rest.isEmpty()) {
                throw new UsageException("no command given");
            }
            command = find(rest.get(0));
            operands = rest.subList(1, rest.size());
            job = command.job(operands);
        } catch (UsageException e) {
            return usageError(e.getMessage());
        } catch (IOException e) {
            return report(e);  // an argument's file, read before the tower is woken
        }
        // Ctrl-C and SIGTERM are the tool's once a command may take time; help and ports are done at once.
        if (command.room() != Room.TOOL) {
            Stop.install();
        }
        try {
            if (!command.tower() || job instanceof TowerlessJob) {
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
    static void runJob(Command command, Job job, Rcx rcx) throws Failure, IOException {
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
    static final class Stopped extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Stopped(String what) {
            super(what, null, false, false);
        }
    }

    private int print(String text) {
        try {
            Output.print(text);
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
            Messages.failure(e, e.getMessage() + otherPorts(e));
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
        if (line.port != null && !line.port.isEmpty() || !atOpen || ExitStatus.of(e) != ExitStatus.NO_TOWER) {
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

    static Command commandOrNull(String name) {
        // Loops, not streams, here and below: a shell's first command runs right after the wake-up, and a
        // stream's first use costs a JVM milliseconds on the wire.
        for (Command c : commands()) {
            if (c.name().equals(name)) {
                return c;
            }
        }
        return null;
    }

    static Command find(String name) throws UsageException {
        Command command = commandOrNull(name);
        if (command == null) {
            throw new UsageException("unknown command '" + name + "'");
        }
        return command;
    }

    private static String usage() {
        StringBuilder text = new StringBuilder();
        text.append("usage: ").append(PROGRAM).append(" [OPTION...] COMMAND [ARG...]\n\n")
                .append("Talks to an RCX through an IR tower.\n\n").append(commandList());
        text.append("\noptions:\n");
        for (CommandLine.Option o : CommandLine.OPTIONS) {
            item(text, "-" + o.letter() + ", --" + o.name() + (o.value() == null ? "" : " " + o.value()), o.help());
        }
        text.append("\nexit status:\n");
        for (ExitStatus e : ExitStatus.values()) {
            item(text, Integer.toString(e.code), e.meaning);
        }
        return text.toString();
    }

    /** The commands with their arguments, as --help and help list them. */
    private static String commandList() {
        StringBuilder text = new StringBuilder("commands:\n");
        for (Command c : commands()) {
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
        Rcx.Port port = Rcx.port(line.port);
        // A port that cannot be a tower's gets its reason alone, not a wake-up's message before it.
        if (port.problem() != null) {
            Rcx.check(line.port);
        }
        // Only a terminal can be woken: for anything else the open has failed at once, and said why.
        if (!port.isUsb()) {
            Messages.info("waking the tower on " + port.device() + " (up to " + (Rcx.wakeUpMillis() + 999) / 1000
                    + " s)");
        }
        if (line.trace) {
            Rcx.trace(true);
        }
        Rcx rcx = Rcx.open(line.port);
        rcx.attempts(line.attempts);
        Retries retries = new Retries(Rcx.isTerminal(2));
        rcx.onRetry((attempt, attempts, cause) -> {
            // A transfer stops between its blocks, and says how far it came; its display says its retries.
            if (TransferCommands.isRunning()) {
                return;
            }
            if (Stop.requested()) {
                throw new Stopped(cause.getMessage().replaceFirst(" attempt \\d+ of .*", "") + " after "
                        + (attempt - 1) + " of " + CommandLine.plural(attempts, "attempt"));
            }
            retries.retrying(attempt, attempts, cause);
        });
        return rcx;
    }

    // ---- the tool's own commands ----

    private static Job job(String name, List<String> args) throws UsageException {
        return switch (name) {
            case "help" -> help(args);
            case "ports" -> rcx -> ports();
            default -> throw new IllegalArgumentException("no command " + name + " here");
        };
    }

    // Made whole while the arguments are checked, so that help runs no lambda.
    private static Job help(List<String> args) throws UsageException {
        StringBuilder text;
        if (args.isEmpty()) {
            text = new StringBuilder(commandList());
            if (inShell) {
                item(text, String.join(", ", Shell.QUIT), "end the session, as Ctrl-D does");
            }
        } else {
            Command command = find(args.get(0));
            // In the shell a command is typed without the program's name.
            text = new StringBuilder("usage: " + (inShell ? "" : PROGRAM + " ") + command.synopsis()
                    + "\n");
            item(text, "", command.help(), 2);
            if (!command.choices().isEmpty()) {
                text.append("choices: ").append(String.join(" ", command.choices())).append('\n');
            }
            if (!command.then().isEmpty()) {
                text.append("then: ").append(String.join(" ", command.then())).append('\n');
            }
        }
        return new Print(text.toString());
    }

    /** A job that prints a text it was given. */
    private static final class Print implements Job {
        private final String text;

        Print(String text) {
            this.text = text;
        }

        @Override
        public void run(Rcx rcx) throws WriteError {
            Output.print(text);
        }
    }

    /** One port a line: the name to give --port, its kind, whether this user may open it, and why not. */
    private static void ports() throws WriteError {
        String fallback = Rcx.port(null).device();
        for (Rcx.Port p : Rcx.ports()) {
            String detail = p.device().equals(fallback) ? "(the default) " : "";
            detail += p.problem() != null ? p.problem() : p.isUsb() ? p.device() : "";
            Output.println(String.format("%-14s %-6s %-2s %s", p.name(), p.isUsb() ? "usb" : "serial",
                    p.problem() == null ? "ok" : "no", detail).stripTrailing());
        }
    }
}
