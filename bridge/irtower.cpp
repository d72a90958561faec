// The native methods of vorn.rcxcomm.Tower. They keep no state: the port
// descriptor and the error number live in the Java object's fields.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jni.h>

#include "jni_guards.h"
#include "rcxcomm/rcx_comm.h"

namespace {

struct Field {
  const char *name;
  const char *sig;
};

// The Java object's fields: the port descriptor (-1 when closed), the errno of
// a failed open, and the link mode it was opened in.
constexpr Field FH = {"fh", "J"};
constexpr Field ERR = {"err", "I"};
constexpr Field USB_FLAG = {"usbFlag", "I"};

constexpr jlong CLOSED = -1;

// Null, with NoSuchFieldError pending, when the class lacks the field.
jfieldID field_id(JNIEnv *env, jobject self, const Field &field) {
  jclass cls = env->GetObjectClass(self);
  jfieldID id = env->GetFieldID(cls, field.name, field.sig);
  env->DeleteLocalRef(cls);
  return id;
}

// Reads the descriptor from fh. A value outside the int range is no
// descriptor this library wrote (a corrupted or foreign handle): taking its
// low half could hit standard input, so it reads as a closed tower.
bool fetch_fd(JNIEnv *env, jobject self, int *fd) {
  jfieldID id = field_id(env, self, FH);
  if (!id) return false;
  jlong fh = env->GetLongField(self, id);
  *fd = fh < INT_MIN || fh > INT_MAX ? static_cast<int>(CLOSED) : static_cast<int>(fh);
  return true;
}

bool set_int(JNIEnv *env, jobject self, const Field &field, jint value) {
  jfieldID id = field_id(env, self, field);
  if (!id) return false;
  env->SetIntField(self, id, value);
  return true;
}

bool set_fh(JNIEnv *env, jobject self, int fd) {
  jfieldID id = field_id(env, self, FH);
  if (!id) return false;
  env->SetLongField(self, id, static_cast<jlong>(fd));
  return true;
}

bool clear_err(JNIEnv *env, jobject self) { return set_int(env, self, ERR, 0); }

void throw_new(JNIEnv *env, const char *class_name, const char *message) {
  jclass cls = env->FindClass(class_name);
  if (cls) env->ThrowNew(cls, message);  // else FindClass left its own error pending
}

// Refuses a null array, or a length outside 0 to the array's length, the way
// Java's own APIs do: false with the exception pending.
bool check_array(JNIEnv *env, jbyteArray data) {
  if (data) return true;
  throw_new(env, "java/lang/NullPointerException", "data");
  return false;
}

bool check_range(JNIEnv *env, jbyteArray data, jint len) {
  if (!check_array(env, data)) return false;
  jsize size = env->GetArrayLength(data);
  if (len >= 0 && len <= size) return true;
  char message[96];
  snprintf(message, sizeof message, "length %d out of bounds for array of length %d",
           static_cast<int>(len), static_cast<int>(size));
  throw_new(env, "java/lang/IndexOutOfBoundsException", message);
  return false;
}

// The shape of every transfer native: the open tower's descriptor, the array
// checked and pinned, one link call, err cleared. len is the caller's length,
// or null when the call takes the whole array.
template <class Call>
jint transfer(JNIEnv *env, jobject self, jbyteArray data, const jint *len, Call call) {
  int fd;
  if (!fetch_fd(env, self, &fd)) return RCX_INTERNAL_ERR;
  if (fd == CLOSED) return RCX_NOT_OPEN;
  if (len ? !check_range(env, data, *len) : !check_array(env, data)) return RCX_INTERNAL_ERR;
  jint n = len ? *len : env->GetArrayLength(data);
  PinnedBytes bytes(env, data);
  if (bytes.failed()) return RCX_INTERNAL_ERR;
  int result = call(fd, bytes.get(), n);
  if (!clear_err(env, self)) return RCX_INTERNAL_ERR;
  return result;
}

}  // namespace

int GetLastError() { return errno; }

extern "C" {

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Tower_open(JNIEnv *env, jobject self, jstring port) {
  Utf8Chars name(env, port);
  if (name.failed()) return RCX_INTERNAL_ERR;  // out of memory, error pending

  // An open tower gives up its port first: left open it would leak, and its
  // lock would turn this open away. A class without fh reports it below,
  // where the fields are written.
  int old_fd;
  if (fetch_fd(env, self, &old_fd)) {
    if (old_fd != CLOSED) {
      rcx_close(old_fd);
      if (!set_fh(env, self, static_cast<int>(CLOSED))) return RCX_INTERNAL_ERR;
    }
  } else {
    env->ExceptionClear();
  }

  rcx_opened opened = rcx_open_port(name.get(), RCX_OPEN_SHARED_MODE);
  if (opened.message[0]) fprintf(stderr, "%s\n", opened.message);
  int fd = opened.fd;
  int result = opened.status;
  int error = opened.error;

  // A field the class lacks leaves a port that no Java object records: close it.
  if (!set_int(env, self, ERR, error) || !set_int(env, self, USB_FLAG, opened.port.usb) ||
      !set_fh(env, self, fd)) {
    if (fd != -1) rcx_close(fd);
    return RCX_INTERNAL_ERR;
  }
  return result;
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Tower_close(JNIEnv *env, jobject self) {
  int fd;
  if (!fetch_fd(env, self, &fd)) return RCX_INTERNAL_ERR;
  if (fd == CLOSED) return RCX_ALREADY_CLOSED;
  rcx_close(fd);
  if (!set_fh(env, self, static_cast<int>(CLOSED))) return RCX_INTERNAL_ERR;
  return RCX_OK;
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Tower_write(JNIEnv *env, jobject self, jbyteArray data,
                                                     jint len) {
  return transfer(env, self, data, &len, [](int fd, jbyte *bytes, jint n) {
    return mywrite(fd, bytes, static_cast<unsigned int>(n));
  });
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Tower_read(JNIEnv *env, jobject self, jbyteArray data) {
  return transfer(env, self, data, nullptr,
                  [](int fd, jbyte *bytes, jint n) { return nbread(fd, bytes, n, RCX_READ_TIMEOUT); });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_Tower_hexdump(JNIEnv *env, jobject, jstring prefix,
                                                       jbyteArray data, jint len) {
  Utf8Chars text(env, prefix);
  if (text.failed()) return;
  if (!check_range(env, data, len)) return;
  PinnedBytes bytes(env, data);
  if (bytes.failed()) return;
  hexdump(text.get(), bytes.get(), len);
}

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Tower_strerror(JNIEnv *env, jobject, jint code) {
  return env->NewStringUTF(rcx_strerror(code));
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Tower_send(JNIEnv *env, jobject self, jbyteArray data,
                                                    jint len) {
  return transfer(env, self, data, &len,
                  [](int fd, jbyte *bytes, jint n) { return rcx_send(fd, bytes, n, 1); });
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Tower_receive(JNIEnv *env, jobject self,
                                                       jbyteArray data) {
  return transfer(env, self, data, nullptr,
                  [](int fd, jbyte *bytes, jint n) { return rcx_recv(fd, bytes, n, RCX_READ_TIMEOUT, 1); });
}

// No closed-tower test: on descriptor -1 every attempt fails and the answer is
// 0, for a handle outside the int range too.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Tower_isAlive(JNIEnv *env, jobject self) {
  int fd;
  if (!fetch_fd(env, self, &fd)) return RCX_INTERNAL_ERR;
  return rcx_is_alive(fd, 1);
}

}  // extern "C"
