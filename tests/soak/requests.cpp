/*
 * Draws a seeded stream of weighted random requests and judges each reply against a model of the
 * simulated RCX. A run marks the launch and the readiness of the simulator, then repeats: next()
 * draws and stores a request, the caller sends it, and check() or failed() settles it before the
 * next draw. Both work on that stored request, so their order matters. Variables and timers are
 * checked against the model's state, other replies against an in-process rcxsim::Rcx. The end of
 * the code loads the fault profiles from a text file.
 */
#include "requests.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "virtual_tower.h"

namespace soak {

std::uint64_t Random::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Takes one draw per call, so adding or dropping a call shifts every later request of the same
// seed. high must not be below low.
int Random::between(int low, int high) {
  return low + static_cast<int>(next() % static_cast<std::uint64_t>(high - low + 1));
}

namespace {

constexpr int TIMER_WRAP = 0x8000;  // the RCX's timers count tenths of a second in 15 bits
constexpr std::uint8_t GET_VALUE = 0x12, SET_VARIABLE = 0x14;
constexpr std::uint8_t VARIABLE = 0, TIMER = 1, CONSTANT = 2;

std::uint8_t low(unsigned v) { return static_cast<std::uint8_t>(v & 0xff); }
std::uint8_t high(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xff); }
// Low byte first and unsigned: the set request 14 05 02 34 12 gives word(d, 3) = 0x1234. The
// caller makes sure that at + 1 is inside b.
int word(const Bytes &b, std::size_t at) { return b[at] | b[at + 1] << 8; }

Bytes unknown_opcode(Random &random) {
  std::uint8_t opcode;
  do {
    opcode = static_cast<std::uint8_t>(random.next());
  } while (rcxproto::opcode_of(opcode) || (opcode & ~rcxproto::TOGGLE) == 0);
  int length = random.between(1, 255);
  Bytes data = {opcode};
  unsigned sum = opcode;
  // The RCX ends a message of an unknown opcode at the first byte that equals
  // the sum of those before it, so no data byte may, whichever way the toggle
  // bit is sent.
  while (static_cast<int>(data.size()) < length) {
    // Bumping b ends soon, as at most three of the 256 values are barred. With a sum of 0x10 these
    // are 0x08, 0x10 and 0x18; a drawn 0x10 becomes 0x11.
    std::uint8_t b = static_cast<std::uint8_t>(random.next());
    while (b == low(sum) || b == low(sum + 8) || b == low(sum - 8)) b++;
    data.push_back(b);
    sum += b;
  }
  return data;
}

// A block of 0 to 249 bytes, so that the request has 6 to 255; one in four
// with a wrong block checksum, which the RCX answers with 3 instead of 0.
Bytes transfer(Random &random) {
  int length = random.between(0, 249);
  unsigned block = static_cast<unsigned>(random.between(0, 0xffff));
  Bytes data = {0x45, low(block), high(block), low(static_cast<unsigned>(length)), high(static_cast<unsigned>(length))};
  unsigned sum = 0;
  for (int i = 0; i < length; i++) {
    std::uint8_t b = static_cast<std::uint8_t>(random.next());
    data.push_back(b);
    sum += b;
  }
  // The checksum covers the block's data only, not the five bytes before it. An empty block has
  // the sum 0, so it ends in 0, or in 1 when made wrong.
  data.push_back(random.between(0, 3) != 0 ? low(sum) : low(sum + 1));
  return data;
}

// The limits are cumulative percentages: p from 8 to 22 is a set, 15 in 100. The last field must
// match the reply exactly, since check() compares its length with it.
Request pick(Random &random) {
  int p = random.between(0, 99);
  auto var = [&] { return static_cast<std::uint8_t>(random.between(0, 31)); };
  if (p < 8) return {"alive", {0x10}, true, 0};
  if (p < 23) {
    unsigned v = static_cast<unsigned>(random.between(0, 0xffff));
    return {"set-variable", {SET_VARIABLE, var(), CONSTANT, low(v), high(v)}, true, 0};
  }
  if (p < 40) return {"get-variable", {GET_VALUE, VARIABLE, var()}, true, 2};
  if (p < 48) return {"get-constant", {GET_VALUE, CONSTANT, static_cast<std::uint8_t>(random.next())}, true, 2};
  if (p < 53) return {"get-timer", {GET_VALUE, TIMER, 0}, true, 2};
  if (p < 57) return {"battery", {0x30}, true, 2};
  if (p < 61) return {"versions", {0x15, 1, 3, 5, 7, 11}, true, 8};
  if (p < 64) return {"memory-map", {0x20}, true, 188};
  if (p < 82) {
    Bytes t = transfer(random);
    return {"transfer", t, true, 1};
  }
  return {"unknown", unknown_opcode(random), false, 0};
}

std::string hex(const Bytes &b) {
  std::string out;
  char x[4];
  for (std::size_t i = 0; i < b.size() && i < 12; i++) {
    snprintf(x, sizeof x, "%02x ", b[i]);
    out += x;
  }
  if (b.size() > 12) out += "... ";
  return out + "(" + std::to_string(b.size()) + " bytes)";
}

long tenths(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100); }

}  // namespace

// Forgets what an earlier simulator held: every variable may only be 0, and -1 means no timer
// reading yet.
void Model::sim_ready() {
  ready_ = Clock::now();
  for (auto &v : variables_) v = {0};
  last_timer_ = -1;
}

const Request &Model::next() {
  current_ = pick(random_);
  sent_ = Clock::now();
  return current_;
}

// Adds the value rather than replacing the old ones. A variable at {0} after a failed set of 7
// holds {0, 7}; reading 7 narrows it to {7}, and a later 0 is then an error.
void Model::failed() {
  const Bytes &d = current_.data;
  if (d[0] == SET_VARIABLE) variables_[d[1] & 31].insert(word(d, 3));
}

std::string Model::check(const Bytes &got) {
  const Bytes &d = current_.data;
  std::uint8_t opcode = d[0];
  // The length comes first, as the lines below index into got.
  if (got.size() != static_cast<std::size_t>(1 + current_.reply_length)) return "returned " + hex(got);
  // A reply opens with the complement of the opcode; setting bit 0x08 on both sides ignores the
  // toggle. For 0x12 both 0xed and 0xe5 pass.
  if ((got[0] | 0x08) != static_cast<std::uint8_t>(~opcode | 0x08)) return "returned " + hex(got) + " for opcode " + std::to_string(opcode);
  int value = got.size() >= 3 ? word(got, 1) : 0;

  if (opcode == SET_VARIABLE) {
    variables_[d[1] & 31] = {word(d, 3)};
    return "";
  }
  if (opcode == GET_VALUE && d[1] == VARIABLE) {
    std::set<int> &may = variables_[d[2] & 31];
    if (!may.count(value)) return "variable " + std::to_string(d[2]) + " read " + std::to_string(value) + ", never set so";
    may = {value};
    return "";
  }
  if (opcode == GET_VALUE && d[1] == TIMER) {
    // Between the call's start since the RCX was surely running and its end
    // since it may have started, a tenth either way for the rounding.
    long from = tenths(sent_ - ready_) - 1;
    long to = tenths(Clock::now() - launched_) + 1;
    // Distance forward from the earliest reading, modulo the wrap. With from 32760 and to 32770, a
    // value of 1 gives 9, within the 10 allowed.
    long offset = ((value - from) % TIMER_WRAP + TIMER_WRAP) % TIMER_WRAP;
    if (offset > to - from)
      return "timer read " + std::to_string(value) + ", outside " + std::to_string(from) + " to " + std::to_string(to);
    // A step back shows as a forward step of at least half the range: 100 then 98 gives 32766,
    // while 32767 then 2 gives 3. This relies on readings less than 16384 tenths, about 27
    // minutes, apart.
    if (last_timer_ >= 0 && ((value - last_timer_) % TIMER_WRAP + TIMER_WRAP) % TIMER_WRAP >= TIMER_WRAP / 2)
      return "timer read " + std::to_string(value) + " after " + std::to_string(last_timer_);
    last_timer_ = value;
    return "";
  }
  // The rest is fixed by the request alone: the virtual RCX's own answer.
  static rcxsim::Rcx rcx{rcxsim::Settings{}};
  Bytes want;
  rcx.reply(d, &want);
  Bytes g = got;
  // The opcode byte already passed above, so only the rest is compared. An empty want still fails,
  // as g has at least one byte.
  g[0] = want.empty() ? g[0] : want[0];  // either toggle bit
  if (g != want) return "returned " + hex(got) + " for " + hex(want);
  return "";
}

int Profile::baud() const {
  // Stopping one short keeps options[i + 1] in range; a "--baud" at the very end counts as absent.
  for (std::size_t i = 0; i + 1 < options.size(); i++)
    if (options[i] == "--baud") return std::stoi(options[i + 1]);
  return 0;
}

bool Profile::hang_ups() const {
  for (const std::string &o : options)
    if (o == "--hangup-after") return true;
  return false;
}

bool read_profiles(const std::string &path, std::vector<Profile> *profiles) {
  std::ifstream in(path);
  if (!in) {
    fprintf(stderr, "cannot read the profiles %s\n", path.c_str());
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Profile p;
    std::string when, option;
    // Fields split at white space, so "noisy ci --noise 20" gives the options "--noise" and "20",
    // and no option can contain a blank.
    fields >> p.name >> when;
    if (when != "ci" && when != "long") {
      fprintf(stderr, "%s: profile %s: \"ci\" or \"long\", not \"%s\"\n", path.c_str(), p.name.c_str(), when.c_str());
      return false;
    }
    p.long_only = when == "long";
    while (fields >> option) p.options.push_back(option);
    profiles->push_back(p);
  }
  return !profiles->empty();
}

}  // namespace soak
