package vorn.rcxcomm;

import java.io.IOException;

/**
 * An RCX program image that cannot be read or downloaded: not an image, another format version, truncated,
 * a length that runs past the end, a duplicate or out-of-range number, an unknown chunk or symbol type, more
 * than 64 KB; or, downloading it, a program for another brick or one with sounds.
 *
 * <p>The message names the file and, where one byte is at fault, its offset: {@code prog.rcx: byte 28: task
 * 3's bytecode (500 bytes) runs past the end of the file (40 bytes left)}. Its parts are there one by one.
 */
public class RcxImageFormatException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The file, as named to the reader. */
    private final String file;
    /** The offset of what is wrong, from 0; -1 for the whole image. */
    private final long offset;
    /** What is wrong. */
    private final String problem;

    RcxImageFormatException(String file, long offset, String problem) {
        this(file + (offset >= 0 ? ": byte " + offset + ": " : " ") + problem, file, offset, problem);
    }

    /** A fault of the whole file, such as its size, told as a sentence of its own. */
    RcxImageFormatException(String file, String problem) {
        this(file + ": " + problem, file, -1, problem);
    }

    private RcxImageFormatException(String message, String file, long offset, String problem) {
        super(message);
        this.file = file;
        this.offset = offset;
        this.problem = problem;
    }

    /**
     * The file, as it was named to {@link RcxImage#read}.
     *
     * @return the file's name
     */
    public String file() {
        return file;
    }

    /**
     * Where the fault is.
     *
     * @return the offset of the byte at fault, from 0; -1 when it is the whole file's (a program for another
     *     brick, a file larger than an image may be)
     */
    public long offset() {
        return offset;
    }

    /**
     * What is wrong, without the file and offset.
     *
     * @return for example "the file does not start with RCXI: it is not an RCX program image"
     */
    public String problem() {
        return problem;
    }
}
