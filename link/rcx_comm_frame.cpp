// The IR message format: framing a message and checking a reply. Pure
// functions over byte buffers; nothing here touches a port.

#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_frame.h"

namespace {

constexpr unsigned char HEADER[3] = {0x55, 0xff, 0x00};
constexpr unsigned char PLAIN_START = 0xff;

bool complements(unsigned char a, unsigned char b) { return a == static_cast<unsigned char>(~b); }

bool has_header(const unsigned char *reply) {
  return reply[0] == HEADER[0] && reply[1] == HEADER[1] && reply[2] == HEADER[2];
}

int check_complement(const unsigned char *reply, int n, unsigned char *out, int maxlen) {
  if (n <= 4 || n % 2 == 0) return RCX_BAD_RESPONSE;
  if (!has_header(reply)) return RCX_BAD_RESPONSE;
  unsigned sum = 0;
  int copied = 0;
  int p = 3;
  for (; p < n - 2; p += 2) {
    if (!complements(reply[p], reply[p + 1])) return RCX_BAD_RESPONSE;
    sum += reply[p];
    if (copied < maxlen) out[copied++] = reply[p];
  }
  if (!complements(reply[p], reply[p + 1]) || reply[p] != (sum & 0xff)) return RCX_BAD_RESPONSE;
  return copied;
}

// One reading of a plain reply: data bytes from position 3 up to last_data,
// leaving out position skip (or none when skip is 0), checksum at sum_at.
// Returns the count copied, or -1 when the checksum does not match.
int plain_reading(const unsigned char *reply, int last_data, int skip, int sum_at, unsigned char *out,
                  int maxlen) {
  unsigned sum = 0;
  int copied = 0;
  for (int p = 3; p <= last_data; p++) {
    if (p == skip) continue;
    sum += reply[p];
    if (copied < maxlen) out[copied++] = reply[p];
  }
  return reply[sum_at] == (sum & 0xff) ? copied : -1;
}

// Plain replies come in three shapes, tried in this order: data then checksum;
// the same with one stray byte after the checksum; the first data byte
// followed by its complement, which is not part of the data.
int check_plain(const unsigned char *reply, int n, unsigned char *out, int maxlen) {
  if (n <= 3 || !has_header(reply)) return RCX_BAD_RESPONSE;

  int copied = plain_reading(reply, n - 2, 0, n - 1, out, maxlen);
  if (copied >= 0) return copied;

  copied = plain_reading(reply, n - 3, 0, n == 4 ? 3 : n - 2, out, maxlen);
  if (copied >= 0) return copied;

  if (n >= 6 && !complements(reply[4], reply[3])) return RCX_BAD_RESPONSE;
  copied = plain_reading(reply, n - 2, 4, n - 1, out, maxlen);
  return copied >= 0 ? copied : RCX_BAD_RESPONSE;
}

}  // namespace

int rcx_frame(unsigned char *frame, std::span<const unsigned char> data, Framing framing) {
  bool use_comp = framing == Framing::complement;
  int at = 0;
  unsigned sum = 0;
  if (use_comp) {
    for (unsigned char b : HEADER) frame[at++] = b;
  } else {
    frame[at++] = PLAIN_START;
  }
  for (unsigned char b : data) {
    frame[at++] = b;
    if (use_comp) frame[at++] = static_cast<unsigned char>(~b);
    sum += b;
  }
  frame[at++] = static_cast<unsigned char>(sum);
  if (use_comp) frame[at++] = static_cast<unsigned char>(~sum);
  return at;
}

int rcx_reply_size(int maxlen, Framing framing) {
  if (framing == Framing::plain) return RCX_BUFSIZE;
  long long size = rcx_frame_size(maxlen);
  return size > RCX_BUFSIZE ? RCX_BUFSIZE : static_cast<int>(size);
}

int rcx_check_reply(const unsigned char *reply, int n, unsigned char *out, int maxlen, Framing framing) {
  if (n == 0) return RCX_NO_RESPONSE;
  return framing == Framing::complement ? check_complement(reply, n, out, maxlen) : check_plain(reply, n, out, maxlen);
}
