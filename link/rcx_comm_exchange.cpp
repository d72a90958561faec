// Request and reply with retries, and the alive check.
#include <cstdio>

#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"
#include "rcx_opcodes.h"

int rcx_sendrecv(int fd, const void *send, int slen, void *recv, int rlen, int timeout, int retries,
                 int use_comp) {
  int status = RCX_OK;
  if (__comm_debug) printf("sendrecv %d:\n", slen);
  // A reply that no buffer can take must not be asked for.
  if (retries > 0 && (rlen < 0 || (rlen > 0 && !recv))) status = RCX_BAD_RESPONSE;
  if (status != RCX_OK) retries = 0;
  // A negative count would otherwise retry until a reply came, without end.
  for (int left = retries < 0 ? 0 : retries; left > 0; left--) {
    status = rcx_send(fd, send, slen, use_comp);
    if (status < 0) {
      if (__comm_debug) printf("send status = %s\n", rcx_strerror(status));
      continue;
    }
    status = rcx_recv(fd, recv, rlen, timeout, use_comp);
    if (status < 0) {
      if (__comm_debug) printf("recv status = %s\n", rcx_strerror(status));
      continue;
    }
    break;
  }
  if (__comm_debug) printf("status = %s\n", rcx_strerror(status > 0 ? RCX_OK : status));
  return status;
}

int rcx_is_alive(int fd, int use_comp) {
  static const unsigned char alive = rcxproto::ALIVE;
  unsigned char reply;
  // Any data byte is a sign of life; its value is not looked at.
  int status = rcx_sendrecv(fd, &alive, 1, &reply, 1, RCX_ALIVE_TIMEOUT, RCX_ALIVE_ATTEMPTS, use_comp);
  return status == 1 ? 1 : 0;
}
