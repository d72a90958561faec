// rcxsim: a virtual IR tower with an RCX in front of it, for trying the
// library (or any other client) without hardware.
//
// The first line of standard output is the device to open; every byte that
// crosses the line is then reported on standard error as it happens. Runs
// until SIGINT, SIGTERM or SIGHUP, or --seconds; the end of standard input
// does not stop it, so that it can run in the background of a script.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rcxcomm/rcx_version.h"
#include "unique_fd.h"
#include "virtual_tower.h"

namespace {

// Written by the signal handler and read by the loop in main and by LogFile::write. A volatile
// sig_atomic_t is the type a handler may portably set, and since nothing clears it again, one
// signal ends every later wait too.
volatile std::sig_atomic_t stop_requested = 0;

// Just sets the flag, since little else is allowed inside a handler. Removing the --link path is
// left to the destructors that run when main returns.
extern "C" void on_stop_signal(int) { stop_requested = 1; }

// Used three times: as the sleep between two rounds of the loop in main, as the longest single
// wait for a slow log reader, and as the time the last flush may take. It therefore bounds how
// late a stop is noticed.
constexpr int POLL_MS = 20;

// The initial values are what a run without options gets. The setters in OPTIONS change one field
// each; which combinations are allowed is checked by parse_args once all of them are in.
struct Options {
  rcxsim::Link link = rcxsim::Link::serial;
  rcxsim::Echo echo = rcxsim::Echo::full;
  bool rcx_answers = true;
  std::string link_path;
  std::string log_path;
  // 0 means no time limit; --seconds itself accepts 1 or more, so the two cannot be confused.
  long seconds = 0;
  bool quiet = false;
  rcxsim::Settings settings;
  bool help = false;
  bool version = false;
  std::string firmware_file;  // --write-firmware: write it and exit
  long firmware_size = -1;    // -1: not given
  int tower_options = 0;      // options of a running tower given, which --write-firmware takes none of
};

// The match is exact and case-sensitive. A new mode needs a line here, a case in echo_name and a
// word in the help of --echo.
std::optional<rcxsim::Echo> parse_echo(std::string_view name) {
  using rcxsim::Echo;
  if (name == "full") return Echo::full;
  if (name == "none") return Echo::none;
  if (name == "shorter") return Echo::shorter;
  if (name == "garbled") return Echo::garbled;
  if (name == "extra") return Echo::extra;
  return std::nullopt;
}

const char *echo_name(rcxsim::Echo echo) {
  // There is no default case, so that a compiler can warn when an enumerator is added and not
  // named here; the return below the switch serves a value outside the enumeration.
  switch (echo) {
    case rcxsim::Echo::full:
      return "full";
    case rcxsim::Echo::none:
      return "none";
    case rcxsim::Echo::shorter:
      return "shorter";
    case rcxsim::Echo::garbled:
      return "garbled";
    case rcxsim::Echo::extra:
      return "extra";
  }
  return "?";
}

// A whole number in [low, high], or nullopt.
template <class T>
std::optional<T> parse_number(std::string_view text, T low, T high) {
  // from_chars skips no blanks, takes no plus sign and ignores the locale. Empty text and a number
  // too big for T come back as an error.
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The check of end refuses trailing characters: for "12x" the value is 12, but end stands on the
  // x, so the result is nullopt.
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<double> parse_probability(std::string_view text) {
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string copy(text);
  char *end = nullptr;
  errno = 0;
  double p = std::strtod(copy.c_str(), &end);
  // The range is tested as a negated "inside", because strtod also reads "nan", for which both
  // comparisons are false; "p < 0 || p > 1" would let it through. Empty text needs its own test,
  // as strtod then leaves end on the NUL just as after a good number.
  if (copy.empty() || errno != 0 || *end != '\0' || !(p >= 0 && p <= 1)) return std::nullopt;
  return p;
}

// Each setter takes the option's value (empty for a flag) and says what is
// wrong with it on standard error.
template <class T>
bool whole(std::string_view name, std::string_view v, long low, long high, T *out) {
  // The number is parsed as a long and then cast to T without a check, so high must fit the field
  // behind out. On failure *out is left alone and keeps its default.
  std::optional<long> n = parse_number<long>(v, low, high);
  if (!n) {
    std::fprintf(stderr, "rcxsim: %.*s needs a whole number from %ld to %ld, not '%.*s'\n",
                 static_cast<int>(name.size()), name.data(), low, high, static_cast<int>(v.size()), v.data());
    return false;
  }
  *out = static_cast<T>(*n);
  return true;
}

bool chance(std::string_view name, std::string_view v, double *out) {
  std::optional<double> p = parse_probability(v);
  if (!p) {
    std::fprintf(stderr, "rcxsim: %.*s needs a probability from 0 to 1, not '%.*s'\n",
                 static_cast<int>(name.size()), name.data(), static_cast<int>(v.size()), v.data());
    return false;
  }
  *out = *p;
  return true;
}

bool text(std::string_view name, std::string_view v, const char *what, std::string *out) {
  // An empty string in Options stands for "not given", so "--log=" has to be refused here;
  // otherwise it would be silently ignored.
  if (v.empty()) {
    std::fprintf(stderr, "rcxsim: %.*s needs %s\n", static_cast<int>(name.size()), name.data(), what);
    return false;
  }
  *out = v;
  return true;
}

bool seed(std::string_view, std::string_view v, std::uint64_t *out) {
  // Does not go through whole(), whose long cannot hold the upper half of the 64-bit range. As the
  // limits are those of the type, what is refused is malformed or overflowing text.
  std::optional<std::uint64_t> n = parse_number<std::uint64_t>(v, 0, UINT64_MAX);
  if (!n) {
    std::fprintf(stderr, "rcxsim: --seed needs a whole number, not '%.*s'\n", static_cast<int>(v.size()), v.data());
    return false;
  }
  *out = *n;
  return true;
}

// Seconds, whole or not, more than 0 and at most a day; as milliseconds.
bool seconds_ms(std::string_view name, std::string_view v, int *out) {
  std::string copy(v);
  char *end = nullptr;
  errno = 0;
  double s = std::strtod(copy.c_str(), &end);
  // The negated range also refuses "nan". The lower limit makes the result at least 1 ms, so that
  // 0 can go on meaning that the tower does not sleep, and the upper one gives 86400000, which
  // fits an int. The result is rounded to the nearest: 1.2346 s is 1234.6 ms, plus 0.5 and cut off
  // gives 1235.
  if (copy.empty() || errno != 0 || *end != '\0' || !(s >= 0.001 && s <= 86400)) {
    std::fprintf(stderr, "rcxsim: %.*s needs a number of seconds from 0.001 to 86400, not '%.*s'\n",
                 static_cast<int>(name.size()), name.data(), static_cast<int>(v.size()), v.data());
    return false;
  }
  *out = static_cast<int>(s * 1000 + 0.5);
  return true;
}

// N=RAW: input N (1 to 3) reads RAW (0 to 1023).
bool input(std::string_view name, std::string_view v, std::array<int, 3> *inputs) {
  // For "2=500" eq is 1, so n is read from "2" and raw from "500", and the second element of the
  // array becomes 500. Without a '=' the first substr yields the whole text, which may well be a
  // valid n; raw is then nullopt and causes the refusal.
  std::size_t eq = v.find('=');
  std::optional<int> n = parse_number<int>(v.substr(0, eq), 1, static_cast<int>(inputs->size()));
  std::optional<int> raw = eq == std::string_view::npos ? std::nullopt : parse_number<int>(v.substr(eq + 1), 0, 1023);
  if (!n || !raw) {
    std::fprintf(stderr, "rcxsim: %.*s needs N=RAW, an input 1 to 3 and a reading 0 to 1023, not '%.*s'\n",
                 static_cast<int>(name.size()), name.data(), static_cast<int>(v.size()), v.data());
    return false;
  }
  (*inputs)[static_cast<std::size_t>(*n - 1)] = *raw;
  return true;
}

bool echo_mode(std::string_view, std::string_view v, rcxsim::Echo *out) {
  std::optional<rcxsim::Echo> echo = parse_echo(v);
  if (!echo) {
    std::fprintf(stderr, "rcxsim: unknown echo mode '%.*s'\n", static_cast<int>(v.size()), v.data());
    return false;
  }
  *out = *echo;
  return true;
}

// The longest time --reply-delay and --noise accept; it fits a 32-bit int.
constexpr long DAY_MS = 86400000;
// A made-up image holds the knock text and fits below the end of the address space.
constexpr long MIN_FIRMWARE = static_cast<long>(rcxsim::FIRMWARE_KNOCK.size());
// The help of --size quotes both limits and the default as plain numbers, so a change to any of
// the three constants must be repeated there.
constexpr long MAX_FIRMWARE = 0x10000 - rcxproto::FIRMWARE_START;
constexpr long DEFAULT_FIRMWARE = 16384;

// One row per option: its name, its value's name (null for a flag), how it
// is set, and its help. A row without a name starts a group of the help.
struct Option {
  const char *name;
  const char *value;
  // A plain function pointer, so the lambdas in the table cannot capture anything and reach the
  // run's state through opts alone. The name is passed along for the error message; false means
  // that the message has been printed and parsing must stop.
  bool (*set)(std::string_view name, std::string_view value, Options &opts);
  const char *help;
};

// parse_args, print_usage and print_help all walk this table, so a new row is at once accepted,
// listed and explained, in the order it has here. The flag setters use the comma operator: assign,
// then return true. Giving an option twice keeps the last value, except that --input changes just
// the input it names.
const Option OPTIONS[] = {
    {nullptr, nullptr, nullptr, "The tower:"},
    {"--usb", nullptr, [](auto, auto, Options &o) { return o.link = rcxsim::Link::usb, true; },
     "the USB tower: no IR echo (open \"usb\" with RCXUSB=device)"},
    {"--echo", "MODE", [](auto n, auto v, Options &o) { return echo_mode(n, v, &o.echo); },
     "what the serial tower echoes of each burst it hears:\nfull (default), none, shorter, garbled, extra"},
    {"--tower-sleep", "SECONDS", [](auto n, auto v, Options &o) { return seconds_ms(n, v, &o.settings.tower_sleep_ms); },
     "serial: after SECONDS without traffic the tower sleeps, as a\nbattery tower does: it drops what it is sent, "
     "echo included,\nuntil the wake-up's preamble (a write of 0xff alone) comes"},
    {"--silent-rcx", nullptr, [](auto, auto, Options &o) { return o.rcx_answers = false, true; },
     "the tower works but no RCX answers"},
    {"--link", "PATH", [](auto n, auto v, Options &o) { return text(n, v, "a path", &o.link_path); },
     "also make PATH a symbolic link to the device while running"},
    {"--baud", "N", [](auto n, auto v, Options &o) { return whole(n, v, 1, 1000000, &o.settings.baud); },
     "send at the speed of an N-baud line, 11 bits a byte (2400: the\nreal line); serial: each echo byte a byte "
     "time after its request\nbyte, the reply after the echo; USB: the reply once the request\nwould have crossed "
     "the IR link. Default: at once"},
    {"--reply-delay", "MS", [](auto n, auto v, Options &o) { return whole(n, v, 0, DAY_MS, &o.settings.reply_delay_ms); },
     "the RCX thinks this long before each reply (default 0)"},
    {"--latency", "MS", [](auto n, auto v, Options &o) { return whole(n, v, 0, 60000, &o.settings.latency_ms); },
     "every byte to and from the client takes MS longer on its way,\nas through a network path (default 0)"},
    {"--log", "FILE", [](auto n, auto v, Options &o) { return text(n, v, "a file name", &o.log_path); },
     "append one line per burst: monotonic seconds, rx or tx, the\nbytes in hex, and the opcode's name when it is "
     "a request or reply"},
    {"--seconds", "N", [](auto n, auto v, Options &o) { return whole(n, v, 1, 100000000, &o.seconds); },
     "stop after N seconds"},
    {"--quiet", nullptr, [](auto, auto, Options &o) { return o.quiet = true, true; },
     "do not report the traffic (the rx and tx lines) on standard error"},
    {nullptr, nullptr, nullptr, "Faults, each a probability P (0 to 1) per request, the same for the same --seed:"},
    {"--seed", "N", [](auto n, auto v, Options &o) { return seed(n, v, &o.settings.seed); },
     "seed of the faults and the noise (default 1)"},
    {"--drop", "P", [](auto n, auto v, Options &o) { return chance(n, v, &o.settings.drop); },
     "one byte of the reply is lost"},
    {"--corrupt", "P", [](auto n, auto v, Options &o) { return chance(n, v, &o.settings.corrupt); },
     "one bit of one reply byte flips"},
    {"--short-echo", "P", [](auto n, auto v, Options &o) { return chance(n, v, &o.settings.short_echo); },
     "the echo lacks its last byte"},
    {"--no-reply", "P", [](auto n, auto v, Options &o) { return chance(n, v, &o.settings.no_reply); },
     "the RCX stays silent"},
    {"--late", "P", [](auto n, auto v, Options &o) { return chance(n, v, &o.settings.late); },
     "the reply comes late (600 ms unless --late-ms says), past any\nreply time-out"},
    {"--late-ms", "MS", [](auto n, auto v, Options &o) { return whole(n, v, 1, 60000, &o.settings.late_ms); },
     "how late --late replies come (default 600)"},
    {"--stale", "P", [](auto n, auto v, Options &o) { return chance(n, v, &o.settings.stale); },
     "the previous reply comes again before this one"},
    {"--noise", "MS", [](auto n, auto v, Options &o) { return whole(n, v, 1, DAY_MS, &o.settings.noise_ms); },
     "a random byte every MS ms (at most one per byte time)"},
    {"--hangup-after", "N", [](auto n, auto v, Options &o) { return whole(n, v, 1, 1000000000, &o.settings.hangup_after); },
     "after answering N requests the tower hangs up and rcxsim exits"},
    {nullptr, nullptr, nullptr, "The RCX:"},
    {"--battery", "MV", [](auto n, auto v, Options &o) { return whole(n, v, 0, 65535, &o.settings.battery_mv); },
     "the battery reading in millivolts (default 9000)"},
    {"--input", "N=RAW", [](auto n, auto v, Options &o) { return input(n, v, &o.settings.inputs); },
     "input N (1 to 3) reads RAW (0 to 1023; default 712, a light\nsensor's 45 %); given once for each input"},
    {"--state", "FILE", [](auto n, auto v, Options &o) { return text(n, v, "a file name", &o.settings.state_out); },
     "write what the RCX does to FILE, whole, at start and after each\nchange: \"motor A on forward 7\", \"sensor 1 light percent\",\n"
     "\"display clock\", \"tone 440 500\" (the last tones played)"},
    {"--datalog", "N", [](auto n, auto v, Options &o) { return whole(n, v, 0, 65534, &o.settings.datalog); },
     "the datalog holds N entries besides its size entry (default 0)"},
    {"--no-firmware", nullptr, [](auto, auto, Options &o) { return o.settings.firmware = false, true; },
     "start as an RCX whose batteries were just changed: firmware\n0.0, and only the ROM's requests answered until "
     "an image is\ndownloaded and unlocked"},
    {"--firmware-out", "FILE", [](auto n, auto v, Options &o) { return text(n, v, "a file name", &o.settings.firmware_out); },
     "write the firmware image to FILE (from its first address) when\nit is unlocked"},
    {"--program-out", "DIR", [](auto n, auto v, Options &o) { return text(n, v, "a directory", &o.settings.program_out); },
     "write each task and subroutine downloaded into DIR, as\nprogramP-taskN.bin and programP-subN.bin (P 1 to 5)"},
    {"--strict-toggle", nullptr, [](auto, auto, Options &o) { return o.settings.strict_toggle = true, true; },
     "treat a message equal to the one before as a repeat, as the\nRCX's ROM does: answer it again with the "
     "previous reply and do\nnot act on it again (clients flip 0x08 for a new request and\nsend a retry "
     "unchanged)"},
    {nullptr, nullptr, nullptr, "A firmware file to download to it:"},
    {"--write-firmware", "FILE", [](auto n, auto v, Options &o) { return text(n, v, "a file name", &o.firmware_file); },
     "write a firmware image that this RCX unlocks to FILE as\nS-records from 0x8000, and exit (- is standard "
     "output); the\nimage is made up, the same for the same size"},
    {"--size", "BYTES", [](auto n, auto v, Options &o) { return whole(n, v, MIN_FIRMWARE, MAX_FIRMWARE, &o.firmware_size); },
     "the image's size for --write-firmware, 26 to 32768 (default\n16384, about the size of the RCX's own firmware)"},
    {"--version", nullptr, [](auto, auto, Options &o) { return o.version = true, true; },
     "print the version and exit"},
    {"--help", nullptr, [](auto, auto, Options &o) { return o.help = true, true; }, "print this help and exit"},
};

const char INTRO[] =
    "\n"
    "Plays an IR tower and an RCX on a pseudo-terminal. Prints the device to open\n"
    "on the first line of standard output, then reports the traffic on standard\n"
    "error (rx: written by the client, tx: sent to it; not with --quiet). Runs\n"
    "until SIGINT, SIGTERM or SIGHUP, or --seconds; the end of standard input does\n"
    "not stop it. Clients may open and close the serial tower one after another,\n"
    "as often as they like.\n";
// Written by hand, unlike the list of opcodes that print_help puts below it from
// rcxproto::OPCODES; a change in how the RCX answers has to be brought over to this text.
const char ANSWERS[] =
    "\n"
    "It answers complement-framed requests as below (opcode with 0x08 clear; request:\n"
    "data bytes with the opcode; reply: data bytes after the reply's opcode, which is\n"
    "the complement of the request's; B+P*n@A is B bytes plus P for each unit of the\n"
    "16-bit number, low byte first, at data bytes A and A+1). Other well-formed\n"
    "requests get the complement of their opcode alone, and so do plain-framed ones\n"
    "(in plain framing). Answers:\n"
    "get-value: variable set by set-variable (source 0), the selected program 0 to 4\n"
    "(source 8), the clock as set-time set it (source 14), a sensor's value, type,\n"
    "mode or raw reading (sources 9 to 12) from --input and what was set, or a\n"
    "plausible figure; the motor, sensor, display and tone requests change what\n"
    "--state shows, and a rotation sensor on input N turns with motor A, B or C;\n"
    "get-versions: ROM 00 03 00 01, firmware 00 03 00 09 (00 00 00 00 without);\n"
    "battery: --battery; upload-datalog: entry 0 is (0xff, entries), then sensor 1,\n"
    "timer 0, variable 3 and clock entries; datalog-size empties the log.\n"
    "Downloads: delete-firmware (key 01 03 05 07 0b), start-firmware-download\n"
    "(address, image checksum), transfer-data blocks (index from 1, the last 0),\n"
    "unlock-firmware (4c 45 47 4f ae), which answers only an image whose checksum\n"
    "matched and which holds \"Do you byte, when I knock?\"; start-task-download and\n"
    "start-subroutine-download (00 n 00 length) in the selected slot. Statuses:\n"
    "0 stored, 1 not enough memory, 2 bad task or subroutine number, 3 block\n"
    "checksum wrong, 4 image checksum wrong, 6 no download or block out of order.\n"
    "A repeat of the block stored last is answered again, not stored twice.\n"
    "\n";

// The synopsis, wrapped, from the table.
void print_usage(std::FILE *out) {
  std::string line = "usage: rcxsim";
  // Continuation lines start with as many blanks as "usage: rcxsim" has characters, 13. Each item
  // brings its own leading blank, so the brackets line up under the first one.
  const std::size_t indent = line.size();
  for (const Option &o : OPTIONS) {
    if (!o.name) continue;
    std::string item = std::string(" [") + o.name + (o.value ? std::string(" ") + o.value : "") + "]";
    // Breaks before the item that would pass column 100: a line of 95 characters and an item of 10
    // make 105, so the line is printed and the item opens the next one. A sum of exactly 100 still
    // fits.
    if (line.size() + item.size() > 100) {
      std::fprintf(out, "%s\n", line.c_str());
      line = std::string(indent, ' ');
    }
    line += item;
  }
  std::fprintf(out, "%s\n", line.c_str());
}

void print_help(std::FILE *out) {
  print_usage(out);
  std::fputs(INTRO, out);
  for (const Option &o : OPTIONS) {
    if (!o.name) {
      std::fprintf(out, "\n%s\n", o.help);
      continue;
    }
    std::string head = std::string(o.name) + (o.value ? std::string(" ") + o.value : "");
    std::string_view help = o.help;
    // True as long as the option's head still has to be printed beside the text. "--echo MODE" has
    // 11 characters and shares the line with its help, while "--tower-sleep SECONDS" has 21 and
    // stands alone, with all of its help below in the right column.
    bool first = true;
    // A head wider than its column gets a line of its own.
    if (head.size() > 17) {
      std::fprintf(out, "  %s\n", head.c_str());
      first = false;
    }
    while (!help.empty()) {
      std::size_t nl = help.find('\n');
      // On the last piece nl is npos and substr takes all that is left; help is then set to an
      // empty view, which ends the loop.
      std::string_view piece = help.substr(0, nl);
      std::fprintf(out, "  %-17s  %.*s\n", first ? head.c_str() : "", static_cast<int>(piece.size()), piece.data());
      first = false;
      help = nl == std::string_view::npos ? std::string_view() : help.substr(nl + 1);
    }
  }
  std::fputs(ANSWERS, out);
  std::fprintf(out, "  opcode  name                       request  reply\n");
  for (const rcxproto::Opcode &op : rcxproto::OPCODES)
    std::fprintf(out, "  0x%02x    %-26s %-8s %s\n", op.code, op.name, op.request.text, op.reply.text);
}

// False after printing what is wrong. Takes "--opt VALUE" and "--opt=VALUE".
bool parse_args(int argc, char **argv, Options *opts) {
  // Stops at the first error, and main looks at opts.help only after success, so a wrong option
  // anywhere on the line wins over --help.
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    // Replaces the view alone. This is the one short form; other short options end up as
    // unrecognized.
    if (arg == "-h") arg = "--help";
    // Splits at the first '=', so a value may hold more of them: "--input=2=500" gives the name
    // "--input" and, below, the value "2=500". Without a '=' find returns npos and the name is the
    // whole argument.
    std::string_view name = arg.substr(0, arg.find('='));
    const Option *option = nullptr;
    // Names must match in full; abbreviations are not accepted. Group rows have a null name, which
    // must be tested before the comparison.
    for (const Option &o : OPTIONS)
      if (o.name && name == o.name) option = &o;
    // In getopt_long's words, which users of other tools know.
    if (!option && arg.starts_with("-")) {
      std::fprintf(stderr, "rcxsim: unrecognized option '%s'\n", argv[i]);
      return false;
    }
    if (!option) {
      std::fprintf(stderr, "rcxsim: unexpected argument '%s': rcxsim takes options only\n", argv[i]);
      return false;
    }
    // The sizes differ exactly when there is a '=', so "--quiet=" is refused too, although nothing
    // follows it.
    if (!option->value && name.size() != arg.size()) {
      std::fprintf(stderr, "rcxsim: option '%s' doesn't allow an argument\n", option->name);
      return false;
    }
    std::string_view value;
    // "--log=" arrives here with an empty value, which is handed on as it is: refusing it is the
    // setter's task.
    if (option->value && name.size() < arg.size()) {
      value = arg.substr(name.size() + 1);
    } else if (option->value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "rcxsim: option '%s' requires an argument\n", option->name);
        return false;
      }
      // The next argument is taken whatever it looks like, which lets "--write-firmware -" work.
      // Advancing i keeps the value from being read as an option in the next round.
      value = argv[++i];
    }
    if (!option->set(name, value, *opts)) return false;
    // These four do not concern a running tower and are left out of the count. The check after the
    // loop relies on this, so another option that goes with --write-firmware has to be added here.
    if (name != "--write-firmware" && name != "--size" && name != "--help" && name != "--version")
      opts->tower_options++;
  }
  // The combinations are checked after the loop because options may come in any order. An empty
  // firmware_file reliably means that --write-firmware was not given, since text() refuses an
  // empty value.
  if (!opts->firmware_file.empty() && opts->tower_options > 0) {
    std::fprintf(stderr, "rcxsim: --write-firmware writes the file and exits: it takes only --size\n");
    return false;
  }
  if (opts->firmware_size >= 0 && opts->firmware_file.empty()) {
    std::fprintf(stderr, "rcxsim: --size is the size of the image --write-firmware writes\n");
    return false;
  }
  if (opts->settings.tower_sleep_ms > 0 && opts->link == rcxsim::Link::usb) {
    std::fprintf(stderr, "rcxsim: --tower-sleep is for the serial tower; the USB tower does not sleep\n");
    return false;
  }
  return true;
}

// The symbolic link given with --link, removed again when rcxsim ends unless
// someone has meanwhile pointed it elsewhere.
class DeviceLink {
 public:
  // path_ stays empty until create() has succeeded, so the destructor of an unused or failed
  // object touches nothing. Copying is forbidden because each copy would try to remove the same
  // link.
  DeviceLink() = default;
  DeviceLink(const DeviceLink &) = delete;
  DeviceLink &operator=(const DeviceLink &) = delete;
  ~DeviceLink() {
    // The target is compared first, so a link that another rcxsim has since put at the same path
    // stays.
    if (!path_.empty() && points_at(target_)) unlink(path_.c_str());
  }

  // False after printing why. A leftover link (e.g. from a killed run) is
  // replaced; a real file never is.
  bool create(const std::string &path, const std::string &target) {
    struct stat st;
    // lstat looks at the link itself. With stat, a link whose device is gone would seem not to
    // exist, and symlink would then fail with EEXIST. A missing directory gives ENOENT as well and
    // is reported by symlink below.
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "rcxsim: %s exists and is not a symbolic link; not replacing it\n", path.c_str());
        return false;
      }
      if (unlink(path.c_str()) != 0) {
        std::fprintf(stderr, "rcxsim: cannot remove the old link %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
      }
      std::fprintf(stderr, "rcxsim: replaced the old link %s\n", path.c_str());
    } else if (errno != ENOENT) {
      std::fprintf(stderr, "rcxsim: %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    // symlink does not overwrite: should something appear at the path after the check above, this
    // fails instead of replacing it.
    if (symlink(target.c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "rcxsim: cannot create the link %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    // Remembered only now that the link exists, as these two fields are what makes the destructor
    // remove it.
    path_ = path;
    target_ = target;
    return true;
  }

 private:
  bool points_at(const std::string &target) const {
    // readlink cuts a long result short without saying so, so the buffer must be longer than the
    // target. With target "/dev/pts/1" and a buffer of 10 bytes, a link to "/dev/pts/12" would be
    // cut to the same text; with 12 bytes all 11 characters arrive and the comparison fails as it
    // should.
    std::vector<char> buf(target.size() + 2);
    ssize_t n = readlink(path_.c_str(), buf.data(), buf.size());
    // readlink adds no NUL, so the length comes from n. A link that is gone or cannot be read
    // counts as pointing elsewhere.
    return n >= 0 && std::string_view(buf.data(), static_cast<std::size_t>(n)) == target;
  }

  std::string path_;
  std::string target_;
};

// The --log file. Opened without blocking, so that a FIFO that no one reads
// is refused at start instead of holding rcxsim; a reader that stops taking
// lines is waited for no longer than the run may last. A write that fails
// is reported once, and rcxsim ends with status 1.
class LogFile {
 public:
  // False after printing why.
  bool open(const std::string &path) {
    // Kept for the messages of write(), which come long after the start.
    path_ = path;
    fd_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (fd_.valid()) return true;
    if (errno == ENXIO)
      std::fprintf(stderr, "rcxsim: cannot open the log %s: no process reads that FIFO\n", path.c_str());
    else
      std::fprintf(stderr, "rcxsim: cannot open the log %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // False both without --log and after a failed write, so callers need no test of their own and a
  // failure is not reported again with every burst.
  bool active() const { return fd_.valid() && !failed_; }
  bool failed() const { return failed_; }

  // Writes text whole, waiting for a slow reader until the given time.
  void write(const std::string &text, rcxsim::Clock::time_point until) {
    std::size_t done = 0;
    while (active() && done < text.size()) {
      // May take just a part of the text, for instance when a FIFO is nearly full; done then moves
      // on and the loop offers the rest.
      ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        auto now = rcxsim::Clock::now();
        // Giving up here does not set failed_, so a slow reader does not change the exit status.
        // The time is looked at only after a write was refused, so at least one attempt is made
        // even when until has passed.
        if (stop_requested || now >= until) return;  // the reader is not keeping up: the rest is lost
        // Rounded up, because 0.3 ms cut down to 0 would make poll return at once and the loop
        // spin until the time is over.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        struct pollfd pfd = {fd_.get(), POLLOUT, 0};
        // The cap of POLL_MS lets the loop see a stop signal that came just before the poll, and
        // brings the huge remainder of a run without a time limit into the range of int. The
        // result is not needed: whatever ended the wait, the next write shows where things stand.
        poll(&pfd, 1, static_cast<int>(std::min<long long>(left, POLL_MS)));
        continue;
      }
      // A return of 0 sets no errno, so EIO stands in for it.
      std::fprintf(stderr, "rcxsim: cannot write the log %s: %s\n", path_.c_str(),
                   std::strerror(n < 0 ? errno : EIO));
      failed_ = true;
    }
  }

 private:
  std::string path_;
  rcxcomm::UniqueFd fd_;
  bool failed_ = false;
};

// Prints the wire log as it grows: the traffic on standard error, and with
// --log one line per burst with its time and the opcode's name.
class EventPrinter {
 public:
  // Tower and log are held by reference and must outlive the printer; main declares both before
  // it.
  EventPrinter(rcxsim::VirtualTower &tower, LogFile &log, bool quiet) : tower_(tower), log_(log), quiet_(quiet) {}

  // Traffic goes to standard error line by line, but the log's lines are collected and written in
  // one go at the end, so a slow log reader does not hold up the report of the same batch.
  void flush_new(rcxsim::Clock::time_point until) {
    std::vector<rcxsim::Event> fresh = tower_.take_log();
    std::string line, lines;
    for (const rcxsim::Event &e : fresh) {
      const char *way = e.direction == rcxsim::Direction::from_client ? "rx" : "tx";
      std::string hex;
      for (std::uint8_t b : e.bytes) {
        // Exactly a blank, two hex digits and the NUL.
        char digits[4];
        std::snprintf(digits, sizeof digits, " %02x", b);
        hex += digits;
      }
      std::string note = e.note ? std::string(" (") + e.note + ")" : "";
      // Two bytes 55 ff written by the client give "rx 55 ff", with the note, if there is one, in
      // brackets behind. The log's line also has the time in front and the name before the note.
      line = way + hex + note + '\n';
      if (!quiet_) std::fputs(line.c_str(), stderr);
      if (log_.active()) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.6f ", std::chrono::duration<double>(e.time.time_since_epoch()).count());
        lines += stamp + std::string(way) + hex + (e.name ? " " : "") + (e.name ? e.name : "") + note + "\n";
      }
    }
    if (!lines.empty()) log_.write(lines, until);
  }

 private:
  rcxsim::VirtualTower &tower_;
  LogFile &log_;
  bool quiet_;
};

void install_signal_handlers() {
  struct sigaction sa;
  // Zeroing also leaves SA_RESTART off, so a signal cuts short the sleep in main instead of
  // letting it run on. The price is EINTR from write, which LogFile::write answers by trying
  // again.
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // Explicit handlers also override SIG_IGN, which a shell gives its background
  // jobs for SIGINT.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  // A reader of our output that goes away must not kill us before cleaning up.
  std::signal(SIGPIPE, SIG_IGN);
}

// A closed standard input is filled with /dev/null, so that the
// pseudo-terminal cannot land on descriptor 0 and be taken for it.
void fill_stdin() {
  // F_GETFD succeeds on any open descriptor, whatever it refers to, so failure means that 0 is
  // free.
  if (fcntl(STDIN_FILENO, F_GETFD) != -1) return;
  // open returns the lowest free number, which is 0 here. This has to happen before main opens the
  // log or creates the tower, as either could take that number.
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fd != STDIN_FILENO) close(fd);
}

// The outputs are written long after the start: a wrong path is better told at once.
bool writable_outputs(const rcxsim::Settings &s) {
  struct stat st;
  // Nothing is created here: the directory for --program-out must already exist.
  if (!s.program_out.empty() && (stat(s.program_out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                                 access(s.program_out.c_str(), W_OK) != 0)) {
    std::fprintf(stderr, "rcxsim: --program-out %s is not a directory it can write to\n", s.program_out.c_str());
    return false;
  }
  for (auto [option, path] : {std::pair{"--firmware-out", &s.firmware_out}, std::pair{"--state", &s.state_out}}) {
    if (path->empty()) continue;
    // Keeps the slash: "out/fw.bin" gives "out/" and "/fw.bin" gives "/". For a bare "fw.bin"
    // rfind returns npos, which plus 1 wraps to 0, so dir is empty and becomes ".".
    std::string dir = path->substr(0, path->rfind('/') + 1);
    if (dir.empty()) dir = ".";
    // A file that does not exist yet is fine, so a failing stat is no error. The write permission
    // is asked of the directory, also when the file is already there.
    if ((stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) || access(dir.c_str(), W_OK) != 0) {
      std::fprintf(stderr, "rcxsim: %s %s is not a file it can write\n", option, path->c_str());
      return false;
    }
  }
  return true;
}

// One S-record: type, 16-bit address and data, with its count and checksum.
std::string s_record(int type, unsigned address, const std::uint8_t *data, std::size_t length) {
  std::string line = "S" + std::to_string(type);
  // The count covers the two address bytes, the data and the checksum byte, hence the 3. A record
  // of 32 data bytes has 35, written 23 in hex.
  unsigned count = static_cast<unsigned>(length) + 3;
  unsigned sum = count + (address >> 8) + (address & 0xff);
  // Room for six digits and the NUL, which holds as long as the count stays below 256 and the
  // address below 0x10000. Records of 32 bytes and MAX_FIRMWARE see to both.
  char hex[8];
  std::snprintf(hex, sizeof hex, "%02X%04X", count, address);
  line += hex;
  for (std::size_t i = 0; i < length; i++) {
    std::snprintf(hex, sizeof hex, "%02X", data[i]);
    line += hex;
    sum += data[i];
  }
  // The checksum is the complement of the low byte of the sum over count, address and data. For
  // type 9 with address 0x8000 and no data the sum is 03 + 80 + 00 = 83, its complement 7C, and
  // the line "S90380007C".
  std::snprintf(hex, sizeof hex, "%02X\n", ~sum & 0xff);
  return line + hex;
}

// Writes the made-up image as a header, data records of 32 bytes, a count
// and a start record. Exit status: 0, or 1 after saying why.
int write_firmware(const std::string &path, long size) {
  rcxsim::Bytes image = rcxsim::synthetic_firmware(static_cast<std::size_t>(size));
  constexpr std::uint8_t NAME[] = {'r', 'c', 'x', 's', 'i', 'm'};
  std::string text = s_record(0, 0, NAME, sizeof NAME);
  unsigned records = 0;
  // The last record takes what is left: 100 bytes make three records of 32 and one of 4.
  for (std::size_t at = 0; at < image.size(); at += 32, records++)
    text += s_record(1, rcxproto::FIRMWARE_START + static_cast<unsigned>(at), image.data() + at,
                     std::min<std::size_t>(32, image.size() - at));
  // A count record carries the number of data records in its address field. The default size gives
  // 16384 / 32 = 512, written 0200, and the largest image 1024, so 16 bits are enough.
  text += s_record(5, records, nullptr, 0);
  text += s_record(9, rcxproto::FIRMWARE_START, nullptr, 0);

  bool to_stdout = path == "-";
  // Stays empty for standard output, which is thereby not closed on any path out of this function.
  rcxcomm::UniqueFd owned;
  if (!to_stdout) {
    // An existing file is emptied at this point, so a write that fails later leaves a partial file
    // behind.
    owned.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!owned.valid()) {
      std::fprintf(stderr, "rcxsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  int fd = to_stdout ? STDOUT_FILENO : owned.get();
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "rcxsim: cannot write %s: %s\n", to_stdout ? "standard output" : path.c_str(),
                   std::strerror(n < 0 ? errno : EIO));
      return 1;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so its result counts. release() gives
  // up ownership first; otherwise the destructor would close the same number a second time.
  if (!to_stdout && ::close(owned.release()) != 0) {
    std::fprintf(stderr, "rcxsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  if (!to_stdout)
    std::fprintf(stderr, "rcxsim: wrote %s, a firmware image of %ld bytes that rcxsim unlocks\n", path.c_str(), size);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options opts;
  // A wrong command line ends with status 2, failures of the run itself with 1.
  if (!parse_args(argc, argv, &opts)) {
    std::fputs("Try 'rcxsim --help' for more information.\n", stderr);
    return 2;
  }
  if (opts.help) {
    print_help(stdout);
    return 0;
  }
  if (opts.version) {
    std::printf("rcxsim %s\n", RCXCOMM_VERSION);
    return 0;
  }
  if (!opts.firmware_file.empty()) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that goes away is a failed write, said as such
    // A negative size is the mark for --size not given; the setter accepts nothing below
    // MIN_FIRMWARE.
    return write_firmware(opts.firmware_file, opts.firmware_size < 0 ? DEFAULT_FIRMWARE : opts.firmware_size);
  }

  // Installed before the tower and the link exist, so that a signal during the start also ends
  // through the loop below and the destructors, and leaves no link behind.
  install_signal_handlers();
  fill_stdin();
  if (!writable_outputs(opts.settings)) return 1;

  LogFile log;
  if (!opts.log_path.empty() && !log.open(opts.log_path)) return 1;

  // Clients come and go: each must find the line ready for its own settings.
  opts.settings.fresh_line = true;
  // An optional, so that the construction can sit inside the try while the tower lives on until
  // main returns.
  std::optional<rcxsim::VirtualTower> tower;
  try {
    tower.emplace(opts.link, opts.settings);
  } catch (const std::system_error &e) {
    std::fprintf(stderr, "rcxsim: cannot create the virtual tower: %s\n", e.what());
    return 1;
  }
  // Both are set before the path is printed or linked, so a client that learns the device from
  // either finds the chosen behaviour in place.
  tower->set_echo(opts.echo);
  tower->set_rcx(opts.rcx_answers);

  // Declared after the tower and so destroyed before it: the link goes away while the device it
  // names still exists.
  DeviceLink link;
  // Made before the first line of output, so a script that waits for that line can open the link
  // at once.
  if (!opts.link_path.empty() && !link.create(opts.link_path, tower->path())) return 1;

  std::printf("%s\n", tower->path().c_str());
  // Into a pipe, standard output is buffered in full, and a script waiting for the device's name
  // would get it only at exit. The messages that follow go to standard error, so this stays the
  // one line on standard output.
  std::fflush(stdout);
  if (opts.link == rcxsim::Link::usb) {
    std::fprintf(stderr, "rcxsim: USB tower on %s (no echo, RCX %s)\n", tower->path().c_str(),
                 opts.rcx_answers ? "answers" : "silent");
  } else {
    std::fprintf(stderr, "rcxsim: serial tower on %s (echo %s, RCX %s)\n", tower->path().c_str(),
                 echo_name(opts.echo), opts.rcx_answers ? "answers" : "silent");
  }
  if (opts.settings.baud > 0) std::fprintf(stderr, "rcxsim: paced at %d baud\n", opts.settings.baud);
  if (opts.settings.tower_sleep_ms > 0)
    std::fprintf(stderr, "rcxsim: the tower sleeps after %.3g s without traffic\n", opts.settings.tower_sleep_ms / 1000.0);
  if (!opts.link_path.empty()) std::fprintf(stderr, "rcxsim: linked as %s\n", opts.link_path.c_str());

  EventPrinter printer(*tower, log, opts.quiet);
  // The time counts from here, not from the start of the process. Without --seconds the end is the
  // clock's maximum, which the comparison in the loop does not reach.
  rcxsim::Clock::time_point end = opts.seconds > 0 ? rcxsim::Clock::now() + std::chrono::seconds(opts.seconds)
                                                   : rcxsim::Clock::time_point::max();
  while (!stop_requested && !tower->finished()) {
    if (rcxsim::Clock::now() >= end) break;
    usleep(POLL_MS * 1000);
    // Passing the end lets a slow log reader delay this round, but not beyond the time the run may
    // last.
    printer.flush_new(end);
  }
  // Picks up what came in since the last round. As end may be the clock's maximum, the wait for
  // the log is limited to POLL_MS from now, so a stuck reader cannot hold up the exit.
  printer.flush_new(std::min(end, rcxsim::Clock::now() + std::chrono::milliseconds(POLL_MS)));
  if (tower->finished())
    std::fprintf(stderr, "rcxsim: hung up after %d requests\n", opts.settings.hangup_after);
  // A log that could not be written turns even an otherwise good run into status 1; lines dropped
  // for a slow reader do not.
  return log.failed() ? 1 : 0;
}
