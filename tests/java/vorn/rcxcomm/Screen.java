package vorn.rcxcomm;

import java.util.ArrayList;
import java.util.List;

/**
 * What a terminal of a given width shows after some output: the few controls the tool writes (carriage
 * return, newline, backspace, cursor moves, erase to the end of the line or the screen), and the wrap at
 * the last column that a terminal defers until the next character, as xterm does. Rows are never scrolled
 * away, so every row the output ever wrote is there to see.
 */
final class Screen {
    private final int width;
    private final List<StringBuilder> rows = new ArrayList<>();
    private int row;
    private int column;
    private boolean pendingWrap;

    Screen(int width) {
        this.width = width;
        rows.add(new StringBuilder());
    }

    static List<String> of(int width, String output) {
        Screen screen = new Screen(width);
        screen.write(output);
        return screen.rows();
    }

    void write(String output) {
        for (int i = 0; i < output.length(); i++) {
            char c = output.charAt(i);
            if (c == '\033' && i + 1 < output.length() && output.charAt(i + 1) == '[') {
                int end = i + 2;
                while (end < output.length() && !Character.isLetter(output.charAt(end))) {
                    end++;
                }
                String arg = output.substring(i + 2, end);
                control(end < output.length() ? output.charAt(end) : ' ', arg);
                i = end;
            } else if (c == '\r') {
                column = 0;
                pendingWrap = false;
            } else if (c == '\n') {
                moveTo(row + 1, column);
            } else if (c == '\b') {
                column = Math.max(0, column - 1);
                pendingWrap = false;
            } else if (c >= ' ') {
                if (pendingWrap) {
                    moveTo(row + 1, 0);
                }
                StringBuilder r = rows.get(row);
                while (r.length() < column) {
                    r.append(' ');
                }
                if (column < r.length()) {
                    r.setCharAt(column, c);
                } else {
                    r.append(c);
                }
                if (column == width - 1) {
                    pendingWrap = true;
                } else {
                    column++;
                }
            }
        }
    }

    private void control(char kind, String arg) {
        int n = arg.isEmpty() ? 1 : Integer.parseInt(arg);
        switch (kind) {
            case 'A' -> moveTo(Math.max(0, row - n), column);
            case 'B' -> moveTo(row + n, column);
            case 'C' -> moveTo(row, Math.min(width - 1, column + n));
            case 'D' -> moveTo(row, Math.max(0, column - n));
            case 'K' -> {
                StringBuilder r = rows.get(row);
                r.setLength(Math.min(r.length(), column));
            }
            case 'J' -> {
                StringBuilder r = rows.get(row);
                r.setLength(Math.min(r.length(), column));
                while (rows.size() > row + 1) {
                    rows.remove(rows.size() - 1);
                }
            }
            default -> throw new AssertionError("a control this screen does not know: ESC [" + arg + kind);
        }
    }

    private void moveTo(int r, int c) {
        while (rows.size() <= r) {
            rows.add(new StringBuilder());
        }
        row = r;
        column = c;
        pendingWrap = false;
    }

    List<String> rows() {
        List<String> shown = new ArrayList<>();
        for (StringBuilder r : rows) {
            shown.add(r.toString().stripTrailing());
        }
        return shown;
    }
}
