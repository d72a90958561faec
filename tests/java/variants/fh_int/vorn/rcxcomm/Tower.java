package vorn.rcxcomm;

/**
 * A Tower that declares fh as int instead of long, for the field contract tests. The natives bind by
 * class name, so each such class lives in a class loader of its own and loads
 * its own copy of the library, from the path in rcxcomm.library.
 */
public class Tower {
    public int fh = -1;
    public int err;
    public int usbFlag;

    static {
        System.load(System.getProperty("rcxcomm.library"));
    }

    public native int open(String port);
    public native int close();
    public native int write(byte[] data, int len);
    public native int read(byte[] data);
    public static native void hexdump(String prefix, byte[] data, int len);
    public static native String strerror(int code);
    public native int send(byte[] data, int len);
    public native int receive(byte[] data);
    public native int isAlive();
}
