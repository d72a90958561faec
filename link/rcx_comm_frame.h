// The IR message format: framing a message and checking a reply. Pure
// functions over byte buffers, which the link's send and receive use and its
// tests, fuzzer and benchmarks reach without a port. Not installed.
#ifndef RCXCOMM_LINK_RCX_COMM_FRAME_H
#define RCXCOMM_LINK_RCX_COMM_FRAME_H

#include <span>

#include "rcxcomm/rcx_comm.h"

// Every working buffer of the link is this size and lives on the stack.
inline constexpr int RCX_BUFSIZE = 4096;

// Bytes of the complement frame of n data bytes: the 3-byte header, each byte
// with its complement, and the checksum with its complement.
constexpr long long rcx_frame_size(long long n) { return 2 * n + 5; }

// RCX_MAX_REPLY_DATA (rcx_comm.h) is what one buffer holds whole.
static_assert(RCX_MAX_REPLY_DATA == (RCX_BUFSIZE - rcx_frame_size(0)) / 2);

// The two framings. The exported functions take the framing as an int, as
// their callers know it (non-zero: complement); inside, it has its names.
enum class Framing { plain, complement };

inline Framing framing_of(int use_comp) { return use_comp ? Framing::complement : Framing::plain; }

// Builds the frame of the data bytes (0 to RCX_MAX_DATA of them) into frame,
// which holds at least rcx_frame_size(data.size()) bytes. Returns the frame's length.
int rcx_frame(unsigned char *frame, std::span<const unsigned char> data, Framing framing);

// Bytes to read for a reply of at most maxlen data bytes: in complement
// framing just enough for such a reply (at most RCX_BUFSIZE), so the read can
// end as soon as it is in; in plain framing RCX_BUFSIZE.
int rcx_reply_size(int maxlen, Framing framing);

// Checks a reply of n raw bytes (n may be a negative read status) and copies at
// most maxlen of its data bytes to out. Returns the count copied,
// RCX_NO_RESPONSE for n == 0 or RCX_BAD_RESPONSE. Touches no port.
int rcx_check_reply(const unsigned char *reply, int n, unsigned char *out, int maxlen, Framing framing);

#endif
