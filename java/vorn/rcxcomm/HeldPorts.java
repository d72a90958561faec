package vorn.rcxcomm;

import java.util.HashMap;
import java.util.Map;

/**
 * The devices that open {@link Rcx} objects hold, reachable or not, which an open of the same device waits
 * for: one that is unreachable lets its port go once the collector has found it.
 */
final class HeldPorts {
    private static final Map<String, Integer> HELD = new HashMap<>();  // guarded by HeldPorts.class

    private HeldPorts() {}

    /**
     * Counts one more object that holds a device, once it has opened it.
     *
     * @param device the device's path, as the library opened it
     */
    static synchronized void hold(String device) {
        HELD.merge(device, 1, Integer::sum);
    }

    /**
     * Whether an object of this process holds a device: one not yet closed, nor yet collected.
     *
     * @param device the device's path
     * @return true while one does
     */
    static synchronized boolean holds(String device) {
        return HELD.containsKey(device);
    }

    /**
     * Counts one object less that holds a device, after its descriptor is closed.
     *
     * @param device the device it held
     */
    static synchronized void release(String device) {
        HELD.computeIfPresent(device, (d, n) -> n == 1 ? null : n - 1);
    }
}
