package vorn.rcxcomm.tool;

/**
 * The one form of a count in what the tool says to a person, on standard error and in summary lines:
 * thousands grouped with commas ("16,384 bytes"). Results that scripts read keep plain digits.
 */
final class Numbers {
    private Numbers() {}

    /** The number with its thousands grouped, such as "-1,234". */
    static String of(long n) {
        String digits = Long.toString(Math.abs(n));  // by hand: String.format's first use costs a JVM milliseconds
        StringBuilder text = new StringBuilder(n < 0 ? "-" : "");
        for (int i = 0; i < digits.length(); i++) {
            if (i > 0 && (digits.length() - i) % 3 == 0) {
                text.append(',');
            }
            text.append(digits.charAt(i));
        }
        return text.toString();
    }

    /** A count and its noun, in the singular for one: "1 entry", "2,000 entries". */
    static String of(long n, String one, String many) {
        return of(n) + " " + (n == 1 ? one : many);
    }
}
