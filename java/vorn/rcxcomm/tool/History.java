package vorn.rcxcomm.tool;

import java.io.ByteArrayOutputStream;
import java.io.Closeable;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.function.Consumer;

/**
 * The shell's history file, kept only where no one else can reach it: its directory the user's own and
 * writable by the user alone, the file a regular one of the user's, opened without following a link and
 * created 0600, every name relative to the directory opened. It is cut back to its last lines through a
 * file written beside it and renamed over it. A history that cannot be used this way, or that is no
 * history (too large, not text), is left as it is for the session, with one warning.
 */
final class History implements Closeable {
    /** Lines kept; the file is cut back to them when it has grown to twice as many. */
    static final int LINES = 1000;
    // More than twice those lines of the longest line anyone types: no history.
    private static final long BYTES = 1 << 20;
    private static final FileAttribute<Set<PosixFilePermission>> OWNER_ONLY =
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"));
    private static final Set<PosixFilePermission> OTHERS_WRITE =
            Set.of(PosixFilePermission.GROUP_WRITE, PosixFilePermission.OTHERS_WRITE);

    private final Path file;
    private final Path name;
    private final Consumer<String> warn;
    private final List<String> lines = new ArrayList<>();
    private SecureDirectoryStream<Path> dir;  // null once the history is not kept
    private SeekableByteChannel out;

    private History(Path file, Consumer<String> warn) {
        this.file = file;
        this.name = file.getFileName();
        this.warn = warn;
    }

    /**
     * Opens the history and reads its last lines.
     *
     * @param file where it is kept
     * @param warn told once, in words that follow "cannot keep the history in FILE: ", why it is not kept
     * @return the history; one that is not kept still holds the session's lines
     */
    static History open(Path file, Consumer<String> warn) {
        History h = new History(file, warn);
        try {
            h.dir = directory(file.getParent());
            h.read();
        } catch (IOException e) {
            h.refuse(e);
        }
        return h;
    }

    /** The lines read, oldest first. */
    List<String> lines() {
        return lines;
    }

    /** Adds a line, at the file's end too while the history is kept. */
    void add(String line) {
        lines.add(line);
        if (dir == null) {
            return;
        }
        try {
            if (out == null) {
                out = openFile(Set.of(StandardOpenOption.WRITE, StandardOpenOption.APPEND,
                        StandardOpenOption.CREATE));
            }
            ByteBuffer b = StandardCharsets.UTF_8.encode(line + "\n");
            while (b.hasRemaining()) {
                out.write(b);
            }
        } catch (IOException e) {
            refuse(e);
        }
    }

    // The directory, made 0700 where it is missing, opened without following a link and checked.
    private static SecureDirectoryStream<Path> directory(Path path) throws IOException {
        Path parent = path.getParent();
        Files.createDirectories(parent, PosixFilePermissions.asFileAttribute(
                PosixFilePermissions.fromString("rwx------")));
        DirectoryStream<Path> stream = Files.newDirectoryStream(parent);
        if (!(stream instanceof SecureDirectoryStream<Path> above)) {
            stream.close();
            throw new IOException("this system cannot open a file relative to its directory");
        }
        try (above) {
            try {
                if (above.getFileAttributeView(path.getFileName(), PosixFileAttributeView.class,
                        LinkOption.NOFOLLOW_LINKS).readAttributes().isSymbolicLink()) {
                    throw new IOException("its directory " + path + " is a symbolic link");
                }
            } catch (NoSuchFileException e) {
                Files.createDirectory(path, PosixFilePermissions.asFileAttribute(
                        PosixFilePermissions.fromString("rwx------")));
            }
            SecureDirectoryStream<Path> dir = above.newDirectoryStream(path.getFileName(), LinkOption.NOFOLLOW_LINKS);
            PosixFileAttributes a = dir.getFileAttributeView(PosixFileAttributeView.class).readAttributes();
            String wrong = !a.owner().equals(user()) ? "belongs to " + a.owner().getName()
                    : a.permissions().stream().anyMatch(OTHERS_WRITE::contains) ? String.format(Locale.ROOT,
                            "may be written by other users (mode %s)", PosixFilePermissions.toString(a.permissions()))
                    : null;
            if (wrong != null) {
                dir.close();
                throw new IOException("its directory " + path + " " + wrong);
            }
            return dir;
        }
    }

    private static UserPrincipal user() throws IOException {
        return Files.getOwner(Path.of("/proc/self"));
    }

    /*
     * Opens the history in the directory without following a link, once it is seen to be a regular file of the
     * user's (a fifo would hold the open); a missing one is made 0600 when the options allow. No one else can
     * change the directory, so what is seen is what is opened.
     */
    private SeekableByteChannel openFile(Set<OpenOption> options) throws IOException {
        Set<OpenOption> all = new HashSet<>(options);
        all.add(LinkOption.NOFOLLOW_LINKS);
        try {
            PosixFileAttributes a = dir.getFileAttributeView(name, PosixFileAttributeView.class,
                    LinkOption.NOFOLLOW_LINKS).readAttributes();
            if (a.isSymbolicLink()) {
                throw new IOException("it is a symbolic link");
            }
            if (!a.isRegularFile()) {
                throw new IOException("it is not a regular file");
            }
            if (!a.owner().equals(user())) {
                throw new IOException("it belongs to " + a.owner().getName());
            }
        } catch (NoSuchFileException e) {
            if (!all.remove(StandardOpenOption.CREATE)) {
                throw e;
            }
            all.add(StandardOpenOption.CREATE_NEW);
            try {
                return dir.newByteChannel(name, all, OWNER_ONLY);
            } catch (FileAlreadyExistsException raced) {
                return openFile(options);  // another session of the user's made it first: check that one
            }
        }
        all.remove(StandardOpenOption.CREATE);
        return dir.newByteChannel(name, all);
    }

    private void read() throws IOException {
        SeekableByteChannel in;
        try {
            in = openFile(Set.of(StandardOpenOption.READ));
        } catch (NoSuchFileException e) {
            return;  // made with the first line
        }
        List<String> all;
        try (in) {
            if (in.size() > BYTES) {
                throw new IOException("it is larger than " + BYTES / 1024 + " KiB; remove it");
            }
            ByteArrayOutputStream bytes = new ByteArrayOutputStream((int) in.size());
            ByteBuffer b = ByteBuffer.allocate(8192);
            while (in.read(b) > 0 && bytes.size() <= BYTES) {
                bytes.write(b.array(), 0, b.position());
                b.clear();
            }
            all = text(bytes.toByteArray());
        }
        List<String> kept = all.subList(Math.max(0, all.size() - LINES), all.size());
        lines.addAll(kept);
        if (all.size() >= 2 * LINES) {
            cut(kept);
        }
    }

    private static List<String> text(byte[] bytes) throws IOException {
        String text;
        try {
            text = StandardCharsets.UTF_8.newDecoder().onMalformedInput(CodingErrorAction.REPORT)
                    .onUnmappableCharacter(CodingErrorAction.REPORT).decode(ByteBuffer.wrap(bytes)).toString();
        } catch (CharacterCodingException e) {
            text = "\0";
        }
        if (text.indexOf('\0') >= 0) {
            throw new IOException("it is not a text file; remove it");
        }
        List<String> lines = new ArrayList<>(Arrays.asList(text.split("\n", -1)));
        if (lines.get(lines.size() - 1).isEmpty()) {
            lines.remove(lines.size() - 1);  // what follows the last line end
        }
        return lines;
    }

    // The kept lines go into a file beside the history, which then replaces it in one rename.
    private void cut(List<String> kept) throws IOException {
        Path part = Path.of(name + "." + ProcessHandle.current().pid() + ".part");
        try (SeekableByteChannel w = dir.newByteChannel(part, Set.of(StandardOpenOption.WRITE,
                StandardOpenOption.CREATE_NEW, LinkOption.NOFOLLOW_LINKS), OWNER_ONLY)) {
            ByteBuffer b = StandardCharsets.UTF_8.encode(String.join("\n", kept) + "\n");
            while (b.hasRemaining()) {
                w.write(b);
            }
            dir.move(part, dir, name);
            part = null;
        } finally {
            if (part != null) {
                try {
                    dir.deleteFile(part);
                } catch (IOException e) {
                    // Not made, or gone already.
                }
            }
        }
    }

    // Once refused, the history is left alone: not appended to, not cut back.
    private void refuse(IOException e) {
        close();
        String why = e instanceof FileSystemException f && f.getReason() != null ? f.getReason() : e.getMessage();
        warn.accept("cannot keep the history in " + file + ": " + why);
    }

    @Override
    public void close() {
        try {
            if (out != null) {
                out.close();
            }
            if (dir != null) {
                dir.close();
            }
        } catch (IOException e) {
            // Every line was written as it came: nothing is lost.
        }
        out = null;
        dir = null;
    }
}
