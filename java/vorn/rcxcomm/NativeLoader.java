package vorn.rcxcomm;

import java.io.File;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.channels.Channels;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.SecureDirectoryStream;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributeView;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Set;

/**
 * Loads the native library once per class loader, from the first place that serves:
 *
 * <ol>
 *   <li>the file named by the property {@code rcxcomm.library}, and nothing else when it is set;
 *   <li>the jar's copy for this platform, extracted to a directory made for this process under
 *       {@code java.io.tmpdir}, else under the user's cache directory ({@code $XDG_CACHE_HOME/rcxcomm},
 *       else {@code ~/.cache/rcxcomm}), for when the temporary directory is not writable or is mounted
 *       {@code noexec};
 *   <li>the library installed on the system, {@code librcxcomm.so.MAJOR} in a directory of
 *       {@code java.library.path}, else {@code librcxcomm.so} as {@code System.loadLibrary} finds it.
 * </ol>
 *
 * <p>A library of another version than the jar is refused. When nothing loads, one
 * {@link UnsatisfiedLinkError} says why each place failed and what to do.
 */
final class NativeLoader {
    static final String PROPERTY = "rcxcomm.library";
    static final String LIBRARY = "rcxcomm";
    private static final String FILE = System.mapLibraryName(LIBRARY);
    // An extraction directory is PREFIX + pid + "-" + a random number, so a later start can tell whose it was.
    private static final String PREFIX = "rcxcomm-";
    // How the reasons below begin, for telling a library that failed from a place that did.
    private static final String UNLOADABLE = "cannot be loaded: ";
    private static final String REFUSED = "is version ";
    // The JVM's words for a file that another class loader has loaded.
    private static final String OTHER_LOADER = "already loaded in another classloader";
    private static final FileAttribute<Set<PosixFilePermission>> OWNER_ONLY =
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));

    private static String loadedFrom;
    private static String failure;

    private NativeLoader() {}

    /**
     * Loads the library unless this class loader has it already: Tower and Link each ask for it, and a
     * second copy would have its own link mode and trace switch. A failure is remembered: the JVM cannot
     * unload a library it refused, so a second attempt could only load the same one again.
     *
     * @throws UnsatisfiedLinkError when no place serves
     */
    static synchronized void load() {
        if (loadedFrom != null) {
            return;
        }
        if (failure != null) {
            throw new UnsatisfiedLinkError(failure);
        }
        try {
            loadedFrom = find();
        } catch (UnsatisfiedLinkError e) {
            failure = e.getMessage();
            throw e;
        }
    }

    /**
     * Where the loaded library came from, for benchmarks and tests.
     *
     * @return "property PATH", "extracted BASE" or "installed PATH"; null before a load
     */
    static synchronized String loadedFrom() {
        return loadedFrom;
    }

    /**
     * The platform as the jar's directories name it: linux-amd64, linux-aarch64 or linux-arm.
     *
     * @return the directory name under native/ in the jar
     */
    static String platform() {
        String os = keep(System.getProperty("os.name").toLowerCase(Locale.ROOT), "");
        String arch = System.getProperty("os.arch").toLowerCase(Locale.ROOT);
        arch = switch (arch) {
            case "amd64", "x86_64" -> "amd64";
            case "aarch64", "arm64" -> "aarch64";
            case "arm", "armhf", "armv7l" -> "arm";
            default -> keep(arch, "_");
        };
        return os + "-" + arch;
    }

    // Letters and digits and the given extras; a loop, since a first regular expression costs milliseconds.
    private static String keep(String s, String extra) {
        StringBuilder b = new StringBuilder(s.length());
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.indexOf(c) >= 0) {
                b.append(c);
            }
        }
        return b.toString();
    }

    private static String find() {
        String version = jarVersion();
        String named = System.getProperty(PROPERTY);
        if (named != null && !named.isEmpty()) {
            // The caller named this file: do not quietly load another.
            String why = tryLoad(named, version);
            if (why != null) {
                throw failure(version, List.of("-D" + PROPERTY + "=" + named + " " + why),
                        why.contains(OTHER_LOADER) ? oneLoaderAdvice(named)
                            : "set -D" + PROPERTY + " to the absolute path of a librcxcomm of version " + version);
            }
            return "property " + named;
        }

        List<String> tried = new ArrayList<>();
        boolean tmpdirFailed = false;
        String platform = platform();
        String resource = "/native/" + platform + "/" + FILE;
        if (NativeLoader.class.getResource(resource) != null) {
            String tmpdir = System.getProperty("java.io.tmpdir");
            String why = extract(Path.of(tmpdir), resource, version, false);
            if (why == null) {
                return "extracted " + tmpdir;
            }
            tried.add("java.io.tmpdir (" + tmpdir + ") " + why);
            if (why.startsWith(REFUSED)) {
                throw failure(version, tried, "use a jar and a library of one build");
            }
            // Not the library's own fault, so another directory may serve.
            tmpdirFailed = !why.startsWith(UNLOADABLE);
            Path cache = cacheDirectory();
            why = extract(cache, resource, version, true);
            if (why == null) {
                return "extracted " + cache;
            }
            tried.add("the cache directory " + cache + " " + why);
        } else {
            List<String> carried = carriedPlatforms();
            tried.add(carried.isEmpty() ? "this jar carries no library of its own"
                    : "this jar carries the library for " + String.join(", ", carried) + ", not for " + platform
                            + " (os.arch " + System.getProperty("os.arch") + ")");
        }

        String soname = FILE + "." + version.substring(0, Math.max(0, version.indexOf('.')));
        String path = System.getProperty("java.library.path", "");
        for (String dir : path.split(File.pathSeparator)) {
            Path file = dir.isEmpty() ? null : Path.of(dir, soname);
            if (file != null && file.toFile().isFile()) {
                String why = tryLoad(file.toAbsolutePath().toString(), version);
                if (why != null) {
                    tried.add("the installed " + file + " " + why);
                    throw failure(version, tried, why.contains(OTHER_LOADER) ? oneLoaderAdvice(file.toString())
                            : advice(tmpdirFailed));
                }
                return "installed " + file;
            }
        }
        try {
            System.loadLibrary(LIBRARY);
        } catch (UnsatisfiedLinkError e) {
            tried.add("no " + soname + " or " + FILE + " is installed in java.library.path (" + path + ")");
            throw failure(version, tried, advice(tmpdirFailed));
        }
        String why = refusal(version);
        if (why != null) {
            tried.add("the installed " + FILE + " " + why);
            throw failure(version, tried, advice(tmpdirFailed));
        }
        return "installed " + FILE;
    }

    /*
     * The JVM lets one class loader at a time load a library file; a second one that loads this jar (an
     * application server's, a plug-in's) is refused that file, however right it is.
     */
    private static String oneLoaderAdvice(String file) {
        return "the JVM lets one class loader load " + file + ", and another has: load rcxcomm.jar once, from a"
                + " class loader the others share (the application's class path, or a common parent), or leave -D"
                + PROPERTY + " unset and use a jar that carries the library, from which each class loader extracts"
                + " a copy of its own";
    }

    private static String advice(boolean tmpdirFailed) {
        String install = "install the library (the Debian package librcxcomm0), or set -D" + PROPERTY
                + " to the absolute path of librcxcomm.so";
        return tmpdirFailed
                ? "start Java with -Djava.io.tmpdir=DIR naming a writable directory of yours on a file system not "
                        + "mounted noexec, or " + install
                : install;
    }

    /**
     * Copies the jar's library into a directory made for this process under base and loads it. The copy
     * and its directory are removed at once: the loaded library stays mapped, and nothing piles up.
     *
     * @return null when it loaded, else why not, as a phrase that follows the place's name
     */
    private static String extract(Path base, String resource, String version, boolean create) {
        Own own;
        try {
            if (create) {
                try {
                    Files.createDirectories(base, OWNER_ONLY);
                } catch (NoSuchFileException | AccessDeniedException e) {
                    return "cannot be created (" + reason(e).replaceFirst("^is ", "") + ")";
                }
            }
            String shared = sharedUnsafely(base);
            if (shared != null) {
                return shared;
            }
            own = Own.make(base);
            removeStale(base, own.dir);
        } catch (IOException e) {
            return reason(e);
        }
        try (own) {
            try (InputStream in = NativeLoader.class.getResourceAsStream(resource)) {
                if (in == null) {
                    return "cannot be used: the jar's " + resource + " cannot be read";
                }
                own.write(in);
            }
            String swapped = own.check();
            if (swapped != null) {
                return swapped;
            }
            String why = tryLoad(own.file().toAbsolutePath().toString(), version);
            if (why != null && why.startsWith(UNLOADABLE) && noexec(own.dir)) {
                return "is on a file system mounted noexec, where no library can be loaded";
            }
            return why;
        } catch (IOException e) {
            return reason(e);
        }
    }

    /*
     * Null when no other user can replace what this process makes in base, else why one could. In a directory
     * that others may write, anyone may rename this process's directory away and put one of theirs in its
     * place between the copy and the load, unless the directory is sticky; and its owner may always.
     */
    private static String sharedUnsafely(Path base) throws IOException {
        int mode = (Integer) Files.getAttribute(base, "unix:mode");
        int owner = (Integer) Files.getAttribute(base, "unix:uid");
        // Sticky or not, a directory's owner may rename what is in it.
        if (owner != 0 && owner != (Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid")) {
            return "belongs to another user (uid " + owner + "), who could swap the library in it before it is "
                    + "loaded";
        }
        if ((mode & 0022) != 0 && (mode & 01000) == 0) {
            return String.format(Locale.ROOT, "may be written by other users (mode %04o) and is not sticky, so "
                    + "one of them could swap the library in it before it is loaded", mode & 07777);
        }
        return null;
    }

    /**
     * The directory made for this process under a base no other user can change, opened without following
     * links, with the library's file in it: written through the opened directory, and checked again, by its
     * path as the loader will name it, just before the load.
     */
    private static final class Own implements AutoCloseable {
        private static final FileAttribute<Set<PosixFilePermission>> FILE_MODE =
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));

        final Path dir;
        private final SecureDirectoryStream<Path> parent;
        private final SecureDirectoryStream<Path> opened;
        private final Object baseKey;
        private final Object dirKey;
        private final UserPrincipal user;
        private Object fileKey;

        private Own(Path dir, SecureDirectoryStream<Path> parent, SecureDirectoryStream<Path> opened, Object baseKey,
                Object dirKey, UserPrincipal user) {
            this.dir = dir;
            this.parent = parent;
            this.opened = opened;
            this.baseKey = baseKey;
            this.dirKey = dirKey;
            this.user = user;
        }

        static Own make(Path base) throws IOException {
            Path dir = createOwn(base);
            SecureDirectoryStream<Path> parent = secure(base);
            SecureDirectoryStream<Path> opened = null;
            try {
                opened = parent.newDirectoryStream(dir.getFileName(), LinkOption.NOFOLLOW_LINKS);
                PosixFileAttributeView view = opened.getFileAttributeView(PosixFileAttributeView.class);
                // The mode asked for at creation, whatever the umask took from it.
                view.setPermissions(PosixFilePermissions.fromString("rwx------"));
                UserPrincipal user = Files.getOwner(Path.of("/proc/self"));
                Own own = new Own(dir, parent, opened, parent.getFileAttributeView(BasicFileAttributeView.class)
                        .readAttributes().fileKey(), view.readAttributes().fileKey(), user);
                String wrong = own.wrong(view.readAttributes());
                if (wrong != null) {
                    own.close();
                    throw new IOException("the directory made in it for the library " + wrong);
                }
                return own;
            } catch (IOException | RuntimeException e) {
                if (opened != null) {
                    opened.close();
                }
                parent.close();
                throw e;
            }
        }

        private static SecureDirectoryStream<Path> secure(Path dir) throws IOException {
            DirectoryStream<Path> stream = Files.newDirectoryStream(dir);
            if (stream instanceof SecureDirectoryStream<Path> s) {
                return s;
            }
            stream.close();
            throw new IOException("cannot be opened safely: this system has no directory access relative to an "
                    + "open directory");
        }

        Path file() {
            return dir.resolve(FILE);
        }

        // Why an opened directory is not the one this process made as it made it, or null.
        private String wrong(PosixFileAttributes a) {
            if (!a.isDirectory()) {
                return "is no longer a directory";
            }
            if (!a.owner().equals(user)) {
                return "belongs to " + a.owner().getName();
            }
            if (!a.permissions().equals(PosixFilePermissions.fromString("rwx------"))) {
                return "has the mode " + PosixFilePermissions.toString(a.permissions());
            }
            return null;
        }

        void write(InputStream in) throws IOException {
            Path name = Path.of(FILE);
            try (SeekableByteChannel out = opened.newByteChannel(name, Set.of(StandardOpenOption.WRITE,
                    StandardOpenOption.CREATE_NEW, LinkOption.NOFOLLOW_LINKS), FILE_MODE)) {
                in.transferTo(Channels.newOutputStream(out));
            }
            fileKey = opened.getFileAttributeView(name, BasicFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
                    .readAttributes().fileKey();
        }

        /** Null when the path the load will open still leads to this process's own file, else why not. */
        String check() throws IOException {
            try (SecureDirectoryStream<Path> base = secure(dir.getParent());
                 SecureDirectoryStream<Path> now = base.newDirectoryStream(dir.getFileName(),
                         LinkOption.NOFOLLOW_LINKS)) {
                PosixFileAttributes d = now.getFileAttributeView(PosixFileAttributeView.class).readAttributes();
                PosixFileAttributes f = now.getFileAttributeView(Path.of(FILE), PosixFileAttributeView.class,
                        LinkOption.NOFOLLOW_LINKS).readAttributes();
                String wrong = wrong(d);
                if (!baseKey.equals(base.getFileAttributeView(BasicFileAttributeView.class).readAttributes()
                        .fileKey()) || !dirKey.equals(d.fileKey())) {
                    wrong = "was replaced";
                } else if (!f.isRegularFile() || !f.owner().equals(user) || !f.fileKey().equals(fileKey)) {
                    wrong = "holds another file than the one written";
                }
                return wrong == null ? null : "is not usable: the directory made in it for the library " + wrong
                        + " before the library was loaded";
            } catch (FileSystemException e) {
                return "is not usable: the directory made in it for the library was replaced before the library "
                        + "was loaded (" + (e.getReason() == null ? e.getMessage() : e.getReason()) + ")";
            }
        }

        @Override
        public void close() {
            // Relative to the directories opened, and neither follows a link: a replaced name loses nothing.
            try {
                if (fileKey != null) {
                    opened.deleteFile(Path.of(FILE));
                }
            } catch (IOException e) {
                // Gone already, or no longer ours.
            }
            try {
                parent.deleteDirectory(dir.getFileName());
            } catch (IOException e) {
                // Not empty: someone else's, now at that name.
            }
            try {
                opened.close();
                parent.close();
            } catch (IOException e) {
                // A directory read only for its descriptor: nothing was lost.
            }
        }
    }

    // An exclusively created owner-only directory is this process's alone; its name ends in a random number, so
    // that no one can take the names it will use beforehand. The pid before it tells a later start whose it was.
    private static Path createOwn(Path base) throws IOException {
        String stem = PREFIX + pid() + "-";
        try (InputStream random = new FileInputStream("/dev/urandom")) {
            byte[] b = new byte[8];
            for (int n = 0;; n++) {
                if (random.readNBytes(b, 0, b.length) != b.length) {
                    throw new IOException("/dev/urandom gave too few bytes");
                }
                StringBuilder name = new StringBuilder(stem);
                for (byte x : b) {
                    name.append(Character.forDigit(x >> 4 & 0xf, 16)).append(Character.forDigit(x & 0xf, 16));
                }
                try {
                    return Files.createDirectory(base.resolve(name.toString()), OWNER_ONLY);
                } catch (FileAlreadyExistsException e) {
                    if (n == 9) {
                        throw e;
                    }
                }
            }
        }
    }

    /*
     * Removes what the loader left in base for processes that no longer run (a JVM killed between extracting and
     * loading leaves its directory): a real directory owned by this user, opened without following a link, and
     * in it only the library's file. A link, another user's directory or anything else in one is left alone,
     * since these names are easy to plant in a shared directory.
     */
    private static void removeStale(Path base, Path own) {
        // java.io's listing: NIO's directory stream costs a first use milliseconds of class loading, so it is
        // opened only when something here may be stale.
        String[] names = base.toFile().list();
        if (names == null) {
            return;  // nothing to clean where nothing can be listed
        }
        for (String name : names) {
            if (name.startsWith(PREFIX)) {
                int dash = name.indexOf('-', PREFIX.length());
                long pid;
                try {
                    pid = Long.parseLong(name.substring(PREFIX.length(), dash < 0 ? name.length() : dash));
                } catch (NumberFormatException e) {
                    continue;
                }
                if (!running(pid)) {
                    Stale.remove(base, name, own);
                }
            }
        }
    }

    // Apart, so that its classes load only when there is something to clean.
    private static final class Stale {
        private Stale() {}

        static void remove(Path base, String name, Path own) {
            Path entry = Path.of(name);
            try (DirectoryStream<Path> listing = Files.newDirectoryStream(base)) {
                // Without it nothing can be opened in base without following links: then nothing is cleaned.
                if (!(listing instanceof SecureDirectoryStream<Path> parent)) {
                    return;
                }
                try (SecureDirectoryStream<Path> dir = parent.newDirectoryStream(entry, LinkOption.NOFOLLOW_LINKS)) {
                    PosixFileAttributeView view = dir.getFileAttributeView(PosixFileAttributeView.class);
                    if (view == null || !view.readAttributes().owner().equals(Files.getOwner(own))) {
                        return;
                    }
                    // Relative to the directory opened, and an unlink never follows a link.
                    dir.deleteFile(Path.of(FILE));
                } catch (NoSuchFileException e) {
                    // Empty already: the directory goes below.
                }
                parent.deleteDirectory(entry);  // only when nothing else is in it
            } catch (IOException | RuntimeException e) {
                // A link (ELOOP), not ours, not empty, or going away under us: not the loader's to clean.
            }
        }
    }

    // From /proc rather than ProcessHandle, whose first use starts machinery that costs milliseconds.
    private static String pid() throws IOException {
        return new File("/proc/self").getCanonicalFile().getName();
    }

    private static boolean running(long pid) {
        return new File("/proc/" + pid).exists();
    }

    /** The user's cache directory for rcxcomm, as the XDG base directories define it. */
    static Path cacheDirectory() {
        // The XDG rules: a relative value is invalid and ignored; the home is $HOME.
        String xdg = System.getenv("XDG_CACHE_HOME");
        if (xdg != null && xdg.startsWith("/")) {
            return Path.of(xdg, LIBRARY);
        }
        String home = System.getenv("HOME");
        if (home == null || !home.startsWith("/")) {
            home = System.getProperty("user.home");
        }
        return Path.of(home, ".cache", LIBRARY);
    }

    /** Loads the file; null when it loaded and is the jar's version, else why not. */
    private static String tryLoad(String file, String version) {
        try {
            System.load(file);
        } catch (UnsatisfiedLinkError e) {
            return UNLOADABLE + e.getMessage();
        }
        return refusal(version);
    }

    /**
     * The version of the library this class loader loaded last, as its build was given it: its own native,
     * so that asking it loads no class whose initialiser loads the library.
     *
     * @return for example "0.1.0"
     */
    private static native String version();

    /** Null when the loaded library is of the jar's version, else the refusal. */
    private static String refusal(String version) {
        String loaded;
        try {
            loaded = version();
        } catch (UnsatisfiedLinkError e) {
            loaded = "unknown (it has no version query)";
        }
        return version.equals(loaded) ? null
                : REFUSED + loaded + " of the library, and this jar is version " + version
                        + ": a jar works only with the library of its own version";
    }

    private static UnsatisfiedLinkError failure(String version, List<String> tried, String advice) {
        return new UnsatisfiedLinkError("cannot load the rcxcomm native library " + version + ": "
                + String.join("; ", tried) + ". To fix: " + advice);
    }

    private static String reason(IOException e) {
        if (e instanceof AccessDeniedException) {
            return "is not writable (permission denied)";
        }
        if (e instanceof NoSuchFileException) {
            return "does not exist";
        }
        if (e instanceof FileSystemException f && f.getReason() != null) {
            return "is not usable: " + f.getReason();
        }
        return "is not usable: " + e.getMessage();
    }

    /** The version the jar was built as, from the file the build writes into it. */
    private static String jarVersion() {
        List<String> lines = resourceLines("version");
        return lines.isEmpty() ? "(unknown)" : lines.get(0);
    }

    private static List<String> carriedPlatforms() {
        return resourceLines("/native/platforms");
    }

    private static List<String> resourceLines(String name) {
        List<String> lines = new ArrayList<>();
        try (InputStream in = NativeLoader.class.getResourceAsStream(name)) {
            if (in != null) {
                for (String line : new String(in.readAllBytes(), StandardCharsets.UTF_8).split("\n")) {
                    if (!line.isBlank()) {
                        lines.add(line.strip());
                    }
                }
            }
        } catch (IOException e) {
            // A jar that cannot be read fails in its own words soon enough.
        }
        return lines;
    }

    /** Whether dir is on a file system mounted noexec, from the mount table. */
    private static boolean noexec(Path dir) {
        String path;
        try {
            path = dir.toRealPath().toString();
        } catch (IOException e) {
            return false;
        }
        String best = "";
        boolean noexec = false;
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/mounts"))) {
                String[] f = line.split(" ");
                if (f.length < 4) {
                    continue;
                }
                String point = unescape(f[1]);
                boolean within = path.equals(point) || point.equals("/")
                        || path.startsWith(point.endsWith("/") ? point : point + "/");
                // The last mount on the longest matching point is the one that shows.
                if (within && point.length() >= best.length()) {
                    best = point;
                    noexec = List.of(f[3].split(",")).contains("noexec");
                }
            }
        } catch (IOException e) {
            return false;
        }
        return noexec;
    }

    // The mount table writes space, tab, newline and backslash as octal escapes.
    private static String unescape(String s) {
        StringBuilder b = new StringBuilder();
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c == '\\' && i + 3 < s.length() && octal(s.charAt(i + 1)) && octal(s.charAt(i + 2))
                    && octal(s.charAt(i + 3))) {
                b.append((char) Integer.parseInt(s.substring(i + 1, i + 4), 8));
                i += 3;
            } else {
                b.append(c);
            }
        }
        return b.toString();
    }

    private static boolean octal(char c) {
        return c >= '0' && c <= '7';
    }
}
