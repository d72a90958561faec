// The virtual tower: an IR tower with an RCX in front of it, played on the
// master side of a pseudo-terminal. The library under test opens path().
//
// In serial mode the tower echoes whatever the client writes (the IR echo);
// in USB mode it does not. A complement-framed request is recognised by its
// content (header, byte and complement pairs, the length its opcode implies in
// the protocol's opcodes.tsv, checksum), however the client's writes split it,
// and answered as the RCX would (see rcx_reply). A plain-framed request is recognised at
// the end of a burst and answered with the complement of its first byte, in
// plain framing. Faults, pacing and scripted replies are set per tower; both
// directions are logged.
//
// Bytes that arrive within a couple of milliseconds of each other count as
// one burst: the echo modes other than full act on whole bursts.
#ifndef RCXCOMM_SIM_VIRTUAL_TOWER_H
#define RCXCOMM_SIM_VIRTUAL_TOWER_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <termios.h>

#include "line_keeper.h"
#include "unique_fd.h"
#include "rcx_opcodes.h"

namespace rcxsim {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
class Rcx;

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
  std::chrono::steady_clock::time_point time = {};  // when its first byte crossed
  const char *name = nullptr;  // the opcode's name, for a recognised request or reply
  const char *note = nullptr;  // what the tower made of it, when not the usual: "dropped: the tower sleeps"
};

inline constexpr int LATE_REPLY_MS = 600;

// How the RCX and the line behave beyond the defaults of a bare tower.
struct Settings {
  int baud = 0;            // pace what the tower sends at this line speed (8O1); 0: at once
  int reply_delay_ms = 0;  // the RCX's own think time before a reply
  int latency_ms = 0;      // every byte to and from the client takes this long on its way, as on a network path
  // USB: what the tower sends reaches the client whole, once the line has been
  // still this long, as the kernel's legousbtower driver hands it over; 0: as it comes
  int usb_packet_ms = 0;
  // Faults, each a probability per request, drawn from seed.
  std::uint64_t seed = 1;
  double drop = 0;        // one byte of the reply is lost
  double corrupt = 0;     // one bit of one reply byte flips
  double short_echo = 0;  // the echo lacks its last byte
  double no_reply = 0;    // the RCX stays silent
  double late = 0;        // the reply comes late_ms late
  int late_ms = LATE_REPLY_MS;
  double stale = 0;       // the previous reply comes again first
  int noise_ms = 0;       // a random byte every this many ms (at most one per byte time)
  int hangup_after = 0;   // hang up once this many requests are answered; 0: never
  int battery_mv = 9000;
  std::array<int, 3> inputs = {712, 712, 712};  // each input's raw reading, 0 to 1023
  std::string state_out;  // where the RCX's state is written whole after each change; empty: nowhere
  int datalog = 0;             // entries in the log at start, beyond entry 0
  bool firmware = true;        // false: batteries just changed, only the ROM answers
  std::string firmware_out;    // where an unlocked firmware image is written; empty: nowhere
  std::string program_out;     // the directory each downloaded task and subroutine goes to; empty: nowhere
  bool strict_toggle = false;  // a repeat of the message before: answered again, not acted on
  // Serial: after this long without traffic either way the tower sleeps, as a battery tower does: it drops
  // what it is sent, echo included, until a write of the wake-up's preamble alone (0xff bytes) wakes it,
  // which is itself dropped. 0: it never sleeps.
  int tower_sleep_ms = 0;
  // Keep the line at other settings than any client left, so that the next
  // client's (identical) settings are never refused; line() still reports
  // what the client applied. Off keeps the bare pseudo-terminal's behaviour.
  bool fresh_line = false;
};


class VirtualTower {
 public:
  explicit VirtualTower(Link link = Link::serial);
  VirtualTower(Link link, const Settings &settings);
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
  // Sets an input's raw reading (input 0 to 2, reading 0 to 1023), as if
  // what is plugged into it had changed.
  void set_input(int input, int raw);
  // What the RCX does now, one item a line (Rcx::state).
  std::string rcx_state() const;
  // Loses every reply to requests of this opcode (toggle bit either way) while
  // the RCX still carries them out, as when only the way back fails; -1 for none.
  void lose_replies_to(int opcode);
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
  // Takes the events logged so far out of the log, for a reader that runs
  // for a long time; received() and transmitted() then start afresh too.
  std::vector<Event> take_log();
  // Well-formed requests heard so far.
  int requests() const;
  // Whether the tower sleeps now (tower_sleep_ms), and how often it has fallen asleep.
  bool asleep() const;
  int naps() const;
  // True once the tower hung up on its own (Settings::hangup_after).
  bool finished() const;
  void clear_log();
  // Waits until the client has written at least n bytes; false on time-out.
  bool wait_received(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  // A burst on its way to the client: byte i goes out at next + i byte times.
  struct Out {
    Bytes bytes;
    Clock::time_point next;
    const char *name = nullptr;
    std::size_t sent = 0;
  };
  // The faults drawn for one request.
  struct Faults {
    bool silent, late, stale, drop, corrupt, short_echo;
    std::uint64_t drop_at, corrupt_at;
  };
  // What the tower's thread keeps between its turns.
  struct Turn {
    bool connected = false;   // a client has had the line since it last hung up
    bool burst_open = false;  // input came that no burst's end has judged yet
  };
  void run();
  // Waits (until wake at most) for the client's input or the line keeper's news, and takes them.
  void listen(int fd, Clock::time_point wake, Turn *turn);
  // The rest run on the tower's thread with mutex_ held.
  // Does what is due now; when something is next due.
  Clock::time_point act(Clock::time_point now, Turn *turn);
  void release_due(Clock::time_point now, Turn *turn);  // input past its latency, late replies
  void make_noise(Clock::time_point now);
  bool hang_up_if_done(Clock::time_point now);  // true once the tower has hung up for good
  // now: when the poll that saw the bytes returned.
  void receive(const std::uint8_t *bytes, std::size_t n, Clock::time_point now, Turn *turn);
  void line_dropped(Turn *turn);
  void client_gone();  // drops what was queued for the client that left
  void take_input(const std::uint8_t *bytes, std::size_t n, Clock::time_point now);
  bool dozes_off(Clock::time_point now) const;  // the silence that puts the tower to sleep has passed
  bool sleeps_through(const std::uint8_t *bytes, std::size_t n, Clock::time_point now);  // input dropped
  void end_burst(Clock::time_point now);
  bool hanging_up() const;  // the last request of hangup_after is in
  // by_table: the RCX's own answer; else the complement of the opcode alone.
  void answer(const Bytes &request, bool complement, bool by_table, std::size_t frame_end, Clock::time_point now);
  const char *name_request(const Bytes &request);  // names the request in the log
  Faults draw_faults();
  // The reply, or false for silence; scripted tells a scripted one, which no fault touches.
  bool compose_reply(const Bytes &request, bool complement, bool by_table, Bytes *reply, bool *scripted);
  void spoil(Bytes *reply, const Faults &faults, Clock::time_point now, const char *name);
  void send_reply(Bytes reply, std::size_t frame_end, bool late, const char *name);
  void echo(std::size_t count, bool short_by_one, const char *name);
  void queue(Bytes bytes, Clock::time_point earliest, const char *name);
  Clock::time_point pump(Clock::time_point now);  // sends what is due; when the next byte is
  Clock::time_point arrival(std::size_t offset) const;  // of a byte of pending_
  std::uint64_t random();
  void stop();

  Link link_;
  Settings settings_;
  rcxcomm::UniqueFd master_;
  std::unique_ptr<LineKeeper> keeper_;  // fresh_line only
  std::string path_;
  Clock::duration latency_{};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Echo echo_ = Echo::full;
  bool rcx_ = true;
  bool stalled_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::deque<Bytes> scripted_;
  int lost_opcode_ = -1;
  std::vector<Event> log_;
  std::size_t received_count_ = 0;
  int requests_ = 0;

  // What the client wrote that is still crossing the path (latency), with
  // the time it reaches the tower.
  std::deque<std::pair<Clock::time_point, Bytes>> inbound_;

  // Input not yet taken by a request, with the arrival time of each read
  // (stream offset of its end); input not yet echoed.
  Bytes pending_;
  std::uint64_t pending_base_ = 0;
  std::deque<std::pair<std::uint64_t, Clock::time_point>> arrivals_;
  Bytes unechoed_;
  Clock::time_point unechoed_since_{};
  Clock::time_point last_input_{};
  Clock::time_point last_output_{};
  Clock::time_point woken_{};  // when the tower last woke (or started)
  bool asleep_ = false;
  int naps_ = 0;
  // Output in the order it goes on the line; replies held back (late fault).
  std::deque<Out> out_;
  std::vector<Out> held_;
  Clock::time_point queued_until_{};
  Clock::time_point next_noise_{};
  Clock::duration byte_time_{};
  Bytes last_reply_;
  int heard_ = 0;  // requests, never cleared
  std::uint64_t random_state_ = 0;
  std::uint64_t noise_state_ = 0;

  std::unique_ptr<Rcx> rcx_state_;
  std::thread thread_;
};


// The RCX's side of the message format, independent of the library's own.
// Data bytes of a well-formed request, or false when it is not one.
bool parse_request(std::span<const std::uint8_t> frame, bool *complement, Bytes *data);
// The same for a request that ends a burst, after whatever noise came first.
bool find_request(const Bytes &burst, bool *complement, Bytes *data);
// A frame carrying data in the given framing, as the RCX sends it.
Bytes frame_reply(const Bytes &data, bool complement);

// The RCX's state and answers, apart from the line: its ROM (which takes
// firmware) and, once firmware is unlocked, the firmware's requests.
class Rcx {
 public:
  explicit Rcx(const Settings &settings);
  ~Rcx();
  // The reply's data bytes (its opcode first) to the data of a well-formed
  // complement-framed request, or false when the RCX stays silent. With
  // strict_toggle a message equal to the one before is a repeat: answered as
  // that one was, and not acted on again.
  bool reply(const Bytes &request, Bytes *reply);
  // Sets an input's raw reading (input 0 to 2, reading 0 to 1023, else
  // ignored), as if what is plugged into it had changed.
  void set_input(int input, int raw);
  // What the RCX does now, one item a line, as --state writes it:
  // "motor A on forward 7", "sensor 1 light percent", "display sensor 1",
  // and each of the last tones played, "tone 440 500" (Hz, ms).
  std::string state() const;

 private:
  struct Handler;
  struct Download;
  enum class Run { floating, on, off };
  struct Motor {
    Run run = Run::floating;
    bool forward = true;
    int power = rcxproto::MOTOR_POWER_MAX;
  };
  struct Sensor {
    int type = rcxproto::SENSOR_LIGHT;
    int mode = rcxproto::MODE_PERCENT;  // its slope included
    int raw = 0;
    bool on = false;    // the boolean value
    int count = 0;      // edges or pulses, as the mode counts them
    double turned = 0;  // a rotation sensor's count, in sixteenths of a turn
  };
  static const Handler *handler(std::uint8_t opcode);
  bool act(const Bytes &request, Bytes *reply);
  int value(int source, int argument);
  // One per request the RCX acts on; each appends its reply data after the
  // reply's opcode, or clear the reply to stay silent.
  void get_value(const Bytes &request, Bytes *reply);
  void set_variable(const Bytes &request, Bytes *reply);
  void versions(const Bytes &request, Bytes *reply);
  void memory_map(const Bytes &request, Bytes *reply);
  void battery(const Bytes &request, Bytes *reply);
  void datalog_size(const Bytes &request, Bytes *reply);
  void upload_datalog(const Bytes &request, Bytes *reply);
  void select_program(const Bytes &request, Bytes *reply);
  void set_time(const Bytes &request, Bytes *reply);
  void delete_tasks(const Bytes &request, Bytes *reply);
  void delete_subroutines(const Bytes &request, Bytes *reply);
  void start_program_download(const Bytes &request, Bytes *reply);
  void delete_firmware(const Bytes &request, Bytes *reply);
  void start_firmware_download(const Bytes &request, Bytes *reply);
  void transfer_data(const Bytes &request, Bytes *reply);
  void unlock_firmware(const Bytes &request, Bytes *reply);
  void nothing(const Bytes &request, Bytes *reply);
  // The outputs and inputs (rcx_io.cpp).
  void motor_on_off(const Bytes &request, Bytes *reply);
  void motor_direction(const Bytes &request, Bytes *reply);
  void motor_power(const Bytes &request, Bytes *reply);
  void set_sensor_type(const Bytes &request, Bytes *reply);
  void set_sensor_mode(const Bytes &request, Bytes *reply);
  void clear_sensor(const Bytes &request, Bytes *reply);
  void set_display(const Bytes &request, Bytes *reply);
  void play_tone(const Bytes &request, Bytes *reply);
  int sensor_value(int input);
  void sense(Sensor &sensor, int raw);  // the boolean value and counts follow a reading
  void turn(Clock::time_point now);     // rotation sensors follow their motors up to now
  void power_on();                      // the inputs read once, the state written
  void changed() const;                 // the state, to --state
  std::uint8_t store_block(unsigned index, const Bytes &request);
  std::uint8_t finish_download();
  void write_out(const std::string &path, const Bytes &bytes) const;

  Settings settings_;
  Clock::time_point start_;
  // The message heard last, as received, and what it was answered.
  Bytes last_request_;
  Bytes last_reply_;
  bool last_answered_ = false;
  std::uint16_t variables_[32] = {};
  std::vector<std::uint8_t> datalog_;  // entries of 3 bytes, entry 0 included
  bool firmware_;         // loaded and unlocked: the firmware's requests are answered
  Bytes image_;           // a firmware download that passed its checksum, until unlocked
  unsigned image_start_ = 0;
  std::unique_ptr<Download> download_;  // the download in progress, or the one just ended
  int slot_ = 0;          // the selected program slot
  // The clock read clock_set_ minutes at clock_since_.
  long clock_set_ = 0;
  Clock::time_point clock_since_ = Clock::now();
  // Stored tasks and subroutines, by slot, kind ('t' or 's') and number.
  std::vector<std::tuple<int, char, int, Bytes>> programs_;
  Motor motors_[rcxproto::MOTORS];
  Sensor sensors_[rcxproto::source::SENSOR.last + 1];  // a rotation sensor on input n follows motor n
  Clock::time_point turned_at_;
  int display_ = rcxproto::DISPLAY_CLOCK;
  std::vector<std::pair<int, int>> tones_;  // the last ones played: Hz, ms
};

// The text the virtual RCX's ROM looks for in an image before it unlocks it.
constexpr std::string_view FIRMWARE_KNOCK = "Do you byte, when I knock?";
// A firmware image the virtual RCX unlocks: size bytes, the same for the
// same size, with the knock text in the middle (when it fits).
Bytes synthetic_firmware(std::size_t size);

}  // namespace rcxsim

#endif
