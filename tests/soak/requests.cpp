#include "requests.h"

#include "virtual_tower.h"

namespace soak {

std::uint64_t Random::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

int Random::between(int low, int high) {
  return low + static_cast<int>(next() % static_cast<std::uint64_t>(high - low + 1));
}

namespace {

std::uint8_t low(unsigned v) { return static_cast<std::uint8_t>(v & 0xff); }
std::uint8_t high(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xff); }

Bytes unknown_opcode(Random &random) {
  std::uint8_t opcode;
  do {
    opcode = static_cast<std::uint8_t>(random.next());
  } while (rcxsim::find_opcode(opcode) || opcode == 0);
  int length = random.between(1, 255);
  Bytes data = {opcode};
  unsigned sum = opcode;
  // The RCX ends a message of an unknown opcode at the first byte that equals
  // the sum of those before it, so no data byte may.
  while (static_cast<int>(data.size()) < length) {
    std::uint8_t b = static_cast<std::uint8_t>(random.next());
    if (b == low(sum)) b++;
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
  data.push_back(random.between(0, 3) != 0 ? low(sum) : low(sum + 1));
  return data;
}

struct Kind {
  const char *name;
  Bytes data;
};

Kind pick(Random &random) {
  int p = random.between(0, 99);
  if (p < 10) return {"alive", {0x10}};
  if (p < 25) return {"get-value", {0x12, 2, static_cast<std::uint8_t>(random.next())}};  // a constant
  if (p < 30) return {"battery", {0x30}};
  if (p < 35) return {"versions", {0x15, 1, 3, 5, 7, 11}};
  if (p < 40) return {"memory-map", {0x20}};
  if (p < 70) return {"transfer", transfer(random)};
  return {"unknown", unknown_opcode(random)};
}

}  // namespace

Request next_request(Random &random) {
  // The virtual RCX's own answers; those asked for here depend on nothing
  // but the request (rcxsim runs with its default battery).
  static rcxsim::Rcx rcx{rcxsim::Settings{}};
  Kind kind = pick(random);
  Request r{kind.name, kind.data, {}};
  rcx.reply(r.data, &r.answer);
  return r;
}

}  // namespace soak
