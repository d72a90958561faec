package vorn.rcxcomm.tool;

import static vorn.rcxcomm.tool.CommandLine.hex;
import static vorn.rcxcomm.tool.CommandLine.number;

import java.util.HexFormat;
import java.util.List;
import vorn.rcxcomm.Rcx;
import vorn.rcxcomm.tool.RcxTool.Job;
import vorn.rcxcomm.tool.RcxTool.UsageException;

/** The commands that move bytes as the user gives them: one message and its reply, or raw writes and reads. */
final class RawCommands {
    static final int READ_DEFAULT = 4096;
    private static final int READ_MAX = 65536;
    private static final HexFormat HEX = HexFormat.ofDelimiter(" ");

    private RawCommands() {}

    static Job job(String name, List<String> args) throws UsageException {
        return switch (name) {
            case "send" -> send(args);
            case "write" -> {
                byte[] bytes = hex(args);
                yield rcx -> rcx.write(bytes);
            }
            case "read" -> {
                int max = args.isEmpty() ? READ_DEFAULT : number(args.get(0), "read", 0, READ_MAX);
                yield rcx -> {
                    byte[] data = rcx.read(max);
                    if (data.length > 0) {
                        Output.println(HEX.formatHex(data));
                    }
                };
            }
            default -> throw new IllegalArgumentException("no command " + name + " here");
        };
    }

    private static Job send(List<String> args) throws UsageException {
        byte[] request = hex(args);
        try {
            Rcx.replyLength(request);  // refused now rather than after the tower is woken
        } catch (IllegalArgumentException e) {
            throw new UsageException(e.getMessage());
        }
        return rcx -> {
            String name = String.format("%s (%02x)", Rcx.opcodeName(request[0]), request[0] & 0xff);
            byte[] reply = rcx.exchange(request);
            if (reply.length == 0) {
                Messages.info("sent " + name + ", which the RCX does not answer");
                return;
            }
            Output.println(HEX.formatHex(reply));
            Messages.info("reply to " + name);
        };
    }
}
