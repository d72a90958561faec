#include "virtual_tower.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace rcxsim {

namespace {

// A client's write reaches the master in pieces; a gap this long ends it.
constexpr int BURST_GAP_MS = 3;
constexpr int IDLE_POLL_MS = 5;
constexpr int HANGUP_GRACE_MS = 200;

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

// Raw, 8 data bits, no parity. Zeroed rather than edited from the current
// settings: a pseudo-terminal refuses to be set again to what a client set.
// VMIN 1 makes an empty non-blocking read fail with EAGAIN, as the USB tower's
// driver does, instead of returning 0.
bool make_raw(int fd) {
  struct termios ios;
  memset(&ios, 0, sizeof ios);
  ios.c_cflag = CS8 | CREAD | CLOCAL;
  ios.c_cc[VMIN] = 1;
  cfsetispeed(&ios, B38400);
  cfsetospeed(&ios, B38400);
  return tcsetattr(fd, TCSANOW, &ios) == 0;
}

// Longest request the RCX takes: a transfer block of this many bytes.
constexpr int LONGEST_BLOCK = 2048;
constexpr int MOST_UNKNOWN_DATA = 255;
constexpr std::size_t PLAIN_WINDOW = 1024;  // find_request looks no further back
constexpr int BITS_PER_BYTE = 11;  // start, 8 data, parity, stop

void write_all(int fd, const std::uint8_t *bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, bytes + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd pfd = {fd, POLLOUT, 0};
      if (poll(&pfd, 1, 100) <= 0) return;  // the client is not reading: drop the rest
    } else {
      return;  // no client on the line; what it would have heard is lost, as on air
    }
  }
}

enum class Scan { none, incomplete, complete };

// A complement frame starting at b[0] (header already matched): its length in
// raw bytes and its data once complete. The opcode's table row gives the
// length; an opcode outside the table ends at the first checksum that matches.
// A frame whose length disagrees with its opcode's row is judged at the end
// of its burst instead (VirtualTower::end_burst).
Scan parse_complement(const std::uint8_t *b, std::size_t n, std::size_t *end, Bytes *data) {
  data->clear();
  unsigned sum = 0;
  for (std::size_t p = 3;; p += 2) {
    if (p + 1 >= n) return Scan::incomplete;
    if ((b[p] ^ b[p + 1]) != 0xff) return Scan::none;
    std::uint8_t v = b[p];
    std::size_t have = data->size();
    bool checksum_here;
    if (have == 0) {
      checksum_here = false;  // a request has an opcode; an empty frame is judged at the burst's end
    } else if (const rcxproto::Opcode *op = rcxproto::opcode_of((*data)[0])) {
      int length = op->request.of(data->data(), have);
      if (length > LONGEST_BLOCK + 6) return Scan::none;
      checksum_here = length >= 0 && static_cast<std::size_t>(length) == have;
      if (checksum_here && v != (sum & 0xff)) return Scan::none;
    } else {
      if (have > MOST_UNKNOWN_DATA) return Scan::none;
      checksum_here = v == (sum & 0xff);
    }
    if (checksum_here) {
      *end = p + 2;
      return Scan::complete;
    }
    data->push_back(v);
    sum += v;
  }
}

struct Found {
  Scan state = Scan::none;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The first complement request in buf, complete or still arriving.
Found scan_complement(const Bytes &buf, Bytes *data) {
  std::size_t n = buf.size();
  for (std::size_t at = 0; at < n; at++) {
    if (buf[at] != 0x55) continue;
    if (at + 1 < n && buf[at + 1] != 0xff) continue;
    if (at + 2 < n && buf[at + 2] != 0x00) continue;
    if (at + 3 > n) return {Scan::incomplete, at, 0};
    std::size_t end = 0;
    Scan s = parse_complement(buf.data() + at, n - at, &end, data);
    if (s == Scan::complete) return {s, at, at + end};
    if (s == Scan::incomplete) return {s, at, 0};
  }
  return {};
}

}  // namespace

bool parse_request(std::span<const std::uint8_t> frame, bool *complement, Bytes *data) {
  data->clear();
  std::size_t n = frame.size();
  if (n >= 5 && n % 2 == 1 && frame[0] == 0x55 && frame[1] == 0xff && frame[2] == 0x00) {
    unsigned sum = 0;
    for (std::size_t p = 3; p + 2 < n; p += 2) {
      if ((frame[p] ^ frame[p + 1]) != 0xff) return false;
      data->push_back(frame[p]);
      sum += frame[p];
    }
    if ((frame[n - 2] ^ frame[n - 1]) != 0xff || frame[n - 2] != (sum & 0xff)) return false;
    *complement = true;
    return true;
  }
  if (n >= 2 && frame[0] == 0xff) {
    unsigned sum = 0;
    for (std::size_t p = 1; p + 1 < n; p++) {
      data->push_back(frame[p]);
      sum += frame[p];
    }
    if (frame[n - 1] != (sum & 0xff)) return false;
    *complement = false;
    return true;
  }
  return false;
}

bool find_request(const Bytes &burst, bool *complement, Bytes *data) {
  // No message is longer than this; looking further back only costs time.
  constexpr std::size_t LONGEST = 1024;
  std::size_t from = burst.size() > LONGEST ? burst.size() - LONGEST : 0;
  // Complement framing first: a complement frame's tail can pass for a plain one.
  for (std::size_t at = from; at + 2 < burst.size(); at++)
    if (burst[at] == 0x55 && burst[at + 1] == 0xff && burst[at + 2] == 0x00 &&
        parse_request(std::span(burst).subspan(at), complement, data) && *complement)
      return true;
  for (std::size_t at = from; at < burst.size(); at++)
    if (burst[at] == 0xff && parse_request(std::span(burst).subspan(at), complement, data))
      return true;
  return false;
}

Bytes frame_reply(const Bytes &data, bool complement) {
  Bytes frame = {0x55, 0xff, 0x00};
  unsigned sum = 0;
  for (std::uint8_t b : data) {
    frame.push_back(b);
    if (complement) frame.push_back(static_cast<std::uint8_t>(~b));
    sum += b;
  }
  frame.push_back(static_cast<std::uint8_t>(sum));
  if (complement) frame.push_back(static_cast<std::uint8_t>(~sum));
  return frame;
}

// ---- the tower ----

VirtualTower::VirtualTower(Link link) : VirtualTower(link, Settings{}) {}

VirtualTower::VirtualTower(Link link, const Settings &settings)
    : link_(link), settings_(settings), rcx_state_(std::make_unique<Rcx>(settings)) {
  random_state_ = settings.seed;
  latency_ = std::chrono::milliseconds(settings.latency_ms);
  noise_state_ = settings.seed ^ 0x6e6f697365ULL;
  if (settings.baud > 0)
    byte_time_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(BITS_PER_BYTE) / settings.baud));
  master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master_.valid()) fail("posix_openpt");
  int master = master_.get();
  char name[128];
  // Non-blocking, so that a client that stops reading cannot hold the tower
  // (and its lock) in a write for ever.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0 ||
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0)
    fail("pseudo-terminal");
  path_ = name;
  if (!make_raw(master)) fail("tcsetattr");
  if (settings_.fresh_line) keeper_ = std::make_unique<LineKeeper>(master, path_);
  auto now = Clock::now();
  next_noise_ = now + std::chrono::milliseconds(settings_.noise_ms);
  queued_until_ = now - std::chrono::hours(1);
  woken_ = now;
  thread_ = std::thread(&VirtualTower::run, this);
}

VirtualTower::~VirtualTower() {
  stop();
  keeper_.reset();
}

void VirtualTower::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void VirtualTower::set_echo(Echo echo) {
  std::lock_guard lock(mutex_);
  echo_ = echo;
}

void VirtualTower::set_rcx(bool answers) {
  std::lock_guard lock(mutex_);
  rcx_ = answers;
}

void VirtualTower::set_input(int input, int raw) {
  std::lock_guard lock(mutex_);
  rcx_state_->set_input(input, raw);
}

std::string VirtualTower::rcx_state() const {
  std::lock_guard lock(mutex_);
  return rcx_state_->state();
}

void VirtualTower::script_reply(Bytes reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

void VirtualTower::lose_replies_to(int opcode) {
  std::lock_guard lock(mutex_);
  lost_opcode_ = opcode < 0 ? -1 : opcode & ~rcxproto::TOGGLE;
}

void VirtualTower::send(const Bytes &bytes) {
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  queue(bytes, now, nullptr);
  pump(now);
}

void VirtualTower::stall(bool stalled) {
  std::lock_guard lock(mutex_);
  stalled_ = stalled;
}

void VirtualTower::hang_up() {
  stop();
  std::lock_guard lock(mutex_);
  if (keeper_) keeper_->release();
  master_.reset();
}

void VirtualTower::reset_line() {
  std::lock_guard lock(mutex_);
  if (master_.valid() && !make_raw(master_.get())) fail("tcsetattr");
  if (keeper_) keeper_->check_line();
}

struct termios VirtualTower::line() const {
  struct termios ios;
  memset(&ios, 0, sizeof ios);
  std::lock_guard lock(mutex_);
  // On a master, the terminal calls act on the client's side.
  if (!master_.valid() || tcgetattr(master_.get(), &ios) != 0) fail("tcgetattr");
  // The tower's own mark hides what the client applied.
  return keeper_ ? keeper_->line(ios) : ios;
}

Bytes VirtualTower::received() const {
  std::lock_guard lock(mutex_);
  Bytes all;
  for (const Event &e : log_)
    if (e.direction == Direction::from_client) all.insert(all.end(), e.bytes.begin(), e.bytes.end());
  return all;
}

Bytes VirtualTower::transmitted() const {
  std::lock_guard lock(mutex_);
  Bytes all;
  for (const Event &e : log_)
    if (e.direction == Direction::to_client) all.insert(all.end(), e.bytes.begin(), e.bytes.end());
  return all;
}

std::vector<Event> VirtualTower::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<Event> VirtualTower::log_since(std::size_t first) const {
  std::lock_guard lock(mutex_);
  if (first >= log_.size()) return {};
  return std::vector<Event>(log_.begin() + static_cast<std::ptrdiff_t>(first), log_.end());
}

std::vector<Event> VirtualTower::take_log() {
  std::lock_guard lock(mutex_);
  std::vector<Event> taken;
  taken.swap(log_);
  return taken;
}

int VirtualTower::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool VirtualTower::asleep() const {
  std::lock_guard lock(mutex_);
  return asleep_ || dozes_off(Clock::now());
}

int VirtualTower::naps() const {
  std::lock_guard lock(mutex_);
  return naps_;
}

bool VirtualTower::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void VirtualTower::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
  received_count_ = 0;
  requests_ = 0;
}

bool VirtualTower::wait_received(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return received_count_ >= n; });
}

std::uint64_t VirtualTower::random() {
  // splitmix64: small, and the same sequence for a seed on every machine.
  std::uint64_t z = (random_state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void VirtualTower::client_gone() {
  // What was still on its way to the client is for no one now: a reply of
  // half an hour at --baud must not reach the next client.
  out_.clear();
  held_.clear();
  queued_until_ = Clock::now() - std::chrono::hours(1);
  // A frame the client left half-written must not swallow the next one's.
  pending_base_ += pending_.size();
  pending_.clear();
  arrivals_.clear();
  unechoed_.clear();
  inbound_.clear();
}

void VirtualTower::queue(Bytes bytes, Clock::time_point earliest, const char *name) {
  if (bytes.empty()) return;
  Clock::time_point first = std::max(earliest, queued_until_ + byte_time_);
  queued_until_ = first + byte_time_ * static_cast<long>(bytes.size() - 1);
  out_.push_back({std::move(bytes), first, name, 0});
}

Clock::time_point VirtualTower::pump(Clock::time_point now) {
  // A byte the tower sends at t reaches the client's side at t + latency.
  Clock::time_point sent_by = now - latency_;
  while (!out_.empty()) {
    Out &o = out_.front();
    if (o.next > sent_by) return o.next + latency_;
    std::size_t upto = o.sent;
    Clock::time_point next = o.next;
    if (link_ == Link::usb && settings_.usb_packet_ms > 0) {
      next += byte_time_ * static_cast<long>(o.bytes.size() - 1) + std::chrono::milliseconds(settings_.usb_packet_ms);
      if (next > sent_by) return next + latency_;
      upto = o.bytes.size();
    }
    while (upto < o.bytes.size() && next <= sent_by) {
      upto++;
      next += byte_time_;
    }
    if (o.sent == 0) log_.push_back({Direction::to_client, o.bytes, now, o.name});
    // With no client on the line the bytes go into the air, not to the next one.
    bool nobody = keeper_ && !keeper_->present();
    if (master_.valid() && !nobody) write_all(master_.get(), o.bytes.data() + o.sent, upto - o.sent);
    last_output_ = now;
    o.sent = upto;
    o.next = next;
    if (upto < o.bytes.size()) return next + latency_;
    out_.pop_front();
  }
  return Clock::time_point::max();
}

Clock::time_point VirtualTower::arrival(std::size_t offset) const {
  std::uint64_t at = pending_base_ + offset;
  for (const auto &[end, time] : arrivals_)
    if (at < end) return time;
  return last_input_;
}

void VirtualTower::echo(std::size_t count, bool short_by_one, const char *name) {
  count = std::min(count, unechoed_.size());
  if (count == 0) return;
  Bytes e(unechoed_.begin(), unechoed_.begin() + static_cast<std::ptrdiff_t>(count));
  unechoed_.erase(unechoed_.begin(), unechoed_.begin() + static_cast<std::ptrdiff_t>(count));
  Clock::time_point first = unechoed_since_;
  unechoed_since_ = last_input_;
  switch (echo_) {
    case Echo::full:
      break;
    case Echo::none:
      e.clear();
      break;
    case Echo::shorter:
      e.pop_back();
      break;
    case Echo::garbled:
      for (std::uint8_t &b : e) b ^= 0x5a;
      break;
    case Echo::extra:
      e.push_back(0x00);
      break;
  }
  if (short_by_one && !e.empty()) e.pop_back();
  // Each byte comes back once it has crossed the line.
  queue(std::move(e), first + byte_time_, name);
}

void VirtualTower::answer(const Bytes &request, bool complement, bool by_table, std::size_t frame_end,
                          Clock::time_point now) {
  requests_++;
  heard_++;
  const char *name = name_request(request);
  Faults faults = draw_faults();
  if (link_ == Link::serial) {
    std::size_t echo_count = unechoed_.size() - std::min(unechoed_.size(), pending_.size() - frame_end);
    echo(echo_count, faults.short_echo, name);
  }
  Bytes reply;
  bool scripted = false;
  if (!compose_reply(request, complement, by_table, &reply, &scripted)) return;
  if (!scripted) {
    if (faults.silent) return;
    spoil(&reply, faults, now, name);
  }
  send_reply(std::move(reply), frame_end, faults.late && !scripted, name);
}

const char *VirtualTower::name_request(const Bytes &request) {
  const rcxproto::Opcode *op = request.empty() ? nullptr : rcxproto::opcode_of(request[0]);
  const char *name = op ? op->name : nullptr;
  for (auto e = log_.rbegin(); e != log_.rend(); ++e)
    if (e->direction == Direction::from_client) {
      if (!e->name) e->name = name;
      break;
    }
  return name;
}

// Every fault is drawn for every request, in this order, so that a seed gives
// the same faults to the same requests whatever the probabilities.
VirtualTower::Faults VirtualTower::draw_faults() {
  auto chance = [&](double p) { return static_cast<double>(random() >> 11) * 0x1.0p-53 < p; };
  Faults f{};
  f.silent = chance(settings_.no_reply);
  f.late = chance(settings_.late);
  f.stale = chance(settings_.stale);
  f.drop = chance(settings_.drop);
  f.drop_at = random();
  f.corrupt = chance(settings_.corrupt);
  f.corrupt_at = random();
  f.short_echo = chance(settings_.short_echo);
  return f;
}

bool VirtualTower::compose_reply(const Bytes &request, bool complement, bool by_table, Bytes *reply,
                                 bool *scripted) {
  *scripted = !scripted_.empty();
  // The RCX hears the request even when a scripted reply stands in for its own.
  Bytes data;
  bool answers = complement && by_table && rcx_ && rcx_state_->reply(request, &data);
  if (!request.empty() && (request.front() & ~rcxproto::TOGGLE) == lost_opcode_) return false;
  if (*scripted) {
    *reply = std::move(scripted_.front());
    scripted_.pop_front();
    return true;
  }
  if (!rcx_ || request.empty()) return false;
  if (complement && by_table) {
    if (!answers) return false;
    *reply = frame_reply(data, true);
    return true;
  }
  *reply = frame_reply({static_cast<std::uint8_t>(~request.front())}, complement);
  return true;
}

void VirtualTower::spoil(Bytes *reply, const Faults &f, Clock::time_point now, const char *name) {
  if (f.stale && !last_reply_.empty()) queue(last_reply_, now, name);
  last_reply_ = *reply;
  if (f.drop && !reply->empty()) reply->erase(reply->begin() + static_cast<std::ptrdiff_t>(f.drop_at % reply->size()));
  if (f.corrupt && !reply->empty())
    (*reply)[(f.corrupt_at >> 3) % reply->size()] ^= static_cast<std::uint8_t>(1u << (f.corrupt_at & 7));
}

// The reply follows once the request has crossed the line (serial: after its
// echo), and the RCX has thought.
void VirtualTower::send_reply(Bytes reply, std::size_t frame_end, bool late, const char *name) {
  Clock::time_point start = arrival(0);
  Clock::time_point earliest = start + byte_time_ * static_cast<long>(frame_end + 1) +
                               std::chrono::milliseconds(settings_.reply_delay_ms);
  if (late) {
    held_.push_back({std::move(reply), earliest + std::chrono::milliseconds(settings_.late_ms), name, 0});
    return;
  }
  queue(std::move(reply), earliest, name);
}

bool VirtualTower::hanging_up() const { return settings_.hangup_after > 0 && heard_ >= settings_.hangup_after; }

void VirtualTower::take_input(const std::uint8_t *bytes, std::size_t n, Clock::time_point now) {
  log_.push_back({Direction::from_client, Bytes(bytes, bytes + n), now, nullptr});
  received_count_ += n;
  changed_.notify_all();
  // Past its last request the tower is as good as gone: a client that goes on
  // talking gets no echo and no answer, and cannot keep the line up.
  if (hanging_up() || sleeps_through(bytes, n, now)) return;
  last_input_ = now;
  if (link_ == Link::serial) {
    if (unechoed_.empty()) unechoed_since_ = now;
    unechoed_.insert(unechoed_.end(), bytes, bytes + n);
  }
  pending_.insert(pending_.end(), bytes, bytes + n);
  arrivals_.push_back({pending_base_ + pending_.size(), now});

  auto consume = [&](std::size_t count) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    pending_base_ += count;
    while (!arrivals_.empty() && arrivals_.front().first <= pending_base_) arrivals_.pop_front();
  };
  Bytes data;
  for (;;) {
    Found f = scan_complement(pending_, &data);
    if (f.state == Scan::complete) {
      // What came before the frame is noise to the RCX.
      answer(data, true, true, f.end, now);
      consume(f.end);
      continue;
    }
    if (f.state == Scan::incomplete) {
      consume(f.start);
      break;
    }
    bool complement = false;
    if (find_request(pending_, &complement, &data) && !complement) {
      answer(data, false, false, pending_.size(), now);
      consume(pending_.size());
    } else if (pending_.size() > 2 * PLAIN_WINDOW) {
      // A flood without a pause: only its tail can still end a plain request.
      consume(pending_.size() - PLAIN_WINDOW);
    }
    break;
  }
  if (echo_ == Echo::full) echo(unechoed_.size(), false, nullptr);
}

// A sleeping tower hears only the wake-up's preamble, a write of 0xff alone; anything else that
// comes while it sleeps (a request, its 0xff among the rest) is lost without an echo.
bool VirtualTower::dozes_off(Clock::time_point now) const {
  if (link_ != Link::serial || settings_.tower_sleep_ms <= 0) return false;
  return now - std::max({last_input_, last_output_, woken_}) >= std::chrono::milliseconds(settings_.tower_sleep_ms);
}

bool VirtualTower::sleeps_through(const std::uint8_t *bytes, std::size_t n, Clock::time_point now) {
  if (!asleep_ && dozes_off(now)) {
    asleep_ = true;
    naps_++;
  }
  if (!asleep_) return false;
  if (std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0xff; })) {
    asleep_ = false;
    woken_ = now;
  }
  log_.back().note = asleep_ ? "dropped: the tower sleeps" : "wakes the tower";
  return true;
}

void VirtualTower::end_burst(Clock::time_point now) {
  Bytes data;
  bool complement = false;
  // A well-formed frame whose length its opcode does not explain (or an
  // empty one) gets the answer of an opcode outside the table.
  if (find_request(pending_, &complement, &data) && complement) {
    answer(data, true, false, pending_.size(), now);
    pending_base_ += pending_.size();
    pending_.clear();
    arrivals_.clear();
  }
  echo(unechoed_.size(), false, nullptr);
  Found f = scan_complement(pending_, &data);
  std::size_t keep = f.state == Scan::incomplete ? pending_.size() - f.start : 0;
  std::size_t drop = pending_.size() - keep;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
  pending_base_ += drop;
  while (!arrivals_.empty() && arrivals_.front().first <= pending_base_) arrivals_.pop_front();
}

void VirtualTower::run() {
  Turn turn;
  for (;;) {
    int fd;
    Clock::time_point wake;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      Clock::time_point now = Clock::now();
      wake = act(now, &turn);
      if (hang_up_if_done(now)) return;
      fd = stalled_ ? -1 : master_.get();
      wake = std::clamp(wake, now, now + std::chrono::milliseconds(IDLE_POLL_MS));
    }
    if (fd < 0) {
      std::this_thread::sleep_until(wake);
      continue;
    }
    listen(fd, wake, &turn);
  }
}

Clock::time_point VirtualTower::act(Clock::time_point now, Turn *turn) {
  if (keeper_) {
    keeper_->check_line();
    if (keeper_->update()) client_gone();
  }
  release_due(now, turn);
  make_noise(now);
  Clock::time_point wake = pump(now);
  if (!inbound_.empty()) wake = std::min(wake, inbound_.front().first);
  for (const Out &h : held_) wake = std::min(wake, h.next);
  if (settings_.noise_ms > 0 && !hanging_up()) wake = std::min(wake, next_noise_);
  if (turn->burst_open) {
    Clock::time_point gap_end = last_input_ + std::chrono::milliseconds(BURST_GAP_MS);
    if (now >= gap_end) {
      end_burst(now);
      turn->burst_open = false;
      wake = std::min(wake, now);
    } else {
      wake = std::min(wake, gap_end);
    }
  }
  return wake;
}

void VirtualTower::release_due(Clock::time_point now, Turn *turn) {
  while (!inbound_.empty() && inbound_.front().first <= now) {
    take_input(inbound_.front().second.data(), inbound_.front().second.size(), inbound_.front().first);
    inbound_.pop_front();
    turn->burst_open = true;
  }
  for (auto h = held_.begin(); h != held_.end();) {
    if (h->next <= now) {
      queue(std::move(h->bytes), now, h->name);
      h = held_.erase(h);
    } else {
      ++h;
    }
  }
}

void VirtualTower::make_noise(Clock::time_point now) {
  if (settings_.noise_ms <= 0 || now < next_noise_ || hanging_up()) return;
  // A stream of its own, so that noise does not shift the faults' draws.
  noise_state_ = noise_state_ * 6364136223846793005ULL + 1442695040888963407ULL;
  queue({static_cast<std::uint8_t>(noise_state_ >> 56)}, now, nullptr);
  next_noise_ = std::max(next_noise_ + std::chrono::milliseconds(settings_.noise_ms), now + byte_time_);
}

// Closing the master discards what the client has not read yet: the client
// gets a moment with the last answer first.
bool VirtualTower::hang_up_if_done(Clock::time_point now) {
  if (!hanging_up() || !out_.empty() || !held_.empty() ||
      now - last_output_ < std::chrono::milliseconds(HANGUP_GRACE_MS))
    return false;
  // What the client wrote after the last answer is lost with the line.
  if (keeper_) keeper_->release();
  master_.reset();
  finished_ = true;
  changed_.notify_all();
  return true;
}

void VirtualTower::listen(int fd, Clock::time_point wake, Turn *turn) {
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now());
  if (left.count() < 0) left = std::chrono::nanoseconds(0);
  struct timespec ts = {static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
  int watch = keeper_ ? keeper_->watch_fd() : -1;
  struct pollfd fds[2] = {{fd, POLLIN, 0}, {watch, POLLIN, 0}};
  int ready = ppoll(fds, watch >= 0 ? 2 : 1, &ts, nullptr);
  // The bytes arrived by now: a wait for the lock or the line keeper below is
  // the tower's own delay, and must not make its echo look late.
  Clock::time_point arrived = Clock::now();
  const struct pollfd &pfd = fds[0];
  if (ready > 0 && keeper_) {
    // First of all: a client that has just set the line may be gone and
    // followed by the next one within microseconds.
    std::lock_guard lock(mutex_);
    keeper_->check_line();
    if ((fds[1].revents & POLLIN) && keeper_->update()) client_gone();
  }
  bool hung_up = ready > 0 && (pfd.revents & POLLHUP);
  if (ready >= 0 && !hung_up) turn->connected = true;
  bool got = false;
  if (ready > 0 && (pfd.revents & POLLIN)) {
    std::uint8_t chunk[4097];
    ssize_t n = read(fd, chunk, sizeof chunk);
    const std::uint8_t *data = chunk;
    if (n > 0 && keeper_) {
      // Packet mode: a zero byte leads data; any other is news of the line.
      if (chunk[0] != 0) n = 0;
      data++;
      n = n > 0 ? n - 1 : 0;
    }
    if (n > 0) {
      receive(data, static_cast<std::size_t>(n), arrived, turn);
      got = true;
    }
  }
  if (hung_up && !got) line_dropped(turn);
}

void VirtualTower::receive(const std::uint8_t *bytes, std::size_t n, Clock::time_point now, Turn *turn) {
  std::lock_guard lock(mutex_);
  if (keeper_) keeper_->saw_input();
  if (latency_ > Clock::duration::zero()) {
    // The bytes reach the tower once they have crossed the path.
    inbound_.emplace_back(now + latency_, Bytes(bytes, bytes + n));
  } else {
    take_input(bytes, n, now);
    turn->burst_open = true;
  }
}

// No client has the line open. When one leaves, the next gets a raw line.
void VirtualTower::line_dropped(Turn *turn) {
  if (turn->connected) {
    std::lock_guard lock(mutex_);
    if (master_.valid() && !keeper_) make_raw(master_.get());  // best effort: the next client may still set it
    if (keeper_) keeper_->check_line();
    client_gone();
    turn->connected = false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace rcxsim
