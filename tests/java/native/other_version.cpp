// A library that answers the version query with another version than the
// jar's, as an old or newer installed librcxcomm would: the loader must refuse it.
#include <jni.h>

extern "C" JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_NativeLoader_version(JNIEnv *env, jclass) {
  return env->NewStringUTF("9.9.9");
}
