package vorn.rcxcomm.internal;

import java.io.Closeable;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.Charset;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.Arrays;
import java.util.Locale;

/**
 * Reads a file a user names (firmware, a program image, a table) in memory bounded by what such a file can
 * hold: a larger regular file is refused before a byte is read, and a stream without a size ({@code
 * /dev/zero}, a pipe) as soon as it passes the bound, or a line as soon as it passes its length. Each
 * refusal names the line, or the whole file, through the caller's own exception.
 */
public final class BoundedInput {
    /** Makes the caller's exception for what is wrong. */
    @FunctionalInterface
    public interface Problem {
        /**
         * The exception for a problem.
         *
         * @param line the line, from 1; 0 for the whole file
         * @param problem what is wrong, such as "line is longer than 515 characters, more than an S-record
         *     file has"
         * @return the exception to throw
         */
        IOException at(int line, String problem);
    }

    private static final int CHUNK = 8192;

    private final String kind;
    private final long maxBytes;
    private final int maxLine;
    private final Problem problem;

    /**
     * The bounds of one kind of file.
     *
     * @param kind what the file should be, for messages: "an S-record file"
     * @param maxBytes the most bytes the file may have; {@link #readAll} needs it below 2 GB, and lines
     *     alone may have {@code Long.MAX_VALUE} for a stream without end, such as a script on standard input
     * @param maxLine the most characters a line may have, its line end not counted; unused by {@link #readAll}
     * @param problem makes the exception of each refusal
     */
    public BoundedInput(String kind, long maxBytes, int maxLine, Problem problem) {
        if (maxBytes < 0 || maxLine < 0) {
            throw new IllegalArgumentException("bounds out of range: " + maxBytes + " bytes, lines of " + maxLine);
        }
        this.kind = kind;
        this.maxBytes = maxBytes;
        this.maxLine = maxLine;
        this.problem = problem;
    }

    /**
     * Reads a whole file.
     *
     * @param file the file
     * @return its bytes
     * @throws IOException the caller's exception when the file is too large, else the system's
     */
    public byte[] readAll(Path file) throws IOException {
        checkSize(file);
        try (InputStream in = Files.newInputStream(file)) {
            return readAll(in);
        }
    }

    /**
     * Reads a stream to its end; the stream is not closed.
     *
     * @param in the stream
     * @return its bytes
     * @throws IOException the caller's exception once the stream passes the bound, else the stream's
     */
    public byte[] readAll(InputStream in) throws IOException {
        if (maxBytes >= Integer.MAX_VALUE - 8) {
            throw new IllegalStateException("no array holds " + maxBytes + " bytes");
        }
        byte[] b = new byte[(int) Math.min(CHUNK, maxBytes + 1)];
        int n = 0;
        for (int got; (got = in.read(b, n, b.length - n)) >= 0; ) {
            n += got;
            if (n > maxBytes) {
                throw tooLong();
            }
            if (n == b.length) {
                b = Arrays.copyOf(b, (int) Math.min((long) b.length * 2, maxBytes + 1));
            }
        }
        return Arrays.copyOf(b, n);
    }

    /**
     * Opens a file's lines.
     *
     * @param file the file
     * @param charset how its bytes are characters
     * @return its lines, to be closed
     * @throws IOException the caller's exception when the file is too large, else the system's
     */
    public Lines lines(Path file, Charset charset) throws IOException {
        checkSize(file);
        return new Lines(Files.newInputStream(file), charset, true);
    }

    /**
     * A stream's lines; closing them leaves the stream open.
     *
     * @param in the stream
     * @param charset how its bytes are characters
     * @return its lines
     */
    public Lines lines(InputStream in, Charset charset) {
        return new Lines(in, charset, false);
    }

    /** The lines of a file or stream, each ended by LF, CRLF, CR or the end; the last may lack its end. */
    public final class Lines implements Closeable {
        private final InputStream in;
        private final Charset charset;
        private final boolean owned;
        private final byte[] buffer = new byte[CHUNK];
        private int at;
        private int end;
        private long read;
        private int number;
        // The last line ended with a CR: an LF that follows is the rest of its CRLF. Remembered rather than
        // looked ahead for, so that a line is returned without waiting for the next one's first byte.
        private boolean afterCr;
        // Room for the longest line and one byte more, which tells a line that is too long.
        private byte[] line = new byte[Math.min(maxLine + 1, 256)];

        private Lines(InputStream in, Charset charset, boolean owned) {
            this.in = in;
            this.charset = charset;
            this.owned = owned;
        }

        /**
         * The next line, without its line end.
         *
         * @return the line, or null at the end
         * @throws IOException the caller's exception for a line too long or a stream too large, else the
         *     stream's
         */
        public String next() throws IOException {
            int length = 0;
            boolean any = false;
            for (;;) {
                if (at == end && !fill()) {
                    if (!any) {
                        return null;
                    }
                    break;
                }
                byte c = buffer[at++];
                if (afterCr) {
                    afterCr = false;
                    if (c == '\n') {
                        continue;
                    }
                }
                any = true;
                if (c == '\n') {
                    break;
                }
                if (c == '\r') {
                    afterCr = true;
                    break;
                }
                if (length == maxLine + 1) {
                    throw problem.at(number + 1, String.format(Locale.ROOT,
                            "line is longer than %,d characters, more than %s has", maxLine, kind));
                }
                if (length == line.length) {
                    line = Arrays.copyOf(line, Math.min(line.length * 2, maxLine + 1));
                }
                line[length++] = c;
            }
            number++;
            if (length > maxLine) {
                throw problem.at(number, String.format(Locale.ROOT,
                        "line is longer than %,d characters, more than %s has", maxLine, kind));
            }
            return new String(line, 0, length, charset);
        }

        /**
         * The line {@link #next()} returned last.
         *
         * @return its number, from 1; 0 before the first
         */
        public int number() {
            return number;
        }

        private boolean fill() throws IOException {
            int n = in.read(buffer);
            if (n <= 0) {
                return false;
            }
            read += n;
            if (read > maxBytes) {
                throw tooLong();
            }
            at = 0;
            end = n;
            return true;
        }

        @Override
        public void close() throws IOException {
            if (owned) {
                in.close();
            }
        }
    }

    private void checkSize(Path file) throws IOException {
        BasicFileAttributes a = Files.readAttributes(file, BasicFileAttributes.class);
        if (a.isRegularFile() && a.size() > maxBytes) {
            throw problem.at(0, String.format(Locale.ROOT, "the file has %,d bytes, more than the %,d %s may have",
                    a.size(), maxBytes, kind));
        }
    }

    private IOException tooLong() {
        return problem.at(0, String.format(Locale.ROOT, "the file is longer than %,d bytes, more than %s may have",
                maxBytes, kind));
    }
}
