// Fault soak of the C++ link and of the C interface: alive checks and
// exchanges through rcxsim, run as a process of its own with its fault
// options, in both link modes.
//
// Every result must be a well-formed reply of at most the asked length or a
// negative status of the exchange. Through the link's rcx_sendrecv, a reply
// that answers another request, or a value the model of the RCX's state
// refutes, may be accepted (it checks form only) and is counted; through the
// C interface (--face c: rcxcomm_open, rcxcomm_exchange, rcxcomm_is_alive),
// whose requests keep the rule that no reply passes for another's, each one
// fails the run. Every call must end within attempts x (time-out + drain
// bound) + 1 s, plus the line's own time on a paced line, and through the C
// interface the wait for an earlier request's answers and the check that may
// precede a request; and write nothing past the maximum it was given.
//
// usage: rcxcomm_link_soak --rcxsim PATH --profiles FILE [--mode serial|usb]
//                          [--face link|c] [--calls N] [--seed N]
//                          [--profile NAME]... [--long]
// Exit status 0 when every check held, 1 when one failed, 2 for usage.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "rcx_comm_internal.h"
#include "rcxcomm/rcx_comm.h"
#include "rcxcomm/rcxcomm.h"
#include "requests.h"
#include "sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using soak::Bytes;

// The link's own time-outs and counts come from the library (rcx_comm_internal.h).
constexpr int SLACK_MS = 1000;
constexpr std::size_t GUARD = 32;
constexpr std::uint8_t GUARD_BYTE = 0xa5;
constexpr int TIMEOUTS[] = {50, 100, 200, 500};
constexpr int CALLS_AFTER_HANGUP = 2;
// rcxsim hangs up only once the line has been quiet for a moment; a client
// that pauses now and then, as programs do, gives it one.
constexpr int PAUSE_EVERY = 5;
constexpr int PAUSE_MS = 300;

using soak::Profile;

struct Tally {
  long calls = 0;
  long good = 0;
  long alive_yes = 0;
  long alive_no = 0;
  long wrong_stale = 0;  // accepted, and it was the answer of the request before
  long wrong_other = 0;  // accepted, and it answers no request of ours
  long after_hangup = 0;
  long reopens = 0;
  std::map<int, long> statuses;
  std::map<int, long> wakeups;
  // Failures of the checks.
  long over_time = 0;
  long past_max = 0;
  long bad_result = 0;
  double longest_s = 0;
  double longest_bound_s = 0;

  long failures() const { return over_time + past_max + bad_result + wrong_refused; }
  // Wrong values accepted where the rule promises none.
  long wrong_refused = 0;
  void add(const Tally &t) {
    calls += t.calls;
    good += t.good;
    alive_yes += t.alive_yes;
    alive_no += t.alive_no;
    wrong_stale += t.wrong_stale;
    wrong_other += t.wrong_other;
    after_hangup += t.after_hangup;
    reopens += t.reopens;
    for (auto [k, v] : t.statuses) statuses[k] += v;
    for (auto [k, v] : t.wakeups) wakeups[k] += v;
    over_time += t.over_time;
    past_max += t.past_max;
    bad_result += t.bad_result;
    wrong_refused += t.wrong_refused;
    longest_s = std::max(longest_s, t.longest_s);
    longest_bound_s = std::max(longest_bound_s, t.longest_bound_s);
  }
};

struct Options {
  std::string rcxsim;
  std::vector<Profile> profiles;
  std::vector<bool> usb_modes = {false, true};
  long calls = 100;
  std::uint64_t seed = 1;
  std::vector<std::string> chosen;
  bool long_mode = false;
  bool c_face = false;  // through the C interface, which keeps the request rule
};

std::string hex(const Bytes &bytes) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < bytes.size() && i < 12; i++) {
    snprintf(b, sizeof b, "%02x ", bytes[i]);
    out += b;
  }
  if (bytes.size() > 12) out += "... ";
  out += "(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// How long a call may take: each attempt its reply wait and one drain, the
// bytes' own time on a paced line (echo and reply, a stale one besides), and
// a second for the rest.
double bound_s(bool usb, int timeout, int attempts, std::size_t request, std::size_t reply, int baud) {
  int wait = usb ? std::max(timeout, RCX_USB_MIN_POLLS) * RCX_USB_POLL_MS : timeout;
  double line = 0;
  if (baud > 0) {
    std::size_t bytes = (usb ? 0 : 2 * request + 5) + 2 * (2 * reply + 5);
    line = static_cast<double>(bytes) * 11.0 / baud;
  }
  return attempts * ((wait + RCX_DRAIN_LIMIT_MS) / 1000.0 + line) + SLACK_MS / 1000.0;
}

// The C interface's bound adds what may come before the request's own
// attempts: the wait for an earlier request's answers (the reply bound, and a
// USB frame's line time) and a check of the alive or battery request, made
// with the request's attempts and time-out.
double c_bound_s(bool usb, int timeout, int attempts, std::size_t request, std::size_t reply, int baud) {
  double frame = usb ? (2.0 * static_cast<double>(request) + 5) * RCX_LINE_BYTE_US / 1e6 : 0;
  return bound_s(usb, timeout, attempts, request, reply, baud) + bound_s(usb, timeout, attempts, 1, 3, baud) +
         RCX_REPLY_BOUND_MS / 1000.0 + frame;
}

class Soak {
 public:
  Soak(const Options &opts, const Profile &profile, bool usb)
      : opts_(opts), profile_(profile), usb_(usb), model_(opts.seed) {}

  Tally run() {
    if (!open()) {
      tally_.bad_result++;
      return tally_;
    }
    Bytes previous;
    for (long i = 0; i < opts_.calls; i++) {
      int status = call(&previous);
      if (profile_.hang_ups() && i % PAUSE_EVERY == PAUSE_EVERY - 1) usleep(PAUSE_MS * 1000);
      // Only a line that is gone refuses a write or fails a read; rcxsim
      // exits a moment after it hangs up.
      bool gone = status == RCX_WRITE_FAIL || status == RCX_READ_FAIL;
      if (gone ? sim_.wait_exit(std::chrono::seconds(3)) >= 0 : !sim_.running()) {
        // The tower hung up: every call must still end in time, and fail.
        for (int k = 0; k < CALLS_AFTER_HANGUP; k++) call(&previous, true);
        close();
        fd_ = -1;
        if (!open()) {
          tally_.bad_result++;
          break;
        }
        tally_.reopens++;
        previous.clear();
      }
    }
    if (fd_ >= 0) close();
    sim_.stop();
    if (profile_.hang_ups() && tally_.reopens == 0) bad("no hang-up met: give more calls");
    return tally_;
  }

 private:
  bool open() {
    std::vector<std::string> args = profile_.options;
    args.insert(args.end(), {"--seed", std::to_string(opts_.seed + static_cast<std::uint64_t>(tally_.reopens))});
    if (usb_) args.push_back("--usb");
    model_.sim_launched();
    // Its traffic report would grow with the soak.
    if (!sim_.start(opts_.rcxsim, args, {.keep_errors = false})) return false;
    if (sim_.device().empty()) {
      fprintf(stderr, "%s printed no device\n", opts_.rcxsim.c_str());
      return false;
    }
    model_.sim_ready();
    if (opts_.c_face) return open_c();
    usb_flag = usb_ ? 1 : 0;
    fd_ = rcx_init(sim_.device().c_str(), 0);
    if (fd_ < 0) {
      fprintf(stderr, "cannot open %s\n", sim_.device().c_str());
      return false;
    }
    if (!usb_) {
      auto start = Clock::now();
      int status = rcx_wakeup_tower(fd_, RCX_WAKEUP_BUDGET_MS);
      tally_.wakeups[status]++;
      check_time("wake-up", start, (RCX_WAKEUP_BUDGET_MS + 500) / 1000.0 + 1.0);
    }
    return true;
  }

  // As a C program opens it: "usb" at RCXUSB, or the serial device, woken.
  // A wake-up that a fault spoils is tried again, as a program would.
  bool open_c() {
    if (usb_) setenv("RCXUSB", sim_.device().c_str(), 1);
    const char *port = usb_ ? "usb" : sim_.device().c_str();
    for (int tries = 0; tries < 3; tries++) {
      auto start = Clock::now();
      fd_ = rcxcomm_open(port);
      check_time("rcxcomm_open", start, (RCX_WAKEUP_BUDGET_MS + 500) / 1000.0 + 1.0);
      tally_.wakeups[fd_ < 0 ? fd_ : 0]++;
      if (fd_ >= 0) return true;
      if (fd_ == RCX_OPEN_FAIL) break;
    }
    fprintf(stderr, "cannot open %s: %s\n", sim_.device().c_str(), rcxcomm_strerror(fd_));
    return false;
  }

  void close() {
    if (opts_.c_face) {
      rcxcomm_close(fd_);
    } else {
      rcx_close(fd_);
    }
    fd_ = -1;
  }

  void check_time(const char *what, Clock::time_point start, double bound) {
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    tally_.longest_s = std::max(tally_.longest_s, took);
    tally_.longest_bound_s = std::max(tally_.longest_bound_s, bound);
    if (took > bound) {
      tally_.over_time++;
      fprintf(stderr, "%s %s %s: %.2f s, bound %.2f s\n", mode(), profile_.name.c_str(), what, took, bound);
    }
  }

  const char *mode() const { return usb_ ? "usb" : "serial"; }

  // The call's status: its result when negative, else 0.
  int call(Bytes *previous, bool hung_up = false) {
    tally_.calls++;
    if (hung_up) tally_.after_hangup++;
    // One call in eight is the library's own alive check.
    if (model_.random().between(0, 7) == 0) {
      auto start = Clock::now();
      int alive = opts_.c_face ? rcxcomm_is_alive(fd_) : rcx_is_alive(fd_, 1);
      check_time("alive check", start,
                 opts_.c_face ? c_bound_s(usb_, RCX_ALIVE_TIMEOUT, RCX_ALIVE_ATTEMPTS, 1, 1, profile_.baud())
                              : bound_s(usb_, RCX_ALIVE_TIMEOUT, RCX_ALIVE_ATTEMPTS, 1, 1, profile_.baud()));
      if (alive == 1) {
        tally_.alive_yes++;
        if (hung_up) bad("rcx_is_alive gave 1 after the tower hung up");
      } else if (alive == 0) {
        tally_.alive_no++;
      } else {
        bad("rcx_is_alive gave " + std::to_string(alive));
      }
      return 0;
    }

    soak::Request r = model_.next();
    int timeout = TIMEOUTS[model_.random().between(0, 3)];
    int attempts = model_.random().between(1, 5);
    int length = 1 + r.reply_length;
    // Mostly the answer's own length; sometimes room for more, which the
    // reply must not use.
    int max = length + (model_.random().between(0, 3) == 0 ? model_.random().between(1, 4) : 0);
    Bytes buf(static_cast<std::size_t>(max) + GUARD, GUARD_BYTE);

    auto start = Clock::now();
    int len = static_cast<int>(r.data.size());
    int n = opts_.c_face ? rcxcomm_exchange(fd_, r.data.data(), len, buf.data(), max, timeout, attempts)
                         : rcx_sendrecv(fd_, r.data.data(), len, buf.data(), max, timeout, attempts, 1);
    auto bound = opts_.c_face ? c_bound_s : bound_s;
    check_time(r.kind, start,
               bound(usb_, timeout, attempts, r.data.size(), static_cast<std::size_t>(length), profile_.baud()));

    if (std::any_of(buf.begin() + max, buf.end(), [](std::uint8_t b) { return b != GUARD_BYTE; })) {
      tally_.past_max++;
      fprintf(stderr, "%s %s %s: written past its maximum of %d\n", mode(), profile_.name.c_str(), r.kind, max);
    }
    if (n < 0) {
      model_.failed();
      tally_.statuses[n]++;
      if (n != RCX_BAD_ECHO && n != RCX_NO_RESPONSE && n != RCX_BAD_RESPONSE && n != RCX_WRITE_FAIL &&
          n != RCX_READ_FAIL)
        bad(std::string(r.kind) + " gave the status " + std::to_string(n));
    } else if (n > max) {
      bad(std::string(r.kind) + " gave " + std::to_string(n) + " bytes for a maximum of " + std::to_string(max));
    } else if (hung_up) {
      bad(std::string(r.kind) + " gave a reply after the tower hung up");
    } else {
      Bytes got(buf.begin(), buf.begin() + n);
      std::string wrong = model_.check(got);
      if (wrong.empty()) {
        tally_.good++;
      } else {
        if (got == *previous) {
          tally_.wrong_stale++;
        } else {
          tally_.wrong_other++;
        }
        if (opts_.c_face) tally_.wrong_refused++;
        // A few, so that a run shows what kind of frame gets through.
        if (opts_.c_face || tally_.wrong_stale + tally_.wrong_other <= 3)
          fprintf(stderr, "%s %s %s: accepted %s: %s\n", mode(), profile_.name.c_str(), r.kind, hex(got).c_str(),
                  wrong.c_str());
      }
      *previous = got;
    }
    return n < 0 ? n : 0;
  }

  void bad(const std::string &what) {
    tally_.bad_result++;
    fprintf(stderr, "%s %s: %s\n", mode(), profile_.name.c_str(), what.c_str());
  }

  const Options &opts_;
  const Profile &profile_;
  bool usb_;
  soak::Model model_;
  testkit::SimProcess sim_;
  int fd_ = -1;
  Tally tally_;
};

void print_row(const char *mode, const char *profile, const Tally &t) {
  std::string statuses;
  for (auto [code, count] : t.statuses) statuses += " " + std::to_string(code) + ":" + std::to_string(count);
  std::string wakeups;
  for (auto [code, count] : t.wakeups) wakeups += " " + std::to_string(code) + ":" + std::to_string(count);
  printf("%-7s %-11s calls %5ld good %5ld alive %ld/%ld wrong-accepted %ld (stale %ld, other %ld)"
         " statuses%s wake-ups%s reopens %ld after-hang-up %ld longest %.2f s (bound up to %.2f s)"
         " | over-time %ld past-max %ld bad %ld wrong %ld\n",
         mode, profile, t.calls, t.good, t.alive_yes, t.alive_yes + t.alive_no, t.wrong_stale + t.wrong_other,
         t.wrong_stale, t.wrong_other, statuses.empty() ? " none" : statuses.c_str(),
         wakeups.empty() ? " none" : wakeups.c_str(), t.reopens, t.after_hangup, t.longest_s, t.longest_bound_s,
         t.over_time, t.past_max, t.bad_result, t.wrong_refused);
  fflush(stdout);
}

int usage() {
  fputs("usage: rcxcomm_link_soak --rcxsim PATH --profiles FILE [--mode serial|usb] [--face link|c] [--calls N] "
        "[--seed N] [--profile NAME]... [--long]\n",
        stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Options opts;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--long") {
      opts.long_mode = true;
      continue;
    }
    if (!value) return usage();
    i++;
    if (a == "--rcxsim") {
      opts.rcxsim = value;
    } else if (a == "--profiles") {
      if (!soak::read_profiles(value, &opts.profiles)) return 2;
    } else if (a == "--mode" && (std::strcmp(value, "serial") == 0 || std::strcmp(value, "usb") == 0)) {
      opts.usb_modes = {std::strcmp(value, "usb") == 0};
    } else if (a == "--face" && (std::strcmp(value, "link") == 0 || std::strcmp(value, "c") == 0)) {
      opts.c_face = std::strcmp(value, "c") == 0;
    } else if (a == "--calls") {
      opts.calls = std::atol(value);
    } else if (a == "--seed") {
      opts.seed = std::strtoull(value, nullptr, 10);
    } else if (a == "--profile") {
      opts.chosen.push_back(value);
    } else {
      return usage();
    }
  }
  if (opts.rcxsim.empty() || opts.profiles.empty() || opts.calls < 1) return usage();
  for (const std::string &name : opts.chosen)
    if (std::none_of(opts.profiles.begin(), opts.profiles.end(), [&](const Profile &p) { return name == p.name; })) {
      fprintf(stderr, "no profile %s\n", name.c_str());
      return usage();
    }

  Tally total;
  for (bool usb : opts.usb_modes) {
    for (const Profile &p : opts.profiles) {
      bool chosen = opts.chosen.empty()
                        ? (!p.long_only || opts.long_mode)
                        : std::find(opts.chosen.begin(), opts.chosen.end(), p.name) != opts.chosen.end();
      if (!chosen) continue;
      Tally t = Soak(opts, p, usb).run();
      print_row(usb ? "usb" : "serial", p.name.c_str(), t);
      total.add(t);
    }
  }
  print_row("all", "", total);
  return total.failures() == 0 ? 0 : 1;
}
