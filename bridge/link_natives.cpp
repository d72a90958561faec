// The natives of vorn.rcxcomm.Link: what the Java layer asks of the library
// beyond Tower's fixed natives, so that each fact keeps its one writer here.
#include <jni.h>
#include <unistd.h>

#include "rcxcomm/rcx_comm.h"
#include "rcxcomm/rcx_version.h"

extern "C" {

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Link_version(JNIEnv *env, jclass) {
  return env->NewStringUTF(RCXCOMM_VERSION);
}

JNIEXPORT jboolean JNICALL Java_vorn_rcxcomm_Link_isatty(JNIEnv *, jclass, jint fd) {
  return isatty(fd) == 1 ? JNI_TRUE : JNI_FALSE;
}

// The switch RCXCOMM_DEBUG=Y sets at an open, settable both ways at any time,
// so a running JVM can trace without a new environment.
JNIEXPORT void JNICALL Java_vorn_rcxcomm_Link_trace(JNIEnv *, jclass, jboolean on) {
  __comm_debug = on ? 1 : 0;
}

}  // extern "C"
