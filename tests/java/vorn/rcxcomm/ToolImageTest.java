package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** rcx download and rcx image as users run them, against rcxsim as a process of its own. */
class ToolImageTest {
    @TempDir
    static Path dir;
    private static Tool tool;
    private static Path program;

    @BeforeAll
    static void copyTheJarAndWriteAnImage() throws Exception {
        tool = new Tool(dir);
        program = Files.write(dir.resolve("prog.rcx"), ImageDownloadTest.program());
    }

    @ParameterizedTest
    @ValueSource(booleans = {false, true})
    void downloadStoresTheProgramAndSaysWhatItHolds(boolean usb, @TempDir Path out) throws Exception {
        try (Rcxsim sim = new Rcxsim(usb, "--program-out", out.toString())) {
            Tool.Run run = tool.run(sim, usb, "download", "--slot", "4", program.toString());
            assertEquals(0, run.status(), run::toString);
            assertEquals("program 4: 2 tasks, 2 subroutines, 808 bytes\n", run.out());
            assertTrue(run.err().contains("rcx: program: 100%  808 of 808 bytes, done in "), run::toString);
            assertTrue(!run.err().contains("\r"), "no carriage returns in a log");
        }
        ImageDownloadTest.assertStored(out, 4, RcxImage.read(program), "subroutine 0", "subroutine 2", "task 0",
                "task 3");
    }

    @Test
    void runStartsTaskZeroOfTheSlot(@TempDir Path out) throws Exception {
        Path log = out.resolve("traffic.log");
        try (Rcxsim sim = new Rcxsim(false, "--program-out", out.toString(), "--log", log.toString())) {
            Tool.Run run = tool.run(sim, false, "download", "--run", program.toString());
            assertEquals(0, run.status(), run::toString);
            assertEquals("program 1: 2 tasks, 2 subroutines, 808 bytes\n", run.out());
            assertTrue(run.err().endsWith("rcx: started task 0 of program 1\n"), run::toString);
        }
        List<String> lines = Files.readAllLines(log);
        String last = lines.stream().filter(l -> l.contains(" rx ")).reduce((a, b) -> b).orElseThrow();
        assertTrue(last.contains("start-task") && last.matches(".* rx 55 ff 00 7[19] [0-9a-f]{2} 00 ff .*"),
                "the last request starts task 0: " + last);
        ImageDownloadTest.assertStored(out, 1, RcxImage.read(program), "subroutine 0", "subroutine 2", "task 0",
                "task 3");
    }

    @Test
    void aFileTheRcxCannotTakeFailsBeforeTheTowerIsWoken() throws Exception {
        Map<String, byte[]> files = new LinkedHashMap<>();
        files.put("scout.rcx", new ImageWriter().target(2).chunk(0, 0, ImageWriter.code(9, 1)).bytes());
        files.put("old.rcx", new ImageWriter().version(0x0101).bytes());
        files.put("tune.rcx", new ImageWriter().chunk(0, 0, ImageWriter.code(4, 1)).chunk(2, 0, new byte[4])
                .bytes());
        files.put("helper.rcx", new ImageWriter().chunk(0, 1, ImageWriter.code(4, 1)).bytes());
        Map<String, String> problems = Map.of(
                "scout.rcx", " is a Scout program, not an RCX program",
                "old.rcx", ": byte 4: the format version is 0x0101; this reader knows 0x0102",
                "tune.rcx", ": byte 20: sound 0: the RCX's standard firmware has no sound download; compile the "
                        + "program without sounds",
                "helper.rcx", " has no task 0, which --run would start");
        for (var f : files.entrySet()) {
            Path file = Files.write(dir.resolve(f.getKey()), f.getValue());
            // A port that does not exist: any attempt to open it would say so.
            Tool.Run run = tool.run(Map.of(), "--port", "/nonexistent/tty", "download", "--run", file.toString());
            assertEquals(1, run.status(), run::toString);
            assertEquals("rcx: " + file + problems.get(f.getKey()) + "\n", run.err());
        }
        Tool.Run missing = tool.run(Map.of(), "download", dir.resolve("none.rcx").toString());
        assertEquals("rcx: cannot read " + dir.resolve("none.rcx") + ": No such file or directory\n", missing.err());
        Tool.Run slot = tool.run(Map.of(), "download", "--slot=6", program.toString());
        assertEquals(2, slot.status(), slot::toString);
        assertTrue(slot.err().startsWith("rcx: --slot takes 1 to 5, not 6\n"), slot::toString);
    }

    /** A program the RCX has no room for: the RCX answered, so the exit is 1, as for a refused file. */
    @Test
    void aProgramTheRcxRefusesExitsOne() throws Exception {
        Path big = Files.write(dir.resolve("big.rcx"), new ImageWriter().chunk(0, 0, ImageWriter.code(40, 2))
                .chunk(0, 1, ImageWriter.code(20000, 3)).bytes());
        try (Rcxsim sim = new Rcxsim(false)) {
            Tool.Run run = tool.run(sim, false, "-q", "download", big.toString());
            assertEquals(1, run.status(), run::toString);
            assertTrue(run.err().contains("the RCX would not take task 1: status 1 (not enough memory)"),
                    run::toString);
        }
    }

    @Test
    void imagePrintsWhatTheImageHolds() throws Exception {
        Tool.Run run = tool.run(Map.of(), "image", program.toString());
        assertEquals(0, run.status(), run::toString);
        assertEquals("""
                target         RCX
                task 0           450 bytes  main
                task 3             7 bytes
                subroutine 0     150 bytes
                subroutine 2     201 bytes  turn
                variable 0     count
                2 tasks, 2 subroutines, 808 bytes
                """, run.out());
        assertEquals("", run.err());
        Path scout = Files.write(dir.resolve("scout-image.rcx"), new ImageWriter().target(2)
                .chunk(0, 0, ImageWriter.code(9, 1)).bytes());
        Tool.Run foreign = tool.run(Map.of(), "image", scout.toString());
        assertEquals(0, foreign.status(), foreign::toString);
        assertTrue(foreign.out().startsWith("target         Scout\n"), foreign::toString);
        assertEquals("rcx: " + scout + " is a Scout program, not an RCX program: download refuses it\n",
                foreign.err());
        // Names that would retitle the terminal and forge a line of their own are shown, escaped, on theirs.
        Path hostile = Files.write(dir.resolve("hostile.rcx"), new ImageWriter().chunk(0, 0, ImageWriter.code(9, 1))
                .symbol(0, 0, "\u001b]0;owned\u0007").symbol(2, 1, "x\nrcx: forged\r").bytes());
        Tool.Run names = tool.run(Map.of(), "image", hostile.toString());
        assertEquals("""
                target         RCX
                task 0             9 bytes  \\x1b]0;owned\\x07
                variable 1     x\\x0arcx: forged\\x0d
                1 task, 0 subroutines, 9 bytes
                """, names.out());
        Path notes = Files.writeString(dir.resolve("notes.txt"), "hello\n");
        Tool.Run text = tool.run(Map.of(), "image", notes.toString());
        assertEquals(1, text.status(), text::toString);
        assertEquals("rcx: " + notes + ": byte 0: the file does not start with RCXI: it is not an RCX program "
                + "image\n", text.err());
    }
}
