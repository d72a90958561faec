package vorn.rcxcomm;

import java.util.HashMap;
import java.util.Map;
import vorn.rcxcomm.internal.Protocol;

/**
 * The RCX's opcode table as the layer sizes its replies from it: each opcode's name, request length and
 * reply length, made from {@link Protocol#OPCODES}. Opcodes are kept with the toggle bit clear.
 */
final class Opcodes {
    /** The bit the RCX uses to tell a repeated message from a new one. */
    static final int TOGGLE = Protocol.TOGGLE;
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
        for (Protocol.Opcode op : Protocol.OPCODES) {
            Length request = op.request() == Protocol.REQUEST_6_PLUS_LEN
                    ? new Length(6, 1)
                    : new Length(op.request(), 0);
            Length reply = switch (op.reply()) {
                case Protocol.REPLY_NONE -> new Length(NO_REPLY, 0);
                case Protocol.REPLY_3_TIMES_COUNT -> new Length(0, 3);
                default -> new Length(op.reply(), 0);
            };
            table.put(op.code(), new Entry(op.code(), op.name(), request, reply));
        }
        return Map.copyOf(table);
    }
}
