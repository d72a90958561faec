// The soak's request generator and model for the Java soak
// (vorn.rcxcomm.soak.Model), so that both soaks draw and check alike.
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <jni.h>

#include "requests.h"

namespace {

soak::Model &model(jlong handle) { return *reinterpret_cast<soak::Model *>(handle); }

jbyteArray to_java(JNIEnv *env, const soak::Bytes &bytes) {
  jbyteArray out = env->NewByteArray(static_cast<jsize>(bytes.size()));
  if (out) env->SetByteArrayRegion(out, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte *>(bytes.data()));
  return out;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_vorn_rcxcomm_soak_Model_create(JNIEnv *, jclass, jlong seed) {
  return reinterpret_cast<jlong>(new (std::nothrow) soak::Model(static_cast<std::uint64_t>(seed)));
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_soak_Model_destroy(JNIEnv *, jclass, jlong handle) {
  delete reinterpret_cast<soak::Model *>(handle);
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_soak_Model_between(JNIEnv *, jclass, jlong handle, jint low, jint high) {
  return model(handle).random().between(low, high);
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_soak_Model_simLaunched(JNIEnv *, jclass, jlong handle) {
  model(handle).sim_launched();
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_soak_Model_simReady(JNIEnv *, jclass, jlong handle) {
  model(handle).sim_ready();
}

// The next request's data; kind() and replyLength() tell the rest of it.
JNIEXPORT jbyteArray JNICALL Java_vorn_rcxcomm_soak_Model_next(JNIEnv *env, jclass, jlong handle) {
  return to_java(env, model(handle).next().data);
}

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_soak_Model_kind(JNIEnv *env, jclass, jlong handle) {
  return env->NewStringUTF(model(handle).current().kind);
}

// -1 for a request of the opcode table, which the layer sizes itself.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_soak_Model_replyLength(JNIEnv *, jclass, jlong handle) {
  const soak::Request &r = model(handle).current();
  return r.in_table ? -1 : r.reply_length;
}

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_soak_Model_check(JNIEnv *env, jclass, jlong handle, jbyteArray got) {
  jsize n = env->GetArrayLength(got);
  soak::Bytes bytes(static_cast<std::size_t>(n));
  env->GetByteArrayRegion(got, 0, n, reinterpret_cast<jbyte *>(bytes.data()));
  if (env->ExceptionCheck()) return nullptr;
  return env->NewStringUTF(model(handle).check(bytes).c_str());
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_soak_Model_failed(JNIEnv *, jclass, jlong handle) {
  model(handle).failed();
}

// Each profile as one string: name, "ci" or "long", then rcxsim's options,
// separated by tabs; null when the file cannot be read.
JNIEXPORT jobjectArray JNICALL Java_vorn_rcxcomm_soak_Model_profileLines(JNIEnv *env, jclass, jstring path) {
  const char *chars = env->GetStringUTFChars(path, nullptr);
  if (!chars) return nullptr;
  std::string file = chars;
  env->ReleaseStringUTFChars(path, chars);
  std::vector<soak::Profile> profiles;
  if (!soak::read_profiles(file, &profiles)) return nullptr;
  jclass string = env->FindClass("java/lang/String");
  if (!string) return nullptr;
  jobjectArray out = env->NewObjectArray(static_cast<jsize>(profiles.size()), string, nullptr);
  for (std::size_t i = 0; out && i < profiles.size(); i++) {
    std::string line = profiles[i].name + "\t" + (profiles[i].long_only ? "long" : "ci");
    for (const std::string &o : profiles[i].options) line += "\t" + o;
    jstring s = env->NewStringUTF(line.c_str());
    if (!s) return nullptr;
    env->SetObjectArrayElement(out, static_cast<jsize>(i), s);
    env->DeleteLocalRef(s);
  }
  return out;
}

}  // extern "C"
