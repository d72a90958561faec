package vorn.rcxcomm.tool;

import java.io.ByteArrayOutputStream;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * Reads lines from the terminal with a prompt, editing (left, right, home, end, backspace, delete, Ctrl-U)
 * and the session's history (up and down). The terminal is put in non-canonical mode without echo for the
 * session and restored at its end, or at the JVM's exit if that comes first; Ctrl-C keeps its usual meaning.
 */
final class LineEditor implements AutoCloseable {
    private static final int CTRL_A = 1;
    private static final int CTRL_D = 4;
    private static final int CTRL_E = 5;
    private static final int BACKSPACE = 8;
    private static final int CTRL_U = 21;
    private static final int ESC = 27;
    private static final int DELETE = 127;

    private final InputStream in = new FileInputStream(FileDescriptor.in);
    private final PrintStream display;
    private final String prompt;
    private final String saved;
    private final Thread restore;
    private final List<String> history = new ArrayList<>();

    private LineEditor(PrintStream display, String prompt, String saved) {
        this.display = display;
        this.prompt = prompt;
        this.saved = saved;
        this.restore = new Thread(() -> stty(saved));
        Runtime.getRuntime().addShutdownHook(restore);
    }

    /**
     * Takes over the terminal on standard input.
     *
     * @return the editor, or null when the terminal's mode cannot be read or set (the caller reads plain lines)
     */
    static LineEditor open(PrintStream display, String prompt) {
        String saved = stty("-g");
        if (saved == null || stty("-icanon", "-echo", "min", "1", "time", "0") == null) {
            return null;
        }
        return new LineEditor(display, prompt, saved.trim());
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
        StringBuilder line = new StringBuilder();
        int cursor = 0;
        int recalled = history.size();  // history.size() is the line being typed
        String typing = "";
        display.print(prompt);
        display.flush();
        while (true) {
            int c = in.read();
            if (c < 0 || c == CTRL_D && line.length() == 0) {
                display.print("\n");
                display.flush();
                return null;
            }
            if (c == '\n' || c == '\r') {
                display.print("\n");
                display.flush();
                String text = line.toString();
                if (!text.isBlank() && (history.isEmpty() || !history.get(history.size() - 1).equals(text))) {
                    history.add(text);
                }
                return text;
            }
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
                case CTRL_U -> {
                    line.delete(0, cursor);
                    cursor = 0;
                }
                case ESC -> {
                    int kind = in.read();
                    int key = kind == '[' || kind == 'O' ? in.read() : -1;
                    while (key >= '0' && key <= '9') {  // ESC [ 3 ~ and the like
                        int next = in.read();
                        if (next == '~') {
                            key = key == '3' ? 'X' : key == '1' || key == '7' ? 'H' : key == '4' || key == '8' ? 'F'
                                : -1;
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
                default -> {
                    if (c >= ' ') {
                        String ch = c < 0x80 ? String.valueOf((char) c) : utf8(c);
                        line.insert(cursor, ch);
                        cursor += ch.length();
                    }
                }
            }
            redraw(line, cursor);
        }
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
    private void redraw(StringBuilder line, int cursor) {
        StringBuilder out = new StringBuilder("\r").append(prompt).append(line).append("\033[K");
        if (cursor < line.length()) {
            out.append("\033[").append(line.codePointCount(cursor, line.length())).append('D');
        }
        display.print(out);
        display.flush();
    }

    /** Gives the terminal back as it was. */
    @Override
    public void close() {
        stty(saved);
        try {
            Runtime.getRuntime().removeShutdownHook(restore);
        } catch (IllegalStateException e) {
            // the JVM is exiting: the hook restores it once more, to the same mode
        }
    }
}
