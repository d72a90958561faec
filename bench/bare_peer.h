// The benchmarks' own peer: a pseudo-terminal whose far side answers at once.
//
// It echoes every chunk it reads when it plays a serial tower, and after each
// request_len bytes heard from a chunk that starts with the message header on,
// it writes the reply, with no framing checks and no
// pacing, so that a measurement against it shows the client's own cost. A
// silent peer (empty reply, no echo) never writes anything. With
// answer_opcode, the reply's first data byte (a complement frame) becomes the
// complement of the request's, as an RCX answers, so that a client that checks
// it (or toggles its opcodes) is answered too.
#ifndef RCXCOMM_BENCH_BARE_PEER_H
#define RCXCOMM_BENCH_BARE_PEER_H

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Holds the calling thread to one CPU of those the process may use, and the
// peers started afterwards to another, so that the two sides of an exchange
// never share a CPU and never migrate: their wake-ups are then the same from
// round to round. Does nothing when the process has fewer than two CPUs.
void pin_client_and_peers();
// Gives the calling thread back the CPUs it had before (processes it starts
// afterwards inherit them); later peers are no longer pinned.
void release_client();

class BarePeer {
 public:
  // Throws std::system_error when the pseudo-terminal cannot be set up.
  BarePeer(bool echo, int request_len, std::vector<std::uint8_t> reply, bool answer_opcode = false);
  ~BarePeer();
  BarePeer(const BarePeer &) = delete;
  BarePeer &operator=(const BarePeer &) = delete;

  // The device node the client opens.
  const std::string &path() const { return path_; }
  // Requests answered so far.
  long answered() const { return answered_.load(); }

 private:
  void run();

  bool echo_;
  int request_len_;
  bool answer_opcode_;
  std::vector<std::uint8_t> reply_;
  int master_ = -1;
  int stop_[2] = {-1, -1};
  std::string path_;
  std::atomic<long> answered_{0};
  std::thread thread_;
};

}  // namespace bench

#endif
