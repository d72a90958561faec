package vorn.rcxcomm.tool;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.time.ZoneId;
import java.time.ZonedDateTime;
import java.util.List;
import vorn.rcxcomm.Datalog;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.tool.RcxTool.Job;

/**
 * The datalog's chart, and plot, which draws one from a CSV: where it goes, checked before any tower is woken,
 * and writing it there whole.
 */
final class Charts {
    private Charts() {}

    static Job job(String name, List<String> args) throws IOException {
        return switch (name) {
            case "plot" -> plot(args);
            default -> throw new IllegalArgumentException("no command " + name + " here");
        };
    }

    private static Job plot(List<String> args) throws IOException {
        String file = CommandLine.operands("plot", args).get(0);
        String svg = CommandLine.flagValue(args, "--out=");
        Target target = target(svg == null ? "-" : svg);
        List<Rcx.DatalogEntry> log = readCsv(file);
        return rcx -> write(target, log, modified(file), Output::println);
    }

    /** Where a chart goes: standard output (file null), or a file whose directory has been checked. */
    record Target(String name, Path file) {
        boolean isStandardOutput() {
            return file == null;
        }
    }

    static Target target(String name) throws IOException {
        if (name.equals("-")) {
            return new Target(name, null);
        }
        Path file;
        try {
            file = Path.of(name);
        } catch (InvalidPathException e) {
            throw new IOException("cannot write " + name + ": not a file name (" + e.getReason() + ")", e);
        }
        Path dir = file.toAbsolutePath().getParent();
        if (Files.isDirectory(file)) {
            throw new IOException("cannot write " + name + ": Is a directory");
        }
        if (dir == null || !Files.isDirectory(dir)) {
            throw new IOException("cannot write " + name + ": No such file or directory");
        }
        if (!Files.isWritable(dir) || Files.exists(file) && !Files.isWritable(file)) {
            throw new IOException("cannot write " + name + ": Permission denied");
        }
        return new Target(name, file);
    }

    /** A CSV that 'rcx datalog --csv' wrote, or an exception that names the file and says what is wrong. */
    static List<Rcx.DatalogEntry> readCsv(String file) throws IOException {
        try {
            if (Files.isDirectory(Path.of(file))) {
                throw new IOException("cannot read " + file + ": Is a directory");
            }
            return Datalog.readCsv(Path.of(file));
        } catch (NoSuchFileException e) {
            throw new IOException("cannot read " + file + ": No such file or directory", e);
        } catch (AccessDeniedException e) {
            throw new IOException("cannot read " + file + ": Permission denied", e);
        } catch (FileSystemException e) {
            throw new IOException("cannot read " + file + ": " + (e.getReason() == null ? e : e.getReason()), e);
        } catch (InvalidPathException e) {
            throw new IOException("cannot read " + file + ": not a file name", e);
        }
    }

    /** When the CSV was written, which its chart's title gives. */
    static ZonedDateTime modified(String file) throws IOException {
        return ZonedDateTime.ofInstant(Files.getLastModifiedTime(Path.of(file)).toInstant(), ZoneId.systemDefault());
    }

    /**
     * Draws the log and writes the chart: to standard output, or to its file whole (written beside it, then
     * renamed over it), so that a failure leaves no half chart. A log with nothing to draw writes nothing.
     */
    static void write(Target target, List<Rcx.DatalogEntry> log, ZonedDateTime taken, TransferCommands.Printer out)
            throws RcxTool.Failure, IOException {
        String svg;
        try {
            svg = Datalog.toSvg(log, taken);
        } catch (IllegalArgumentException e) {
            throw new RcxTool.Failure(e.getMessage() + ", so no chart was written"
                    + (target.isStandardOutput() ? "" : " to " + target.name()));
        }
        writeSvg(target, svg, Numbers.of(log.size(), "entry", "entries"), out);
    }

    /** Writes a chart of what (as "the chart of WHAT is in FILE" names it) as write does. */
    static void writeSvg(Target target, String svg, String what, TransferCommands.Printer out)
            throws RcxTool.Failure, IOException {
        if (target.isStandardOutput()) {
            out.println(svg.stripTrailing());
            return;
        }
        Path part = null;
        try {
            Path dir = target.file().toAbsolutePath().getParent();
            // Not a temporary file's owner-only mode: a new chart gets the user's usual one, a chart written
            // over another that one's, before the rename, so that it is never readable by more than it was.
            part = dir.resolve("." + target.file().getFileName() + "." + ProcessHandle.current().pid() + ".part");
            Files.writeString(part, svg, StandardCharsets.UTF_8, StandardOpenOption.CREATE_NEW,
                    StandardOpenOption.WRITE);
            if (Files.isRegularFile(target.file(), LinkOption.NOFOLLOW_LINKS)) {
                Files.setPosixFilePermissions(part, Files.getPosixFilePermissions(target.file(),
                        LinkOption.NOFOLLOW_LINKS));
            }
            Files.move(part, target.file(), StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
            part = null;
        } catch (FileSystemException e) {
            throw new IOException("cannot write " + target.name() + ": "
                    + (e.getReason() == null ? e.getMessage() : e.getReason()), e);
        } catch (IOException e) {
            throw new IOException("cannot write " + target.name() + ": " + e.getMessage(), e);
        } finally {
            if (part != null) {
                Files.deleteIfExists(part);
            }
        }
        Messages.info("the chart of " + what + " is in " + target.name());
    }
}
