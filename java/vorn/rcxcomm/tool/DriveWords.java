package vorn.rcxcomm.tool;

import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.internal.Protocol;
import vorn.rcxcomm.tool.RcxTool.UsageException;

/**
 * The words and ranges of the driving commands, apart from their bodies (DriveCommands) so that --help and
 * completion, which name them, load no command room.
 */
final class DriveWords {
    private DriveWords() {}

    static final List<String> MOTOR_SETS = List.of("A", "B", "C", "AB", "AC", "BC", "ABC");
    static final List<String> MOTOR_WORDS = List.of("on", "off", "float", "forward", "reverse", "flip", "power");
    static final List<String> SENSORS = List.of("1", "2", "3");
    static final List<String> DISPLAY_WORDS = List.of("1", "2", "3", "A", "B", "C");
    static final int SENSOR_COUNT = Protocol.Source.SENSOR.last + 1;
    static final int SLOPE_MAX = Protocol.MODE_SLOPE;
    static final int TONE_MS_MIN = 10;
    static final int TONE_MS_MAX = 2550;

    /** An enum's constants as the words the tool takes: lower case, "-" for "_". */
    record Words<E extends Enum<E>>(Class<E> type) {
        String word(E e) {
            return e.name().toLowerCase(Locale.ROOT).replace('_', '-');
        }

        List<String> all() {
            List<String> words = new ArrayList<>();
            for (E e : type.getEnumConstants()) {
                words.add(word(e));
            }
            return words;
        }

        String names() {
            List<String> words = all();
            return String.join(", ", words.subList(0, words.size() - 1)) + " or " + words.get(words.size() - 1);
        }

        E of(String text, String what) throws UsageException {
            for (E e : type.getEnumConstants()) {
                if (word(e).equals(text)) {
                    return e;
                }
            }
            throw new UsageException(what + " takes " + names() + ", not '" + text + "'");
        }
    }

    static final Words<Rcx.SensorType> TYPES = new Words<>(Rcx.SensorType.class);
    static final Words<Rcx.SensorMode> MODES = new Words<>(Rcx.SensorMode.class);
    static final List<String> SENSOR_WORDS = sensorWords();

    private static List<String> sensorWords() {
        List<String> words = new ArrayList<>(TYPES.all());
        words.addAll(MODES.all());
        words.add("clear");
        return List.copyOf(words);
    }
}
