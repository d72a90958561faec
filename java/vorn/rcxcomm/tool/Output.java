package vorn.rcxcomm.tool;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.Charset;
import vorn.rcxcomm.tool.RcxTool.WriteError;

/** Standard output, unbuffered below each call, so that a failed write is seen where it happens. */
final class Output {
    private static final FileOutputStream STREAM = new FileOutputStream(FileDescriptor.out);

    private Output() {}

    static void print(String text) throws WriteError {
        try {
            STREAM.write(text.getBytes(Charset.defaultCharset()));
        } catch (IOException e) {
            throw new WriteError(e);
        }
    }

    static void println(String line) throws WriteError {
        print(line + "\n");
    }
}
