// rcxsim: a virtual IR tower with an RCX in front of it, for trying the
// library (or any other client) without hardware.
//
// The first line of standard output is the device to open; every byte that
// crosses the line is then reported on standard error as it happens. Runs
// until SIGINT, SIGTERM or SIGHUP, or --seconds; the end of standard input
// does not stop it, so that it can run in the background of a script.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rcxcomm/rcx_version.h"
#include "virtual_tower.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) { stop_requested = 1; }

constexpr int POLL_MS = 20;

const char USAGE[] =
    "usage: rcxsim [--usb] [--echo MODE] [--silent-rcx] [--link PATH] [--baud N] [--reply-delay MS]\n"
    "              [--latency MS]\n"
    "              [--seed N] [--drop P] [--corrupt P] [--short-echo P] [--no-reply P] [--late P]\n"
    "              [--stale P] [--noise MS] [--hangup-after N] [--log FILE] [--seconds N]\n"
    "              [--battery MV] [--datalog N] [--strict-toggle] [--version] [--help]\n";
const char HELP[] =
    "\n"
    "Plays an IR tower and an RCX on a pseudo-terminal. Prints the device to open\n"
    "on the first line of standard output, then reports the traffic on standard\n"
    "error (rx: written by the client, tx: sent to it). Runs until SIGINT, SIGTERM\n"
    "or SIGHUP, or --seconds; the end of standard input does not stop it. Clients\n"
    "may open and close the serial tower one after another, as often as they like.\n"
    "\n"
    "The tower:\n"
    "  --usb              the USB tower: no IR echo (open \"usb\" with RCXUSB=device)\n"
    "  --echo MODE        what the serial tower echoes of each burst it hears:\n"
    "                     full (default), none, shorter, garbled, extra\n"
    "  --silent-rcx       the tower works but no RCX answers\n"
    "  --link PATH        also make PATH a symbolic link to the device while running\n"
    "  --baud N           send at the speed of an N-baud line, 11 bits a byte (2400: the\n"
    "                     real line); serial: each echo byte a byte time after its request\n"
    "                     byte, the reply after the echo; USB: the reply once the request\n"
    "                     would have crossed the IR link. Default: at once\n"
    "  --reply-delay MS   the RCX thinks this long before each reply (default 0)\n"
    "  --latency MS       every byte to and from the client takes MS longer on its way,\n"
    "                     as through a network path (default 0)\n"
    "  --log FILE         append one line per burst: monotonic seconds, rx or tx, the\n"
    "                     bytes in hex, and the opcode's name when it is a request or reply\n"
    "  --seconds N        stop after N seconds\n"
    "\n"
    "Faults, each a probability P (0 to 1) per request, the same for the same --seed:\n"
    "  --seed N           seed of the faults and the noise (default 1)\n"
    "  --drop P           one byte of the reply is lost\n"
    "  --corrupt P        one bit of one reply byte flips\n"
    "  --short-echo P     the echo lacks its last byte\n"
    "  --no-reply P       the RCX stays silent\n"
    "  --late P           the reply comes 600 ms late, past any reply time-out\n"
    "  --stale P          the previous reply comes again before this one\n"
    "  --noise MS         a random byte every MS ms (at most one per byte time)\n"
    "  --hangup-after N   after answering N requests the tower hangs up and rcxsim exits\n"
    "\n"
    "The RCX:\n"
    "  --battery MV       the battery reading in millivolts (default 9000)\n"
    "  --datalog N        the datalog holds N entries besides its size entry (default 0)\n"
    "  --strict-toggle    ignore a request whose opcode byte equals the last one's, as\n"
    "                     the real RCX does (clients set 0x08 on a repeated opcode)\n"
    "  --version          print the version and exit\n"
    "  --help             print this help and exit\n"
    "\n"
    "It answers complement-framed requests as below (opcode with 0x08 clear; request:\n"
    "data bytes with the opcode; reply: data bytes after the reply's opcode, which is\n"
    "the complement of the request's). Other well-formed requests get the complement\n"
    "of their opcode alone, and so do plain-framed ones (in plain framing). Answers:\n"
    "get-value: variable set by set-variable (source 0) or a plausible figure;\n"
    "get-versions: ROM 00 03 00 01, firmware 00 03 00 09; downloads: status 0, 3 for\n"
    "a block with a wrong checksum; battery: --battery; upload-datalog: entry 0 is\n"
    "(0xff, entries); datalog-size empties the log.\n"
    "\n";

struct Options {
  rcxsim::Link link = rcxsim::Link::serial;
  rcxsim::Echo echo = rcxsim::Echo::full;
  bool rcx_answers = true;
  std::string link_path;
  std::string log_path;
  long seconds = 0;
  rcxsim::Settings settings;
  bool help = false;
  bool version = false;
};

void print_table(std::FILE *out) {
  std::fprintf(out, "  opcode  name                       request  reply\n");
  for (const rcxproto::Opcode &op : rcxproto::OPCODES) {
    char request[16];
    char reply[16];
    if (op.request == rcxproto::REQUEST_6_PLUS_LEN)
      std::snprintf(request, sizeof request, "6+len");
    else
      std::snprintf(request, sizeof request, "%d", op.request);
    if (op.reply == rcxproto::REPLY_3_TIMES_COUNT)
      std::snprintf(reply, sizeof reply, "3*count");
    else if (op.reply == rcxproto::REPLY_NONE)
      std::snprintf(reply, sizeof reply, "none");
    else
      std::snprintf(reply, sizeof reply, "%d", op.reply);
    std::fprintf(out, "  0x%02x    %-26s %-8s %s\n", op.code, op.name, request, reply);
  }
}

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
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<double> parse_probability(std::string_view text) {
  std::string copy(text);
  char *end = nullptr;
  errno = 0;
  double p = std::strtod(copy.c_str(), &end);
  if (copy.empty() || errno != 0 || *end != '\0' || !(p >= 0 && p <= 1)) return std::nullopt;
  return p;
}

// False after printing what is wrong.
bool parse_args(int argc, char **argv, Options *opts) {
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    // Accepts both "--opt VALUE" and "--opt=VALUE".
    auto value = [&](std::string_view name, std::string_view *out) {
      if (arg == name) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "rcxsim: %s needs a value\n", argv[i]);
          return false;
        }
        *out = argv[++i];
        return true;
      }
      *out = arg.substr(name.size() + 1);
      return true;
    };
    std::string_view v;
    auto is = [&](std::string_view name) {
      return arg == name || (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=');
    };

    auto whole = [&](std::string_view name, long low, long high, auto *out) {
      if (!value(name, &v)) return false;
      std::optional<long> n = parse_number<long>(v, low, high);
      if (!n) {
        std::fprintf(stderr, "rcxsim: %.*s needs a whole number from %ld to %ld, not '%.*s'\n",
                     static_cast<int>(name.size()), name.data(), low, high, static_cast<int>(v.size()), v.data());
        return false;
      }
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(*n);
      return true;
    };
    auto chance = [&](std::string_view name, double *out) {
      if (!value(name, &v)) return false;
      std::optional<double> p = parse_probability(v);
      if (!p) {
        std::fprintf(stderr, "rcxsim: %.*s needs a probability from 0 to 1, not '%.*s'\n",
                     static_cast<int>(name.size()), name.data(), static_cast<int>(v.size()), v.data());
        return false;
      }
      *out = *p;
      return true;
    };
    rcxsim::Settings &set = opts->settings;
    constexpr long DAY_MS = 86400000;
    if (arg == "--help" || arg == "-h") {
      opts->help = true;
    } else if (arg == "--version") {
      opts->version = true;
    } else if (arg == "--strict-toggle") {
      set.strict_toggle = true;
    } else if (is("--baud")) {
      if (!whole("--baud", 1, 1000000, &set.baud)) return false;
    } else if (is("--latency")) {
      if (!whole("--latency", 0, 60000, &set.latency_ms)) return false;
    } else if (is("--reply-delay")) {
      if (!whole("--reply-delay", 0, DAY_MS, &set.reply_delay_ms)) return false;
    } else if (is("--seed")) {
      if (!value("--seed", &v)) return false;
      std::optional<std::uint64_t> seed = parse_number<std::uint64_t>(v, 0, UINT64_MAX);
      if (!seed) {
        std::fprintf(stderr, "rcxsim: --seed needs a whole number, not '%.*s'\n", static_cast<int>(v.size()), v.data());
        return false;
      }
      set.seed = *seed;
    } else if (is("--drop")) {
      if (!chance("--drop", &set.drop)) return false;
    } else if (is("--corrupt")) {
      if (!chance("--corrupt", &set.corrupt)) return false;
    } else if (is("--short-echo")) {
      if (!chance("--short-echo", &set.short_echo)) return false;
    } else if (is("--no-reply")) {
      if (!chance("--no-reply", &set.no_reply)) return false;
    } else if (is("--late")) {
      if (!chance("--late", &set.late)) return false;
    } else if (is("--stale")) {
      if (!chance("--stale", &set.stale)) return false;
    } else if (is("--noise")) {
      if (!whole("--noise", 1, DAY_MS, &set.noise_ms)) return false;
    } else if (is("--hangup-after")) {
      if (!whole("--hangup-after", 1, 1000000000, &set.hangup_after)) return false;
    } else if (is("--battery")) {
      if (!whole("--battery", 0, 65535, &set.battery_mv)) return false;
    } else if (is("--datalog")) {
      if (!whole("--datalog", 0, 65534, &set.datalog)) return false;
    } else if (is("--seconds")) {
      if (!whole("--seconds", 1, 100000000, &opts->seconds)) return false;
    } else if (is("--log")) {
      if (!value("--log", &v)) return false;
      if (v.empty()) {
        std::fprintf(stderr, "rcxsim: --log needs a file name\n");
        return false;
      }
      opts->log_path = v;
    } else if (arg == "--usb") {
      opts->link = rcxsim::Link::usb;
    } else if (arg == "--silent-rcx") {
      opts->rcx_answers = false;
    } else if (is("--echo")) {
      if (!value("--echo", &v)) return false;
      std::optional<rcxsim::Echo> echo = parse_echo(v);
      if (!echo) {
        std::fprintf(stderr, "rcxsim: unknown echo mode '%.*s'\n", static_cast<int>(v.size()), v.data());
        return false;
      }
      opts->echo = *echo;
    } else if (is("--link")) {
      if (!value("--link", &v)) return false;
      if (v.empty()) {
        std::fprintf(stderr, "rcxsim: --link needs a path\n");
        return false;
      }
      opts->link_path = v;
    } else {
      std::fprintf(stderr, "rcxsim: unknown argument '%s'\n", argv[i]);
      return false;
    }
  }
  return true;
}

// The symbolic link given with --link, removed again when rcxsim ends unless
// someone has meanwhile pointed it elsewhere.
class DeviceLink {
 public:
  DeviceLink() = default;
  DeviceLink(const DeviceLink &) = delete;
  DeviceLink &operator=(const DeviceLink &) = delete;
  ~DeviceLink() {
    if (!path_.empty() && points_at(target_)) unlink(path_.c_str());
  }

  // False after printing why. A leftover link (e.g. from a killed run) is
  // replaced; a real file never is.
  bool create(const std::string &path, const std::string &target) {
    struct stat st;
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
    if (symlink(target.c_str(), path.c_str()) != 0) {
      std::fprintf(stderr, "rcxsim: cannot create the link %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    path_ = path;
    target_ = target;
    return true;
  }

 private:
  bool points_at(const std::string &target) const {
    std::vector<char> buf(target.size() + 2);
    ssize_t n = readlink(path_.c_str(), buf.data(), buf.size());
    return n >= 0 && std::string_view(buf.data(), static_cast<std::size_t>(n)) == target;
  }

  std::string path_;
  std::string target_;
};

using Clock = std::chrono::steady_clock;

// The --log file. Opened without blocking, so that a FIFO that no one reads
// is refused at start instead of holding rcxsim; a reader that stops taking
// lines is waited for no longer than the run may last. A write that fails
// is reported once, and rcxsim ends with status 1.
class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile &) = delete;
  LogFile &operator=(const LogFile &) = delete;
  ~LogFile() {
    if (fd_ >= 0) close(fd_);
  }

  // False after printing why.
  bool open(const std::string &path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd_ >= 0) return true;
    if (errno == ENXIO)
      std::fprintf(stderr, "rcxsim: cannot open the log %s: no process reads that FIFO\n", path.c_str());
    else
      std::fprintf(stderr, "rcxsim: cannot open the log %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool active() const { return fd_ >= 0 && !failed_; }
  bool failed() const { return failed_; }

  // Writes text whole, waiting for a slow reader until the given time.
  void write(const std::string &text, Clock::time_point until) {
    std::size_t done = 0;
    while (active() && done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        auto now = Clock::now();
        if (stop_requested || now >= until) return;  // the reader is not keeping up: the rest is lost
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        struct pollfd pfd = {fd_, POLLOUT, 0};
        poll(&pfd, 1, static_cast<int>(std::min<long long>(left, POLL_MS)));
        continue;
      }
      std::fprintf(stderr, "rcxsim: cannot write the log %s: %s\n", path_.c_str(),
                   std::strerror(n < 0 ? errno : EIO));
      failed_ = true;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool failed_ = false;
};

// Prints the wire log as it grows: the traffic on standard error, and with
// --log one line per burst with its time and the opcode's name.
class EventPrinter {
 public:
  EventPrinter(rcxsim::VirtualTower &tower, LogFile &log) : tower_(tower), log_(log) {}

  void flush_new(Clock::time_point until) {
    std::vector<rcxsim::Event> fresh = tower_.take_log();
    std::string line, lines;
    for (const rcxsim::Event &e : fresh) {
      const char *way = e.direction == rcxsim::Direction::from_client ? "rx" : "tx";
      std::string hex;
      for (std::uint8_t b : e.bytes) {
        char digits[4];
        std::snprintf(digits, sizeof digits, " %02x", b);
        hex += digits;
      }
      line = way + hex + '\n';
      std::fputs(line.c_str(), stderr);
      if (log_.active()) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.6f ", std::chrono::duration<double>(e.time.time_since_epoch()).count());
        lines += stamp + std::string(way) + hex + (e.name ? " " : "") + (e.name ? e.name : "") + "\n";
      }
    }
    if (!lines.empty()) log_.write(lines, until);
  }

 private:
  rcxsim::VirtualTower &tower_;
  LogFile &log_;
};

void install_signal_handlers() {
  struct sigaction sa;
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
  if (fcntl(STDIN_FILENO, F_GETFD) != -1) return;
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fd != STDIN_FILENO) close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  Options opts;
  if (!parse_args(argc, argv, &opts)) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  if (opts.help) {
    std::fputs(USAGE, stdout);
    std::fputs(HELP, stdout);
    print_table(stdout);
    return 0;
  }
  if (opts.version) {
    std::printf("rcxsim %s\n", RCXCOMM_VERSION);
    return 0;
  }

  install_signal_handlers();
  fill_stdin();

  LogFile log;
  if (!opts.log_path.empty() && !log.open(opts.log_path)) return 1;

  // Clients come and go: each must find the line ready for its own settings.
  opts.settings.fresh_line = true;
  std::optional<rcxsim::VirtualTower> tower;
  try {
    tower.emplace(opts.link, opts.settings);
  } catch (const std::system_error &e) {
    std::fprintf(stderr, "rcxsim: cannot create the virtual tower: %s\n", e.what());
    return 1;
  }
  tower->set_echo(opts.echo);
  tower->set_rcx(opts.rcx_answers);

  DeviceLink link;
  if (!opts.link_path.empty() && !link.create(opts.link_path, tower->path())) return 1;

  std::printf("%s\n", tower->path().c_str());
  std::fflush(stdout);
  if (opts.link == rcxsim::Link::usb) {
    std::fprintf(stderr, "rcxsim: USB tower on %s (no echo, RCX %s)\n", tower->path().c_str(),
                 opts.rcx_answers ? "answers" : "silent");
  } else {
    std::fprintf(stderr, "rcxsim: serial tower on %s (echo %s, RCX %s)\n", tower->path().c_str(),
                 echo_name(opts.echo), opts.rcx_answers ? "answers" : "silent");
  }
  if (opts.settings.baud > 0) std::fprintf(stderr, "rcxsim: paced at %d baud\n", opts.settings.baud);
  if (!opts.link_path.empty()) std::fprintf(stderr, "rcxsim: linked as %s\n", opts.link_path.c_str());

  EventPrinter printer(*tower, log);
  Clock::time_point end =
      opts.seconds > 0 ? Clock::now() + std::chrono::seconds(opts.seconds) : Clock::time_point::max();
  while (!stop_requested && !tower->finished()) {
    if (Clock::now() >= end) break;
    usleep(POLL_MS * 1000);
    printer.flush_new(end);
  }
  printer.flush_new(std::min(end, Clock::now() + std::chrono::milliseconds(POLL_MS)));
  if (tower->finished())
    std::fprintf(stderr, "rcxsim: hung up after %d requests\n", opts.settings.hangup_after);
  return log.failed() ? 1 : 0;
}
