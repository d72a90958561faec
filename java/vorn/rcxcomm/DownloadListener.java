package vorn.rcxcomm;

import java.time.Duration;

/**
 * Told how a long transfer (a firmware or program download, a datalog upload) is going: once before its
 * first block and after every block. It runs on the transfer's thread, inside the call.
 *
 * <pre>{@code
 * rcx.downloadFirmware(firmware, p -> System.err.printf("%d%%, %s left%n", p.percent(), p.remaining()));
 * }</pre>
 *
 * <p>A step whose reply is lost or refused is sent again, and {@link #retrying} says which step it was.
 *
 * <p>To stop a transfer, interrupt its thread or make {@link #cancelled()} return true: it stops once the
 * block on the air is answered and throws {@link java.io.InterruptedIOException}, whose message says what
 * state the RCX is left in.
 */
@FunctionalInterface
public interface DownloadListener {
    /**
     * How far a transfer has come.
     *
     * @param bytesDone data bytes sent (or, uploading, received) and acknowledged
     * @param bytesTotal data bytes in all
     * @param blocksDone blocks done
     * @param blocksTotal blocks in all
     * @param retries requests sent again so far, after a lost or refused reply
     * @param elapsed time since the first block
     * @param remaining the time the rest will take at the rate measured so far; zero before the first block
     */
    record Progress(long bytesDone, long bytesTotal, int blocksDone, int blocksTotal, int retries,
            Duration elapsed, Duration remaining) {
        /**
         * The share done.
         *
         * @return 0 to 100, rounded down
         */
        public int percent() {
            return bytesTotal == 0 ? 100 : (int) (100 * bytesDone / bytesTotal);
        }

        /**
         * Whether everything has been transferred.
         *
         * @return true after the last block
         */
        public boolean isDone() {
            return blocksDone == blocksTotal;
        }
    }

    /**
     * The transfer has come this far.
     *
     * @param progress how far
     */
    void progress(Progress progress);

    /**
     * A step of the transfer is about to be sent again, after a lost or refused reply; {@link Progress#retries()}
     * counts these. The exchange's own {@link Rcx.RetryListener}, when there is one, is told as well.
     *
     * @param step the step, in words fit to show after a colon: "block 7 of 41" (a program's adds ", in task
     *     0"), "chunk 2 of 40" of a datalog, or "the alive check", "the delete", "the download's start", "the
     *     unlock", "the versions", "the program's selection", "the stop of its tasks", "the delete of its tasks",
     *     "the delete of its subroutines", "the start of task 0", "the datalog's size"
     * @param attempt the number of the attempt about to be made: 2 for the first retry
     * @param attempts the attempts the step may make in all
     * @param cause why the attempt before it failed
     */
    default void retrying(String step, int attempt, int attempts, TowerException cause) {}

    /**
     * Asked before each block and each retry: true stops the transfer there.
     *
     * @return true to stop; false (the default) to go on
     */
    default boolean cancelled() {
        return false;
    }
}
