package vorn.rcxcomm.testkit;

import java.time.Duration;

/**
 * How long a test may wait for bytes to cross a line: their line time (11 bits a byte), the path both ways
 * (as {@code rcxsim --latency} plays it), and a margin for a loaded machine. A wait derived from this never
 * rests on how fast the machine runs; how fast it goes is a benchmark's question.
 */
public final class LineTime {
    /** What a loaded machine may add to any wait: far above what a call should take. */
    public static final Duration MARGIN = Duration.ofSeconds(5);

    private LineTime() {}

    /** bytes at baud, 11 bits a byte; zero for an unpaced line (baud 0). */
    public static Duration of(int bytes, int baud) {
        return baud > 0 ? Duration.ofNanos(bytes * 11L * 1_000_000_000L / baud) : Duration.ZERO;
    }

    /** The wait for bytes at baud through a path of pathMillis each way, with the margin. */
    public static Duration waitFor(int bytes, int baud, int pathMillis) {
        return of(bytes, baud).plusMillis(2L * pathMillis).plus(MARGIN);
    }
}
