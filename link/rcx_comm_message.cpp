// Sending a message and receiving its reply through the port.
#include <cstdio>

#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"

int rcx_send_echoed(int fd, const void *buf, int len, int use_comp, int *echo_length, int mode) {
  if (echo_length) *echo_length = -1;
  mode = rcx_mode(mode);
  // The count is not framed, but the RCX takes at most this many; refusing
  // is better than a frame that says less than the caller was told was sent.
  if (len < 0 || len > RCX_MAX_DATA || (len > 0 && !buf)) return RCX_WRITE_FAIL;

  unsigned char frame[RCX_BUFSIZE];
  std::span<const unsigned char> data(static_cast<const unsigned char *>(buf), static_cast<std::size_t>(len));
  int frame_len = rcx_frame(frame, data, framing_of(use_comp));
  if (mywrite_as(fd, frame, static_cast<unsigned int>(frame_len), mode) != frame_len) {
    myperror("write");
    return RCX_WRITE_FAIL;
  }
  if (mode == RCX_MODE_USB) {
    usb_wait_sent(fd, frame_len);
  } else {
    // The serial tower hears itself; only the length tells a clean echo, since
    // the bytes themselves may come back altered by the IR link.
    unsigned char echo[RCX_BUFSIZE];
    rcx_deadline echo_end = rcx_line_deadline(frame_len, RCX_ECHO_TIMEOUT);
    int echo_len = nbread_until(fd, echo, frame_len, RCX_ECHO_TIMEOUT, echo_end, 0, mode);
    if (__comm_debug) {
      printf("msglen = %d, echolen = %d\n", frame_len, echo_len);
      hexdump("C", echo, echo_len);
    }
    if (echo_length) *echo_length = echo_len;
    if (echo_len != frame_len) {
      rx_flush(fd, RCX_NO_DEADLINE, mode);
      return RCX_BAD_ECHO;
    }
  }
  return len;
}

int rcx_send(int fd, const void *buf, int len, int use_comp) {
  return rcx_send_echoed(fd, buf, len, use_comp, nullptr, RCX_MODE_SHARED);
}

int rcx_send_as(int fd, const void *buf, int len, int use_comp, int mode) {
  return rcx_send_echoed(fd, buf, len, use_comp, nullptr, mode);
}

int rcx_recv(int fd, void *buf, int maxlen, int timeout, int use_comp) {
  return rcx_recv_as(fd, buf, maxlen, timeout, use_comp, RCX_MODE_SHARED);
}

int rcx_recv_as(int fd, void *buf, int maxlen, int timeout, int use_comp, int mode) {
  // Refused before the port is touched, so that the reply stays for a call
  // that can take it.
  if (maxlen < 0 || (maxlen > 0 && !buf)) return RCX_BAD_RESPONSE;
  unsigned char reply[RCX_BUFSIZE];
  Framing framing = framing_of(use_comp);
  int size = rcx_reply_size(maxlen, framing);
  // IR noise that never lets the line fall silent would hold the read until
  // the buffer is full. One deadline ends the read and the drain of a rejected
  // reply: one time-out, then the longer of the drain bound and the time the
  // line needs to carry a reply of this size, so no genuine reply (which
  // starts within the time-out) is cut.
  // The USB tower's driver hands a reply over only once the line has been
  // still for its packet time, so no byte can be read before all of the
  // reply (as much as the driver holds) has crossed: the wait for the first
  // byte covers that too.
  mode = rcx_mode(mode);
  bool usb = mode == RCX_MODE_USB && timeout >= 0;
  int whole = size < RCX_USB_TRANSFER_MAX ? size : RCX_USB_TRANSFER_MAX;
  int first_extra = usb ? rcx_line_ms(whole) + RCX_USB_PACKET_MS : 0;
  rcx_deadline deadline =
      rcx_line_deadline(size, usb ? timeout + RCX_USB_PACKET_MS : timeout, RCX_DRAIN_LIMIT_MS);
  int n = nbread_until(fd, reply, size, timeout, deadline, first_extra, mode);
  if (__comm_debug) {
    printf("maxlen = %d\n", maxlen);
    printf("recvlen = %d\n", n);
    hexdump("R", reply, n);
  }
  unsigned char *out = static_cast<unsigned char *>(buf);
  int copied = rcx_check_reply(reply, n, out, maxlen, framing);
  // The rest of a rejected reply (one longer than the read, or one cut by
  // noise) would otherwise pass for the next echo or reply. A failed read
  // leaves nothing to drain.
  if (copied == RCX_BAD_RESPONSE && n > 0) rx_flush(fd, deadline, mode);
  if (copied >= 0 && framing == Framing::complement && __comm_debug) {
    printf("len = %d\n", copied);
    hexdump("R", out, copied);
  }
  return copied;
}
