package vorn.rcxcomm.tool;

import vorn.rcxcomm.Status;
import vorn.rcxcomm.TowerException;

/**
 * The tool's exit statuses, so that a script can tell what went wrong: the one place that says which
 * failure ends with which number.
 */
enum ExitStatus {
    OK(0, "success"),
    FAILED(1, "a failure that none of those below names (as after any failed command of a shell)"),
    USAGE(2, "a usage error"),
    NO_TOWER(3, "no tower: the port cannot be opened as one, the tower does not wake, or it is gone"),
    NO_RCX(4, "the tower answers, but no RCX does"),
    PORT_REFUSED(5, "the port is in use, or you may not open it"),
    INTERRUPTED(130, "stopped by Ctrl-C (SIGINT)"),
    TERMINATED(143, "stopped by SIGTERM");

    final int code;
    final String meaning;  // as --help lists it

    ExitStatus(int code, String meaning) {
        this.code = code;
        this.meaning = meaning;
    }

    /** The status a failure ends the tool with. */
    static ExitStatus of(Throwable failure) {
        if (failure instanceof RcxTool.Failure f) {
            return f.status;
        }
        if (!(failure instanceof TowerException e)) {
            return FAILED;
        }
        if (e.isGone()) {
            return NO_TOWER;
        }
        if (e.isRefused()) {
            return FAILED;  // the RCX answered: what was sent is at fault, as with a refused file
        }
        String errno = e.errnoName();
        return switch (e.code()) {
            case Status.OPEN_FAIL -> "EBUSY".equals(errno) || "EACCES".equals(errno) || "EPERM".equals(errno)
                ? PORT_REFUSED : NO_TOWER;
            case Status.NO_TOWER, Status.BAD_LINK -> NO_TOWER;
            case Status.NO_RESPONSE, Status.BAD_RESPONSE -> NO_RCX;
            default -> FAILED;
        };
    }
}
