package vorn.rcxcomm;

/**
 * Opens a tower, runs the alive check and exchanges one message: a quick way to
 * see that the tower, the RCX and the library work together.
 *
 * <p>Usage: {@code java vorn.rcxcomm.TowerDemo [port]}, where port is a serial
 * device or "usb"; without it RCXTTY or "/dev/ttyS0" is used.
 */
public final class TowerDemo {
    private static final byte ALIVE = 0x10;

    private TowerDemo() {}

    public static void main(String[] args) {
        String port = args.length > 0 ? args[0] : null;
        Tower tower = new Tower();
        int status = tower.open(port);
        System.out.println("open: " + Tower.strerror(status)
                + (status == 0 ? "" : " (status " + status + ", errno " + tower.err + ")"));
        if (status != 0) {
            if (tower.isOpen()) {
                tower.close();
            }
            System.exit(1);
        }
        boolean alive;
        try {
            alive = tower.isAlive() == 1;
            System.out.println("alive: " + (alive ? "yes" : "no"));

            int sent = tower.send(new byte[] {ALIVE}, 1);
            System.out.println("send 10: " + (sent < 0 ? Tower.strerror(sent) : sent + " byte"));
            byte[] reply = new byte[16];
            int got = tower.receive(reply);
            System.out.println("reply: " + (got < 0 ? Tower.strerror(got) : hex(reply, got)));
        } finally {
            tower.close();
        }
        if (!alive) {
            System.exit(2);
        }
    }

    private static String hex(byte[] data, int len) {
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < len; i++) {
            out.append(String.format("%02x ", data[i] & 0xff));
        }
        return out.length() == 0 ? "(no data)" : out.toString().trim();
    }
}
