package vorn.rcxcomm.internal;

import java.util.Locale;

/**
 * Text from a file or another program, made safe to print: a terminal acts on control characters, so a name
 * that holds ESC could retitle the window or move the cursor, and one that holds a newline or CR could forge
 * whole lines of a message. Each control character becomes a backslash, x and its two hex digits ({@code
 * \x1b} for ESC), each invisible format character (a direction override, a line separator) a backslash, u
 * and its four hex digits; everything else is kept as it is.
 */
public final class Printable {
    private Printable() {}

    /**
     * The text with its control and format characters escaped.
     *
     * @param text the text, or null
     * @return the escaped text; the same string when there is nothing to escape, null for null
     */
    public static String of(String text) {
        if (text == null) {
            return null;
        }
        // A loop, not a stream: every message passes here, and a first lambda costs the tool's start.
        StringBuilder b = null;
        for (int i = 0; i < text.length(); ) {
            int c = text.codePointAt(i);
            if (hidden(c) && b == null) {
                b = new StringBuilder(text.length() + 16).append(text, 0, i);
            }
            if (b != null) {
                if (!hidden(c)) {
                    b.appendCodePoint(c);
                } else if (c <= 0xff) {
                    b.append(String.format(Locale.ROOT, "\\x%02x", c));
                } else {
                    b.append(String.format(Locale.ROOT, "\\u%04x", c));
                }
            }
            i += Character.charCount(c);
        }
        return b == null ? text : b.toString();
    }

    private static boolean hidden(int c) {
        int type = Character.getType(c);
        return type == Character.CONTROL || type == Character.FORMAT || type == Character.LINE_SEPARATOR
                || type == Character.PARAGRAPH_SEPARATOR;
    }
}
