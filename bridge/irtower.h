// What the Java bridge exports besides its JNI natives.
#ifndef RCXCOMM_BRIDGE_IRTOWER_H
#define RCXCOMM_BRIDGE_IRTOWER_H

#include "rcx_comm.h"

// The calling thread's current errno.
RCX_EXPORT int GetLastError();

#endif
