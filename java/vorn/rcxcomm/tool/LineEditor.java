package vorn.rcxcomm.tool;

import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;

/**
 * Reads lines from the terminal with a prompt, editing (left, right, home, end, backspace, delete, Ctrl-U,
 * Tab to complete) and a history (up and down) that a history file keeps between sessions. A line longer
 * than the terminal is wide is edited in place across rows, as readline does. The terminal is put in
 * non-canonical mode without echo for the session and restored at its end, or at the JVM's exit if that
 * comes first; Ctrl-C still raises SIGINT, and {@link #interrupt()} is what the tool does with it here.
 */
final class LineEditor implements AutoCloseable {
    private static final int CTRL_A = 1;
    private static final int CTRL_D = 4;
    private static final int CTRL_E = 5;
    private static final int BACKSPACE = 8;
    private static final int TAB = 9;
    private static final int CTRL_L = 12;
    private static final int CTRL_U = 21;
    private static final int ESC = 27;
    private static final int DELETE = 127;

    private final InputStream in = new FileInputStream(FileDescriptor.in);
    private final PrintStream display;
    private String prompt;  // the shell's, or a question's while it is asked
    private final String saved;
    private final Thread restore;
    private final List<String> history;
    private final History historyFile;  // null for none
    private final Function<String, List<String>> completer;

    // The line being edited, guarded by this object: the signal handler's interrupt() clears it.
    private final StringBuilder line = new StringBuilder();
    private int cursor;
    private int cursorRow;  // the terminal's cursor, in rows below the prompt's first
    private int recalled;   // the history's entry shown; history.size() for the line being typed
    private String typing = "";
    private boolean listed;  // the last key was a Tab that completed nothing
    private volatile boolean dropped;  // Ctrl-C at a question

    private LineEditor(PrintStream display, String prompt, String saved, Path historyFile,
            Function<String, List<String>> completer) {
        this.display = display;
        this.prompt = prompt;
        this.saved = saved;
        this.completer = completer;
        this.restore = new Thread(() -> stty(saved));
        Runtime.getRuntime().addShutdownHook(restore);
        this.historyFile = historyFile == null ? null : History.open(historyFile, this::historyFileFailed);
        this.history = historyFile == null ? new ArrayList<>() : this.historyFile.lines();
    }

    /**
     * Takes over the terminal on standard input.
     *
     * @param historyFile where the history is kept between sessions, or null for none
     * @param completer the words that may complete the last word of the text before the cursor
     * @return the editor, or null when the terminal's mode cannot be read or set (the caller reads plain lines)
     */
    static LineEditor open(PrintStream display, String prompt, Path historyFile,
            Function<String, List<String>> completer) {
        String saved = stty("-g");
        if (saved == null || stty("-icanon", "-echo", "min", "1", "time", "0") == null) {
            return null;
        }
        return new LineEditor(display, prompt, saved.trim(), historyFile, completer);
    }

    /** Runs stty on the terminal of standard input; its output, or null when it failed. */
    private static String stty(String... args) {
        List<String> cmd = new ArrayList<>(List.of("stty"));
        cmd.addAll(List.of(args));
        try {
            Process p = new ProcessBuilder(cmd).redirectInput(ProcessBuilder.Redirect.INHERIT)
                    .redirectError(ProcessBuilder.Redirect.DISCARD).start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            if (!p.waitFor(5, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                return null;
            }
            return p.exitValue() == 0 ? out : null;
        } catch (IOException e) {
            return null;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return null;
        }
    }

    /**
     * Reads one line.
     *
     * @return the line, or null at end of input (Ctrl-D on an empty line)
     */
    String readLine() throws IOException {
        synchronized (this) {
            line.setLength(0);
            cursor = 0;
            cursorRow = 0;
            recalled = history.size();
            typing = "";
            display.print(prompt);
            display.flush();
        }
        while (true) {
            int c = in.read();
            synchronized (this) {
                if (c < 0 || c == CTRL_D && line.length() == 0) {
                    endLine();
                    return null;
                }
                if (c == '\n' || c == '\r') {
                    endLine();
                    String text = line.toString();
                    remember(text);
                    return text;
                }
                edit(c);
                redraw();
            }
        }
    }

    /**
     * Asks a question on a line of its own and reads the answer, which the history does not keep.
     *
     * @return the answer, or null when Ctrl-C ({@link #drop()}) or the end of input came instead
     */
    String ask(String question) throws IOException {
        String shell = prompt;
        synchronized (this) {
            prompt = question;
            dropped = false;
            line.setLength(0);
            cursor = 0;
            cursorRow = 0;
            display.print(prompt);
            display.flush();
        }
        try {
            while (true) {
                // Polled, so that Ctrl-C ends the question without a key after it.
                while (in.available() == 0) {
                    if (dropped) {
                        display.print("^C\n");
                        display.flush();
                        return null;
                    }
                    try {
                        Thread.sleep(20);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                        return null;
                    }
                }
                int c = in.read();
                synchronized (this) {
                    if (c < 0 || c == CTRL_D && line.length() == 0) {
                        endLine();
                        return null;
                    }
                    if (c == '\n' || c == '\r') {
                        endLine();
                        return line.toString();
                    }
                    if (c != TAB) {
                        edit(c);
                    }
                    redraw();
                }
            }
        } finally {
            synchronized (this) {
                prompt = shell;
            }
        }
    }

    /** Ctrl-C at a question: it ends unanswered. */
    void drop() {
        dropped = true;
    }

    /** Ctrl-C at the prompt: the line is dropped, and a fresh prompt is shown below it. */
    synchronized void interrupt() {
        cursor = line.length();
        redraw();
        display.print("^C\n" + prompt);
        display.flush();
        line.setLength(0);
        cursor = 0;
        cursorRow = 0;
        recalled = history.size();
    }

    private void edit(int c) throws IOException {
        boolean tab = false;
        switch (c) {
            case BACKSPACE, DELETE -> {
                if (cursor > 0) {
                    line.deleteCharAt(--cursor);
                }
            }
            case CTRL_D -> {
                if (cursor < line.length()) {
                    line.deleteCharAt(cursor);
                }
            }
            case CTRL_A -> cursor = 0;
            case CTRL_E -> cursor = line.length();
            case CTRL_L -> {
                display.print("\033[H\033[2J");
                cursorRow = 0;
            }
            case CTRL_U -> {
                line.delete(0, cursor);
                cursor = 0;
            }
            case TAB -> {
                complete();
                tab = true;
            }
            case ESC -> escape();
            default -> {
                if (c >= ' ') {
                    String ch = c < 0x80 ? String.valueOf((char) c) : utf8(c);
                    line.insert(cursor, ch);
                    cursor += ch.length();
                }
            }
        }
        listed = tab && listed;
    }

    private void escape() throws IOException {
        int kind = in.read();
        int key = kind == '[' || kind == 'O' ? in.read() : -1;
        while (key >= '0' && key <= '9') {  // ESC [ 3 ~ and the like
            int next = in.read();
            if (next == '~') {
                key = key == '3' ? 'X' : key == '1' || key == '7' ? 'H' : key == '4' || key == '8' ? 'F' : -1;
                break;
            }
            key = next;
        }
        switch (key) {
            case 'A', 'B' -> {
                int to = key == 'A' ? recalled - 1 : recalled + 1;
                if (to >= 0 && to <= history.size()) {
                    if (recalled == history.size()) {
                        typing = line.toString();
                    }
                    recalled = to;
                    line.setLength(0);
                    line.append(to == history.size() ? typing : history.get(to));
                    cursor = line.length();
                }
            }
            case 'C' -> cursor = Math.min(cursor + 1, line.length());
            case 'D' -> cursor = Math.max(cursor - 1, 0);
            case 'H' -> cursor = 0;
            case 'F' -> cursor = line.length();
            case 'X' -> {
                if (cursor < line.length()) {
                    line.deleteCharAt(cursor);
                }
            }
            default -> {
                // a key this editor does not use
            }
        }
    }

    /*
     * Tab: the one word that fits is completed and a blank follows it; several that share more than what is
     * typed are completed that far; a second Tab lists them below the line, as bash does.
     */
    private void complete() {
        String before = line.substring(0, cursor);
        int start = before.lastIndexOf(' ') + 1;
        String word = before.substring(start);
        List<String> fits = new ArrayList<>();
        for (String w : completer.apply(before)) {
            if (w.startsWith(word)) {
                fits.add(w);
            }
        }
        if (fits.isEmpty()) {
            return;
        }
        String common = fits.get(0);
        for (String w : fits) {
            int n = 0;
            while (n < common.length() && n < w.length() && common.charAt(n) == w.charAt(n)) {
                n++;
            }
            common = common.substring(0, n);
        }
        // A directory is completed to its slash, ready for the name inside it.
        String insert = common.substring(word.length()) + (fits.size() == 1 && !common.endsWith("/") ? " " : "");
        if (!insert.isEmpty()) {
            line.insert(cursor, insert);
            cursor += insert.length();
            return;
        }
        if (listed) {
            int end = cursor;
            cursor = line.length();
            redraw();
            display.print("\n" + columns(fits, Terminal.columns()));
            cursor = end;
            cursorRow = 0;
            display.print(prompt + line);
            cursorRow = (prompt.length() + columns(line.length())) / Terminal.columns();
            if ((prompt.length() + columns(line.length())) % Terminal.columns() == 0) {
                display.print("\n");
            }
        }
        listed = true;
    }

    /**
     * The words as bash lists completions: sorted, down columns two blanks apart, as many columns as fit the
     * width, and of a file only its name (of "--plot=dir/chart.svg", "chart.svg").
     */
    static String columns(List<String> words, int width) {
        List<String> names = new ArrayList<>();
        for (String w : words) {
            String bare = w.endsWith("/") ? w.substring(0, w.length() - 1) : w;
            names.add(w.substring(Math.max(bare.lastIndexOf('/'), w.startsWith("--") ? bare.indexOf('=') : -1) + 1));
        }
        names.sort(null);
        int longest = 0;
        for (String n : names) {
            longest = Math.max(longest, n.length());
        }
        int cols = Math.max(1, (width + 2) / (longest + 2));
        int rows = (names.size() + cols - 1) / cols;
        StringBuilder text = new StringBuilder();
        for (int r = 0; r < rows; r++) {
            StringBuilder row = new StringBuilder();
            for (int c = 0; c < cols && c * rows + r < names.size(); c++) {
                String n = names.get(c * rows + r);
                row.append(n).append(" ".repeat(longest + 2 - n.length()));
            }
            text.append(row.toString().stripTrailing()).append('\n');
        }
        return text.toString();
    }

    // The rest of a UTF-8 sequence whose first byte is lead.
    private String utf8(int lead) throws IOException {
        int more = lead >= 0xf0 ? 3 : lead >= 0xe0 ? 2 : lead >= 0xc0 ? 1 : 0;
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        bytes.write(lead);
        for (int i = 0; i < more; i++) {
            int b = in.read();
            if (b < 0) {
                break;
            }
            bytes.write(b);
        }
        return bytes.toString(StandardCharsets.UTF_8);
    }

    // One column a character, which holds for what commands are made of.
    private int columns(int chars) {
        return line.codePointCount(0, chars);
    }

    /*
     * Draws the prompt and the line from the prompt's first row, wrapping at the terminal's width, and puts
     * the cursor where it belongs. Past the last column the terminal waits to wrap until the next character,
     * so a line that ends there is given its next row at once, which keeps the rows counted.
     */
    private void redraw() {
        int width = Terminal.columns();
        StringBuilder out = new StringBuilder();
        if (cursorRow > 0) {
            out.append("\033[").append(cursorRow).append('A');
        }
        out.append('\r').append(prompt).append(line).append("\033[J");
        int end = prompt.length() + columns(line.length());
        if (end > 0 && end % width == 0) {
            out.append('\n');
        }
        int endRow = end / width;
        int at = prompt.length() + columns(cursor);
        int row = at / width;
        if (endRow > row) {
            out.append("\033[").append(endRow - row).append('A');
        }
        out.append('\r');
        if (at % width > 0) {
            out.append("\033[").append(at % width).append('C');
        }
        cursorRow = row;
        display.print(out);
        display.flush();
    }

    // Enter or end of input: the cursor goes below the whole line.
    private void endLine() {
        cursor = line.length();
        redraw();
        int end = prompt.length() + columns(line.length());
        if (end == 0 || end % Terminal.columns() != 0) {
            display.print("\n");
        }
        display.flush();
    }

    private void remember(String text) {
        if (text.isBlank() || !history.isEmpty() && history.get(history.size() - 1).equals(text)) {
            return;
        }
        if (historyFile == null) {
            history.add(text);
        } else {
            historyFile.add(text);
        }
    }

    // History says so once, and keeps no more of the session's lines in the file.
    private void historyFileFailed(String message) {
        display.print("\r\033[J");
        Messages.info(message);
        cursorRow = 0;
    }

    /** Gives the terminal back as it was. */
    @Override
    public void close() {
        if (historyFile != null) {
            historyFile.close();
        }
        stty(saved);
        try {
            Runtime.getRuntime().removeShutdownHook(restore);
        } catch (IllegalStateException e) {
            // the JVM is exiting: the hook restores it once more, to the same mode
        }
    }
}
