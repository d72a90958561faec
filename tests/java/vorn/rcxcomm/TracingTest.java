package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.VirtualTower.bytes;

import java.util.regex.Pattern;
import java.util.stream.IntStream;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Traces on native standard output. Runs in a JVM of its own, started with
 * RCXCOMM_DEBUG=Y: the switch is process-wide and never goes off again.
 */
class TracingTest {
    @BeforeAll
    static void startedWithTracing() {
        assertEquals("Y", Host.getenv("RCXCOMM_DEBUG"), "run this class with RCXCOMM_DEBUG=Y");
    }

    @Test
    void serialOpenTracesTheModeThePortAndTheProbe() throws Exception {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower t = new Tower();
            Host.Captured<Integer> run = Host.capture(() -> t.open(tower.path()));
            assertEquals(0, run.value());
            // One probe, its echo clean; a machine too busy to echo in time adds failed passes.
            String probe = "writelen = 4\nW 0000: 10 fe 10 fe  \n";
            String expected = "mode = slow\ntty= " + tower.path() + "\n" + probe;
            String failedPass = Pattern.quote(probe) + "recvlen = \\d+\n(R [0-9a-f: ]+\n)*";
            String out = run.outText();
            assertTrue(out.equals(expected)
                    || Pattern.matches("(?s)" + Pattern.quote("mode = slow\ntty= " + tower.path() + "\n")
                            + "(" + failedPass + ")+" + Pattern.quote(probe), out),
                    () -> "expected\n" + expected + "got\n" + out);
            assertEquals("", run.errText());
            assertEquals(0, t.close());
        }
    }

    /** The 500 empty polls of a USB read, counted down. */
    private static String emptyPolls() {
        StringBuilder lines = new StringBuilder();
        IntStream.iterate(500, i -> i > 0, i -> i - 1).forEach(i -> lines.append("nbread: sleeping ").append(i).append('\n'));
        return lines.toString();
    }

    @Test
    void usbTransfersTraceTheirLengthsAndPolls() throws Exception {
        try (VirtualTower tower = VirtualTower.usb()) {
            Tower t = new Tower();
            Host.Captured<Integer> open = Host.capture(() -> Wire.open(t, tower));
            assertEquals(0, open.value());
            assertEquals("mode = slow\ntty= " + tower.path() + "\n", open.outText(), "no wake-up");

            Host.Captured<Integer> write = Host.capture(() -> t.write(bytes(1, 2, 3), 3));
            assertEquals(3, write.value());
            assertEquals("mywrite: enter len 3\n", write.outText());

            tower.send(bytes(7, 8));
            Host.Captured<Integer> read = Host.capture(() -> t.read(new byte[8]));
            assertEquals(2, read.value());
            assertEquals("nbread: enter timeout 500, maxlen 8\n" + emptyPolls(), read.outText(),
                    "read waits 500 empty polls for more");

            Host.Captured<Integer> none = Host.capture(() -> t.read(new byte[0]));
            assertEquals(0, none.value());
            assertEquals("nbread: enter timeout 500, maxlen 0\n", none.outText());

            Host.Captured<Integer> nothing = Host.capture(() -> t.write(new byte[4], 0));
            assertEquals(0, nothing.value());
            assertEquals("mywrite: enter len 0\n", nothing.outText());
            assertEquals(0, t.close());
        }
    }

    @Test
    void serialTransfersTraceNothing() throws Exception {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower t = Wire.openClean(tower);
            tower.send(bytes(7));
            Host.Captured<Void> run = Host.captureRun(() -> {
                assertEquals(2, t.write(bytes(1, 2), 2));
                assertTrue(t.read(new byte[8]) > 0);
            });
            assertEquals("", run.outText());
            assertEquals(0, t.close());
        }
    }

    /** One attempt of the alive check on a serial tower, as traced: the echo read back, then the reply. */
    private static final String ALIVE_ATTEMPT = "msglen = 7, echolen = 7\n"
            + "C 0000: 55 ff 00 10  ef 10 ef \n"
            + "maxlen = 1\n";

    @Test
    void isAliveTracesTheExchange() throws Exception {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower t = Wire.openClean(tower);
            Host.Captured<Integer> run = Host.capture(t::isAlive);
            assertEquals(1, run.value());
            assertEquals("sendrecv 1:\n"
                    + ALIVE_ATTEMPT
                    + "recvlen = 7\n"
                    + "R 0000: 55 ff 00 ef  10 ef 10 \n"
                    + "len = 1\n"
                    + "R 0000: ef \n"
                    + "status = no error\n", run.outText());
            assertEquals("", run.errText());
            assertEquals(0, t.close());
        }
    }

    /** Each failed attempt says why; the last line gives the last failure. */
    @Test
    void failedAliveCheckTracesEveryAttempt() throws Exception {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower t = Wire.openClean(tower);
            tower.scriptReply(bytes(0x55, 0xff, 0x00, 0xef, 0x11, 0xef, 0x10));
            for (int i = 0; i < 4; i++) {
                tower.scriptReply();
            }
            Host.Captured<Integer> run = Host.capture(t::isAlive);
            assertEquals(0, run.value());
            String silence = ALIVE_ATTEMPT + "recvlen = 0\nrecv status = no response from rcx\n";
            assertEquals("sendrecv 1:\n"
                    + ALIVE_ATTEMPT
                    + "recvlen = 7\n"
                    + "R 0000: 55 ff 00 ef  11 ef 10 \n"
                    + "recv status = bad response from rcx\n"
                    + silence.repeat(4)
                    + "status = no response from rcx\n", run.outText());
            assertEquals("", run.errText());
            assertEquals(0, t.close());
        }
    }

    @Test
    void sendAndReceiveTraceWhatTheyRead() throws Exception {
        try (VirtualTower tower = VirtualTower.serial()) {
            Tower t = Wire.openClean(tower);
            tower.rcx(false);
            Host.Captured<Integer> send = Host.capture(() -> t.send(bytes(0x01, 0x80, 0xff), 3));
            assertEquals(3, send.value());
            assertEquals("msglen = 11, echolen = 11\n"
                    + "C 0000: 55 ff 00 01  fe 80 7f ff  00 80 7f \n", send.outText());

            tower.send(bytes(0x55, 0xff, 0x00, 0x01, 0xfe, 0x80, 0x7f, 0xff, 0x00, 0x80, 0x7f));
            byte[] buf = new byte[3];
            Host.Captured<Integer> receive = Host.capture(() -> t.receive(buf));
            assertEquals(3, receive.value());
            assertEquals("maxlen = 3\n"
                    + "recvlen = 11\n"
                    + "R 0000: 55 ff 00 01  fe 80 7f ff  00 80 7f \n"
                    + "len = 3\n"
                    + "R 0000: 01 80 ff \n", receive.outText());
            assertEquals("", send.errText() + receive.errText());
            assertEquals(0, t.close());
        }
    }

    /** USB reads trace their time-out and size; the polls until the tower's reply is in vary. */
    private static final String POLLS = "(nbread: sleeping \\d+\n)*";

    @Test
    void usbMessagesTraceNoEchoReadAndTheirTimeOuts() throws Exception {
        try (VirtualTower tower = VirtualTower.usb()) {
            Tower t = Wire.openClean(tower);
            tower.rcx(false);
            Host.Captured<Integer> send = Host.capture(() -> t.send(bytes(0x10), 1));
            assertEquals(1, send.value());
            assertEquals("mywrite: enter len 7\n", send.outText(), "no echo read");

            tower.send(bytes(0x55, 0xff, 0x00, 0xef, 0x10, 0xef, 0x10));
            Host.Captured<Integer> receive = Host.capture(() -> t.receive(new byte[1]));
            assertEquals(1, receive.value());
            String reply = "maxlen = 1\nrecvlen = 7\n"
                    + Pattern.quote("R 0000: 55 ff 00 ef  10 ef 10 \nlen = 1\nR 0000: ef \n");
            String out = receive.outText();
            assertTrue(Pattern.matches("nbread: enter timeout 500, maxlen 7\n" + POLLS + reply, out), out);

            tower.rcx(true);
            Host.Captured<Integer> alive = Host.capture(t::isAlive);
            assertEquals(1, alive.value());
            String attempt = "mywrite: enter len 7\nnbread: enter timeout 50, maxlen 7\n" + POLLS;
            // A reply later than the polls fails that attempt, and comes in with the next.
            String late = attempt + "maxlen = 1\nrecvlen = 0\nrecv status = no response from rcx\n";
            String aliveOut = alive.outText();
            assertTrue(Pattern.matches("sendrecv 1:\n(" + late + ")*" + attempt + reply + "status = no error\n",
                    aliveOut), aliveOut);
            assertEquals("", send.errText() + receive.errText() + alive.errText());
            assertEquals(0, t.close());
        }
    }

    /**
     * The traced port name shows how a name is resolved, on paths that do not
     * exist: name, RCXTTY, RCXUSB, the port opened, and whether as USB.
     */
    static Stream<Arguments> resolutions() {
        return Stream.of(
                Arguments.of("/nonexistent/given", null, null, "/nonexistent/given", 0),
                Arguments.of(null, "/nonexistent/tty", null, "/nonexistent/tty", 0),
                Arguments.of("", "/nonexistent/tty", null, "/nonexistent/tty", 0),
                Arguments.of("/nonexistent/given", "/nonexistent/tty", null, "/nonexistent/given", 0),
                Arguments.of("usb", "/nonexistent/tty", "/nonexistent/usb", "/nonexistent/usb", 1),
                Arguments.of(null, "usb", "/nonexistent/usb", "/nonexistent/usb", 1),
                Arguments.of("", "usb", "/nonexistent/usb", "/nonexistent/usb", 1));
    }

    @ParameterizedTest(name = "name {0}, RCXTTY {1}, RCXUSB {2}")
    @MethodSource("resolutions")
    void openTracesTheResolvedPort(String name, String rcxtty, String rcxusb, String port, int usb)
            throws Exception {
        try (Host.Env env = Host.env().set("RCXTTY", rcxtty).set("RCXUSB", rcxusb)) {
            Tower t = new Tower();
            Host.Captured<Integer> run = Host.capture(() -> t.open(name));
            assertEquals(-8, run.value());
            assertEquals(usb, t.usbFlag);
            assertEquals(Wire.ENOENT, t.err);
            assertEquals("mode = slow\ntty= " + port + "\n", run.outText());
            assertEquals(port + ": No such file or directory\n", run.errText());
        }
    }

    @Test
    void tracingStaysOnOnceOn() throws Exception {
        try (Host.Env env = Host.env().set("RCXCOMM_DEBUG", "Y")) {
            try (VirtualTower tower = VirtualTower.usb()) {
                Tower t = new Tower();
                assertEquals(0, Wire.open(t, tower));  // turns it on, whatever ran before
                assertEquals(0, t.close());
            }
            for (String value : new String[] {"N", "", null}) {
                env.set("RCXCOMM_DEBUG", value);
                try (VirtualTower tower = VirtualTower.usb()) {
                    Tower t = new Tower();
                    Host.Captured<Integer> run = Host.capture(() -> Wire.open(t, tower));
                    assertEquals(0, run.value());
                    assertEquals("mode = slow\ntty= " + tower.path() + "\n", run.outText(),
                            "RCXCOMM_DEBUG=" + value);
                    assertEquals(0, t.close());
                }
            }
        }
    }
}
