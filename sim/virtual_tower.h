// The virtual tower: an IR tower with an RCX in front of it, played on the
// master side of a pseudo-terminal. The library under test opens path().
//
// In serial mode the tower echoes whatever the client writes (the IR echo);
// in USB mode it does not. Playing the RCX, it answers every well-formed
// request (complement or plain framing) with a reply in the same framing whose
// first data byte is the complement of the request's first byte. Faults and
// scripted replies are set per case; both directions are logged.
//
// The client's writes are taken in bursts: bytes that arrive within a couple
// of milliseconds of each other count as one write.
#ifndef RCXCOMM_SIM_VIRTUAL_TOWER_H
#define RCXCOMM_SIM_VIRTUAL_TOWER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>

namespace rcxsim {

using Bytes = std::vector<std::uint8_t>;

enum class Link { serial, usb };

// What the serial tower sends back of each burst it hears.
enum class Echo {
  full,     // every byte, as a real tower does
  none,     // nothing: a tower that is off or far away
  shorter,  // all but the last byte
  garbled,  // as many bytes, but not the same ones
  extra,    // every byte and one more
};

enum class Direction { from_client, to_client };

struct Event {
  Direction direction;
  Bytes bytes;
};

class VirtualTower {
 public:
  explicit VirtualTower(Link link = Link::serial);
  ~VirtualTower();
  VirtualTower(const VirtualTower &) = delete;
  VirtualTower &operator=(const VirtualTower &) = delete;

  // The device node the client opens.
  const std::string &path() const { return path_; }
  Link link() const { return link_; }

  void set_echo(Echo echo);
  // Whether the RCX answers well-formed requests on its own (it does at first).
  void set_rcx(bool answers);
  // Answers the next well-formed request with these raw bytes instead of the
  // RCX's own reply. Queued replies are used in order; an empty one is silence.
  void script_reply(Bytes reply);
  // Sends bytes to the client now, unasked. What the client's side cannot take
  // within 100 ms is dropped, as bytes sent into the air are.
  void send(const Bytes &bytes);
  // While stalled the tower reads nothing, so the client's writes back up.
  void stall(bool stalled);
  // Closes the tower's side: the client sees the line hang up. A client that
  // is inside a read at that moment may get EIO instead of end of file.
  void hang_up();
  // Puts the line back in raw mode from the tower's side, as it is when a
  // client leaves. A pseudo-terminal keeps the settings a client applied and
  // may refuse the same settings applied again.
  void reset_line();
  // The line settings the client's side of the pseudo-terminal has now.
  struct termios line() const;

  // Everything the client wrote, everything sent to it, and both in order.
  Bytes received() const;
  Bytes transmitted() const;
  std::vector<Event> log() const;
  // The events from the given position of the log on, for readers that follow it.
  std::vector<Event> log_since(std::size_t first) const;
  // Well-formed requests heard so far.
  int requests() const;
  void clear_log();
  // Waits until the client has written at least n bytes; false on time-out.
  bool wait_received(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  void run();
  // request holds the data of the well-formed request that ends the burst,
  // or is null when there is none.
  void take_burst(const Bytes &burst, const Bytes *request, bool complement);
  void transmit(const Bytes &bytes);  // caller holds mutex_
  void stop();

  Link link_;
  int master_ = -1;
  std::string path_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Echo echo_ = Echo::full;
  bool rcx_ = true;
  bool stalled_ = false;
  bool stopping_ = false;
  std::deque<Bytes> scripted_;
  std::vector<Event> log_;
  std::size_t received_count_ = 0;
  int requests_ = 0;

  std::thread thread_;
};

// The RCX's side of the message format, independent of the library's own.
// Data bytes of a well-formed request, or false when it is not one.
bool parse_request(std::span<const std::uint8_t> frame, bool *complement, Bytes *data);
// The same for a request that ends a burst, after whatever noise came first.
bool find_request(const Bytes &burst, bool *complement, Bytes *data);
// A frame carrying data in the given framing, as the RCX sends it.
Bytes frame_reply(const Bytes &data, bool complement);

}  // namespace rcxsim

#endif
