package vorn.rcxcomm;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;

/**
 * Writes RCX program images for the tests, as a compiler lays them out: the header, each chunk padded to 4
 * bytes, each symbol unpadded. Every field can be set to what a broken file would hold.
 */
final class ImageWriter {
    private final ByteArrayOutputStream body = new ByteArrayOutputStream();
    private String signature = "RCXI";
    private int version = 0x0102;
    private int target;
    private int chunks;
    private int symbols;
    private Integer chunkCount;   // null: as many as were added
    private Integer symbolCount;

    ImageWriter target(int t) {
        target = t;
        return this;
    }

    ImageWriter signature(String s) {
        signature = s;
        return this;
    }

    ImageWriter version(int v) {
        version = v;
        return this;
    }

    ImageWriter counts(int chunkCount, int symbolCount) {
        this.chunkCount = chunkCount;
        this.symbolCount = symbolCount;
        return this;
    }

    /** A chunk: 0 task, 1 subroutine, 2 sound. */
    ImageWriter chunk(int type, int number, byte[] code) {
        u8(type);
        u8(number);
        u16(code.length);
        body.writeBytes(code);
        for (int i = code.length; i % 4 != 0; i++) {
            u8(0);
        }
        chunks++;
        return this;
    }

    /** A symbol: 0 task, 1 subroutine, 2 variable. */
    ImageWriter symbol(int type, int index, String name) {
        byte[] text = name.getBytes(StandardCharsets.UTF_8);
        u8(type);
        u8(index);
        u16(text.length + 1);
        body.writeBytes(text);
        u8(0);
        symbols++;
        return this;
    }

    /** Bytes as they are, where a broken file has them. */
    ImageWriter raw(int... bytes) {
        for (int b : bytes) {
            u8(b);
        }
        return this;
    }

    byte[] bytes() {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.writeBytes(signature.getBytes(StandardCharsets.US_ASCII));
        int[] header = {version, chunkCount == null ? chunks : chunkCount, symbolCount == null ? symbols : symbolCount};
        for (int h : header) {
            out.write(h & 0xff);
            out.write(h >> 8 & 0xff);
        }
        out.write(target);
        out.write(0);
        out.writeBytes(body.toByteArray());
        return out.toByteArray();
    }

    /** Bytecode of a given length whose bytes differ from one chunk to another. */
    static byte[] code(int length, int seed) {
        byte[] code = new byte[length];
        for (int i = 0; i < length; i++) {
            code[i] = (byte) (seed * 31 + i * 7 + 1);
        }
        return code;
    }

    private void u8(int b) {
        body.write(b & 0xff);
    }

    private void u16(int v) {
        u8(v);
        u8(v >> 8);
    }
}
