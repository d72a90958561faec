// The soak's one request generator and the state it checks replies against,
// used by the C++ soak directly and by the Java soak through its natives, and
// the fault profiles both run (profiles.tsv).
//
// The model keeps what the virtual RCX must hold: the variables it set (every
// value a failed set may have left, until one is read back), the constants,
// the fixed answers and the timer, whose reading must fall within the call.
// Values differ from one request to the next, so a stale reply shows.
#ifndef RCXCOMM_TESTS_SOAK_REQUESTS_H
#define RCXCOMM_TESTS_SOAK_REQUESTS_H

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace soak {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// splitmix64: the same sequence for a seed everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // Uniform in [low, high].
  int between(int low, int high);

 private:
  std::uint64_t state_;
};

struct Request {
  const char *kind;
  Bytes data;        // the request's data bytes, opcode first (toggle bit clear)
  bool in_table;     // the opcode table sizes its reply
  int reply_length;  // the reply's data bytes after its opcode
};

class Model {
 public:
  explicit Model(std::uint64_t seed) : random_(seed) {}
  Random &random() { return random_; }

  // A new rcxsim is starting, and has printed its device: a fresh RCX, whose
  // timer started between the two.
  void sim_launched() { launched_ = Clock::now(); }
  void sim_ready();

  // The next request; the call that sends it starts now.
  const Request &next();
  const Request &current() const { return current_; }
  // What the call returned (the reply's data bytes, opcode first, whatever
  // toggle bit it was sent with): "" when it is right, else what is wrong.
  std::string check(const Bytes &got);
  // The call failed: a set may or may not have been acted on.
  void failed();

 private:
  Random random_;
  Request current_{"", {}, false, 0};
  Clock::time_point sent_{};
  Clock::time_point launched_{};
  Clock::time_point ready_{};
  std::set<int> variables_[32];  // the values each variable may hold
  int last_timer_ = -1;
};

// A fault profile of rcxsim, from profiles.tsv.
struct Profile {
  std::string name;
  bool long_only;  // run only in the long mode: it takes its time
  std::vector<std::string> options;
  int baud() const;       // the line's speed when paced, else 0
  bool hang_ups() const;  // rcxsim hangs up; the run must meet it
};

// Reads the profiles; false with a line on standard error when it cannot.
bool read_profiles(const std::string &path, std::vector<Profile> *profiles);

}  // namespace soak

#endif
