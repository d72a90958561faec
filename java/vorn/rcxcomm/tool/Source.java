package vorn.rcxcomm.tool;

import java.util.ArrayList;
import java.util.List;
import vorn.rcxcomm.internal.Protocol;

/**
 * The sources of values that people read most, by name; any other by its number. Sensors are numbered 1
 * to 3, as the RCX and the datalog number its inputs; on the wire they are 0 to 2.
 */
enum Source {
    VARIABLE(Protocol.Source.VARIABLE, 0),
    TIMER(Protocol.Source.TIMER, 0),
    SENSOR(Protocol.Source.SENSOR, 1),
    SENSOR_RAW(Protocol.Source.SENSOR_RAW, 1),
    SENSOR_TYPE(Protocol.Source.SENSOR_TYPE, 1),
    SENSOR_MODE(Protocol.Source.SENSOR_MODE, 1),
    PROGRAM(Protocol.Source.PROGRAM, 0),
    CLOCK(Protocol.Source.CLOCK, 0),
    MESSAGE(Protocol.Source.MESSAGE, 0);

    final String label;
    final int number;
    final boolean argument;  // whether it takes one
    final int first;         // the lowest number a user gives: the wire's plus the offset
    final int last;

    Source(Protocol.Source wire, int offset) {
        this.label = wire.label;
        this.number = wire.number;
        this.argument = wire.argument;
        this.first = wire.first + offset;
        this.last = wire.last + offset;
    }

    static List<String> labels() {
        List<String> labels = new ArrayList<>();
        for (Source s : values()) {
            labels.add(s.label);
        }
        return labels;
    }

    static String names() {
        StringBuilder names = new StringBuilder();
        for (Source s : values()) {
            names.append(names.length() == 0 ? "" : s.ordinal() == values().length - 1 ? " or " : ", ")
                    .append(s.label);
        }
        return names.toString();
    }
}
