// The natives of vorn.rcxcomm.Link: what the Java layer asks of the library
// beyond Tower's fixed natives, so that each fact keeps its one writer here.
#include <jni.h>
#include <unistd.h>

#include "rcxcomm/rcx_version.h"

extern "C" {

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Link_version(JNIEnv *env, jclass) {
  return env->NewStringUTF(RCXCOMM_VERSION);
}

JNIEXPORT jboolean JNICALL Java_vorn_rcxcomm_Link_isatty(JNIEnv *, jclass, jint fd) {
  return isatty(fd) == 1 ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
