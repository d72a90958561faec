package vorn.rcxcomm;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.util.HashMap;
import java.util.Map;

/**
 * The RCX's opcode table (protocol/opcodes.tsv, which the jar carries and the
 * virtual RCX is built from): each opcode's name, request length and reply
 * length. Opcodes are kept with the toggle bit clear.
 */
final class Opcodes {
    /** The bit the RCX uses to tell a repeated message from a new one. */
    static final int TOGGLE = 0x08;
    /** Reply length of a request the RCX never answers. */
    static final int NO_REPLY = -1;

    /** Length given as a fixed number, or as a factor and offset over a 16-bit field at data bytes 3..4. */
    record Length(int fixed, int factor) {
        int of(byte[] request) {
            if (factor == 0) {
                return fixed;
            }
            if (request.length < 5) {
                return -1;
            }
            int field = (request[3] & 0xff) | (request[4] & 0xff) << 8;
            return fixed + factor * field;
        }
    }

    record Entry(int opcode, String name, Length request, Length reply) {}

    private static final Map<Integer, Entry> TABLE = load();

    private Opcodes() {}

    /** The entry of an opcode (toggle bit ignored), or null when the table lacks it. */
    static Entry lookup(int opcode) {
        return TABLE.get(opcode & ~TOGGLE & 0xff);
    }

    private static Map<Integer, Entry> load() {
        Map<Integer, Entry> table = new HashMap<>();
        try (InputStream in = Opcodes.class.getResourceAsStream("opcodes.tsv")) {
            if (in == null) {
                throw new IllegalStateException("vorn/rcxcomm/opcodes.tsv is missing from the class path");
            }
            BufferedReader lines = new BufferedReader(new InputStreamReader(in, StandardCharsets.UTF_8));
            String line;
            while ((line = lines.readLine()) != null) {
                if (line.isBlank() || line.startsWith("#")) {
                    continue;
                }
                String[] f = line.split("\t");
                if (f.length != 4 || !f[0].startsWith("0x")) {
                    throw new IllegalStateException("bad line in opcodes.tsv: " + line);
                }
                int opcode = Integer.parseInt(f[0].substring(2), 16);
                table.put(opcode, new Entry(opcode, f[1], length(f[2], "6+len", 6, 1),
                        f[3].equals("none") ? new Length(NO_REPLY, 0) : length(f[3], "3*count", 0, 3)));
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return Map.copyOf(table);
    }

    private static Length length(String text, String formula, int fixed, int factor) {
        return text.equals(formula) ? new Length(fixed, factor) : new Length(Integer.parseInt(text), 0);
    }
}
