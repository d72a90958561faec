// The natives of vorn.rcxcomm.Link: what the Java layer asks of the library
// beyond Tower's fixed natives, so that each fact keeps its one writer here.
#include <fcntl.h>
#include <jni.h>
#include <unistd.h>

#include "jni_guards.h"
#include "rcxcomm/rcx_comm.h"
#include "rcxcomm/rcx_version.h"

extern "C" {

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Link_version(JNIEnv *env, jclass) {
  return env->NewStringUTF(RCXCOMM_VERSION);
}

JNIEXPORT jboolean JNICALL Java_vorn_rcxcomm_Link_isatty(JNIEnv *, jclass, jint fd) {
  return isatty(fd) == 1 ? JNI_TRUE : JNI_FALSE;
}

// The tool's probe before it says it wakes a tower: without O_NONBLOCK a serial
// port would wait here for its carrier.
JNIEXPORT jboolean JNICALL Java_vorn_rcxcomm_Link_isTerminal(JNIEnv *env, jclass, jstring path) {
  Utf8Chars name(env, path);
  if (!name.get()) return JNI_FALSE;
  int fd = open(name.get(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return JNI_FALSE;
  bool terminal = isatty(fd) == 1;
  close(fd);
  return terminal ? JNI_TRUE : JNI_FALSE;
}

// The switch RCXCOMM_DEBUG=Y sets at an open, settable both ways at any time,
// so a running JVM can trace without a new environment.
JNIEXPORT void JNICALL Java_vorn_rcxcomm_Link_trace(JNIEnv *, jclass, jboolean on) {
  __comm_debug = on ? 1 : 0;
}

}  // extern "C"
