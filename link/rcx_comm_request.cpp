// The request rule: one attempt of a request at a time, over the caller's
// state, so that no reply passes for another request's answer.
#include <chrono>
#include <cstring>
#include <thread>

#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"
#include "rcx_opcodes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int COMPLEMENT = 1;
constexpr long long NS_PER_MS = 1'000'000;
constexpr long long NS_PER_US = 1'000;

// The engine's own exchanges: after an unanswered request, the first that
// goes out in a form whose answer the RCX cannot have sent last.
constexpr const rcxproto::Opcode &ALIVE = *rcxproto::opcode_of(rcxproto::ALIVE);
constexpr const rcxproto::Opcode &BATTERY = *rcxproto::opcode_of(rcxproto::BATTERY);
constexpr const rcxproto::Opcode *PROBES[] = {&ALIVE, &BATTERY};

// A USB receive that found nothing has polled the device for at least this
// long; one that comes back sooner is on a descriptor that never waits (a
// file, a terminal), where calling it again would spin and print a line each.
constexpr long long USB_LEAST_WAIT_NS = RCX_USB_MIN_POLLS * RCX_USB_POLL_MS * NS_PER_MS / 2;

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A USB tower takes the whole frame at once and relays it at the line's speed.
long long crossing_ns(int len) { return (2LL * len + 5) * RCX_LINE_BYTE_US * NS_PER_US; }

unsigned char opcode_base(unsigned char opcode) { return opcode & ~rcxproto::TOGGLE & 0xff; }

bool expects_reply(const rcx_request &r) { return r.reply_max != RCX_NO_REPLY; }

void hold(rcx_request_state &s, unsigned char form, long long until) {
  if (!s.held[form] || until > s.held_until[form]) s.held_until[form] = until;
  s.held[form] = true;
}

// Waits until no answer to an earlier transmission of this form can still
// come; what came meanwhile is discarded before the transmission.
void absorb(rcx_request_state &s, unsigned char form) {
  if (!s.held[form]) return;
  s.held[form] = false;
  long long until = s.held_until[form];
  if (until > now_ns()) std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(until)));
}

// The reply, waiting in USB mode until the request has crossed the line: a
// 200-byte block takes 1.9 s, past one receive's wait, which would end before
// the RCX had heard the request. A receive that began before the crossing may
// end after it with nothing, before the reply could start: receive again.
int receive(int fd, const rcx_request &r, long long sent_at) {
  if (r.mode != RCX_MODE_USB) return rcx_recv_as(fd, r.reply, r.reply_max, r.timeout_ms, COMPLEMENT, r.mode);
  long long crossed = sent_at + crossing_ns(r.len);
  for (;;) {
    long long began = now_ns();
    int n = rcx_recv_as(fd, r.reply, r.reply_max, r.timeout_ms, COMPLEMENT, r.mode);
    if (n != RCX_NO_RESPONSE || began >= crossed) return n;
    if (now_ns() - began < USB_LEAST_WAIT_NS) return n;
  }
}

rcx_attempt_result failed(int fd, int status, unsigned char form) {
  rcx_attempt_result result{};
  result.status = status;
  result.form = form;
  result.gone = rcx_line_gone(fd);
  return result;
}

// The transmission and its reply, the state brought up to date as each step
// is done.
rcx_attempt_result transmit(int fd, rcx_request_state &s, const rcx_request &r, int attempt) {
  unsigned char form = s.form;
  int discarded = rx_discard(fd);
  if (discarded < 0 && rcx_line_gone(fd)) return failed(fd, discarded, form);

  unsigned char data[RCX_MAX_DATA];
  std::memcpy(data, r.data, static_cast<std::size_t>(r.len));
  data[0] = form;
  int echo = -1;
  int sent = rcx_send_echoed(fd, data, r.len, COMPLEMENT, &echo, r.mode);
  long long sent_at = now_ns();
  if (expects_reply(r)) {
    // Even a send that failed its echo may have reached the RCX, which then
    // answers it; an answer taken below lifts this transmission's hold.
    s.may_be_last[form] = true;
    hold(s, form, sent_at + RCX_REPLY_BOUND_MS * NS_PER_MS + (r.mode == RCX_MODE_USB ? crossing_ns(r.len) : 0));
  }
  if (sent < 0) {
    rcx_attempt_result result = failed(fd, sent, form);
    result.no_echo = sent == RCX_BAD_ECHO && echo == 0;
    return result;
  }
  rcx_attempt_result result{};
  result.form = form;
  if (!expects_reply(r)) return result;

  int n = receive(fd, r, sent_at);
  if (n < 0) return failed(fd, n, form);
  result.length = n;
  int least = r.reply_min < 1 ? 1 : r.reply_min;
  bool answers = n > 0 && r.reply[0] == static_cast<unsigned char>(~form);
  if (answers && n >= least && n <= r.reply_max) {
    std::memset(s.may_be_last, 0, sizeof s.may_be_last);
    s.may_be_last[form] = true;
    // The only transmission of the request, answered: nothing more can come.
    if (attempt <= 1) s.held[form] = false;
    return result;
  }
  // A frame that does not answer this request: a stale reply, a doubled echo.
  result.status = RCX_BAD_RESPONSE;
  result.rejected = n > 0 && !answers ? rcx_rejected::other_request : rcx_rejected::wrong_length;
  return result;
}

// An exchange of the engine's own, with the request's time-out and as many
// attempts, but no more than the alive check makes: it runs inside one
// attempt of the request, where its caller cannot stop it. Told to no one;
// only a tower that has gone matters to the request.
bool own_exchange(int fd, rcx_request_state &s, const rcxproto::Opcode &op, const rcx_request &r,
                  rcx_attempt_result *gone) {
  unsigned char data = op.code;
  unsigned char reply[1 + (ALIVE.reply.base > BATTERY.reply.base ? ALIVE.reply.base : BATTERY.reply.base)];
  int attempts = r.attempts < 1 ? 1 : r.attempts > RCX_ALIVE_ATTEMPTS ? RCX_ALIVE_ATTEMPTS : r.attempts;
  rcx_request q = {&data, 1, reply, 1 + op.reply.base, 1 + op.reply.base, r.timeout_ms, attempts, r.mode};
  s.probing = true;
  rcx_attempt_result result{};
  for (int attempt = 1; attempt <= attempts; attempt++) {
    result = rcx_attempt(fd, s, q, attempt);
    if (result.status == RCX_OK || result.gone) break;
  }
  s.probing = false;
  if (!result.gone) return true;
  *gone = result;
  return false;
}

// Only after a request that went unanswered can both forms of an opcode be
// ones whose answer the RCX may have sent last: an answered request of
// another opcode first makes it send a new last answer.
bool resync(int fd, rcx_request_state &s, unsigned char base, const rcx_request &r, rcx_attempt_result *gone) {
  for (const rcxproto::Opcode *probe : PROBES) {
    unsigned char next = s.sent[probe->code] ? s.last_form[probe->code] ^ rcxproto::TOGGLE : probe->code;
    if (probe->code == base || s.may_be_last[next]) continue;
    return own_exchange(fd, s, *probe, r, gone);
  }
  return true;
}

// The first attempt's preparation: the form (the toggle bit flipped from the
// opcode's last request, so that the RCX acts on it and the answers to the
// two are told apart), the engine's own exchanges, the form's hold.
bool begin(int fd, rcx_request_state &s, const rcx_request &r, rcx_attempt_result *gone) {
  unsigned char base = opcode_base(r.data[0]);
  unsigned char form = s.sent[base] ? s.last_form[base] ^ rcxproto::TOGGLE : r.data[0];
  if (!s.probing) {
    if (!s.started) {
      s.started = true;
      if (base != ALIVE.code && !own_exchange(fd, s, ALIVE, r, gone)) return false;
    } else if (expects_reply(r) && s.may_be_last[form] && !resync(fd, s, base, r, gone)) {
      return false;
    }
  }
  s.sent[base] = true;
  s.last_form[base] = form;
  s.form = form;
  if (expects_reply(r)) absorb(s, form);
  return true;
}

}  // namespace

int rcx_request_state_size() { return static_cast<int>(sizeof(rcx_request_state)); }

rcx_attempt_result rcx_attempt(int fd, rcx_request_state &state, const rcx_request &given, int attempt) {
  // One mode for the whole attempt, the engine's own exchanges included.
  rcx_request request = given;
  request.mode = rcx_mode(given.mode);
  rcx_attempt_result result{};
  if (request.len < 1 || request.len > RCX_MAX_DATA || !request.data) {
    result.status = RCX_WRITE_FAIL;
    return result;
  }
  if (expects_reply(request) && (request.reply_max < 1 || request.reply_max > RCX_MAX_REPLY_DATA ||
                                 !request.reply || request.reply_min > request.reply_max)) {
    result.status = RCX_BAD_RESPONSE;
    return result;
  }
  // The engine's own exchanges share the request's one wake-up.
  if (attempt <= 1 && !state.probing) state.rewoken = false;
  if (attempt <= 1 && !begin(fd, state, request, &result)) return result;
  result = transmit(fd, state, request, attempt);
  // A serial tower that echoed nothing has most likely fallen asleep: woken, it
  // hears the same transmission again, which cannot count twice for the RCX.
  // Once per request, so a tower that is off costs one wake-up's budget.
  if (result.no_echo && !result.gone && request.mode != RCX_MODE_USB && !state.rewoken) {
    state.rewoken = true;
    if (rcx_wakeup_tower_as(fd, RCX_WAKEUP_BUDGET_MS, request.mode) == RCX_OK) result = transmit(fd, state, request, attempt + 1);
  }
  return result;
}

int rcx_reply_length(const unsigned char *request, int len) {
  if (!request || len < 1) return 0;
  const rcxproto::Opcode *op = rcxproto::opcode_of(request[0]);
  if (!op) return 0;
  if (!op->answered) return RCX_NO_REPLY;
  int length = op->reply.of(request, static_cast<std::size_t>(len));
  return length < 0 ? 0 : 1 + length;
}

int rcx_request_alive(int fd, rcx_request_state &state, int mode) {
  static const unsigned char alive = ALIVE.code;
  unsigned char reply[1 + ALIVE.reply.base];
  rcx_request r = {&alive, 1, reply, 1 + ALIVE.reply.base, 1 + ALIVE.reply.base, RCX_ALIVE_TIMEOUT,
                   RCX_ALIVE_ATTEMPTS, mode};
  rcx_attempt_result result{};
  for (int attempt = 1; attempt <= r.attempts; attempt++) {
    result = rcx_attempt(fd, state, r, attempt);
    if (result.status == RCX_OK || result.gone) break;
  }
  return result.status == RCX_OK ? 1 : 0;
}
