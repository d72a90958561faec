// The natives of vorn.rcxcomm.Link: what the Java layer asks of the library
// beyond Tower's fixed natives, so that each fact keeps its one writer here.
#include <jni.h>
#include <unistd.h>

#include "rcx_comm_internal.h"

extern "C" {

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Link_version(JNIEnv *env, jclass) {
  return env->NewStringUTF(RCXCOMM_VERSION);
}

JNIEXPORT jboolean JNICALL Java_vorn_rcxcomm_Link_isatty(JNIEnv *, jclass, jint fd) {
  return isatty(fd) == 1 ? JNI_TRUE : JNI_FALSE;
}

// ---- the layer's exchange: the line between requests ----

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_Link_discard(JNIEnv *, jclass, jlong fd) {
  return rx_discard(static_cast<int>(fd));
}

JNIEXPORT jboolean JNICALL Java_vorn_rcxcomm_Link_gone(JNIEnv *, jclass, jlong fd) {
  return rcx_line_gone(static_cast<int>(fd)) ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
