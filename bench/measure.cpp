// rcxcomm_measure: the link measured side by side with what the line and the
// operating system allow, against rcxsim as its own process (paced as the
// real line, or answering at once). Each row is printed as one tab-separated line:
//   row, case, measured, reference, ratio, goal, verdict, system calls
// scripts/bench gathers these lines (and the Java ones) into one table.
//
// Rounds alternate between the two sides of a row, so that noise from the
// machine falls on both; each figure is the median of the rounds.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "counters.h"
#include "globals.h"
#include "rcxcomm/rcx_comm.h"
#include "rcxcomm/rcxcomm.h"
#include "rcx_comm_frame.h"
#include "sim_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// 11 bits (start, 8 data, parity, stop) at 2400 baud.
constexpr double BYTE_TIME_S = 11.0 / 2400.0;

struct Options {
  int rounds = 9;
  bool quick = false;
  std::string rcxsim;
  std::set<int> rows;  // empty: all
};

Options opts;

bool wanted(int row) { return opts.rows.empty() || opts.rows.count(row) != 0; }

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of the calling thread, user and system.
double thread_cpu_s() {
  struct rusage ru;
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string fmt(const char *format, double value) {
  char buf[64];
  snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string fmt_time(double s) {
  if (s >= 1) return fmt("%.3f s", s);
  if (s >= 1e-3) return fmt("%.2f ms", s * 1e3);
  if (s >= 1e-6) return fmt("%.1f us", s * 1e6);
  return fmt("%.0f ns", s * 1e9);
}

void emit(int row, const std::string &what, const std::string &measured, const std::string &reference,
          const std::string &ratio, const std::string &goal, const std::string &verdict,
          const std::string &syscalls) {
  printf("%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row, what.c_str(), measured.c_str(), reference.c_str(),
         ratio.c_str(), goal.c_str(), verdict.c_str(), syscalls.c_str());
  fflush(stdout);
}

void emit_missing(int row, const std::string &what, const std::string &why) {
  emit(row, what, "-", "-", "-", "-", "not measured: " + why, "-");
}

std::string verdict_at_most(double ratio, double goal, long failures) {
  if (failures) return "FAILED (" + std::to_string(failures) + " bad exchanges)";
  return ratio <= goal ? "ok" : "MISSED";
}

Bytes frame_of(const Bytes &data) {
  Bytes frame(rcx_frame_size(data.size()));
  frame.resize(static_cast<std::size_t>(
      rcx_frame(frame.data(), data, Framing::complement)));
  return frame;
}

Bytes sample_data(int len, std::uint8_t first) {
  Bytes data(static_cast<std::size_t>(len));
  for (int i = 0; i < len; i++) data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first + 7 * i);
  return data;
}

// --- the bare baseline: the same bytes, no checking, no retries ---

// Reads until n bytes are in or timeout ms pass without one. A blocking
// descriptor waits first; a non-blocking one (USB) reads first and waits only
// when nothing is there, which is the fewest calls either can make.
int bare_read(int fd, std::uint8_t *buf, int n, int timeout, bool read_first = false) {
  int count = 0;
  while (count < n) {
    if (read_first) {
      ssize_t got = read(fd, buf + count, static_cast<std::size_t>(n - count));
      if (got > 0) {
        count += static_cast<int>(got);
        continue;
      }
      if (got == 0 || errno != EAGAIN) break;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout) <= 0) break;
    if (read_first) continue;
    ssize_t got = read(fd, buf + count, static_cast<std::size_t>(n - count));
    if (got <= 0) break;
    count += static_cast<int>(got);
  }
  return count;
}

// Reads and discards until timeout ms pass without a byte.
void bare_drain(int fd, int timeout) {
  std::uint8_t buf[4096];
  for (;;) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout) <= 0) return;
    if (read(fd, buf, sizeof buf) <= 0) return;
  }
}

// One exchange: the request frame out, the echo back on a serial tower, the
// reply of reply_len raw bytes in. The 50 us pause after a USB write is the one
// the library's USB write makes. True when every byte came.
bool bare_exchange(int fd, bool usb, const Bytes &request, int reply_len, int timeout) {
  std::uint8_t buf[4096];
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
  if (usb) {
    usleep(50);
  } else if (bare_read(fd, buf, static_cast<int>(request.size()), 100) != static_cast<int>(request.size())) {
    return false;
  }
  return bare_read(fd, buf, reply_len, timeout, usb) == reply_len;
}

// --- side by side ---

struct Sides {
  double lib = 0;    // median seconds per operation, library
  double base = 0;   // the same, baseline
  double ratio = 0;  // median of lib / base over the pairs of neighbouring rounds
  long lib_failed = 0;
  long base_failed = 0;
};

// Runs rounds of n operations on each side, alternating which side goes first.
// Each operation returns false when it failed.
Sides side_by_side(int rounds, int n, const std::function<bool()> &lib, const std::function<bool()> &base) {
  std::vector<double> lib_t, base_t;
  Sides s;
  auto run = [n](const std::function<bool()> &op, std::vector<double> &times, long &failed) {
    double t0 = now_s();
    for (int i = 0; i < n; i++)
      if (!op()) failed++;
    times.push_back((now_s() - t0) / n);
  };
  for (int r = 0; r < rounds; r++) {
    if (r % 2 == 0) {
      run(lib, lib_t, s.lib_failed);
      run(base, base_t, s.base_failed);
    } else {
      run(base, base_t, s.base_failed);
      run(lib, lib_t, s.lib_failed);
    }
  }
  s.lib = median(lib_t);
  s.base = median(base_t);
  // Each pair ran back to back, so its ratio cancels the machine's slower
  // drift, which the two medians alone would not.
  std::vector<double> pairs;
  for (std::size_t i = 0; i < lib_t.size(); i++) pairs.push_back(lib_t[i] / base_t[i]);
  s.ratio = median(pairs);
  return s;
}

bench::Counts count_calls(int n, const std::function<bool()> &op) {
  bench::count_start();
  for (int i = 0; i < n; i++) op();
  return bench::count_stop();
}

std::string calls_pair(const bench::Counts &lib, const bench::Counts &base, int n) {
  return "lib " + lib.describe(n) + " / base " + base.describe(n);
}

const Bytes ALIVE_REQUEST = {0x10};
const Bytes ALIVE_FRAME = frame_of({0x10});
// What an RCX answers to the alive check: the complement of its opcode.
const Bytes ALIVE_REPLY_FRAME = frame_of({0xef});

// The towers rcxsim plays: paced as a 2400-baud line, or answering at once,
// with or without an RCX.
std::vector<std::string> sim_args(bool usb, bool paced, bool silent = false) {
  std::vector<std::string> args;
  if (paced) args.insert(args.end(), {"--baud", "2400"});
  if (usb) args.push_back("--usb");
  if (silent) args.push_back("--silent-rcx");
  return args;
}

// An open tower on a fresh rcxsim, woken when serial; fd is -1 and why() says
// what failed otherwise.
class SimTower {
 public:
  // Its traffic report goes to /dev/null, as it always has here.
  SimTower(bool usb, bool paced, bool silent = false)
      : sim_(opts.rcxsim, sim_args(usb, paced, silent), {.keep_errors = false}) {
    if (opts.rcxsim.empty()) {
      why_ = "no rcxsim given";
    } else if (sim_.device().empty()) {
      why_ = "rcxsim did not start";
    } else if ((fd_ = rcx_init(sim_.device().c_str(), 0)) < 0) {
      why_ = "cannot open " + sim_.device();
    } else if (!usb && rcx_wakeup_tower(fd_, RCX_WAKEUP_BUDGET_MS) != 0) {
      why_ = "the tower did not wake";
    }
  }
  ~SimTower() {
    if (fd_ >= 0) rcx_close(fd_);
  }
  SimTower(const SimTower &) = delete;
  SimTower &operator=(const SimTower &) = delete;
  // The descriptor, or -1 with why() saying what went wrong.
  int fd() const { return why_.empty() ? fd_ : -1; }
  const std::string &why() const { return why_; }

 private:
  testkit::SimProcess sim_;
  int fd_ = -1;
  std::string why_;
};

// One new request through the request engine, answered at its first
// attempt: what every face of the library makes of a request.
bool engine_request(int fd, rcx_request_state &state, const Bytes &request, int reply_data, int timeout) {
  std::uint8_t reply[RCX_BUFSIZE];
  rcx_request r = {request.data(), static_cast<int>(request.size()), reply, reply_data, reply_data, timeout, 1};
  return rcx_attempt(fd, state, r, 1).status == RCX_OK;
}

// The engine's session, started by its first request (an alive exchange
// precedes it), so that the calls measured are requests alone.
rcx_request_state started_session(int fd) {
  rcx_request_state state{};
  engine_request(fd, state, ALIVE_REQUEST, 1, 50);
  return state;
}

// --- row 4: unpaced alive check ---

void row4(bool usb, bool engine) {
  std::string what = std::string(engine ? "unpaced alive request through rcx_attempt" : "unpaced alive check") +
                     (usb ? ", USB" : ", serial");
  Globals globals(usb ? 1 : 0);
  SimTower tower(usb, false);
  if (tower.fd() < 0) return emit_missing(4, what, tower.why());
  const int fd = tower.fd();
  // Many short rounds: the peer's and the client's wake-ups drift, and short
  // alternating rounds put both sides under the same drift.
  const int n = opts.quick ? 20 : 25;
  rcx_request_state state = started_session(fd);
  auto lib = [fd, engine, &state] {
    return engine ? engine_request(fd, state, ALIVE_REQUEST, 1, 50) : rcx_is_alive(fd, 1) == 1;
  };
  auto base = [fd, usb] {
    return bare_exchange(fd, usb, ALIVE_FRAME, static_cast<int>(ALIVE_REPLY_FRAME.size()), 50);
  };
  side_by_side(1, n, lib, base);  // warm caches and rcxsim
  Sides s = side_by_side(opts.quick ? 1 : 20 * opts.rounds, n, lib, base);
  bench::Counts lc = count_calls(50, lib), bc = count_calls(50, base);
  const double ratio = s.ratio;
  const double goal = usb ? 1.10 : 1.05;
  emit(4, what, fmt_time(s.lib), "bare " + fmt_time(s.base), fmt("%.3f", ratio), fmt("<= %.2f", goal),
       verdict_at_most(ratio, goal, s.lib_failed + s.base_failed), calls_pair(lc, bc, 50));
}

// --- row 6: CPU while waiting on a silent tower ---

void row6(bool usb) {
  const char *what = usb ? "CPU while waiting, USB (receive, time-out 500)"
                         : "CPU while waiting, serial (receive, time-out 500)";
  Globals globals(usb ? 1 : 0);
  SimTower tower(usb, false, true);
  if (tower.fd() < 0) return emit_missing(6, what, tower.why());
  const int fd = tower.fd();
  std::vector<double> lib_load, base_load, lib_wall, slice_load;
  const int rounds = opts.quick ? 1 : std::max(3, opts.rounds / 3);
  for (int r = 0; r < rounds; r++) {
    std::uint8_t buf[8];
    double w0 = now_s(), c0 = thread_cpu_s();
    int got = rcx_recv(fd, buf, 1, 500, 1);
    double wall = now_s() - w0, cpu = thread_cpu_s() - c0;
    if (got != RCX_NO_RESPONSE) return emit_missing(6, what, "the silent tower answered");
    lib_load.push_back(cpu / wall);
    lib_wall.push_back(wall);
    // Side by side: a bare wait on the same descriptor for as long.
    w0 = now_s();
    c0 = thread_cpu_s();
    struct pollfd pfd = {fd, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(wall * 1000 + 0.5));
    base_load.push_back((thread_cpu_s() - c0) / (now_s() - w0));
    // In USB mode also as many 1 ms waits as the receive made, bare: what
    // waking up that often costs on this machine, whoever does it.
    if (usb) {
      w0 = now_s();
      c0 = thread_cpu_s();
      for (int i = 0; i < 500; i++) {
        if (read(fd, buf, 1) > 0) break;
        poll(&pfd, 1, 1);
      }
      slice_load.push_back((thread_cpu_s() - c0) / (now_s() - w0));
    }
  }
  bench::count_start();
  std::uint8_t buf[8];
  rcx_recv(fd, buf, 1, 500, 1);
  bench::Counts lc = bench::count_stop();
  double load = median(lib_load);
  emit(6, what, fmt("%.5f CPU s/s", load) + " over " + fmt_time(median(lib_wall)),
       "bare poll " + fmt("%.5f", median(base_load)) +
           (usb ? "; 500 bare 1 ms polls " + fmt("%.5f", median(slice_load)) : ""),
       "-", "< 0.01", load < 0.01 ? "ok" : "MISSED",
       "lib " + lc.describe(1));
}

// --- row 7: allocations per exchange ---

// The longest request: a block of the data transfer, 255 bytes with its
// header, which the RCX answers with a status byte.
Bytes longest_request() {
  const int block = RCX_MAX_DATA - 6;
  Bytes request = {0x45, 0x00, 0x00, static_cast<std::uint8_t>(block), 0x00};
  Bytes data = sample_data(block, 0x21);
  request.insert(request.end(), data.begin(), data.end());
  int sum = 0;
  for (std::uint8_t b : data) sum += b;
  request.push_back(static_cast<std::uint8_t>(sum));
  return request;
}

void row7(bool usb, bool longest, bool engine) {
  std::string what = std::string("allocations, ") + (usb ? "USB" : "serial") +
                     (longest ? ", the longest request (255 data bytes)" : ", alive check") +
                     (engine ? ", through rcx_attempt" : "");
  Globals globals(usb ? 1 : 0);
  Bytes request = longest ? longest_request() : ALIVE_REQUEST;
  Bytes request_frame = frame_of(request);
  const int reply_data = longest ? 2 : 1;  // the opcode's complement, and the status
  SimTower tower(usb, false);
  if (tower.fd() < 0) return emit_missing(7, what, tower.why());
  const int fd = tower.fd();
  long failed = 0;
  rcx_request_state state = started_session(fd);
  auto lib = [&] {
    std::uint8_t reply[RCX_MAX_DATA];
    bool ok = engine    ? engine_request(fd, state, request, reply_data, 50)
              : longest ? rcx_sendrecv(fd, request.data(), static_cast<int>(request.size()), reply, reply_data, 50,
                                       1, 1) == reply_data
                        : rcx_is_alive(fd, 1) == 1;
    if (!ok) failed++;
    return ok;
  };
  auto base = [&] {
    return bare_exchange(fd, usb, request_frame, rcx_frame_size(reply_data), 50);
  };
  lib();  // the first call may set up what the C library keeps per process
  const int n = opts.quick ? 5 : 100;
  bench::Counts lc = count_calls(n, lib), bc = count_calls(n, base);
  double per = static_cast<double>(lc.allocs) / n;
  emit(7, what, fmt("%.3g allocations", per), "bare " + fmt("%.3g", static_cast<double>(bc.allocs) / n), "-",
       "0", failed ? "FAILED (" + std::to_string(failed) + " bad exchanges)" : (lc.allocs == 0 ? "ok" : "MISSED"),
       calls_pair(lc, bc, n));
}

// --- rows 1 to 3: paced, against rcxsim --baud 2400 as its own process ---

// The reference of a paced row: its floor, and beside it the bare side's time
// and ratio, which show what the virtual tower itself adds.
std::string floor_and_bare(double floor, double bare) {
  return "floor " + fmt_time(floor) + "; bare " + fmt_time(bare) + fmt(" (%.3f)", bare / floor);
}

void paced_exchange(int row, bool usb, const char *name, const Bytes &request, int reply_data, int reply_bytes,
                    int timeout, int rounds, bool engine = false) {
  std::string what = std::string(name) + (engine ? " through rcx_attempt" : "") + (usb ? ", USB" : ", serial");
  Globals globals(usb ? 1 : 0);
  SimTower tower(usb, true);
  if (tower.fd() < 0) return emit_missing(row, what, tower.why());
  const int fd = tower.fd();
  Bytes request_frame = frame_of(request);
  rcx_request_state state{};
  if (engine) state = started_session(fd);
  auto lib = [&] {
    std::uint8_t reply[RCX_BUFSIZE];
    if (engine) return engine_request(fd, state, request, reply_data, timeout);
    if (reply_data == 1 && request == ALIVE_REQUEST) return rcx_is_alive(fd, 1) == 1;
    return rcx_sendrecv(fd, request.data(), static_cast<int>(request.size()), reply, reply_data, timeout, 1, 1) ==
           reply_data;
  };
  auto base = [&] { return bare_exchange(fd, usb, request_frame, reply_bytes, timeout); };
  // The floor: echo (serial) or request (USB) bytes, then the reply's bytes;
  // the request's own sending overlaps its echo.
  const double floor = static_cast<double>(request_frame.size() + static_cast<std::size_t>(reply_bytes)) *
                       BYTE_TIME_S;
  Sides s = side_by_side(rounds, 1, lib, base);
  bench::Counts lc = count_calls(1, lib), bc = count_calls(1, base);
  const double ratio = s.lib / floor;
  emit(row, what, fmt_time(s.lib), floor_and_bare(floor, s.base),
       fmt("%.4f", ratio), "<= 1.01", verdict_at_most(ratio, 1.01, s.lib_failed), calls_pair(lc, bc, 1));
}

void row3() {
  const char *what = "paced wake-up, serial";
  Globals globals(0);
  SimTower tower(false, true);
  if (tower.fd() < 0) return emit_missing(3, what, tower.why());
  const int fd = tower.fd();
  static const std::uint8_t preamble = 0xff, probe[4] = {0x10, 0xfe, 0x10, 0xfe};
  auto lib = [fd] { return rcx_wakeup_tower(fd, RCX_WAKEUP_BUDGET_MS) == 0; };
  // The same steps bare: preamble, 20 ms, drain to 200 ms of silence, probe,
  // its echo, then the 50 ms of silence that ends the read.
  auto base = [fd] {
    std::uint8_t buf[4096];
    if (write(fd, &preamble, 1) != 1) return false;
    usleep(20000);
    bare_drain(fd, 200);
    if (write(fd, probe, sizeof probe) != 4) return false;
    int got = bare_read(fd, buf, 4, 50);
    bare_drain(fd, 50);
    return got == 4;
  };
  const double floor = 0.020 + 0.200 + 4 * BYTE_TIME_S + 0.050;
  Sides s = side_by_side(opts.quick ? 1 : std::max(3, opts.rounds / 2), 1, lib, base);
  bench::Counts lc = count_calls(1, lib), bc = count_calls(1, base);
  const double ratio = s.lib / floor;
  emit(3, what, fmt_time(s.lib), floor_and_bare(floor, s.base),
       fmt("%.4f", ratio), "<= 1.01", verdict_at_most(ratio, 1.01, s.lib_failed), calls_pair(lc, bc, 1));
}

// --- rows 14 and 15: a transfer through the C interface ---

// S-record text of size random bytes with the text the RCX's ROM looks for.
std::string firmware_srec(int size) {
  Bytes image = sample_data(size, 0x5a);
  static const char knock[] = "Do you byte, when I knock?";
  std::copy(knock, knock + sizeof knock - 1, image.begin() + size / 2);
  std::string text;
  for (int at = 0; at < size; at += 32) {
    int n = std::min(32, size - at), address = 0x8000 + at;
    int sum = n + 3 + (address >> 8) + (address & 0xff);
    char hex[16];
    snprintf(hex, sizeof hex, "S1%02X%04X", n + 3, address);
    text += hex;
    for (int i = 0; i < n; i++) {
      snprintf(hex, sizeof hex, "%02X", image[static_cast<std::size_t>(at + i)]);
      text += hex;
      sum += image[static_cast<std::size_t>(at + i)];
    }
    snprintf(hex, sizeof hex, "%02X\n", ~sum & 0xff);
    text += hex;
  }
  return text;
}

// Complement framing: the header, each data byte and its complement, the checksum and its.
long frame_bytes(int data) { return 3 + 2L * data + 2; }

// The alive check, delete, start, the blocks, the unlock and the versions: request and reply frames.
long firmware_floor_bytes(int size) {
  long bytes = frame_bytes(1) + frame_bytes(1) + frame_bytes(6) + frame_bytes(1) + frame_bytes(6) + frame_bytes(2);
  for (int at = 0; at < size; at += 200) bytes += frame_bytes(6 + std::min(200, size - at)) + frame_bytes(2);
  return bytes + frame_bytes(6) + frame_bytes(26) + frame_bytes(6) + frame_bytes(9);
}

// A tower opened through the C interface on a fresh rcxsim.
class CTower {
 public:
  CTower(bool usb, bool paced) : sim_(opts.rcxsim, with_rcx(sim_args(usb, paced)), {.keep_errors = false}) {
    if (opts.rcxsim.empty() || sim_.device().empty()) {
      why_ = "rcxsim did not start";
      return;
    }
    if (usb) setenv("RCXUSB", sim_.device().c_str(), 1);
    fd_ = rcxcomm_open(usb ? "usb" : sim_.device().c_str());
    if (usb) unsetenv("RCXUSB");
    if (fd_ < 0) why_ = std::string("rcxcomm_open: ") + rcxcomm_strerror(fd_);
  }
  ~CTower() {
    if (fd_ >= 0) rcxcomm_close(fd_);
  }
  CTower(const CTower &) = delete;
  CTower &operator=(const CTower &) = delete;
  int fd() const { return why_.empty() ? fd_ : -1; }
  const std::string &why() const { return why_; }

 private:
  static std::vector<std::string> with_rcx(std::vector<std::string> args) {
    args.push_back("--no-firmware");
    return args;
  }
  testkit::SimProcess sim_;
  int fd_ = -1;
  std::string why_;
};

void row14(bool usb) {
  const int size = opts.quick ? 1000 : 16 * 1024;
  std::string what = std::string(opts.quick ? "1 KB" : "16 KB") +
                     " firmware download through rcxcomm_download_firmware_data" + (usb ? ", USB" : ", serial");
  CTower tower(usb, !opts.quick);
  if (tower.fd() < 0) return emit_missing(14, what, tower.why());
  const std::string srec = firmware_srec(size);
  char message[512] = "";
  auto start = std::chrono::steady_clock::now();
  int status = rcxcomm_download_firmware_data(tower.fd(), srec.data(), srec.size(), "bench.srec", nullptr, nullptr,
                                              message, sizeof message);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double floor = static_cast<double>(firmware_floor_bytes(size)) * BYTE_TIME_S;
  const double ratio = seconds / floor;
  emit(14, what, fmt_time(seconds), "floor " + fmt_time(floor), fmt("%.4f", ratio), opts.quick ? "-" : "<= 1.01",
       status != RCX_OK ? "FAILED (" + std::string(message) + ")"
       : opts.quick     ? "unpaced"
                        : verdict_at_most(ratio, 1.01, 0),
       "-");
}

void row15(bool usb) {
  std::string what = std::string("allocations per step of a firmware download through the C interface") +
                     (usb ? ", USB" : ", serial");
  CTower tower(usb, false);
  if (tower.fd() < 0) return emit_missing(15, what, tower.why());
  const std::string srec = firmware_srec(16 * 1024);
  rcxcomm_job *job = nullptr;
  if (rcxcomm_begin_firmware(tower.fd(), srec.data(), srec.size(), "bench.srec", &job, nullptr, 0) != RCX_OK)
    return emit_missing(15, what, "the plan was not made");
  long failed = 0;
  auto step = [&] {
    rcxcomm_step_info info;
    bool ok = rcxcomm_step(job, &info) == 1 && info.status == RCX_OK;
    if (!ok) failed++;
    return ok;
  };
  for (int i = 0; i < 4; i++) step();  // the alive check, the delete, the start, the first block
  const int n = opts.quick ? 5 : 60;
  bench::Counts lc = count_calls(n, step);
  rcxcomm_end(job, nullptr, 0);
  double per = static_cast<double>(lc.allocs) / n;
  emit(15, what, fmt("%.3g allocations", per), "-", "-", "0",
       failed ? "FAILED (" + std::to_string(failed) + " bad steps)" : (lc.allocs == 0 ? "ok" : "MISSED"),
       "lib " + lc.describe(n));
}

void usage() {
  fprintf(stdout,
          "usage: rcxcomm_measure [--rounds N] [--quick] [--rcxsim PATH] [--rows 1,4,...]\n"
          "Prints one tab-separated line per measured case: row, case, measured, reference,\n"
          "ratio, goal, verdict, system calls per operation. Every row needs --rcxsim.\n");
}

std::optional<Options> parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      usage();
      exit(0);
    } else if (a == "--quick") {
      o.quick = true;
      o.rounds = 1;
    } else if (a == "--rounds") {
      const char *v = value();
      if (!v || (o.rounds = atoi(v)) < 1) return std::nullopt;
    } else if (a == "--rcxsim") {
      const char *v = value();
      if (!v) return std::nullopt;
      o.rcxsim = v;
    } else if (a == "--rows") {
      const char *v = value();
      if (!v) return std::nullopt;
      for (const char *p = v; *p;) {
        char *end;
        long row = strtol(p, &end, 10);
        if (end == p) return std::nullopt;
        o.rows.insert(static_cast<int>(row));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  std::optional<Options> o = parse(argc, argv);
  if (!o) {
    fprintf(stderr, "rcxcomm_measure: bad arguments (try --help)\n");
    return 2;
  }
  opts = *o;
  signal(SIGPIPE, SIG_IGN);
  const int paced_rounds = opts.quick ? 1 : std::max(3, opts.rounds / 2);
  for (bool usb : {false, true}) {
    for (bool engine : {false, true})
      if (wanted(1))
        paced_exchange(1, usb, engine ? "paced alive request" : "paced alive check", ALIVE_REQUEST, 1, 7, 50,
                       opts.quick ? 1 : opts.rounds, engine);
  }
  for (bool usb : {false, true}) {
    // 0x20, the memory map: 188 data bytes after the reply's opcode.
    if (wanted(2)) paced_exchange(2, usb, "paced memory map (0x20)", {0x20}, 189, 383, 500, paced_rounds);
  }
  if (wanted(3)) row3();
  for (bool usb : {false, true})
    for (bool engine : {false, true})
      if (wanted(4)) row4(usb, engine);
  for (bool usb : {false, true})
    if (wanted(6)) row6(usb);
  for (bool usb : {false, true})
    for (bool longest : {false, true})
      for (bool engine : {false, true})
        if (wanted(7)) row7(usb, longest, engine);
  for (bool usb : {false, true})
    if (wanted(14)) row14(usb);
  for (bool usb : {false, true})
    if (wanted(15)) row15(usb);
  return 0;
}
