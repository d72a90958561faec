package vorn.rcxcomm;

import java.lang.ref.Reference;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.HexFormat;
import vorn.rcxcomm.internal.Protocol;

/**
 * One open tower's requests: its descriptor and the library's request state, the attempts and the retry
 * listener its owner set, the attempt loop every request goes through, the check that the tower is gone, and
 * the words of a request that failed. {@link Rcx} and {@link Transfers} both drive it, so neither needs the
 * other. Every call holds the lock its owner gives, the one its own calls hold.
 */
final class Session {
    /** Attempts per request unless the owner sets others: as many as the library's alive check makes. */
    static final int DEFAULT_ATTEMPTS = 5;

    /** What the library says of its limits, asked when first needed: open turns a library that fails to load into a TowerException. */
    static final class Limits {
        // Reply lengths here count the bytes after the opcode.
        static final int MAX_REPLY = Link.maxReply() - 1;
        static final int MAX_REQUEST = Link.maxRequest();
        // The wait for a reply's first byte, and between its bytes, unless the owner says otherwise.
        static final int REPLY_TIMEOUT_MILLIS = Link.readTimeoutMillis();

        private Limits() {}
    }

    private static final byte[] VERSIONS_KEY = Protocol.firmwareKey();

    final Object lock;
    final long fd;
    final boolean usb;
    final String port;
    // The library's request rule keeps its memory of this session here: each new session starts a new one.
    private final ByteBuffer requestState = ByteBuffer.allocateDirect(Link.requestStateSize());
    // Written by the owner with the lock held.
    int attempts = DEFAULT_ATTEMPTS;
    int replyTimeoutMillis = Limits.REPLY_TIMEOUT_MILLIS;
    Rcx.RetryListener retryListener;
    boolean closed;
    private int goneCode;  // the status that showed the tower gone; 0 while it is here

    Session(Object lock, long fd, boolean usb, String port) {
        this.lock = lock;
        this.fd = fd;
        this.usb = usb;
        this.port = port;
    }

    /**
     * The length of the RCX's reply to a request, from the RCX's opcode table.
     *
     * @return the reply's data bytes after its opcode, or -1 for a request the RCX never answers
     * @throws IllegalArgumentException as {@link Rcx#replyLength(byte...)} says
     */
    static int replyLength(byte... request) {
        checkRequest(request);
        Protocol.Opcode entry = Protocol.opcode(request[0]);
        if (entry == null) {
            throw new IllegalArgumentException(unknownOpcode(request[0]));
        }
        int length = entry.request().of(request);
        if (length != request.length) {
            // Named as typed: 0x99 is select-program (0x91) with its toggle bit.
            int typed = request[0] & 0xff;
            throw new IllegalArgumentException(String.format("%s (0x%02x%s) is %s long, opcode included, not %d",
                    entry.name(), typed, typed == entry.code() ? ""
                        : String.format(", that is 0x%02x with the toggle bit 0x%02x", entry.code(), Protocol.TOGGLE),
                    length < 0 ? "at least " + (entry.request().at() + 2) + " bytes"
                        : length == 1 ? "1 byte" : length + " bytes", request.length));
        }
        if (!entry.answered()) {
            return -1;
        }
        int reply = entry.reply().of(request);
        if (reply > Limits.MAX_REPLY) {
            throw new IllegalArgumentException(entry.name() + " asks for a reply of " + reply
                    + " bytes; the library takes at most " + Limits.MAX_REPLY);
        }
        return reply;
    }

    static String unknownOpcode(byte opcode) {
        return String.format("opcode 0x%02x is not in the RCX's opcode table, so the length of its reply is unknown",
                opcode & 0xff);
    }

    static void checkRequest(byte[] request) {
        if (request.length < 1 || request.length > Limits.MAX_REQUEST) {
            throw new IllegalArgumentException("a request has 1 to " + Limits.MAX_REQUEST + " bytes, not "
                    + request.length);
        }
    }

    /** The owner's retry listener, as its last call set it. */
    Rcx.RetryListener retryListener() {
        synchronized (lock) {
            return retryListener;
        }
    }

    /**
     * Sends a request up to the owner's attempts and returns the reply that answers it.
     *
     * @param request the request's data bytes, its opcode first, checked by the caller
     * @param replyLength the reply's data bytes after its opcode, or -1 for a request that has no reply
     * @return the reply's data bytes, its opcode first; empty for a request that has no reply
     */
    byte[] transact(byte[] request, int replyLength) throws TowerException {
        synchronized (lock) {
            return transact(request, replyLength, replyLength, attempts, retryListener);
        }
    }

    /**
     * The exchange with the attempts and the retry listener of one call, as a transfer gives them for each of
     * its requests: a reply of shortest to replyLength data bytes after its opcode counts (the text that
     * unlocks firmware differs in length between RCXs).
     */
    byte[] transact(byte[] request, int replyLength, int shortest, int attempts, Rcx.RetryListener listener)
            throws TowerException {
        synchronized (lock) {
            live();
            int opcode = request[0] & 0xff;
            byte[] reply = replyLength < 0 ? null : new byte[1 + replyLength];
            int code = 0;
            String what = null;
            try {
                for (int attempt = 1; attempt <= attempts; attempt++) {
                    if (attempt > 1 && listener != null) {
                        listener.retrying(attempt, attempts, failure(opcode, "attempt " + (attempt - 1) + " of "
                                + attempts + " failed", code, what));
                    }
                    long result = Link.attempt(fd, requestState, request, reply, 1 + shortest,
                            replyTimeoutMillis, attempts, attempt, usb);
                    code = Link.status(result);
                    if (Link.towerGone(result)) {
                        goneCode = code;
                        throw TowerException.gone(port, code);
                    }
                    if (code == 0) {
                        return reply == null ? new byte[0] : Arrays.copyOf(reply, Link.length(result));
                    }
                    what = rejected(result, reply);
                }
                throw failure(opcode, "failed after " + (attempts == 1 ? "1 attempt" : attempts + " attempts"),
                        code, what);
            } finally {
                Reference.reachabilityFence(lock);
            }
        }
    }

    /** Whether an RCX answers the alive request, with a transfer's attempts and listener. */
    boolean ping(int attempts, Rcx.RetryListener listener) throws TowerException {
        try {
            byte[] request = {(byte) Protocol.ALIVE};
            transact(request, replyLength(request), replyLength(request), attempts, listener);
            return true;
        } catch (TowerException e) {
            if (!e.isGone() && (e.code() == Status.NO_RESPONSE || e.code() == Status.BAD_RESPONSE)) {
                return false;
            }
            throw e;
        }
    }

    /** The RCX's versions, with a transfer's attempts and listener. */
    Rcx.Versions versions(int attempts, Rcx.RetryListener listener) throws TowerException {
        byte[] request = new byte[1 + VERSIONS_KEY.length];
        request[0] = Protocol.GET_VERSIONS;
        System.arraycopy(VERSIONS_KEY, 0, request, 1, VERSIONS_KEY.length);
        byte[] r = transact(request, replyLength(request), replyLength(request), attempts, listener);
        return new Rcx.Versions(be16(r, 1), be16(r, 3), be16(r, 5), be16(r, 7));
    }

    // What a frame of the right form that did not answer this request was: a stale reply, a doubled echo.
    private static String rejected(long result, byte[] reply) {
        int why = Link.rejected(result);
        if (why == 0) {
            return null;
        }
        int n = Link.length(result);
        String got = n == 0 ? "a reply without data" : "the reply " + HexFormat.ofDelimiter(" ").formatHex(reply, 0, n);
        return why == Link.REJECTED_OTHER_REQUEST
            ? String.format("%s answers another request than %02x", got, Link.form(result))
            : String.format("%s is not %d bytes long", got, reply.length);
    }

    private TowerException failure(int opcode, String outcome, int code, String what) {
        Protocol.Opcode entry = Protocol.opcode(opcode);
        String request = String.format("0x%02x", opcode) + (entry == null ? "" : " (" + entry.name() + ")");
        String hint = switch (code) {
            case Status.NO_RESPONSE, Status.BAD_RESPONSE -> "check that the RCX is on, in range and facing the tower";
            case Status.BAD_ECHO -> "the tower's IR echo was wrong: check its batteries, and keep bright light away";
            default -> null;
        };
        String text = request + " " + outcome + ": " + Tower.strerror(code)
            + (what == null ? "" : " (" + what + ")");
        return TowerException.status(port, code, text, hint);
    }

    /**
     * Ends the call when the tower is gone: its line hung up or its device was removed. The raw natives report
     * both like silence or a failed read; retrying would spin.
     */
    void checkGone(int code) throws TowerException {
        if (Link.gone(fd)) {
            goneCode = code;
            throw TowerException.gone(port, code);
        }
    }

    /** Refuses a call on a closed tower, or one that went away. */
    void live() throws TowerException {
        if (closed) {
            throw new IllegalStateException("the tower on " + port + " is closed");
        }
        if (goneCode != 0) {
            throw TowerException.gone(port, goneCode);
        }
    }

    private static int be16(byte[] b, int at) {
        return (b[at] & 0xff) << 8 | (b[at + 1] & 0xff);
    }
}
