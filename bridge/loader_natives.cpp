// The native of vorn.rcxcomm.NativeLoader: the loader asks each library it
// loads for its version through a native of its own, so that it needs no
// other class of the layer (whose initialisers load the library).
#include <jni.h>

#include "rcxcomm/rcx_version.h"

extern "C" {

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_NativeLoader_version(JNIEnv *env, jclass) {
  return env->NewStringUTF(RCXCOMM_VERSION);
}

}  // extern "C"
