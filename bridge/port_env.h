// The port a name stands for in this process's environment: what the open
// native opens, and what the Java layer names before and after it.
#ifndef RCXCOMM_BRIDGE_PORT_ENV_H
#define RCXCOMM_BRIDGE_PORT_ENV_H

#include <cstdlib>

#include "rcxcomm/rcx_comm.h"

// RCXTTY names the default port; RCXUSB, for systems whose driver names the
// USB tower's node differently, that node.
inline rcx_port rcx_port_from_env(const char *name) {
  return rcx_resolve_port(name, std::getenv("RCXTTY"), std::getenv("RCXUSB"));
}

#endif
