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
     * Asked before each block and each retry: true stops the transfer there.
     *
     * @return true to stop; false (the default) to go on
     */
    default boolean cancelled() {
        return false;
    }
}
