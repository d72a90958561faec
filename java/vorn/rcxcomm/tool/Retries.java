package vorn.rcxcomm.tool;

import vorn.rcxcomm.Status;
import vorn.rcxcomm.TowerException;

/**
 * Says which step is sent again, one line a step, "rcx: block 7 of 41: no reply, sent again (5 of 5)". Where
 * someone watches a terminal, a bar or the wait itself shows that retries happen, so a line comes only for a
 * step that is down to its last attempt (a failure says itself); in a log each retried step gets one line, at
 * its first retry. Nothing with -q.
 */
final class Retries {
    private final boolean terminal;
    private String lastStep;  // the step last said, which a log does not repeat

    Retries(boolean terminal) {
        this.terminal = terminal;
    }

    void retrying(String step, int attempt, int attempts, TowerException cause) {
        boolean first = !step.equals(lastStep);
        lastStep = step;
        if (terminal ? attempt == attempts : first) {
            Messages.info(step + ": " + why(cause) + ", sent again (" + attempt + " of " + attempts + ")");
        }
    }

    /** A retry of one request outside a transfer: the step is the request, named as the opcode table does. */
    void retrying(int attempt, int attempts, TowerException cause) {
        retrying(request(cause), attempt, attempts, cause);
    }

    // The request an attempt's failure names after its port: "battery" from "... 0x30 (battery) attempt 1 of 5".
    private static String request(TowerException cause) {
        String text = cause.getMessage();
        int at = text.indexOf(" attempt ");
        String head = at < 0 ? text : text.substring(0, at);
        int open = head.lastIndexOf(" (");
        if (open >= 0 && head.endsWith(")")) {
            return head.substring(open + 2, head.length() - 1);
        }
        int space = head.lastIndexOf(' ');
        return head.substring(space + 1);
    }

    private static String why(TowerException cause) {
        return switch (cause.code()) {
            case Status.NO_RESPONSE -> "no reply";
            case Status.BAD_ECHO -> "bad echo";
            case Status.BAD_RESPONSE -> cause.getMessage().contains("refused") ? "refused (bad checksum)" : "bad reply";
            default -> cause.libraryMessage();
        };
    }
}
