// Status messages and the trace helpers.
#include <cstdio>

#include "rcxcomm/rcx_comm.h"

// Turns status codes into text and prints trace output; nonzero here enables myperror, while
// hexdump prints regardless.
int __comm_debug = 0;

const char *rcx_strerror(int status) {
  switch (status) {
#define RCX_STATUS_CASE(name, code, text) \
  case name:                              \
    return text;
    // Each table row becomes a case, so two names sharing a value would not compile.
    RCX_STATUS_TABLE(RCX_STATUS_CASE)
#undef RCX_STATUS_CASE
  }
  return "unknown error";
}

void myperror(const char *text) {
  if (__comm_debug) perror(text);
}

void hexdump(const char *prefix, const void *buf, int len) {
  const unsigned char *bytes = static_cast<const unsigned char *>(buf);
  if (!bytes) return;  // as for a length of 0 or less
  for (int row = 0; row < len; row += 16) {
    // The last row may be short: a len of 20 gives 16 bytes, then 4.
    int n = len - row < 16 ? len - row : 16;
    if (prefix) printf("%s ", prefix);
    printf("%04x: ", row);
    for (int i = 0; i < n; i++) {
      printf("%02x ", bytes[row + i]);
      if (i % 4 == 3) putchar(' ');
    }
    putchar('\n');
  }
}
