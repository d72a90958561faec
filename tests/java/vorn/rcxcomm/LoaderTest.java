package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static vorn.rcxcomm.testkit.Processes.property;

import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import vorn.rcxcomm.testkit.Processes;

/**
 * Where the jar finds its native library, each case in a JVM of its own (a JVM loads a library once): the
 * jar copied alone into an empty directory, a temporary directory that is missing, read-only or mounted
 * noexec (mounts in a private mount namespace), a cache directory, the installed library, a library of
 * another version, leftovers of a killed JVM, and the error when nothing serves.
 */
class LoaderTest {
    private static final long BOUND_SECONDS = 60;

    private static Path dir;
    private static Path jar;
    private static Path bare;  // the jar without its libraries, as the Debian package ships it
    private static String version;

    @BeforeAll
    static void copyTheJars() throws IOException {
        dir = Files.createTempDirectory("rcx-loader-");
        jar = dir.resolve("rcxcomm.jar");
        Files.copy(Path.of(property("rcxcomm.test.jar")), jar);
        bare = Processes.withoutNatives(jar, dir.resolve("bare.jar"));
        version = property("rcxcomm.test.version");
    }

    @AfterAll
    static void removeTheDirectory() throws IOException {
        try (Stream<Path> files = Files.walk(dir)) {
            files.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
        }
    }

    record Probe(int status, String output) {
        String loadedFrom() {
            return output.lines().filter(l -> l.startsWith("loaded from: ")).findFirst()
                    .map(l -> l.substring("loaded from: ".length())).orElse("");
        }

        String mapped() {
            return output.lines().filter(l -> l.startsWith("mapped: ")).findFirst()
                    .map(l -> l.substring("mapped: ".length())).orElse("");
        }

        String exception() {
            return output.lines().filter(l -> l.startsWith("TowerException: ")).findFirst().orElse("");
        }
    }

    /** A fresh directory for one case. */
    private static Path caseDir(String name) throws IOException {
        return Files.createDirectories(Files.createTempDirectory(dir, name));
    }

    /**
     * Runs LoaderProbe in a child JVM with the jar on the class path. A mount, when given as "OPTIONS:DIR",
     * is a tmpfs with those options over DIR, seen by that JVM alone.
     */
    private static Probe probe(Path jarFile, Map<String, String> env, String mount, String... options)
            throws Exception {
        ProcessBuilder pb = Processes.jvm(property("rcxcomm.test.classes") + ":" + jarFile, List.of(options),
                "vorn.rcxcomm.LoaderProbe", List.of()).directory(dir.toFile()).redirectErrorStream(true);
        if (mount != null) {
            String[] m = mount.split(":", 2);
            pb.command().addAll(0, List.of("unshare", "-m", "sh", "-c", "mount -t tmpfs -o \"$0\" tmpfs \"$1\" && "
                    + "shift && exec \"$@\"", m[0], m[1]));
        }
        // Each case chooses its cache directory; the caller's own setting must not decide it.
        pb.environment().remove("XDG_CACHE_HOME");
        pb.environment().putAll(env);
        Process p = pb.start();
        String output = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(p.waitFor(BOUND_SECONDS, TimeUnit.SECONDS), output);
        return new Probe(p.exitValue(), output);
    }

    private static boolean canMount() throws Exception {
        Process p = new ProcessBuilder("unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /mnt")
                .redirectErrorStream(true).start();
        p.getInputStream().readAllBytes();
        return p.waitFor(BOUND_SECONDS, TimeUnit.SECONDS) && p.exitValue() == 0;
    }

    private static List<String> entries(Path d) throws IOException {
        try (Stream<Path> s = Files.list(d)) {
            return s.map(p -> p.getFileName().toString()).sorted().toList();
        }
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "amd64, linux-amd64", "x86_64, linux-amd64",
        "aarch64, linux-aarch64", "arm64, linux-aarch64",
        "arm, linux-arm", "armhf, linux-arm",
        "riscv64, linux-riscv64",
    })
    void thePlatformDirectoryFollowsOsArch(String arch, String platform) {
        String before = System.getProperty("os.arch");
        try {
            System.setProperty("os.arch", arch);
            assertEquals(platform, NativeLoader.platform());
        } finally {
            System.setProperty("os.arch", before);
        }
    }

    /** The usual case: extracted under java.io.tmpdir, nothing left there, a killed JVM's copy removed. */
    @Test
    void theJarsCopyLoadsFromTheTemporaryDirectoryAndCleansUp() throws Exception {
        Path tmp = caseDir("tmp");
        // A JVM that was killed after extracting: its pid no longer runs.
        Process gone = new ProcessBuilder("true").start();
        assertTrue(gone.waitFor(BOUND_SECONDS, TimeUnit.SECONDS));
        Path stale = Files.createDirectory(tmp.resolve("rcxcomm-" + gone.pid() + "-0"));
        Files.write(stale.resolve("librcxcomm.so"), new byte[] {1, 2, 3});
        // One of a process that still runs (this JVM) is not touched.
        Path live = Files.createDirectory(tmp.resolve("rcxcomm-" + ProcessHandle.current().pid() + "-0"));

        Probe run = probe(jar, Map.of("XDG_CACHE_HOME", caseDir("cache").toString()), null,
                "-Djava.io.tmpdir=" + tmp);
        assertEquals("extracted " + tmp, run.loadedFrom(), run::toString);
        assertTrue(run.exception().contains("cannot open /nonexistent/ttyS9"), run::toString);
        assertEquals(List.of(live.getFileName().toString()), entries(tmp), run::toString);
    }

    /**
     * A shared temporary directory (anyone may write it, and it is sticky, as /tmp is) where another user planted
     * the names a killed JVM would leave: a link to a directory of files, a link to a file, and a directory of
     * their own. None is followed or touched; the loader's own directory has a name no one could take beforehand.
     */
    @Test
    void plantedEntriesInASharedDirectoryAreLeftAlone() throws Exception {
        Path tmp = caseDir("shared");
        Files.setAttribute(tmp, "unix:mode", 01777);
        Path victim = caseDir("victim");
        Files.write(victim.resolve("librcxcomm.so"), new byte[] {1});
        Files.write(victim.resolve("precious"), new byte[] {2});
        Path library = Files.write(caseDir("victim-library").resolve("librcxcomm.so"), new byte[] {3});
        Process gone = new ProcessBuilder("true").start();
        assertTrue(gone.waitFor(BOUND_SECONDS, TimeUnit.SECONDS));
        String stem = "rcxcomm-" + gone.pid() + "-";
        List<Path> planted = new ArrayList<>(List.of(Files.createSymbolicLink(tmp.resolve(stem + "0"), victim),
                Files.createSymbolicLink(tmp.resolve(stem + "1"), library.getParent())));
        // Another user's directory needs root to make; the links are refused whoever owns them.
        UserPrincipal nobody = tmp.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
        Path theirs = tmp.resolve(stem + "2");
        if (isRoot()) {
            Files.createDirectory(theirs);
            Files.write(theirs.resolve("librcxcomm.so"), new byte[] {4});
            planted.add(theirs);
            for (Path p : List.of(theirs.resolve("librcxcomm.so"), planted.get(0), planted.get(1), theirs)) {
                Files.getFileAttributeView(p, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
                        .setOwner(nobody);
            }
        }

        Probe run = probe(jar, Map.of("XDG_CACHE_HOME", caseDir("cache").toString()), null,
                "-Djava.io.tmpdir=" + tmp);
        assertEquals("extracted " + tmp, run.loadedFrom(), run::toString);
        assertEquals(List.of("librcxcomm.so", "precious"), entries(victim), run::toString);
        assertTrue(Files.exists(library), run::toString);
        assertEquals(planted.stream().map(p -> p.getFileName().toString()).toList(), entries(tmp), run::toString);
        if (isRoot()) {
            assertEquals(List.of("librcxcomm.so"), entries(theirs), "another user's directory: " + run);
        }
        // Its own directory: the pid, then 16 random hex digits.
        assertTrue(run.mapped().matches(Pattern.quote(tmp.toString())
                + "/rcxcomm-\\d+-[0-9a-f]{16}/librcxcomm\\.so \\(deleted\\)"), run::toString);
    }

    /**
     * A temporary directory where another user could swap the library between its copy and its load serves
     * only when it is sticky: else the cache directory does, without a word, and the failure names it when
     * nothing serves.
     */
    @ParameterizedTest(name = "java.io.tmpdir {0}, {1}")
    @CsvSource({
        "0777, mine, false", "1777, mine, true", "0775, mine, false", "0757, mine, false", "0755, mine, true",
        "0700, mine, true", "1777, nobody's, false", "0755, nobody's, false", "1777, root's, true"})
    void aTemporaryDirectoryOthersMayWriteServesOnlyWhenSticky(String mode, String owner, boolean serves)
            throws Exception {
        assumeTrue(owner.equals("mine") || isRoot(), "another user's directory needs root to make");
        Path tmp = caseDir("tmp");
        Files.setAttribute(tmp, "unix:mode", Integer.parseInt(mode, 8));
        if (!owner.equals("mine")) {
            Files.setOwner(tmp, tmp.getFileSystem().getUserPrincipalLookupService()
                    .lookupPrincipalByName(owner.replace("'s", "")));
        }
        Path cache = caseDir("cache");
        Probe run = probe(jar, Map.of("XDG_CACHE_HOME", cache.toString()), null, "-Djava.io.tmpdir=" + tmp);
        assertEquals("extracted " + (serves ? tmp : cache.resolve("rcxcomm")), run.loadedFrom(), run::toString);
        assertEquals(List.of(), entries(tmp), run::toString);
        assertTrue(run.exception().contains("cannot open /nonexistent/ttyS9"), run::toString);
        if (!serves) {
            Probe none = probe(jar, Map.of("XDG_CACHE_HOME", "/proc/no-such-dir"), null, "-Djava.io.tmpdir=" + tmp,
                    "-Djava.library.path=" + caseDir("empty"));
            assertTrue(none.exception().contains("java.io.tmpdir (" + tmp + ") " + (owner.equals("mine")
                    ? "may be written by other users (mode " + mode + ") and is not sticky, so one of them could "
                            + "swap the library in it before it is loaded"
                    : "belongs to another user (uid 65534), who could swap the library in it")), none::toString);
        }
    }

    /**
     * Another user (nobody) renames each directory the loader makes away and puts one of their own with their own
     * library in its place, as fast as it can, while JVMs start: none loads it. In a directory others may write
     * that is not sticky the loader does not extract at all; in a sticky one the rename is refused.
     */
    @ParameterizedTest(name = "java.io.tmpdir {0}")
    @CsvSource({"0777", "1777"})
    void aRacingRenameByAnotherUserLoadsNoForeignLibrary(String mode) throws Exception {
        assumeTrue(isRoot(), "another user's process needs root to start");
        Path shared = Files.createTempDirectory("rcx-race-");
        try {
            Files.setAttribute(shared, "unix:mode", 0755);
            Path tmp = Files.createDirectory(shared.resolve("tmp"));
            Files.setAttribute(tmp, "unix:mode", Integer.parseInt(mode, 8));
            Path foreign = Files.copy(Path.of(property("rcxcomm.test.otherversion")), shared.resolve("foreign.so"));
            Files.setAttribute(foreign, "unix:mode", 0644);
            Path swaps = shared.resolve("swaps");
            Files.createFile(swaps);
            Files.setOwner(swaps, swaps.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody"));
            // Bounded by itself too, should this JVM die before it ends it.
            Process attacker = new ProcessBuilder("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                    "sh", "-c", "end=$(($(date +%s) + 150)); cd \"$0\" || exit 1; i=0; while :; do i=$((i + 1)); "
                    + "if [ $((i % 500)) -eq 0 ] && [ $(date +%s) -ge $end ]; then break; fi; for d in rcxcomm-*; do case $d in *.moved) continue;; esac; "
                    + "mv \"$d\" \"$d.moved\" 2>/dev/null && mkdir \"$d\" && cp \"$1\" \"$d/librcxcomm.so\" "
                    + "&& echo \"$d\" >> \"$2\"; done; done", tmp.toString(), foreign.toString(), swaps.toString())
                    .redirectErrorStream(true).redirectOutput(shared.resolve("attacker.log").toFile()).start();
            try {
                for (int i = 0; i < 10; i++) {
                    Path cache = caseDir("cache");
                    Probe run = probe(jar, Map.of("XDG_CACHE_HOME", cache.toString()), null,
                            "-Djava.io.tmpdir=" + tmp);
                    assertFalse(run.output().contains("9.9.9"), "the foreign library ran: " + run);
                    assertEquals("extracted " + (mode.equals("1777") ? tmp : cache.resolve("rcxcomm")),
                            run.loadedFrom(), run::toString);
                    assertTrue(run.exception().contains("cannot open /nonexistent/ttyS9"), run::toString);
                }
                assertTrue(attacker.isAlive(), () -> "the attacker ran throughout: " + read(shared, "attacker.log"));
            } finally {
                attacker.destroyForcibly().waitFor(BOUND_SECONDS, TimeUnit.SECONDS);
            }
            assertEquals("", Files.readString(swaps), "no rename succeeded");
        } finally {
            try (Stream<Path> files = Files.walk(shared)) {
                files.sorted((a, b) -> b.compareTo(a)).forEach(p -> p.toFile().delete());
            }
        }
    }

    private static String read(Path dir, String name) {
        try {
            return Files.readString(dir.resolve(name));
        } catch (IOException e) {
            return e.toString();
        }
    }

    private static boolean isRoot() throws Exception {
        return Files.getOwner(Path.of("/proc/self")).getName().equals("root");
    }

    /** A temporary directory that cannot serve: the user's cache directory does, and keeps nothing. */
    @ParameterizedTest(name = "java.io.tmpdir {0}")
    @CsvSource({"missing, ''", "read-only, ro", "noexec, noexec"})
    void theCacheDirectoryServesWhenTheTemporaryDirectoryCannot(String name, String mountOptions)
            throws Exception {
        Path tmp = caseDir("tmp").resolve("t");
        String mount = null;
        if (!mountOptions.isEmpty()) {
            assumeTrue(canMount(), "no private mounts here (unshare -m needs root)");
            Files.createDirectory(tmp);
            mount = mountOptions + ":" + tmp;
        }
        Path cache = caseDir("cache");
        Probe run = probe(jar, Map.of("XDG_CACHE_HOME", cache.toString()), mount, "-Djava.io.tmpdir=" + tmp);
        assertEquals("extracted " + cache.resolve("rcxcomm"), run.loadedFrom(), run::toString);
        assertEquals(List.of(), entries(cache.resolve("rcxcomm")), run::toString);
    }

    /** HOME's .cache when XDG_CACHE_HOME is not set. */
    @Test
    void withoutXdgCacheHomeTheCacheIsInHome() throws Exception {
        Path home = caseDir("home");
        Probe run = probe(jar, Map.of("HOME", home.toString()), null,
                "-Djava.io.tmpdir=" + home.resolve("missing"));
        assertEquals("extracted " + home.resolve(".cache/rcxcomm"), run.loadedFrom(), run::toString);
    }

    /** Nowhere to extract and nothing installed: one TowerException that names each place and the way out. */
    @Test
    void whenNothingServesTheErrorSaysWhyForEachPlace() throws Exception {
        assumeTrue(canMount(), "no private mounts here (unshare -m needs root)");
        Path tmp = Files.createDirectory(caseDir("tmp").resolve("t"));
        Path none = caseDir("empty");
        Probe run = probe(jar, Map.of("XDG_CACHE_HOME", "/proc/no-such-dir"), "noexec:" + tmp,
                "-Djava.io.tmpdir=" + tmp, "-Djava.library.path=" + none);
        assertEquals("null", run.loadedFrom(), run::toString);
        String message = run.exception();
        for (String part : List.of(
                "TowerException: cannot load the rcxcomm native library " + version + ": ",
                "java.io.tmpdir (" + tmp + ") is on a file system mounted noexec",
                "the cache directory /proc/no-such-dir/rcxcomm cannot be created",
                "no librcxcomm.so.0 or librcxcomm.so is installed in java.library.path (" + none + ")",
                "start Java with -Djava.io.tmpdir=DIR")) {
            assertTrue(message.contains(part), () -> "no '" + part + "' in " + run);
        }
    }

    /** The Debian jar carries no library: the installed one serves, and nothing is extracted. */
    @Test
    void theInstalledLibraryServesAJarWithoutOne() throws Exception {
        Path lib = caseDir("lib");
        Files.copy(Path.of(property("rcxcomm.test.library")), lib.resolve("librcxcomm.so.0"));
        Path tmp = caseDir("tmp");
        Probe run = probe(bare, Map.of("XDG_CACHE_HOME", "/proc/no-such-dir"), null,
                "-Djava.io.tmpdir=" + tmp, "-Djava.library.path=/nonexistent:" + lib);
        assertEquals("installed " + lib.resolve("librcxcomm.so.0"), run.loadedFrom(), run::toString);
        assertEquals(List.of(), entries(tmp));
    }

    /** The running platform is not in the jar: the error names what the jar carries. */
    @Test
    void aMissingPlatformIsNamedWithThoseTheJarCarries() throws Exception {
        Probe run = probe(jar, Map.of(), null, "-Dos.arch=riscv64", "-Djava.library.path=" + caseDir("empty"));
        assertTrue(run.exception().matches(".*this jar carries the library for linux-\\w+(, linux-\\w+)*, not for "
                + "linux-riscv64 \\(os\\.arch riscv64\\).*"), run::toString);
    }

    /** A library of another version is refused, whether named by the property or installed. */
    @ParameterizedTest(name = "{0}")
    @CsvSource({"property", "installed"})
    void aLibraryOfAnotherVersionIsRefused(String where) throws Exception {
        Path other = Path.of(property("rcxcomm.test.otherversion"));
        Probe run;
        if (where.equals("property")) {
            run = probe(jar, Map.of(), null, "-Drcxcomm.library=" + other);
        } else {
            Path lib = caseDir("lib");
            Files.copy(other, lib.resolve("librcxcomm.so.0"));
            run = probe(bare, Map.of(), null, "-Djava.library.path=" + lib);
        }
        assertTrue(run.exception().contains("is version 9.9.9 of the library, and this jar is version " + version),
                run::toString);
        assertFalse(run.output().contains("cannot open /nonexistent"), run::toString);
    }

    /**
     * A second class loader that loads the jar (as an application server's or a plug-in's does) is refused the
     * file -Drcxcomm.library names, because the first has it: the advice is what to do about that, not to set
     * the property that is set.
     */
    @Test
    void aSecondClassLoaderIsToldToShareTheFirst() throws Exception {
        Path library = caseDir("lib").resolve("librcxcomm.so");
        Files.copy(Path.of(property("rcxcomm.test.library")), library);
        String before = System.getProperty("rcxcomm.library");
        System.setProperty("rcxcomm.library", library.toString());
        try (URLClassLoader first = new URLClassLoader(new URL[] {jar.toUri().toURL()}, ClassLoader.getPlatformClassLoader());
             URLClassLoader second = new URLClassLoader(new URL[] {jar.toUri().toURL()}, ClassLoader.getPlatformClassLoader())) {
            String opened = openThrough(first);
            assertTrue(opened.startsWith("cannot open /nonexistent/ttyS9"), opened);
            String refused = openThrough(second);
            assertTrue(refused.contains("-Drcxcomm.library=" + library + " cannot be loaded"), refused);
            assertTrue(refused.contains("the JVM lets one class loader load " + library + ", and another has: load "
                    + "rcxcomm.jar once, from a class loader the others share"), refused);
            assertFalse(refused.contains("set -Drcxcomm.library"), refused);
        } finally {
            if (before == null) {
                System.clearProperty("rcxcomm.library");
            } else {
                System.setProperty("rcxcomm.library", before);
            }
        }
    }

    /** Rcx.open of a port that does not exist, in the jar as the loader has it: the TowerException's message. */
    private static String openThrough(ClassLoader loader) throws Exception {
        Method open = Class.forName("vorn.rcxcomm.Rcx", true, loader).getMethod("open", String.class);
        try {
            ((AutoCloseable) open.invoke(null, "/nonexistent/ttyS9")).close();
            return "opened";
        } catch (InvocationTargetException e) {
            return e.getCause().getMessage();
        }
    }
}
