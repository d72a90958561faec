// What the C++ interface (rcx_comm.h) and the C interface (rcxcomm.h) share:
// the mark of what the library exports, and the status codes that every
// operation returns on failure. Valid C99 and C++.
#ifndef RCXCOMM_RCX_STATUS_H
#define RCXCOMM_RCX_STATUS_H

#define RCX_EXPORT __attribute__((visibility("default")))

// The status codes and their messages: the one table rcx_strerror reads.
#define RCX_STATUS_TABLE(X)                                   \
  X(RCX_OK, 0, "no error")                                    \
  X(RCX_NO_TOWER, -1, "tower not responding")                 \
  X(RCX_BAD_LINK, -2, "bad ir link")                          \
  X(RCX_BAD_ECHO, -3, "bad ir echo")                          \
  X(RCX_NO_RESPONSE, -4, "no response from rcx")              \
  X(RCX_BAD_RESPONSE, -5, "bad response from rcx")            \
  X(RCX_WRITE_FAIL, -6, "write failure")                      \
  X(RCX_READ_FAIL, -7, "read failure")                        \
  X(RCX_OPEN_FAIL, -8, "open failure")                        \
  X(RCX_INTERNAL_ERR, -9, "internal error")                   \
  X(RCX_ALREADY_CLOSED, -10, "already closed")                \
  X(RCX_ALREADY_OPEN, -11, "already open")                    \
  X(RCX_NOT_OPEN, -12, "not open")                           \
  X(RCX_BAD_ARGUMENT, -13, "bad argument")                    \
  X(RCX_BAD_FILE, -14, "bad file")                            \
  X(RCX_REFUSED, -15, "refused by rcx")                       \
  X(RCX_CANCELLED, -16, "cancelled")

// Plain int in C, where an enum cannot name its type before C23.
#ifdef __cplusplus
enum rcx_status : int {
#else
enum rcx_status {
#endif
#define RCX_STATUS_ENUM(name, code, text) name = (code),
  RCX_STATUS_TABLE(RCX_STATUS_ENUM)
#undef RCX_STATUS_ENUM
};

#endif
