package vorn.rcxcomm;

import java.io.InterruptedIOException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import vorn.rcxcomm.internal.Protocol;

/**
 * The RCX's long transfers: firmware and program downloads in blocks, and the datalog's upload in chunks,
 * each request through a {@link Session}'s exchange. A block whose reply is lost is retried there, unchanged; a
 * block the RCX refuses with a wrong block checksum is sent again here, as a new request, and both count
 * against the block's attempts.
 */
final class Transfers {
    /** Data bytes a transfer-data block carries; the last block carries the rest. */
    static final int BLOCK = 200;
    /** Datalog entries asked for in one upload request. */
    static final int CHUNK = 50;

    private static final byte[] DELETE_FIRMWARE = keyed(Protocol.DELETE_FIRMWARE, Protocol.firmwareKey());
    private static final byte[] UNLOCK_FIRMWARE = keyed(Protocol.UNLOCK_FIRMWARE, Protocol.unlockKey());
    static final int SLOTS = Protocol.PROGRAM_SLOTS;
    static final int TASKS = Protocol.TASKS;
    static final int SUBROUTINES = Protocol.SUBROUTINES;

    private final Session session;
    private final DownloadListener listener;
    private final String job;
    private final String unit;  // what a block is called: "block", or a datalog's "chunk"
    private boolean sending;    // a block is on its way
    private long bytesTotal;
    private int blocksTotal;
    private long bytesDone;
    private int blocksDone;
    private int retries;
    private int made;  // attempts the current request has made
    private String step;  // what the listener is told is retrying
    private int before;  // attempts the step made before the current request: a refused block's
    private int attempts;  // per request, as the caller set them
    private Rcx.RetryListener hook;
    private long started;
    private String piece;  // the task or subroutine whose blocks are on their way; null for none
    // What the RCX holds if the job ends now.
    private String leftBehind = "the RCX is unchanged";

    private Transfers(Session session, DownloadListener listener, String job, String unit) {
        this.session = session;
        this.listener = listener;
        this.job = job;
        this.unit = unit;
    }

    /** Thrown by the retry hook to end an exchange once a cancel is asked for. */
    private static final class Cancelled extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Cancelled() {
            super(null, null, false, false);
        }
    }

    /** A step of a job, which may throw what the exchange throws. */
    private interface Step<T> {
        T run() throws TowerException;
    }

    static Rcx.Versions firmware(Session session, Firmware firmware, DownloadListener listener)
            throws TowerException, InterruptedIOException {
        Transfers t = new Transfers(session, listener, "the firmware download", "block");
        return t.run(() -> {
            t.plan(firmware.size());
            t.step("the alive check");
            if (!session.ping(t.attempts, t.hook)) {
                throw TowerException.status(session.port, Status.NO_RESPONSE,
                        "no RCX answers; the download did not start",
                        "check that the RCX is on, in range and facing the tower");
            }
            // A request whose answer is lost may still have been carried out.
            t.leftBehind = "the RCX may have deleted its firmware (a request whose answer is lost may still have "
                    + "been carried out), and the download must be started again";
            t.exchange("the delete", DELETE_FIRMWARE);
            t.leftBehind = "the RCX now holds no firmware, and the download must be started again";
            int start = firmware.start();
            int sum = firmware.checksum();
            t.status(t.exchange("the download's start", bytes(Protocol.START_FIRMWARE_DOWNLOAD, start, start >> 8, sum, sum >> 8, 0)),
                    "start the download");
            t.blocks(firmware.image());
            // The RCX does not answer the unlock of an image it refuses, and an answer may be lost.
            t.leftBehind = "the RCX holds no firmware if it refused the image, or the new firmware if only its answer "
                    + "was lost: its versions tell (firmware 0.0 is none); if it holds none, check the file and start "
                    + "the download again";
            t.step("the unlock");
            t.guard(() -> session.transact(UNLOCK_FIRMWARE, Session.replyLength(UNLOCK_FIRMWARE), 1, t.attempts, t.hook),
                    "the RCX did not answer the unlock, as happens when it refuses an image whose checksum does not "
                    + "match or that is not RCX firmware");
            t.leftBehind = "the firmware is loaded";
            t.step("the versions");
            return t.guard(() -> session.versions(t.attempts, t.hook), null);
        });
    }

    static void program(Session session, int slot, List<byte[]> tasks, List<byte[]> subroutines,
            DownloadListener listener) throws TowerException, InterruptedIOException {
        if (slot < 1 || slot > SLOTS) {
            throw new IllegalArgumentException("slot must be 1 to " + SLOTS + ", not " + slot);
        }
        long total = check(tasks, TASKS, "task") + check(subroutines, SUBROUTINES, "subroutine");
        Transfers t = new Transfers(session, listener, "the program download", "block");
        t.run(() -> {
            t.bytesTotal = total;
            for (List<byte[]> list : List.of(tasks, subroutines)) {
                for (byte[] code : list) {
                    t.blocksTotal += code == null ? 0 : blocks(code.length);
                }
            }
            t.report();
            t.exchange("the program's selection", bytes(Protocol.SELECT_PROGRAM, slot - 1));
            t.exchange("the stop of its tasks", bytes(Protocol.STOP_ALL_TASKS));
            t.leftBehind = "program " + slot + " may have lost its tasks and subroutines (a request whose answer is "
                    + "lost may still have been carried out): download it again";
            t.exchange("the delete of its tasks", bytes(Protocol.DELETE_TASKS));
            t.exchange("the delete of its subroutines", bytes(Protocol.DELETE_SUBROUTINES));
            List<String> missing = new ArrayList<>(names("subroutine", subroutines));
            missing.addAll(names("task", tasks));
            List<String> stored = new ArrayList<>();
            t.leftBehind = "program " + slot + " is left empty: download it again";
            // Subroutines first, so that every task finds the ones it calls.
            for (String kind : List.of("subroutine", "task")) {
                List<byte[]> list = kind.equals("task") ? tasks : subroutines;
                for (int n = 0; n < list.size(); n++) {
                    if (list.get(n) != null) {
                        t.code(kind.equals("task") ? Protocol.START_TASK_DOWNLOAD : Protocol.START_SUBROUTINE_DOWNLOAD, kind, n, list.get(n));
                        stored.add(missing.remove(0));
                        t.leftBehind = missing.isEmpty() ? "the program is loaded" : "program " + slot
                                + " is left incomplete, with " + String.join(", ", stored) + " but not "
                                + String.join(", ", missing) + ": download it again";
                    }
                }
            }
            return null;
        });
    }

    static List<Rcx.DatalogEntry> datalog(Session session, DownloadListener listener)
            throws TowerException, InterruptedIOException {
        Transfers t = new Transfers(session, listener, "the datalog upload", "chunk");
        t.leftBehind = "the datalog on the RCX is unchanged";
        return t.run(() -> {
            byte[] size = t.exchange("the datalog's size", bytes(Protocol.UPLOAD_DATALOG, 0, 0, 1, 0));
            if ((size[1] & 0xff) != Protocol.DATALOG_SIZE_ENTRY) {
                throw TowerException.status(session.port, Status.BAD_RESPONSE, String.format(
                        "the datalog's first entry is not its size (type %02x)", size[1] & 0xff), null);
            }
            int entries = Math.max(0, u16(size, 2) - 1);
            t.bytesTotal = 3L * entries;
            t.blocksTotal = (entries + CHUNK - 1) / CHUNK;
            t.report();
            List<Rcx.DatalogEntry> log = new ArrayList<>(entries);
            for (int first = 1; first <= entries; first += CHUNK) {
                int count = Math.min(CHUNK, entries - first + 1);
                // A listener that stops the upload keeps what it read: reading changed nothing on the RCX.
                t.checkInterrupt();
                if (t.cancelled()) {
                    break;
                }
                t.sending = true;
                byte[] r;
                try {
                    r = t.exchange("chunk " + (t.blocksDone + 1) + " of " + t.blocksTotal,
                            bytes(Protocol.UPLOAD_DATALOG, first, first >> 8, count, count >> 8));
                } catch (Cancelled e) {
                    t.checkInterrupt();
                    break;
                }
                for (int i = 0; i < count; i++) {
                    log.add(new Rcx.DatalogEntry(first + i, r[1 + 3 * i] & 0xff, (short) u16(r, 2 + 3 * i)));
                }
                t.done(3L * count);
            }
            return Collections.unmodifiableList(log);
        });
    }

    // Runs a job with the object's lock held, each request with the caller's attempts and a listener that
    // counts retries, tells the caller's listener and ends the job once a cancel is asked for.
    private <T> T run(Step<T> work) throws TowerException, InterruptedIOException {
        synchronized (session.lock) {
            Rcx.RetryListener user = session.retryListener;
            attempts = session.attempts;
            hook = (attempt, all, cause) -> {
                retries++;
                made++;
                if (user != null) {
                    user.retrying(attempt, all, cause);
                }
                if (cancelled()) {
                    throw new Cancelled();
                }
                if (listener != null) {
                    listener.retrying(step, before + attempt, attempts, cause);
                }
            };
            try {
                checkCancel();
                return work.run();
            } catch (Cancelled e) {
                InterruptedIOException stopped = new InterruptedIOException(session.port + ": " + job + " was "
                        + "stopped " + where(true) + "; " + leftBehind);
                stopped.bytesTransferred = (int) bytesDone;
                throw stopped;
            }
        }
    }

    private void plan(long bytes) {
        bytesTotal = bytes;
        blocksTotal = blocks(bytes);
        report();
    }

    private void code(int opcode, String kind, int n, byte[] code) throws TowerException {
        status(exchange("the start of " + kind + " " + n, bytes(opcode, 0, n, 0, code.length, code.length >> 8)),
                "take " + kind + " " + n);
        piece = kind + " " + n;
        blocks(code);
        piece = null;
    }

    private static List<String> names(String kind, List<byte[]> list) {
        List<String> names = new ArrayList<>();
        for (int n = 0; n < list.size(); n++) {
            if (list.get(n) != null) {
                names.add(kind + " " + n);
            }
        }
        return names;
    }

    // Sends data as transfer-data blocks: indices from 1, the last block's 0.
    private void blocks(byte[] data) throws TowerException {
        int count = blocks(data.length);
        for (int b = 0; b < count; b++) {
            int from = b * BLOCK;
            int length = Math.min(BLOCK, data.length - from);
            byte[] request = new byte[6 + length];
            int index = b == count - 1 ? 0 : b + 1;
            request[0] = Protocol.TRANSFER_DATA;
            request[1] = (byte) index;
            request[2] = (byte) (index >> 8);
            request[3] = (byte) length;
            request[4] = (byte) (length >> 8);
            int sum = 0;
            for (int i = 0; i < length; i++) {
                request[5 + i] = data[from + i];
                sum += data[from + i];
            }
            request[5 + length] = (byte) sum;
            int left = attempts;
            sending = true;
            String name = unit + " " + (blocksDone + 1) + " of " + blocksTotal + (piece == null ? "" : ", in " + piece);
            for (;;) {
                checkCancel();
                step(name);
                before = attempts - left;
                int status = exchange(request, left)[1] & 0xff;
                left -= made;
                if (status == Protocol.DOWNLOAD_STORED) {
                    break;
                }
                if (status != Protocol.DOWNLOAD_BAD_BLOCK_CHECKSUM || left <= 0) {
                    throw refused(status);
                }
                // Heard and refused: sent again as a new request, or the RCX would take it for a repeat.
                retries++;
                if (listener != null) {
                    listener.retrying(name, attempts - left + 1, attempts, TowerException.status(session.port,
                            Status.BAD_RESPONSE, "the RCX refused the " + unit + ": " + meaning(status), null));
                }
            }
            done(length);
        }
    }

    private byte[] exchange(String name, byte[] request) throws TowerException {
        step(name);
        return exchange(request, attempts);
    }

    // The request from here on is this step's, from its first attempt.
    private void step(String name) {
        step = name;
        before = 0;
    }

    private byte[] exchange(byte[] request, int tries) throws TowerException {
        made = 1;
        int reply = Session.replyLength(request);
        return guard(() -> session.transact(request, reply, reply, tries, hook), null);
    }

    /*
     * Runs a request of the job, and says of its failure where the job was and what the RCX holds now. A tower
     * that went away stays gone; unanswered, when given, replaces the text of a request the RCX did not answer.
     */
    private <T> T guard(Step<T> request, String unanswered) throws TowerException {
        try {
            return request.run();
        } catch (TowerException e) {
            if (e.isGone()) {
                throw TowerException.gone(session.port, e.code(), job + " failed " + where(false) + "; " + leftBehind);
            }
            // An unanswered request that means a refusal is not the line's fault, so the line's hint goes.
            boolean refusal = unanswered != null && e.code() == Status.NO_RESPONSE;
            String hint = refusal || e.hint() == null ? "" : "; " + e.hint();
            String what = job + " failed " + where(false) + ": " + (refusal ? unanswered : reason(e));
            throw refusal || e.isRefused() ? TowerException.refused(session.port, e.code(), what, leftBehind + hint)
                    : TowerException.status(session.port, e.code(), what, leftBehind + hint);
        }
    }

    private void status(byte[] reply, String what) throws TowerException {
        int status = reply[1] & 0xff;
        if (status != Protocol.DOWNLOAD_STORED) {
            throw TowerException.refused(session.port, Status.BAD_RESPONSE, "the RCX would not " + what + ": status "
                    + status + " ("
                    + meaning(status) + ")", leftBehind);
        }
    }

    private TowerException refused(int status) {
        return TowerException.refused(session.port, Status.BAD_RESPONSE, job + " failed " + where(false)
                + ": the RCX refused the " + unit + " with status " + status + " (" + meaning(status) + ")",
                leftBehind);
    }

    static String meaning(int status) {
        return switch (status) {
            case Protocol.DOWNLOAD_NO_MEMORY -> "not enough memory";
            case Protocol.DOWNLOAD_BAD_NUMBER -> "no such task or subroutine number";
            case Protocol.DOWNLOAD_BAD_BLOCK_CHECKSUM -> "the block's checksum was wrong";
            case Protocol.DOWNLOAD_BAD_IMAGE_CHECKSUM -> "the image's checksum does not match the one announced";
            case Protocol.DOWNLOAD_OUT_OF_ORDER -> "no download in progress, or a block out of order";
            default -> "unknown to this program";
        };
    }

    // "at block 7 of 80 (1,200 of 16,000 bytes done)" while a block is on its way, else after the last done;
    // a program's names its task or subroutine ("at block 2 of 5, in task 0 (...)").
    private String where(boolean after) {
        boolean at = sending && !after;
        if (blocksDone == 0 && !at) {
            return "before its first " + unit;
        }
        if (blocksDone == blocksTotal) {
            return String.format(Locale.ROOT, "after its last %s (%,d of %,d bytes done)", unit, bytesDone,
                    bytesTotal);
        }
        return String.format(Locale.ROOT, "%s %s %d of %d%s (%,d of %,d bytes done)", at ? "at" : "after", unit,
                at ? blocksDone + 1 : blocksDone, blocksTotal, piece == null ? "" : ", in " + piece, bytesDone,
                bytesTotal);
    }

    // The cause's own text, without its port and hint, which the new message says itself.
    private String reason(TowerException e) {
        String text = e.getMessage();
        String prefix = session.port + ": ";
        if (text.startsWith(prefix)) {
            text = text.substring(prefix.length());
        }
        if (e.hint() != null && text.endsWith("; " + e.hint())) {
            text = text.substring(0, text.length() - e.hint().length() - 2);
        }
        return text;
    }

    private void done(long bytes) {
        sending = false;
        bytesDone += bytes;
        blocksDone++;
        report();
    }

    private void report() {
        long now = System.nanoTime();
        if (blocksDone == 0) {
            started = now;
        }
        if (listener == null) {
            return;
        }
        long elapsed = now - started;
        long left = bytesDone == 0 ? 0 : (long) ((double) elapsed / bytesDone * (bytesTotal - bytesDone));
        listener.progress(new DownloadListener.Progress(bytesDone, bytesTotal, blocksDone, blocksTotal, retries,
                Duration.ofNanos(elapsed), Duration.ofNanos(left)));
    }

    private boolean cancelled() {
        return Thread.currentThread().isInterrupted() || listener != null && listener.cancelled();
    }

    private void checkInterrupt() {
        if (Thread.currentThread().isInterrupted()) {
            throw new Cancelled();
        }
    }

    private void checkCancel() {
        if (cancelled()) {
            throw new Cancelled();
        }
    }

    private static long check(List<byte[]> list, int most, String kind) {
        if (list.size() > most) {
            throw new IllegalArgumentException("at most " + most + " " + kind + "s, not " + list.size());
        }
        long total = 0;
        for (byte[] code : list) {
            if (code != null && (code.length == 0 || code.length > 0xffff)) {
                throw new IllegalArgumentException("a " + kind + " has 1 to 65535 bytes, not " + code.length);
            }
            total += code == null ? 0 : code.length;
        }
        return total;
    }

    private static int blocks(long bytes) {
        return (int) ((bytes + BLOCK - 1) / BLOCK);
    }

    private static byte[] keyed(int opcode, byte[] key) {
        byte[] request = new byte[1 + key.length];
        request[0] = (byte) opcode;
        System.arraycopy(key, 0, request, 1, key.length);
        return request;
    }

    private static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            b[i] = (byte) values[i];
        }
        return b;
    }

    private static int u16(byte[] b, int at) {
        return (b[at] & 0xff) | (b[at + 1] & 0xff) << 8;
    }
}
