package vorn.rcxcomm;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.rcxcomm.VirtualTower.bytes;
import static vorn.rcxcomm.Wire.SENTINEL;
import static vorn.rcxcomm.Wire.assertHeard;
import static vorn.rcxcomm.Wire.silent;

import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * The natives against Tower classes that break the field contract. The
 * natives bind to the class name, so each variant of vorn.rcxcomm.Tower is
 * loaded in a class loader of its own, with its own copy of the library (a
 * library file can be loaded by one class loader only).
 */
class FieldContractTest {
    /** The real Tower, as a control that the harness itself works. */
    private static final String COMPLETE = "complete";

    @TempDir
    static Path libraries;

    private static final Map<String, Class<?>> classes = new HashMap<>();

    private static synchronized Class<?> towerClass(String variant) throws Exception {
        Class<?> cls = classes.get(variant);
        if (cls != null) {
            return cls;
        }
        String jar = System.getProperty("rcxcomm.test.jar." + variant);
        String library = System.getProperty("rcxcomm.test.library");
        assertNotNull(jar, "no jar given for " + variant);
        assertNotNull(library, "rcxcomm.test.library not given");
        Path copy = Files.createDirectories(libraries.resolve(variant)).resolve("librcxcomm.so");
        Files.copy(Path.of(library), copy);

        String before = System.getProperty("rcxcomm.library");
        System.setProperty("rcxcomm.library", copy.toString());
        try {
            URLClassLoader loader = new URLClassLoader(new URL[] {Path.of(jar).toUri().toURL()},
                    ClassLoader.getPlatformClassLoader());
            cls = Class.forName("vorn.rcxcomm.Tower", true, loader);
        } finally {
            if (before == null) {
                System.clearProperty("rcxcomm.library");
            } else {
                System.setProperty("rcxcomm.library", before);
            }
        }
        classes.put(variant, cls);
        return cls;
    }

    /** One instance of a variant, driven by reflection. */
    private static final class Variant {
        final Class<?> cls;
        final Object tower;

        Variant(String name) throws Exception {
            cls = towerClass(name);
            tower = cls.getConstructor().newInstance();
        }

        Object call(String method, Object... args) throws Throwable {
            for (Method m : cls.getMethods()) {
                if (m.getName().equals(method) && m.getParameterCount() == args.length) {
                    try {
                        return m.invoke(Modifier.isStatic(m.getModifiers()) ? null : tower, args);
                    } catch (InvocationTargetException e) {
                        throw e.getCause();
                    }
                }
            }
            throw new NoSuchMethodException(method);
        }

        int callInt(String method, Object... args) throws Throwable {
            return (Integer) call(method, args);
        }

        int open(VirtualTower on) throws Throwable {
            if (!on.isUsb()) {
                return callInt("open", on.path());
            }
            try (Host.Env env = Host.env().set("RCXUSB", on.path())) {
                return callInt("open", "usb");
            }
        }

        Field field(String name) {
            try {
                return cls.getField(name);
            } catch (NoSuchFieldException e) {
                return null;
            }
        }

        /** The field's value as a long, or null when the class lacks it. */
        Long get(String name) throws IllegalAccessException {
            Field f = field(name);
            return f == null ? null : ((Number) f.get(tower)).longValue();
        }

        void set(String name, long value) throws IllegalAccessException {
            Field f = field(name);
            if (f == null) {
                return;
            }
            if (f.getType() == long.class) {
                f.setLong(tower, value);
            } else {
                f.setInt(tower, (int) value);
            }
        }
    }

    @Test
    void theCompleteClassWorksUnderTheSameHarness() throws Throwable {
        try (VirtualTower tower = VirtualTower.serial()) {
            Variant t = new Variant(COMPLETE);
            assertEquals(0, t.open(tower));
            assertEquals(tower.path(), Host.fdTarget(t.get("fh")));
            assertEquals(0, t.callInt("close"));
            assertEquals(-1L, t.get("fh"));
        }
    }

    /**
     * open writes err, then usbFlag, then fh, and stops at the first that is
     * missing. The values expected afterwards: null where the field is the
     * missing one, SENTINEL where open stopped before it.
     */
    static Stream<Arguments> missingFields() {
        return Stream.of(false, true).flatMap(usb -> Stream.of(
                Arguments.of("no_err", "err", usb, null, (long) SENTINEL, -1L),
                Arguments.of("no_usbflag", "usbFlag", usb, 0L, null, -1L),
                Arguments.of("no_fh", "fh", usb, 0L, usb ? 1L : 0L, null),
                Arguments.of("fh_int", "fh", usb, 0L, usb ? 1L : 0L, -1L)));
    }

    @ParameterizedTest(name = "{0}, usb {2}")
    @MethodSource("missingFields")
    void openWithAFieldMissingThrowsAndClosesThePort(String variant, String missing, boolean usb,
                                                     Long err, Long usbFlag, Long fh) throws Throwable {
        try (VirtualTower tower = usb ? VirtualTower.usb() : VirtualTower.serial()) {
            Variant t = new Variant(variant);
            t.set("err", SENTINEL);
            t.set("usbFlag", SENTINEL);

            NoSuchFieldError e = assertThrows(NoSuchFieldError.class, () -> t.open(tower));

            assertTrue(String.valueOf(e.getMessage()).contains(missing), e::toString);
            if (usb) {
                assertTrue(silent(tower));
            } else {
                Wire.assertWoken(tower);  // the port was opened and woken before the fields
            }
            assertEquals(List.of(), Host.fdsOn(tower.path()), "the port is closed again");
            assertEquals(err, t.get("err"));
            assertEquals(usbFlag, t.get("usbFlag"));
            assertEquals(fh, t.get("fh"));
        }
    }

    @ParameterizedTest
    @ValueSource(strings = {"no_fh", "fh_int"})
    void everyNativeThatReadsFhThrows(String variant) throws Throwable {
        Variant t = new Variant(variant);
        t.set("err", SENTINEL);
        for (Object[] call : new Object[][] {
            {"close"},
            {"write", bytes(1, 2), 2},
            {"write", null, -1},  // the field comes before the arguments
            {"read", new byte[4]},
            {"read", (Object) null},
            {"send", bytes(0x10), 1},
            {"send", null, -1},
            {"receive", new byte[1]},
            {"receive", (Object) null},
            {"isAlive"},
        }) {
            Object[] args = Arrays.copyOfRange(call, 1, call.length);
            NoSuchFieldError e = assertThrows(NoSuchFieldError.class, () -> t.call((String) call[0], args),
                    (String) call[0]);
            assertTrue(String.valueOf(e.getMessage()).contains("fh"), e::toString);
        }
        assertEquals((long) SENTINEL, t.get("err"));
        // The static natives use no field.
        assertEquals("internal error", t.call("strerror", -9));
        Host.Captured<Object> dump = Host.capture(() -> {
            try {
                return t.call("hexdump", "W", bytes(0x10), 1);
            } catch (Throwable x) {
                throw new AssertionError(x);
            }
        });
        assertEquals("W 0000: 10 \n", dump.outText());
    }

    /** A descriptor to lend to a variant: a complete tower opened on a USB virtual tower. */
    private static Variant lender(VirtualTower usb) throws Throwable {
        Variant lender = new Variant(COMPLETE);
        assertEquals(0, lender.open(usb));
        return lender;
    }

    @Test
    void withoutErrTransfersStillHappenThenThrow() throws Throwable {
        try (VirtualTower tower = VirtualTower.usb()) {
            Variant owner = lender(tower);
            Variant t = new Variant("no_err");

            assertEquals(-10, t.callInt("close"), "close on fh -1 needs no err");
            assertEquals(-12, t.callInt("write", bytes(1), 1), "nor does the closed check");
            assertEquals(-12, t.callInt("read", new byte[1]));

            t.set("fh", owner.get("fh"));
            assertThrows(NoSuchFieldError.class, () -> t.call("write", bytes(1, 2, 3), 3));
            assertHeard(tower, bytes(1, 2, 3));  // written before err was to be cleared

            tower.send(bytes(4, 5));
            byte[] buf = new byte[4];
            assertThrows(NoSuchFieldError.class, () -> t.call("read", buf));
            assertEquals(0, owner.callInt("read", new byte[4]), "the bytes were taken");

            assertEquals(0, owner.callInt("close"));
        }
    }

    @Test
    void withoutErrMessagesStillHappenThenThrow() throws Throwable {
        try (VirtualTower tower = VirtualTower.serial(); VirtualTower scratch = VirtualTower.serial()) {
            Variant owner = lender(tower);
            tower.clearLog();
            Variant t = new Variant("no_err");
            // Each copy of the library has its own link mode, set by its own open
            // only: this one fails at err, but in serial mode, as the lender's.
            assertThrows(NoSuchFieldError.class, () -> t.open(scratch));

            assertEquals(-12, t.callInt("send", bytes(0x10), 1), "the closed check needs no err");
            assertEquals(-12, t.callInt("receive", new byte[1]));
            assertEquals(0, t.callInt("isAlive"), "nor does isAlive");
            assertTrue(silent(tower));

            t.set("fh", owner.get("fh"));
            assertThrows(NoSuchFieldError.class, () -> t.call("send", bytes(0x10), 1));
            assertHeard(tower, bytes(0x55, 0xff, 0x00, 0x10, 0xef, 0x10, 0xef));  // before err was to be cleared

            byte[] buf = new byte[1];
            assertThrows(NoSuchFieldError.class, () -> t.call("receive", buf));
            assertEquals((byte) 0xef, buf[0], "the RCX's reply, copied back when the array was released");
            assertEquals(0, owner.callInt("read", new byte[8]), "the reply was taken");

            assertEquals(1, t.callInt("isAlive"), "isAlive uses no err");
            assertEquals(0, owner.callInt("close"));
        }
    }

    @Test
    void withoutUsbFlagTransfersWork() throws Throwable {
        try (VirtualTower tower = VirtualTower.usb()) {
            Variant owner = lender(tower);
            Variant t = new Variant("no_usbflag");
            assertEquals(-10, t.callInt("close"));

            t.set("fh", owner.get("fh"));
            t.set("err", SENTINEL);
            assertEquals(3, t.callInt("write", bytes(1, 2, 3), 3));
            assertEquals(0L, t.get("err"));
            assertHeard(tower, bytes(1, 2, 3));
            tower.send(bytes(4, 5));
            byte[] buf = new byte[4];
            assertEquals(2, t.callInt("read", buf));
            assertArrayEquals(bytes(4, 5, 0, 0), buf);

            assertEquals(0, owner.callInt("close"));
        }
    }
}
