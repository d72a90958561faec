// The natives of vorn.rcxcomm.Link: what the Java layer asks of the library
// beyond Tower's fixed natives, so that each fact keeps its one writer here.
#include <cstdint>
#include <cstring>

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <jni.h>
#include <unistd.h>

#include "jni_guards.h"
#include "rcxcomm/rcx_comm.h"

namespace {

// The natives on an Rcx's descriptor take its tower's mode from the Java
// side, so that towers of both kinds may be open at once; usb_flag is
// Tower's alone.
int mode_of(jboolean usb) { return usb ? RCX_MODE_USB : RCX_MODE_SERIAL; }

// A descriptor outside the int range is none the library gave: a closed tower.
int fd_of(jlong fh) { return fh < INT32_MIN || fh > INT32_MAX ? -1 : static_cast<int>(fh); }

}  // namespace

extern "C" {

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

// A name as the open native resolves it, in one call: {name, device, mode},
// the mode "usb" or "serial". The name and device point into the name's
// characters or the environment, so each is copied into a Java string before
// those go. Null, with the VM's exception pending, when a JNI call fails.
JNIEXPORT jobjectArray JNICALL Java_vorn_rcxcomm_Link_resolvePort(JNIEnv *env, jclass, jstring name) {
  Utf8Chars chars(env, name);
  if (chars.failed()) return nullptr;
  rcx_port port = rcx_port_from_env(chars.get());
  const char *parts[] = {port.name, port.device, port.usb == 1 ? "usb" : "serial"};
  jclass string = env->FindClass("java/lang/String");
  if (string == nullptr) return nullptr;
  jobjectArray result = env->NewObjectArray(3, string, nullptr);
  if (result == nullptr) return nullptr;
  for (jsize i = 0; i < 3; i++) {
    jstring part = env->NewStringUTF(parts[i]);
    if (part == nullptr) return nullptr;
    env->SetObjectArrayElement(result, i, part);
    env->DeleteLocalRef(part);
  }
  return result;
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_readTimeoutMillis(JNIEnv *, jclass) { return RCX_READ_TIMEOUT; }

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_maxRequest(JNIEnv *, jclass) { return RCX_MAX_DATA; }

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_maxReply(JNIEnv *, jclass) { return RCX_MAX_REPLY_DATA; }

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_wakeUpBudgetMillis(JNIEnv *, jclass) {
  return RCX_WAKEUP_BUDGET_MS;
}

// Rcx.wakeUp: the open's wake-up again, on a tower that has slept; at once in USB mode.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_wakeUp(JNIEnv *, jclass, jlong fd, jboolean usb) {
  return rcx_wakeup_tower_as(fd_of(fd), RCX_WAKEUP_BUDGET_MS, mode_of(usb));
}

// Rcx.write and Rcx.read, the whole array each, as Tower's write and read
// but in the tower's own mode. RCX_INTERNAL_ERR with the VM's exception
// pending when the array cannot be had.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_write(JNIEnv *env, jclass, jlong fd, jboolean usb,
                                                    jbyteArray data) {
  jsize len = env->GetArrayLength(data);
  PinnedBytes bytes(env, data);
  if (bytes.failed()) return RCX_INTERNAL_ERR;
  return mywrite_as(fd_of(fd), bytes.get(), static_cast<unsigned int>(len), mode_of(usb));
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_read(JNIEnv *env, jclass, jlong fd, jboolean usb,
                                                   jbyteArray data) {
  jsize len = env->GetArrayLength(data);
  PinnedBytes bytes(env, data);
  if (bytes.failed()) return RCX_INTERNAL_ERR;
  return nbread_as(fd_of(fd), bytes.get(), len, RCX_READ_TIMEOUT, mode_of(usb));
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_Link_close(JNIEnv *, jclass, jlong fd) {
  if (fd_of(fd) >= 0) rcx_close(fd_of(fd));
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

// Rcx.open: the library's open, which prints nothing, so that the layer's
// exception is the one message of a failure. A port whose wake-up failed is
// handed over open, for the layer to tell a tower gone from one asleep.
// Null, with the VM's exception pending and the port closed, when a JNI call
// fails.
JNIEXPORT jobject JNICALL Java_vorn_rcxcomm_Link_open(JNIEnv *env, jclass, jstring name) {
  Utf8Chars chars(env, name);
  if (chars.failed()) return nullptr;
  rcx_opened opened = rcx_open_port(chars.get(), RCX_OPEN_CHARACTER_DEVICE);
  jobject result = nullptr;
  jclass cls = env->FindClass("vorn/rcxcomm/Link$Opened");
  jmethodID init = cls ? env->GetMethodID(cls, "<init>", "(JIILjava/lang/String;Z)V") : nullptr;
  jstring device = init ? env->NewStringUTF(opened.port.device) : nullptr;
  if (device) {
    result = env->NewObject(cls, init, static_cast<jlong>(opened.fd), static_cast<jint>(opened.status),
                            static_cast<jint>(opened.error), device, opened.port.usb == 1 ? JNI_TRUE : JNI_FALSE);
  }
  if (!result && opened.fd >= 0) rcx_close(opened.fd);
  return result;
}

// ---- the layer's exchange: the line between requests ----

JNIEXPORT jboolean JNICALL Java_vorn_rcxcomm_Link_gone(JNIEnv *, jclass, jlong fd) {
  return rcx_line_gone(static_cast<int>(fd)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_replyBoundMillis(JNIEnv *, jclass) { return RCX_REPLY_BOUND_MS; }

// ---- the request engine ----

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_requestStateSize(JNIEnv *, jclass) { return rcx_request_state_size(); }

namespace {

void throw_illegal(JNIEnv *env, const char *message) {
  jclass cls = env->FindClass("java/lang/IllegalArgumentException");
  if (cls) env->ThrowNew(cls, message);
}

// The result in one long, as Link.java reads it: the status in the low 32
// bits, then the length (12 bits), the form (8), gone, no echo, rejected (2).
jlong packed(const rcx_attempt_result &r) {
  auto bits = [](unsigned value, int at) { return static_cast<std::uint64_t>(value) << at; };
  std::uint64_t word = static_cast<std::uint32_t>(r.status) | bits(static_cast<unsigned>(r.length) & 0xfff, 32) |
                       bits(r.form, 44) | bits(r.gone ? 1 : 0, 52) | bits(r.no_echo ? 1 : 0, 53) |
                       bits(static_cast<unsigned>(r.rejected), 54);
  return static_cast<jlong>(word);
}

}  // namespace

// One attempt of a request over the state in a direct buffer. The arrays are
// copied in and out with the region calls: nothing stays pinned while the
// attempt waits, and the JVM allocates nothing for them.
JNIEXPORT jlong JNICALL Java_vorn_rcxcomm_Link_attempt(JNIEnv *env, jclass, jlong fh, jobject state_buffer,
                                                       jbyteArray request, jbyteArray reply, jint reply_min,
                                                       jint timeout, jint attempts, jint attempt, jboolean usb) {
  void *address = state_buffer ? env->GetDirectBufferAddress(state_buffer) : nullptr;
  if (!address || env->GetDirectBufferCapacity(state_buffer) < rcx_request_state_size() ||
      reinterpret_cast<std::uintptr_t>(address) % alignof(rcx_request_state) != 0) {
    throw_illegal(env, "the request state is not a direct buffer of the library's state size");
    return 0;
  }
  if (!request) {
    throw_illegal(env, "no request");
    return 0;
  }
  jsize len = env->GetArrayLength(request);
  jsize reply_size = reply ? env->GetArrayLength(reply) : RCX_NO_REPLY;
  if (len < 1 || len > RCX_MAX_DATA || reply_size > RCX_MAX_REPLY_DATA) {
    throw_illegal(env, "a request of 1 to 255 bytes and a reply of at most 2045 bytes");
    return 0;
  }
  unsigned char data[RCX_MAX_DATA];
  unsigned char answer[RCX_MAX_REPLY_DATA];
  env->GetByteArrayRegion(request, 0, len, reinterpret_cast<jbyte *>(data));
  int fd = fd_of(fh);
  rcx_request r = {data, len, answer, reply_size, reply_min, timeout, attempts, mode_of(usb)};
  rcx_attempt_result result = rcx_attempt(fd, *static_cast<rcx_request_state *>(address), r, attempt);
  if (reply && result.length > 0) {
    env->SetByteArrayRegion(reply, 0, result.length, reinterpret_cast<const jbyte *>(answer));
  }
  return packed(result);
}

}  // extern "C"
