package vorn.rcxcomm.tool;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;

/** The terminal's width, which the progress bar and the line editor fit themselves to. */
final class Terminal {
    private static final int FALLBACK_COLUMNS = 80;
    private static volatile int columns;  // 0 until asked, and again after the window changed

    private Terminal() {}

    /** COLUMNS when it is set to a number, else the terminal's own size, else 80. */
    static int columns() {
        int c = columns;
        if (c == 0) {
            c = asked();
            columns = c;
        }
        return c;
    }

    /** The window changed size (SIGWINCH): ask again at the next redraw. */
    static void resized() {
        columns = 0;
    }

    private static int asked() {
        String env = System.getenv("COLUMNS");
        if (env != null && env.matches("[1-9][0-9]{0,4}")) {
            return Integer.parseInt(env);
        }
        // Java cannot ask the terminal itself; stty can, on the process's terminal.
        try {
            Process p = new ProcessBuilder("stty", "size").redirectInput(new File("/dev/tty"))
                    .redirectError(ProcessBuilder.Redirect.DISCARD).start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.US_ASCII).trim();
            if (!p.waitFor(5, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                return FALLBACK_COLUMNS;
            }
            String[] f = out.split(" ");
            if (p.exitValue() == 0 && f.length == 2 && f[1].matches("[1-9][0-9]{0,4}")) {
                return Integer.parseInt(f[1]);
            }
        } catch (IOException e) {
            return FALLBACK_COLUMNS;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return FALLBACK_COLUMNS;
    }
}
