package vorn.rcxcomm.tool;

import java.lang.invoke.LambdaMetafactory;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Constructor;
import java.lang.reflect.Method;

/**
 * Ctrl-C (SIGINT) and SIGTERM, the tool's one handler of them. While a command runs that can stop, a signal
 * only asks it to: it ends at its next point (between attempts or blocks) with its message, and a shell goes
 * on after Ctrl-C. At the shell's prompt Ctrl-C clears the line. Anywhere else, and at a second signal while
 * a command is stopping, the tool says which signal stopped it and exits with its status.
 */
final class Stop {
    private static volatile boolean running;       // a command that can stop is running
    private static volatile ExitStatus requested;  // the signal that asked it to, or null
    private static volatile Runnable atPrompt;     // what Ctrl-C does at the prompt, or null

    private Stop() {}

    /** Takes over SIGINT, SIGTERM and SIGWINCH for the tool's process. */
    static void install() {
        // Through reflection: javac warns of sun.misc.Signal at every use, and the tool builds without warnings.
        // The handler is made as javac makes a lambda, not as a proxy, whose class costs a start milliseconds
        // that a class-data archive cannot save.
        Object onSignal;
        Method handle;
        Constructor<?> named;
        try {
            Class<?> signal = Class.forName("sun.misc.Signal");
            Class<?> handler = Class.forName("sun.misc.SignalHandler");
            MethodHandles.Lookup lookup = MethodHandles.lookup();
            MethodType erased = MethodType.methodType(void.class, signal);
            onSignal = LambdaMetafactory.metafactory(lookup, "handle", MethodType.methodType(handler), erased,
                    lookup.findStatic(Stop.class, "received", MethodType.methodType(void.class, Object.class)),
                    erased).getTarget().invoke();
            handle = signal.getMethod("handle", signal, handler);
            named = signal.getConstructor(String.class);
        } catch (Error e) {
            throw e;
        } catch (Throwable e) {
            return;  // no such class: the signals' defaults stay
        }
        for (String name : new String[] {"INT", "TERM", "WINCH"}) {
            try {
                handle.invoke(null, named.newInstance(name), onSignal);
            } catch (ReflectiveOperationException | RuntimeException e) {
                // The JVM keeps this signal (as with -Xrs), or has no such signal: its default stays.
            }
        }
    }

    // The handler of all three; a sun.misc.Signal's name is "SIGINT" and so on.
    private static void received(Object signal) {
        switch (signal.toString()) {
            case "SIGINT" -> signalled(ExitStatus.INTERRUPTED);
            case "SIGTERM" -> signalled(ExitStatus.TERMINATED);
            default -> Terminal.resized();
        }
    }

    private static void signalled(ExitStatus signal) {
        Runnable prompt = atPrompt;
        if (signal == ExitStatus.INTERRUPTED && prompt != null) {
            prompt.run();
        } else if (running && requested == null && prompt == null) {  // at a prompt no command runs to stop
            requested = signal;
        } else {
            exit(signal);
        }
    }

    /** Says which signal stopped the tool and ends it with that signal's status. */
    static void exit(ExitStatus signal) {
        if (atPrompt != null) {
            System.err.print("\n");  // off the prompt's line
        }
        Messages.error("stopped by " + name(signal));
        // Exit, not halt: the line editor's hook gives the terminal back.
        System.exit(signal.code);
    }

    /** "Ctrl-C" or "SIGTERM", as the messages name them. */
    static String name(ExitStatus signal) {
        return signal == ExitStatus.TERMINATED ? "SIGTERM" : "Ctrl-C";
    }

    /** Whether the running command was asked to stop. */
    static boolean requested() {
        return requested != null;
    }

    /** The signal that asked the running command to stop, or null. */
    static ExitStatus signal() {
        return requested;
    }

    /** A command that can stop begins. */
    static void begin() {
        requested = null;
        running = true;
    }

    /** It ended; returns the signal that asked it to stop, or null. */
    static ExitStatus end() {
        running = false;
        ExitStatus signal = requested;
        requested = null;
        return signal;
    }

    /** What Ctrl-C does while the shell waits at its prompt; null when it is not waiting. */
    static void atPrompt(Runnable action) {
        atPrompt = action;
    }
}
