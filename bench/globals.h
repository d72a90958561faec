// Restores the link's process-wide switches when a measurement ends, so one
// cannot leak its mode into the next.
#ifndef RCXCOMM_BENCH_GLOBALS_H
#define RCXCOMM_BENCH_GLOBALS_H

#include "rcxcomm/rcx_comm.h"

class Globals {
 public:
  explicit Globals(int usb) : usb_(usb_flag), debug_(__comm_debug) {
    usb_flag = usb;
    __comm_debug = 0;  // traces would measure the terminal, not the link
  }
  ~Globals() {
    usb_flag = usb_;
    __comm_debug = debug_;
  }
  Globals(const Globals &) = delete;
  Globals &operator=(const Globals &) = delete;

 private:
  int usb_;
  int debug_;
};

#endif
