package vorn.rcxcomm;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Comparator;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import vorn.rcxcomm.internal.BoundedInput;
import vorn.rcxcomm.internal.Protocol;

/**
 * An RCX program image ({@code .rcx}), as RCX compilers write their output: the target brick, the tasks,
 * subroutines and sounds with their bytecode, and the names of tasks, subroutines and variables.
 *
 * <pre>{@code
 * RcxImage image = RcxImage.read(Path.of("line-follower.rcx"));
 * try (Rcx rcx = Rcx.open("usb")) {
 *     rcx.downloadProgram(1, image, null);
 * }
 * }</pre>
 *
 * <p>The format, all numbers little-endian: a 12-byte header (the signature {@code RCXI}, the format version
 * 0x0102 in 16 bits, the number of chunks and of symbols in 16 bits each, the target in 8 bits and a reserved
 * byte); then each chunk (its type: 0 task, 1 subroutine, 2 sound; its number; the length of its bytecode in
 * 16 bits; the bytecode, padded with zeros to a multiple of 4); then each symbol (its type: 0 task, 1
 * subroutine, 2 variable; its index; its length in 16 bits, counting a terminating NUL; the name and the NUL),
 * unpadded, up to the end of the file. The reader checks every length against what is left before it reads.
 */
public final class RcxImage {
    /** No image is larger: a program for the RCX takes a few kilobytes of its 32 KB of RAM. */
    public static final int MAX_SIZE = 64 * 1024;
    private static final int HEADER = 12;
    private static final int VERSION = 0x0102;
    private static final byte[] SIGNATURE = {'R', 'C', 'X', 'I'};

    /** What a chunk holds. */
    public enum Kind {
        /** A task, which runs on its own. */
        TASK("task"),
        /** A subroutine, which tasks call. */
        SUBROUTINE("subroutine"),
        /** A sound, which the RCX's standard firmware cannot take. */
        SOUND("sound");

        private final String word;

        Kind(String word) {
            this.word = word;
        }

        @Override
        public String toString() {
            return word;
        }
    }

    /**
     * A task, subroutine or sound of the image.
     *
     * @param kind what it is
     * @param number its number: a task 0 to 9, a subroutine 0 to 7
     * @param code its bytecode, without the padding
     * @param name its name from the image's symbols, or null when it has none
     * @param offset where its chunk starts in the file
     */
    public record Chunk(Kind kind, int number, byte[] code, String name, int offset) {
        /**
         * The bytecode.
         *
         * @return a copy of the bytecode, without the padding
         */
        @Override
        public byte[] code() {
            return code.clone();
        }

        /** As people name it, "task 3". */
        @Override
        public String toString() {
            return kind + " " + number;
        }
    }

    private final String name;
    private final int target;
    private final List<Chunk> chunks;
    private final Map<Integer, String> variables;

    private RcxImage(String name, int target, List<Chunk> chunks, Map<Integer, String> variables) {
        this.name = name;
        this.target = target;
        this.chunks = chunks;
        this.variables = variables;
    }

    /**
     * Reads an image from a file.
     *
     * @param file the file
     * @return the image
     * @throws RcxImageFormatException when the file is not an image this reader can read; it names the file
     *     and the offset of what is wrong
     * @throws IOException when the file cannot be read
     */
    public static RcxImage read(Path file) throws IOException {
        String name = file.toString();
        return new Reader(name, input(name).readAll(file)).image();
    }

    /**
     * Reads an image from a stream, to its end, in bounded memory (a stream longer than {@link #MAX_SIZE} is
     * refused once that much is read).
     *
     * @param in the stream, which is not closed
     * @param name the stream's name, for messages
     * @return the image
     * @throws RcxImageFormatException when the stream does not hold an image this reader can read; it names
     *     the stream and the offset of what is wrong
     * @throws IOException when the stream cannot be read
     */
    public static RcxImage read(InputStream in, String name) throws IOException {
        return new Reader(name, input(name).readAll(in)).image();
    }

    // A larger file is refused by its size before it is read, a stream once it passes the bound.
    private static BoundedInput input(String name) {
        return new BoundedInput("an RCX program image", MAX_SIZE, 0,
                (line, problem) -> new RcxImageFormatException(name, problem));
    }

    /** The reading of one image: a cursor over its bytes that checks each length against what is left. */
    private static final class Reader {
        private final String name;
        private final byte[] b;
        private int at;

        Reader(String name, byte[] b) {
            this.name = name;
            this.b = b;
        }

        RcxImage image() throws RcxImageFormatException {
            // The signature first, on what there is of it: a short text file is no image, not a cut one.
            if (b.length == 0) {
                throw fault(0, "the file is empty: it is not an RCX program image");
            }
            for (int i = 0; i < Math.min(SIGNATURE.length, b.length); i++) {
                if (b[i] != SIGNATURE[i]) {
                    throw fault(0, "the file does not start with RCXI: it is not an RCX program image");
                }
            }
            need(HEADER, "the header");
            int version = u16(4);
            if (version != VERSION) {
                throw fault(4, String.format("the format version is 0x%04x; this reader knows 0x%04x", version,
                        VERSION));
            }
            int chunkCount = u16(6);
            int symbolCount = u16(8);
            int target = b[10] & 0xff;
            at = HEADER;
            List<Chunk> chunks = new ArrayList<>();
            for (int i = 0; i < chunkCount; i++) {
                chunks.add(chunk(i, chunks));
            }
            Map<Integer, String> variables = new TreeMap<>();
            for (int i = 0; i < symbolCount; i++) {
                symbol(i, chunks, variables);
            }
            if (at < b.length) {
                throw fault(at, (b.length - at) + " bytes follow the last symbol, where the file should end");
            }
            chunks.sort(Comparator.comparing(Chunk::kind).thenComparing(Chunk::number));
            return new RcxImage(name, target, Collections.unmodifiableList(chunks),
                    Collections.unmodifiableMap(variables));
        }

        private Chunk chunk(int i, List<Chunk> before) throws RcxImageFormatException {
            int start = at;
            need(4, "chunk " + (i + 1) + "'s header");
            int type = b[at] & 0xff;
            if (type >= Kind.values().length) {
                throw fault(at, "chunk " + (i + 1) + " has the unknown type " + type + " (0 task, 1 subroutine, "
                        + "2 sound)");
            }
            Kind kind = Kind.values()[type];
            int number = b[at + 1] & 0xff;
            int most = kind == Kind.TASK ? Protocol.TASKS : kind == Kind.SUBROUTINE ? Protocol.SUBROUTINES
                    : Integer.MAX_VALUE;
            if (number >= most) {
                throw fault(at + 1, kind + " " + number + " is out of range: the RCX has " + kind + "s 0 to "
                        + (most - 1));
            }
            for (Chunk c : before) {
                if (c.kind() == kind && c.number() == number) {
                    throw fault(start, "a second " + kind + " " + number + " (the first is at byte " + c.offset()
                            + ")");
                }
            }
            int length = u16(at + 2);
            if (length == 0 && kind != Kind.SOUND) {
                throw fault(at + 2, kind + " " + number + " has no bytecode");
            }
            at += 4;
            int padded = (length + 3) & ~3;
            if (padded > b.length - at) {
                throw fault(start + 2, kind + " " + number + "'s bytecode (" + length + " bytes"
                        + (padded == length ? "" : ", " + padded + " padded") + ") runs past the end of the file ("
                        + (b.length - at) + " bytes left)");
            }
            byte[] code = Arrays.copyOfRange(b, at, at + length);
            at += padded;
            return new Chunk(kind, number, code, null, start);
        }

        private void symbol(int i, List<Chunk> chunks, Map<Integer, String> variables)
                throws RcxImageFormatException {
            int start = at;
            need(4, "symbol " + (i + 1) + "'s header");
            int type = b[at] & 0xff;
            if (type > 2) {
                throw fault(at, "symbol " + (i + 1) + " has the unknown type " + type + " (0 task, 1 subroutine, "
                        + "2 variable)");
            }
            int index = b[at + 1] & 0xff;
            int length = u16(at + 2);
            at += 4;
            if (length == 0 || length > b.length - at) {
                throw fault(start + 2, "symbol " + (i + 1) + "'s name (" + length + " bytes with its NUL) "
                        + (length == 0 ? "is empty: it has no NUL" : "runs past the end of the file ("
                        + (b.length - at) + " bytes left)"));
            }
            if (b[at + length - 1] != 0) {
                throw fault(at + length - 1, "symbol " + (i + 1) + "'s name does not end with a NUL");
            }
            int end = at;
            while (b[end] != 0) {
                end++;
            }
            String text = new String(b, at, end - at, StandardCharsets.UTF_8);
            at += length;
            if (type == 2) {
                variables.putIfAbsent(index, text);
                return;
            }
            // A name for a task or subroutine the image lacks names nothing, and harms nothing.
            Kind kind = type == 0 ? Kind.TASK : Kind.SUBROUTINE;
            for (int c = 0; c < chunks.size(); c++) {
                Chunk k = chunks.get(c);
                if (k.kind() == kind && k.number() == index && k.name() == null) {
                    chunks.set(c, new Chunk(kind, index, k.code, text, k.offset()));
                }
            }
        }

        private void need(int count, String what) throws RcxImageFormatException {
            if (count > b.length - at) {
                throw fault(b.length, "the file ends inside " + what + " (" + count + " bytes, " + (b.length - at)
                        + " left): it is truncated");
            }
        }

        private int u16(int offset) {
            return (b[offset] & 0xff) | (b[offset + 1] & 0xff) << 8;
        }

        private RcxImageFormatException fault(long offset, String problem) {
            return new RcxImageFormatException(name, offset, problem);
        }
    }

    /**
     * The image's name, as it was given to {@link #read}.
     *
     * @return the file or stream name
     */
    public String name() {
        return name;
    }

    /**
     * The brick the image was compiled for.
     *
     * @return 0 the RCX, 3 the RCX with firmware 2.0, 2 the Scout, others for other bricks
     */
    public int target() {
        return target;
    }

    /**
     * The target's name.
     *
     * @return "RCX", "RCX 2.0", "Scout", or "target N" for others
     */
    public String targetName() {
        return switch (target) {
            case 0 -> "RCX";
            case 2 -> "Scout";
            case 3 -> "RCX 2.0";
            default -> "target " + target;
        };
    }

    /**
     * The tasks, by number.
     *
     * @return the tasks, in number order
     */
    public List<Chunk> tasks() {
        return of(Kind.TASK);
    }

    /**
     * The subroutines, by number.
     *
     * @return the subroutines, in number order
     */
    public List<Chunk> subroutines() {
        return of(Kind.SUBROUTINE);
    }

    /**
     * The sounds, by number, which the RCX's standard firmware cannot take.
     *
     * @return the sounds, in number order
     */
    public List<Chunk> sounds() {
        return of(Kind.SOUND);
    }

    private List<Chunk> of(Kind kind) {
        List<Chunk> list = new ArrayList<>();
        for (Chunk c : chunks) {
            if (c.kind() == kind) {
                list.add(c);
            }
        }
        return Collections.unmodifiableList(list);
    }

    /**
     * The names of the program's variables.
     *
     * @return each named variable's name by its index, in index order
     */
    public Map<Integer, String> variables() {
        return variables;
    }

    /**
     * The bytes a download sends: the bytecode of every task and subroutine.
     *
     * @return the sum of their lengths, without padding
     */
    public int size() {
        int size = 0;
        for (Chunk c : chunks) {
            size += c.kind() == Kind.SOUND ? 0 : c.code.length;
        }
        return size;
    }

    /**
     * What a download of the image holds, as {@code rcx download} reports it.
     *
     * @return for example "3 tasks, 1 subroutine, 1,296 bytes", its count grouped in thousands as a person reads it
     */
    public String summary() {
        int tasks = tasks().size();
        int subroutines = subroutines().size();
        return tasks + (tasks == 1 ? " task, " : " tasks, ") + subroutines
                + (subroutines == 1 ? " subroutine, " : " subroutines, ") + String.format(Locale.ROOT, "%,d bytes", size());
    }

    /**
     * Checks that the RCX's standard firmware can take the image: a program for the RCX (target 0 or 3), with
     * a task and no sounds. {@link Rcx#downloadProgram(int, RcxImage, DownloadListener)} checks the same before
     * anything is sent.
     *
     * @throws RcxImageFormatException when it cannot, saying why
     */
    public void checkForRcx() throws RcxImageFormatException {
        if (target != 0 && target != 3) {
            throw new RcxImageFormatException(name, -1, "is " + (target == 2 ? "a Scout program"
                    : "a program for " + targetName()) + ", not an RCX program");
        }
        List<Chunk> sounds = sounds();
        if (!sounds.isEmpty()) {
            throw new RcxImageFormatException(name, sounds.get(0).offset(), sounds.get(0) + ": the RCX's standard "
                    + "firmware has no sound download; compile the program without sounds");
        }
        if (tasks().isEmpty()) {
            throw new RcxImageFormatException(name, -1, "holds no task, so nothing on the RCX could run it");
        }
    }

    /** The image's bytecode by number, as the layer's download takes it: null for a number without one. */
    static List<byte[]> byNumber(List<Chunk> list) {
        int count = list.isEmpty() ? 0 : list.get(list.size() - 1).number() + 1;
        List<byte[]> code = new ArrayList<>(Collections.nCopies(count, (byte[]) null));
        for (Chunk c : list) {
            code.set(c.number(), c.code);
        }
        return code;
    }
}
