// libFuzzer target for the reply checker.
//
// Input: one control byte, then the raw reply. Bit 0 of the control byte picks
// the framing (1 complement, 0 plain), the other bits the maximum to copy. The
// reply and the output live in heap blocks of exactly their size, so ASan
// reports any read past the reply and any write past the maximum.
//
// The result is compared with a reference that is kept deliberately naive and
// separate from the library's code, and complement successes must re-frame
// into the very bytes they came from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"

namespace {

#define CHECK(cond)                                                                          \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                  \
      std::fprintf(stderr, "framing %s, maxlen %d, n %d, result %d, expected %d\n",          \
                   use_comp ? "complement" : "plain", maxlen, n, got, want.status);           \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

// Maxima around the edges that matter: none, one, the message limit, the
// buffer size, and a negative one, which must copy nothing.
int pick_maxlen(unsigned sel) {
  switch (sel) {
    case 120: return 127;
    case 121: return 128;
    case 122: return 254;
    case 123: return RCX_MAX_DATA;
    case 124: return RCX_MAX_DATA + 1;
    case 125: return RCX_BUFSIZE / 2;
    case 126: return RCX_BUFSIZE;
    case 127: return -1;
    default: return static_cast<int>(sel);
  }
}

struct Expected {
  int status;
  std::vector<std::uint8_t> copied;  // what must be at the start of out on success
};

bool complements(std::uint8_t a, std::uint8_t b) { return (a ^ b) == 0xff; }

bool has_header(const std::uint8_t *r, int n) { return n >= 3 && r[0] == 0x55 && r[1] == 0xff && r[2] == 0x00; }

Expected accept(const std::vector<std::uint8_t> &data, int maxlen) {
  Expected e{0, {}};
  for (std::uint8_t b : data) {
    if (static_cast<int>(e.copied.size()) >= maxlen) break;
    e.copied.push_back(b);
  }
  e.status = static_cast<int>(e.copied.size());
  return e;
}

Expected ref_complement(const std::uint8_t *r, int n, int maxlen) {
  if (n <= 4 || n % 2 == 0 || !has_header(r, n)) return {RCX_BAD_RESPONSE, {}};
  std::vector<std::uint8_t> data;
  unsigned sum = 0;
  for (int i = 0; i < (n - 5) / 2; i++) {
    std::uint8_t b = r[3 + 2 * i];
    if (!complements(b, r[4 + 2 * i])) return {RCX_BAD_RESPONSE, {}};
    data.push_back(b);
    sum += b;
  }
  if (!complements(r[n - 2], r[n - 1]) || r[n - 2] != (sum & 0xff)) return {RCX_BAD_RESPONSE, {}};
  return accept(data, maxlen);
}

// One reading of a plain reply: data at positions first..last without skip,
// checksum at sum_at.
bool plain_reading(const std::uint8_t *r, int first, int last, int skip, int sum_at,
                   std::vector<std::uint8_t> *data) {
  data->clear();
  unsigned sum = 0;
  for (int p = first; p <= last; p++) {
    if (p == skip) continue;
    data->push_back(r[p]);
    sum += r[p];
  }
  return r[sum_at] == (sum & 0xff);
}

Expected ref_plain(const std::uint8_t *r, int n, int maxlen) {
  if (n <= 3 || !has_header(r, n)) return {RCX_BAD_RESPONSE, {}};
  std::vector<std::uint8_t> data;
  if (plain_reading(r, 3, n - 2, -1, n - 1, &data)) return accept(data, maxlen);
  if (plain_reading(r, 3, n - 3, -1, n == 4 ? 3 : n - 2, &data)) return accept(data, maxlen);
  if (n >= 6 && !complements(r[3], r[4])) return {RCX_BAD_RESPONSE, {}};
  if (plain_reading(r, 3, n - 2, 4, n - 1, &data)) return accept(data, maxlen);
  return {RCX_BAD_RESPONSE, {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *input, std::size_t size) {
  if (size == 0 || size > RCX_BUFSIZE + 1) return -1;  // longer than any read can be
  const int use_comp = input[0] & 1;
  const int maxlen = pick_maxlen(input[0] >> 1);
  const int n = static_cast<int>(size - 1);

  auto reply = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(reply.get(), input + 1, static_cast<std::size_t>(n));
  const std::size_t out_size = maxlen > 0 ? static_cast<std::size_t>(maxlen) : 0;
  auto out = std::make_unique<std::uint8_t[]>(out_size);

  int got = rcx_check_reply(reply.get(), n, out.get(), maxlen, framing_of(use_comp));
  Expected want = use_comp ? ref_complement(reply.get(), n, maxlen) : ref_plain(reply.get(), n, maxlen);

  CHECK((got == RCX_NO_RESPONSE) == (n == 0));
  CHECK(n == 0 || got == RCX_BAD_RESPONSE || (got >= 0 && got <= (maxlen > 0 ? maxlen : 0)));
  CHECK(n != 0 || got == RCX_NO_RESPONSE);
  if (n > 0) CHECK(got == want.status);
  if (got > 0) CHECK(std::memcmp(out.get(), want.copied.data(), want.copied.size()) == 0);

  // A complement reply that was not cut (all (n - 5) / 2 data bytes copied)
  // is the frame of the data it yielded; frames stop at the message limit.
  if (use_comp && got >= 0 && n > 0 && got == (n - 5) / 2 && got <= RCX_MAX_DATA) {
    std::vector<std::uint8_t> frame(2 * static_cast<std::size_t>(got) + 5);
    int len = rcx_frame(frame.data(), {out.get(), static_cast<std::size_t>(got)}, Framing::complement);
    CHECK(len == n);
    CHECK(std::memcmp(frame.data(), reply.get(), static_cast<std::size_t>(n)) == 0);
  }

  // The other way round: the reply's bytes taken as a message's data frame
  // into a reply the checker accepts whole. A valid frame is far too rare for
  // the fuzzer to build by chance, so without this a long one is never seen.
  if (use_comp) {
    const int len = n < RCX_MAX_DATA ? n : RCX_MAX_DATA;
    const int frame_size = 2 * len + 5;
    auto frame = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(frame_size));
    auto data = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(len));
    if (len > 0) std::memcpy(data.get(), reply.get(), static_cast<std::size_t>(len));
    auto back = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(len));
    CHECK(rcx_frame(frame.get(), {data.get(), static_cast<std::size_t>(len)}, Framing::complement) == frame_size);
    got = rcx_check_reply(frame.get(), frame_size, back.get(), len, Framing::complement);
    CHECK(got == len);
    if (len > 0) CHECK(std::memcmp(back.get(), data.get(), static_cast<std::size_t>(len)) == 0);
  }

  // A failed read hands the checker a negative count and no bytes.
  auto none = std::make_unique<std::uint8_t[]>(0);
  for (int failed_read : {-1, static_cast<int>(RCX_READ_FAIL)}) {
    got = rcx_check_reply(none.get(), failed_read, out.get(), maxlen, framing_of(use_comp));
    CHECK(got == RCX_BAD_RESPONSE);
  }
  return 0;
}
