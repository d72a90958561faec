// One request through the C interface, as a short program makes it: opens
// the tower, makes the request, prints the value (for get and timer), closes.
//
// usage: one_request PORT set VAR VALUE | get VAR | timer | sound N | run TASK
// Exit status 0 when the RCX answered, 1 when the request failed, 2 for usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rcx_opcodes.h"
#include "rcxcomm/rcxcomm.h"

namespace {

// The sources of a value, as the RCX's bytecode numbers them.
enum { VARIABLE = 0, TIMER = 1, CONSTANT = 2 };

int usage() {
  fputs("usage: one_request PORT set VAR VALUE | get VAR | timer | sound N | run TASK\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  const char *what = argv[2];
  unsigned char request[5];
  int len;
  bool value_reply = false;  // a get-value: print the value
  if (strcmp(what, "set") == 0 && argc == 5) {
    int value = atoi(argv[4]);
    request[0] = rcxproto::SET_VARIABLE;
    request[1] = static_cast<unsigned char>(atoi(argv[3]));
    request[2] = CONSTANT;
    request[3] = static_cast<unsigned char>(value & 0xff);
    request[4] = static_cast<unsigned char>(value >> 8 & 0xff);
    len = 5;
  } else if ((strcmp(what, "get") == 0 && argc == 4) || (strcmp(what, "timer") == 0 && argc == 3)) {
    request[0] = rcxproto::GET_VALUE;
    request[1] = strcmp(what, "timer") == 0 ? TIMER : VARIABLE;
    request[2] = strcmp(what, "timer") == 0 ? 0 : static_cast<unsigned char>(atoi(argv[3]));
    len = 3;
    value_reply = true;
  } else if ((strcmp(what, "sound") == 0 || strcmp(what, "run") == 0) && argc == 4) {
    request[0] = strcmp(what, "sound") == 0 ? rcxproto::PLAY_SOUND : rcxproto::START_TASK;
    request[1] = static_cast<unsigned char>(atoi(argv[3]));
    len = 2;
  } else {
    return usage();
  }

  int fd = rcxcomm_open(argv[1]);
  if (fd < 0) {
    fprintf(stderr, "one_request: cannot open %s: %s\n", argv[1], rcxcomm_strerror(fd));
    return 1;
  }
  unsigned char reply[3];
  int n = rcxcomm_exchange(fd, request, len, reply, sizeof reply, 500, 5);
  rcxcomm_close(fd);
  if (n < 0) {
    fprintf(stderr, "one_request: %s: %s\n", what, rcxcomm_strerror(n));
    return 1;
  }
  if (value_reply) printf("%d\n", static_cast<short>(reply[1] | reply[2] << 8));
  return 0;
}
