// The natives of vorn.rcxcomm.Link: what the Java layer asks of the library
// beyond Tower's fixed natives, so that each fact keeps its one writer here.
#include <cstring>

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <jni.h>
#include <unistd.h>

#include "jni_guards.h"
#include "port_env.h"
#include "rcxcomm/rcx_comm.h"
#include "rcxcomm/rcx_version.h"
#include "rcx_comm_internal.h"

extern "C" {

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Link_version(JNIEnv *env, jclass) {
  return env->NewStringUTF(RCXCOMM_VERSION);
}

JNIEXPORT jboolean JNICALL Java_vorn_rcxcomm_Link_isatty(JNIEnv *, jclass, jint fd) {
  return isatty(fd) == 1 ? JNI_TRUE : JNI_FALSE;
}

// The tool's probe before it says it wakes a tower, and the layer's while it
// waits for a port to be let go: 0 when the path opens as a terminal that no
// other open holds, else the errno that says why not (EBUSY for one in use, as
// the open itself reports, asked first so that it holds for a USB node too;
// then ENOTTY for no terminal). Prints nothing. Without O_NONBLOCK a serial
// port would wait here for its carrier.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_probePort(JNIEnv *env, jclass, jstring path) {
  Utf8Chars name(env, path);
  if (!name.get()) return EINVAL;
  int fd = open(name.get(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int why = 0;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (isatty(fd) != 1) {
    why = ENOTTY;
  }
  close(fd);  // the lock, if taken, goes with it
  return why;
}

// The switch RCXCOMM_DEBUG=Y sets at an open, settable both ways at any time,
// so a running JVM can trace without a new environment.
JNIEXPORT void JNICALL Java_vorn_rcxcomm_Link_trace(JNIEnv *, jclass, jboolean on) {
  __comm_debug = on ? 1 : 0;
}

// --- the port-name rules, the fixed limits and time-outs, and the system's
// error texts: the layer asks for them here instead of restating them. ---

// A port's name and device point into the name's characters or the
// environment: each is copied into a Java string before those go.
JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Link_portName(JNIEnv *env, jclass, jstring name) {
  Utf8Chars chars(env, name);
  if (chars.failed()) return nullptr;
  return env->NewStringUTF(rcx_port_from_env(chars.get()).name);
}

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Link_portDevice(JNIEnv *env, jclass, jstring name) {
  Utf8Chars chars(env, name);
  if (chars.failed()) return nullptr;
  return env->NewStringUTF(rcx_port_from_env(chars.get()).device);
}

JNIEXPORT jboolean JNICALL Java_vorn_rcxcomm_Link_portIsUsb(JNIEnv *env, jclass, jstring name) {
  Utf8Chars chars(env, name);
  if (chars.failed()) return JNI_FALSE;
  return rcx_port_from_env(chars.get()).usb == 1 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Link_usbDevice(JNIEnv *env, jclass) {
  return env->NewStringUTF(rcx_port_from_env(RCX_USB_NAME).device);
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_aliveAttempts(JNIEnv *, jclass) { return RCX_ALIVE_ATTEMPTS; }

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_readTimeoutMillis(JNIEnv *, jclass) { return RCX_READ_TIMEOUT; }

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_maxRequest(JNIEnv *, jclass) { return RCX_MAX_DATA; }

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_maxReply(JNIEnv *, jclass) { return RCX_MAX_REPLY_DATA; }

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_drainLimitMillis(JNIEnv *, jclass) { return RCX_DRAIN_LIMIT_MS; }

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_wakeUpBudgetMillis(JNIEnv *, jclass) {
  return RCX_WAKEUP_BUDGET_MS;
}

// Rcx.wakeUp: the open's wake-up again, on a tower that has slept; at once in USB mode.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_wakeUp(JNIEnv *, jclass, jlong fd) {
  return rcx_wakeup_tower(static_cast<int>(fd), RCX_WAKEUP_BUDGET_MS);
}

// The system's own texts, which Java cannot get: null for a number it does not know.
JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Link_errnoText(JNIEnv *env, jclass, jint error) {
  const char *text = strerrordesc_np(error);
  return text ? env->NewStringUTF(text) : nullptr;
}

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Link_errnoName(JNIEnv *env, jclass, jint error) {
  const char *name = strerrorname_np(error);
  return name ? env->NewStringUTF(name) : nullptr;
}

// ---- the layer's exchange: the line between requests ----

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_discard(JNIEnv *, jclass, jlong fd) {
  return rx_discard(static_cast<int>(fd));
}

JNIEXPORT jboolean JNICALL Java_vorn_rcxcomm_Link_gone(JNIEnv *, jclass, jlong fd) {
  return rcx_line_gone(static_cast<int>(fd)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_lineByteMicros(JNIEnv *, jclass) { return RCX_LINE_BYTE_US; }

}  // extern "C"
