// The IR message format: framing a message and checking a reply.
#include <cstdio>

#include "rcx_comm.h"
#include "rcx_comm_internal.h"

namespace {

constexpr unsigned char HEADER[3] = {0x55, 0xff, 0x00};
constexpr unsigned char PLAIN_START = 0xff;

bool complements(unsigned char a, unsigned char b) { return a == static_cast<unsigned char>(~b); }

bool has_header(const unsigned char *reply) {
  return reply[0] == HEADER[0] && reply[1] == HEADER[1] && reply[2] == HEADER[2];
}

// Bytes read for a reply of at most maxlen data bytes: in complement framing
// just enough for such a reply, so that the read can end as soon as it is in.
int reply_size(int maxlen, int use_comp) {
  if (!use_comp) return RCX_BUFSIZE;
  long long size = 2LL * maxlen + 5;
  return size > RCX_BUFSIZE ? RCX_BUFSIZE : static_cast<int>(size);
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

int rcx_frame(unsigned char *frame, const unsigned char *data, int len, int use_comp) {
  int at = 0;
  unsigned sum = 0;
  if (use_comp) {
    for (unsigned char b : HEADER) frame[at++] = b;
  } else {
    frame[at++] = PLAIN_START;
  }
  for (int i = 0; i < len; i++) {
    frame[at++] = data[i];
    if (use_comp) frame[at++] = static_cast<unsigned char>(~data[i]);
    sum += data[i];
  }
  frame[at++] = static_cast<unsigned char>(sum);
  if (use_comp) frame[at++] = static_cast<unsigned char>(~sum);
  return at;
}

int rcx_check_reply(const unsigned char *reply, int n, unsigned char *out, int maxlen, int use_comp) {
  if (n == 0) return RCX_NO_RESPONSE;
  return use_comp ? check_complement(reply, n, out, maxlen) : check_plain(reply, n, out, maxlen);
}

int rcx_send(int fd, const void *buf, int len, int use_comp) {
  // The count is not framed, but the RCX takes at most this many; refusing
  // is better than a frame that says less than the caller was told was sent.
  if (len < 0 || len > RCX_MAX_DATA) return RCX_WRITE_FAIL;

  unsigned char frame[RCX_BUFSIZE];
  int frame_len = rcx_frame(frame, static_cast<const unsigned char *>(buf), len, use_comp);
  if (mywrite(fd, frame, static_cast<unsigned int>(frame_len)) != frame_len) {
    myperror("write");
    return RCX_WRITE_FAIL;
  }
  if (!usb_mode()) {
    // The serial tower hears itself; only the length tells a clean echo, since
    // the bytes themselves may come back altered by the IR link.
    unsigned char echo[RCX_BUFSIZE];
    int echo_len = nbread(fd, echo, frame_len, 100);
    if (__comm_debug) {
      printf("msglen = %d, echolen = %d\n", frame_len, echo_len);
      hexdump("C", echo, echo_len);
    }
    if (echo_len != frame_len) {
      rx_flush(fd);
      return RCX_BAD_ECHO;
    }
  }
  return len;
}

int rcx_recv(int fd, void *buf, int maxlen, int timeout, int use_comp) {
  unsigned char reply[RCX_BUFSIZE];
  int n = nbread(fd, reply, reply_size(maxlen, use_comp), timeout);
  if (__comm_debug) {
    printf("maxlen = %d\n", maxlen);
    printf("recvlen = %d\n", n);
    hexdump("R", reply, n);
  }
  unsigned char *out = static_cast<unsigned char *>(buf);
  int copied = rcx_check_reply(reply, n, out, maxlen, use_comp);
  if (copied >= 0 && use_comp && __comm_debug) {
    printf("len = %d\n", copied);
    hexdump("R", out, copied);
  }
  return copied;
}
