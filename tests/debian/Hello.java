import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.TowerException;

/** A user's first Java program, built and run with the installed Java package alone. */
public class Hello {
    public static void main(String[] args) throws TowerException {
        try (Rcx rcx = Rcx.open(args[0])) {
            System.out.println("alive " + rcx.ping() + ", battery " + rcx.batteryMillivolts() + " mV");
        }
    }
}
