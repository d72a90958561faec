// Requests whose answers the virtual RCX fixes in advance, so that a soak can
// tell the reply to a request from any other frame on the line.
#ifndef RCXCOMM_TESTS_SOAK_REQUESTS_H
#define RCXCOMM_TESTS_SOAK_REQUESTS_H

#include <cstdint>
#include <vector>

namespace soak {

using Bytes = std::vector<std::uint8_t>;

struct Request {
  const char *kind;
  Bytes data;    // the request's data bytes, opcode first
  Bytes answer;  // the data bytes of the RCX's reply, opcode first
};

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

// Alive, get-value of a constant, battery, versions, memory map, transfer-data
// blocks (6 to 255 bytes, some with a wrong block checksum) and opcodes
// outside the table (1 to 255 bytes). Answers differ from one request to the
// next as far as the RCX allows, so that a stale reply shows. The answers
// are the virtual RCX's own, for a request of the data as given.
Request next_request(Random &random);

}  // namespace soak

#endif
