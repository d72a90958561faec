// rcxsim: a virtual IR tower with an RCX in front of it, for trying the
// library (or any other client) without hardware.
//
// The first line of standard output is the device to open; every byte that
// crosses the line is then reported on standard error as it happens. Runs
// until SIGINT, SIGTERM or SIGHUP, or until standard input reaches its end.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "virtual_tower.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop_signal(int) { stop_requested = 1; }

constexpr int POLL_MS = 20;

const char USAGE[] =
    "usage: rcxsim [--usb] [--echo full|none|shorter|garbled|extra] [--silent-rcx] [--link PATH]\n";
const char HELP[] =
    "\n"
    "Plays an IR tower and an RCX on a pseudo-terminal. Prints the device to open\n"
    "on the first line of standard output, then reports the traffic on standard\n"
    "error (rx: written by the client, tx: sent to it). Stops on SIGINT, SIGTERM\n"
    "or end of standard input.\n"
    "\n"
    "  --usb          behave as the USB tower: no IR echo (open \"usb\" with RCXUSB=device)\n"
    "  --echo MODE    what the serial tower echoes of each write (default full)\n"
    "  --silent-rcx   the tower works but no RCX answers\n"
    "  --link PATH    also make PATH a symbolic link to the device while running\n";

struct Options {
  rcxsim::Link link = rcxsim::Link::serial;
  rcxsim::Echo echo = rcxsim::Echo::full;
  bool rcx_answers = true;
  std::string link_path;
  bool help = false;
};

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
    auto is = [&](std::string_view name) {
      return arg == name || (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=');
    };

    std::string_view v;
    if (arg == "--help" || arg == "-h") {
      opts->help = true;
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

// Prints the log entries that appeared since the last call.
class EventPrinter {
 public:
  explicit EventPrinter(const rcxsim::VirtualTower &tower) : tower_(tower) {}

  void flush_new() {
    std::vector<rcxsim::Event> fresh = tower_.log_since(printed_);
    std::string line;
    for (const rcxsim::Event &e : fresh) {
      line = e.direction == rcxsim::Direction::from_client ? "rx" : "tx";
      for (std::uint8_t b : e.bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", b);
        line += hex;
      }
      line += '\n';
      std::fputs(line.c_str(), stderr);
    }
    printed_ += fresh.size();
  }

 private:
  const rcxsim::VirtualTower &tower_;
  std::size_t printed_ = 0;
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

// True when standard input is open. A closed one is filled with /dev/null so
// that the pseudo-terminal cannot land on descriptor 0 and be taken for it.
bool stdin_open() {
  if (fcntl(STDIN_FILENO, F_GETFD) != -1) return true;
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fd != STDIN_FILENO) close(fd);
  return false;
}

// Waits up to POLL_MS; false once standard input has reached its end. What is
// typed is read and dropped.
bool stdin_still_open(bool watching) {
  if (!watching) {
    usleep(POLL_MS * 1000);
    return true;
  }
  struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
  int ready = poll(&pfd, 1, POLL_MS);
  if (ready <= 0) return true;  // timed out, or a signal came: the caller checks
  if (pfd.revents & POLLNVAL) return false;
  char buf[256];
  ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n > 0) return true;
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  return false;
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
    return 0;
  }

  install_signal_handlers();
  bool watch_stdin = stdin_open();

  std::optional<rcxsim::VirtualTower> tower;
  try {
    tower.emplace(opts.link);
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
  if (!opts.link_path.empty()) std::fprintf(stderr, "rcxsim: linked as %s\n", opts.link_path.c_str());

  EventPrinter printer(*tower);
  while (!stop_requested && stdin_still_open(watch_stdin)) printer.flush_new();
  printer.flush_new();
  return 0;
}
