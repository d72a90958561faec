package vorn.rcxcomm.tool;

import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.tool.RcxTool.Command;
import vorn.rcxcomm.tool.RcxTool.UsageException;

/** The command line: the tool's options, read as getopt_long reads them, and the readers of its arguments. */
final class CommandLine {
    private static final int MAX_ATTEMPTS = 1000;

    /** One row of the option table. {@code value} names the option's value, or is null for a switch. */
    record Option(char letter, String name, String value, String help) {}

    static final List<Option> OPTIONS = List.of(
            new Option('p', "port", "NAME", "a serial device, or \"usb\" for the USB tower (/dev/lego0, or RCXUSB) "
                    + "(default: RCXTTY, else /dev/ttyS0; the command ports lists them)"),
            new Option('r', "retries", "N", "attempts per request, 1 to " + MAX_ATTEMPTS + " (default "
                    + Rcx.DEFAULT_ATTEMPTS + ")"),
            new Option('t', "trace", null, "print the library's wire traces on standard output"),
            new Option('q', "quiet", null, "print nothing but results and errors (no waking, retrying or progress)"),
            new Option('h', "help", null, "print this help and exit"),
            new Option('V', "version", null, "print the version and exit"));

    // The options once read.
    String port;
    int attempts = Rcx.DEFAULT_ATTEMPTS;
    boolean trace;
    boolean quiet;
    boolean help;
    boolean version;

    /**
     * Reads the options, as getopt_long does: clustered short ones, --opt=value, unique prefixes, "--".
     *
     * @return the command and its arguments, a command's own options among them
     */
    List<String> read(String[] args) throws UsageException {
        List<String> operands = new ArrayList<>();
        Command command = null;
        boolean optionsEnd = false;
        for (int i = 0; i < args.length; i++) {
            String arg = args[i];
            if (optionsEnd || !isOption(arg)) {
                if (command == null && !optionsEnd) {
                    command = RcxTool.commandOrNull(arg);
                }
                operands.add(arg);
            } else if (arg.equals("--")) {
                optionsEnd = true;
            } else if (arg.startsWith("--")) {
                int eq = arg.indexOf('=');
                String name = arg.substring(2, eq < 0 ? arg.length() : eq);
                String flag = command == null ? null : command.flag(arg);
                if (flag != null && command.flagTakesValue(flag)) {
                    // A command's option with a value reaches its room as one word, "--plot=FILE".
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
            case 'p' -> port = value;
            case 'r' -> attempts = number(value, "--retries", 1, MAX_ATTEMPTS);
            case 't' -> trace = true;
            case 'q' -> quiet = true;
            case 'h' -> help = true;
            case 'V' -> version = true;
            default -> throw new IllegalStateException("option " + option.name());
        }
    }

    // ---- the commands' arguments ----

    static String plural(int n, String word) {
        return n + " " + word + (n == 1 ? "" : "s");
    }

    // ASCII only: Java's own parsers also take other scripts' digits, which no user means.
    static boolean isNumber(String text) {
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
            throw new UsageException(what + " takes a number from " + range(min, max) + ", not '" + text + "'");
        }
        String digits = text.replaceFirst("^[+-]?0*", "");
        // Past ten digits it cannot be in range, and it may not fit in a long either.
        boolean inRange = digits.length() <= 10 && Long.parseLong(text) >= min && Long.parseLong(text) <= max;
        if (!inRange) {
            throw new UsageException(what + " takes " + range(min, max) + ", not " + text);
        }
        return Integer.parseInt(text);
    }

    // Grouped as every count the tool says; what the user typed is quoted as typed.
    private static String range(int min, int max) {
        return String.format(Locale.ROOT, "%,d to %,d", min, max);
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

    /** The value of a command's option ("--plot=" for --plot FILE), the last one given; null when none was. */
    static String flagValue(List<String> args, String flag) {
        String value = null;
        for (String a : args) {
            value = a.startsWith(flag) ? a.substring(flag.length()) : value;
        }
        return value;
    }

    /** The command's operands, without its options. */
    static List<String> operands(String command, List<String> args) {
        Command row = RcxTool.commandOrNull(command);
        List<String> operands = new ArrayList<>();
        for (String a : args) {
            if (row.flag(a) == null) {
                operands.add(a);
            }
        }
        return operands;
    }
}
