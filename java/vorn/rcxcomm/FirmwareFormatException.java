package vorn.rcxcomm;

import java.io.IOException;

/**
 * A firmware file that cannot be loaded: not S-records, a record whose checksum is wrong, data outside the
 * RCX's firmware memory, records that overlap, or no data at all.
 *
 * <p>The message reads as compilers write theirs, {@code firmware.srec:12: record checksum is 3f, not 40},
 * and its parts are there one by one.
 */
public class FirmwareFormatException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The file, as named to the reader. */
    private final String file;
    /** The line, from 1; 0 for the whole file. */
    private final int line;
    /** What is wrong. */
    private final String problem;

    FirmwareFormatException(String file, int line, String problem) {
        super(file + (line > 0 ? ":" + line : "") + ": " + problem);
        this.file = file;
        this.line = line;
        this.problem = problem;
    }

    /**
     * The file, as it was named to {@link Firmware#read}.
     *
     * @return the file's name
     */
    public String file() {
        return file;
    }

    /**
     * The line the problem is on, counting from 1.
     *
     * @return the line, or 0 when the problem is the whole file's (no data at all)
     */
    public int line() {
        return line;
    }

    /**
     * What is wrong, without the file and line.
     *
     * @return for example "record checksum is 3f, not 40"
     */
    public String problem() {
        return problem;
    }
}
