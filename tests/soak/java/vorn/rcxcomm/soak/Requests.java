package vorn.rcxcomm.soak;

import java.io.ByteArrayOutputStream;

import vorn.rcxcomm.Rcx;

/**
 * Requests whose answers the virtual RCX fixes in advance (rcxsim with its default battery), drawn from a
 * seeded sequence. Answers differ from one request to the next as far as the RCX allows, so that a stale
 * reply shows.
 */
final class Requests {
    /**
     * A request, the RCX's answer (its opcode first, as for the opcode sent untoggled) and the reply length to
     * ask for: -1 for an opcode of the table, which the layer sizes itself.
     */
    record Request(String kind, byte[] data, byte[] answer, int replyLength) {}

    private static final int BATTERY_MV = 9000;
    private static final byte[] VERSIONS = {0, 3, 0, 1, 0, 3, 0, 9};
    private static final int MEMORY_MAP_WORDS = 94;
    private static final int PROGRAM_MEMORY = 0x8150;
    private static final int MEMORY_END = 0xcc00;

    private long state;

    Requests(long seed) {
        state = seed;
    }

    // splitmix64, as the C++ soak draws.
    long next64() {
        long z = (state += 0x9e3779b97f4a7c15L);
        z = (z ^ (z >>> 30)) * 0xbf58476d1ce4e5b9L;
        z = (z ^ (z >>> 27)) * 0x94d049bb133111ebL;
        return z ^ (z >>> 31);
    }

    int between(int low, int high) {
        return low + (int) Long.remainderUnsigned(next64(), high - low + 1);
    }

    private byte nextByte() {
        return (byte) next64();
    }

    Request next() {
        int p = between(0, 99);
        if (p < 10) {
            return new Request("alive", bytes(0x10), bytes(0xef), -1);
        }
        if (p < 25) {
            byte a = nextByte();
            return new Request("get-value", new byte[] {0x12, 2, a}, new byte[] {(byte) 0xed, a, 0}, -1);
        }
        if (p < 30) {
            return new Request("battery", bytes(0x30), bytes(0xcf, BATTERY_MV & 0xff, BATTERY_MV >> 8), -1);
        }
        if (p < 35) {
            byte[] answer = new byte[1 + VERSIONS.length];
            answer[0] = (byte) 0xea;
            System.arraycopy(VERSIONS, 0, answer, 1, VERSIONS.length);
            return new Request("versions", bytes(0x15, 1, 3, 5, 7, 11), answer, -1);
        }
        if (p < 40) {
            ByteArrayOutputStream map = new ByteArrayOutputStream();
            map.write(0xdf);
            for (int i = 0; i < MEMORY_MAP_WORDS; i++) {
                int word = i == MEMORY_MAP_WORDS - 1 ? MEMORY_END : PROGRAM_MEMORY;
                map.write(word & 0xff);
                map.write(word >> 8);
            }
            return new Request("memory-map", bytes(0x20), map.toByteArray(), -1);
        }
        if (p < 70) {
            return transfer();
        }
        return unknown();
    }

    // A block of 0 to 249 bytes, so that the request has 6 to 255; one in four with a wrong block checksum,
    // which the RCX answers with 3 instead of 0.
    private Request transfer() {
        int length = between(0, 249);
        int block = between(0, 0xffff);
        byte[] data = new byte[6 + length];
        data[0] = 0x45;
        data[1] = (byte) block;
        data[2] = (byte) (block >> 8);
        data[3] = (byte) length;
        data[4] = (byte) (length >> 8);
        int sum = 0;
        for (int i = 0; i < length; i++) {
            data[5 + i] = nextByte();
            sum += data[5 + i] & 0xff;
        }
        boolean good = between(0, 3) != 0;
        data[5 + length] = (byte) (good ? sum : sum + 1);
        return new Request("transfer", data, bytes(0xba, good ? 0 : 3), -1);
    }

    // An opcode outside the table, 1 to 255 bytes; the RCX answers with the opcode's complement alone.
    private Request unknown() {
        int op;
        do {
            op = between(0, 255);
        } while (Rcx.opcodeName(op) != null || (op & ~0x08) == 0);
        int length = between(1, 255);
        byte[] data = new byte[length];
        data[0] = (byte) op;
        int sum = op;
        // The RCX ends a message of an unknown opcode at the first byte that equals the sum of those before it,
        // so no data byte may, whichever way the layer sets the toggle bit.
        for (int i = 1; i < length; i++) {
            int b = nextByte() & 0xff;
            while (b == (sum & 0xff) || b == ((sum + 8) & 0xff) || b == ((sum - 8) & 0xff)) {
                b = (b + 1) & 0xff;
            }
            data[i] = (byte) b;
            sum += b;
        }
        return new Request("unknown", data, bytes(~op & 0xff), 0);
    }

    private static byte[] bytes(int... values) {
        byte[] out = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            out[i] = (byte) values[i];
        }
        return out;
    }
}
