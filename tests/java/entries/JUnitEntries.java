import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collection;
import java.util.Comparator;
import java.util.EnumSet;
import java.util.Iterator;
import java.util.List;
import java.util.Set;
import java.util.stream.BaseStream;
import java.util.stream.Collectors;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import org.junit.platform.commons.annotation.Testable;
import org.junit.platform.commons.support.AnnotationSupport;

/**
 * Lists a test class's ctest entries, one a line: its name (CLASS.METHOD, or CLASS.METHOD[N] for the Nth
 * case of a parameterized method asked to be split by case), a tab, and the console launcher's selector.
 * Run by the build after the test jar is made, so that a new method or case gets its entry with no edit.
 *
 * <pre>
 * usage: JUnitEntries LIST CLASS [METHOD...]
 *   LIST: the file to write; CLASS: a simple name in vorn.rcxcomm; METHOD: one to split by case
 * </pre>
 */
public final class JUnitEntries {
    private JUnitEntries() {}

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: JUnitEntries LIST CLASS [METHOD...]");
            System.exit(2);
        }
        Path list = Path.of(args[0]);
        String simpleName = args[1];
        Class<?> test = Class.forName("vorn.rcxcomm." + simpleName, false, JUnitEntries.class.getClassLoader());
        Set<String> byCase = Set.of(Arrays.copyOfRange(args, 2, args.length));
        List<Method> methods = Arrays.stream(test.getDeclaredMethods())
                .filter(m -> AnnotationSupport.isAnnotated(m, Testable.class))
                .sorted(Comparator.comparing(Method::getName)).toList();
        for (String name : byCase) {
            if (methods.stream().noneMatch(m -> m.getName().equals(name))) {
                throw new IllegalArgumentException(test.getName() + " has no test method " + name);
            }
        }
        List<String> lines = new ArrayList<>();
        for (Method m : methods) {
            String method = test.getName() + "#" + m.getName() + "(" + Arrays.stream(m.getParameterTypes())
                    .map(JUnitEntries::typeName).collect(Collectors.joining(",")) + ")";
            String entry = simpleName + "." + m.getName();
            if (!byCase.contains(m.getName())) {
                lines.add(entry + "\t--select-method=" + method);
                continue;
            }
            int cases = cases(test, m);
            for (int i = 0; i < cases; i++) {
                lines.add(entry + "[" + (i + 1) + "]\t--select-iteration=method:" + method + "[" + i + "]");
            }
        }
        // Whole or not at all: ctest may read the list at any moment.
        Path partial = list.resolveSibling(list.getFileName() + ".new");
        Files.write(partial, lines);
        Files.move(partial, list, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    }

    /** A type as the launcher reads it: arrays as "T[]", which, unlike "[LT;", holds no semicolon for CMake. */
    private static String typeName(Class<?> type) {
        return type.isArray() ? typeName(type.getComponentType()) + "[]" : type.getName();
    }

    /** How many cases a parameterized method has, from its one source of arguments. */
    private static int cases(Class<?> test, Method m) throws Exception {
        if (!m.isAnnotationPresent(ParameterizedTest.class)) {
            throw new IllegalArgumentException(m.getName() + " is not parameterized: it has no cases to split");
        }
        MethodSource methodSource = m.getAnnotation(MethodSource.class);
        if (methodSource != null && methodSource.value().length == 1) {
            String factory = methodSource.value()[0].isEmpty() ? m.getName() : methodSource.value()[0];
            Method f = test.getDeclaredMethod(factory);
            if (!Modifier.isStatic(f.getModifiers())) {
                throw new IllegalArgumentException(factory + " is not static");
            }
            f.setAccessible(true);
            return count(f.invoke(null));
        }
        EnumSource enumSource = m.getAnnotation(EnumSource.class);
        if (enumSource != null && enumSource.names().length == 0) {
            @SuppressWarnings({"unchecked", "rawtypes"})
            int n = EnumSet.allOf((Class) enumSource.value()).size();
            return n;
        }
        ValueSource values = m.getAnnotation(ValueSource.class);
        if (values != null) {
            return values.strings().length + values.ints().length + values.longs().length
                    + values.doubles().length + values.booleans().length + values.classes().length;
        }
        throw new IllegalArgumentException("cannot count the cases of " + m.getName()
                + ": split by case only a method with one @MethodSource, a whole @EnumSource or a @ValueSource");
    }

    private static int count(Object arguments) {
        if (arguments instanceof BaseStream<?, ?> stream) {
            int n = 0;
            for (Iterator<?> i = stream.iterator(); i.hasNext(); i.next()) {
                n++;
            }
            stream.close();
            return n;
        }
        if (arguments instanceof Collection<?> c) {
            return c.size();
        }
        if (arguments instanceof Object[] a) {
            return a.length;
        }
        throw new IllegalArgumentException("an argument source of type " + arguments.getClass().getName());
    }
}
