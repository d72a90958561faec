package vorn.rcxcomm.tool;

import java.io.IOException;
import java.nio.charset.Charset;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.TowerException;
import vorn.rcxcomm.internal.BoundedInput;
import vorn.rcxcomm.tool.RcxTool.Command;
import vorn.rcxcomm.tool.RcxTool.Failure;
import vorn.rcxcomm.tool.RcxTool.Job;
import vorn.rcxcomm.tool.RcxTool.UsageException;
import vorn.rcxcomm.tool.RcxTool.WriteError;

/** The shell: commands read one a line on one opened tower, with editing, completion and a history at a terminal. */
final class Shell {
    // The longest line of a shell script: room for a raw write of 16 KB in hex, and no more.
    private static final int SCRIPT_LINE = 65536;

    // The words that end a session, as Ctrl-D does.
    static final List<String> QUIT = List.of("quit", "exit");
    private static LineEditor editor;  // the session's at a terminal, which asks questions too
    private static Lines lines;        // the session's lines when it has no editor

    private Shell() {}

    static Job job(String name, List<String> args) {
        return switch (name) {
            case "shell" -> Shell::run;
            default -> throw new IllegalArgumentException("no command " + name + " here");
        };
    }

    /** Whether a session is running, whose help also lists the words that end it. */
    static boolean isRunning() {
        return RcxTool.inShell;
    }

    private static void run(Rcx rcx) throws Failure, IOException {
        // Someone typing gets a prompt, editing, completion and the history; a script gets none of it, and
        // its errors name their line.
        LineEditor terminal = Rcx.isTerminal(0) && Rcx.isTerminal(2)
                ? LineEditor.open(System.err, "rcx> ", historyFile(), Shell::completions) : null;
        editor = terminal;
        ExitStatus status;
        if (terminal != null) {
            try (terminal) {
                status = session(rcx, () -> {
                    Stop.atPrompt(terminal::interrupt);
                    try {
                        return terminal.readLine();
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
            throw new RcxTool.ShellFailed(status);
        }
    }

    /** Where a session's lines come from; null at their end. */
    @FunctionalInterface
    private interface Lines {
        String next() throws IOException;
    }

    /**
     * Asks the person at the terminal to confirm what a slip would cost dear: a y or yes goes on. Nobody is
     * asked when standard input is no terminal. At a shell's prompt Ctrl-C answers no; elsewhere it ends the
     * tool, as before any command.
     *
     * @param question the question, without "[y/N]"
     * @return whether to go on
     */
    static boolean confirm(String question) throws IOException {
        if (!Rcx.isTerminal(0)) {
            return true;
        }
        String answer;
        if (isRunning() && editor != null) {
            Stop.atPrompt(editor::drop);
            try {
                answer = editor.ask(question + " [y/N] ");
            } finally {
                Stop.atPrompt(null);
            }
        } else {
            System.err.print("rcx: " + question + " [y/N] ");
            System.err.flush();
            Stop.atPrompt(() -> Stop.exit(ExitStatus.INTERRUPTED));
            try {
                answer = isRunning() ? lines.next()
                    : new java.io.BufferedReader(new java.io.InputStreamReader(System.in, Charset.defaultCharset()))
                            .readLine();
            } finally {
                Stop.atPrompt(null);
            }
        }
        return answer != null && answer.trim().toLowerCase(java.util.Locale.ROOT).matches("y|yes");
    }

    /** Runs lines until their end or quit: 0, 1 once any failed, or 143 when SIGTERM ended the session. */
    private static ExitStatus session(Rcx rcx, Lines lines, boolean numbered) throws WriteError, IOException {
        RcxTool.inShell = true;
        Shell.lines = lines;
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
    private static ExitStatus runLine(Rcx rcx, String line, int number) throws WriteError, TowerException {
        String where = number == 0 ? "" : "line " + number + ": ";
        try {
            List<String> words = words(line);
            if (words.isEmpty()) {
                return ExitStatus.OK;
            }
            if (words.size() == 1 && QUIT.contains(words.get(0))) {
                return null;
            }
            Command command = RcxTool.find(words.get(0));
            if (command.name().equals("shell")) {
                throw new UsageException("a shell runs no shell");
            }
            RcxTool.runJob(command, command.job(words.subList(1, words.size())), command.tower() ? rcx : null);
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
            Messages.failure(e, where + e.getMessage());
            return ExitStatus.of(e);
        } catch (Failure | IOException e) {
            Messages.failure(e, where + e.getMessage());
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
    static List<String> completions(String before) {
        List<String> words;
        try {
            words = words(before + "x");  // the word being typed, even an empty one
        } catch (UsageException e) {
            return List.of();
        }
        List<String> fits = new ArrayList<>();
        if (words.size() == 1) {
            for (Command c : RcxTool.commands()) {
                if (!c.name().equals("shell")) {
                    fits.add(c.name());
                }
            }
            fits.addAll(QUIT);
            return fits;
        }
        Command command = RcxTool.commandOrNull(words.get(0));
        if (command == null) {
            return fits;
        }
        String typed = words.get(words.size() - 1);
        typed = typed.substring(0, typed.length() - 1);  // without the "x"
        String previous = words.size() >= 3 ? words.get(words.size() - 2) : "";
        for (String flag : FILE_FLAGS) {
            if (typed.startsWith(flag + "=") && command.flag(flag) != null) {
                return files(flag + "=", typed.substring(flag.length() + 1));
            }
            if (previous.equals(flag) && command.flag(flag) != null) {
                return files("", typed);
            }
        }
        String valueOf = command.flag(previous);
        if (valueOf != null && command.flagTakesValue(valueOf)) {
            return fits;  // a number, such as --slot's
        }
        if (FILE_COMMANDS.contains(command.name()) && !typed.startsWith("-")) {
            return files("", typed);
        }
        if (typed.startsWith("-")) {
            for (String f : command.flags()) {
                fits.add(f.contains("=") ? f.substring(0, f.indexOf('=')) : f);
            }
        } else if (words.size() == 2 && command.name().equals("help")) {
            fits.addAll(completions(""));
            fits.removeAll(QUIT);
        } else if (words.size() == 2) {
            fits.addAll(command.choices());
        } else {
            fits.addAll(command.then());
        }
        return fits;
    }

    // The commands whose operand is a file, and the options whose value is one.
    private static final List<String> FILE_COMMANDS = List.of("firmware", "download", "image", "plot");
    private static final List<String> FILE_FLAGS = List.of("--plot", "--out");

    /**
     * The files whose paths start with what is typed, each after prefix: a directory's with a slash, dot files
     * only when a dot is typed; at most a few hundred, of a directory that can be read.
     */
    static List<String> files(String prefix, String typed) {
        int slash = typed.lastIndexOf('/');
        String dir = slash < 0 ? "" : typed.substring(0, slash + 1);
        String start = typed.substring(slash + 1);
        List<String> fits = new ArrayList<>();
        java.io.File[] entries = new java.io.File(dir.isEmpty() ? "." : dir).listFiles();
        if (entries == null) {
            return fits;
        }
        for (java.io.File f : entries) {
            String name = f.getName();
            if (name.startsWith(start) && (start.startsWith(".") || !name.startsWith(".")) && fits.size() < 500) {
                fits.add(prefix + dir + name + (f.isDirectory() ? "/" : ""));
            }
        }
        return fits;
    }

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
}
