// RAII holders for what a native obtains from the JVM, so every path releases
// it. A holder that failed to obtain its object leaves the VM's exception
// pending; the native must then return without further JNI calls.
#ifndef RCXCOMM_BRIDGE_JNI_GUARDS_H
#define RCXCOMM_BRIDGE_JNI_GUARDS_H

#include <jni.h>

// The elements of a byte array, pinned (or copied) for one call and released
// with mode 0, so that what the link wrote into them reaches the Java array.
class PinnedBytes {
 public:
  PinnedBytes(JNIEnv *env, jbyteArray array)
      : env_(env), array_(array), elems_(env->GetByteArrayElements(array, nullptr)) {}
  ~PinnedBytes() {
    if (elems_) env_->ReleaseByteArrayElements(array_, elems_, 0);
  }
  PinnedBytes(const PinnedBytes &) = delete;
  PinnedBytes &operator=(const PinnedBytes &) = delete;

  // True when the VM could not provide the elements (it is out of memory).
  bool failed() const { return elems_ == nullptr && env_->ExceptionCheck(); }
  jbyte *get() const { return elems_; }

 private:
  JNIEnv *env_;
  jbyteArray array_;
  jbyte *elems_;
};

// The modified UTF-8 characters of a Java string; null for a null string.
class Utf8Chars {
 public:
  Utf8Chars(JNIEnv *env, jstring str)
      : env_(env), str_(str), chars_(str ? env->GetStringUTFChars(str, nullptr) : nullptr) {}
  ~Utf8Chars() {
    if (chars_) env_->ReleaseStringUTFChars(str_, chars_);
  }
  Utf8Chars(const Utf8Chars &) = delete;
  Utf8Chars &operator=(const Utf8Chars &) = delete;

  // True when the string was not null but the VM could not provide its characters.
  bool failed() const { return str_ != nullptr && chars_ == nullptr; }
  const char *get() const { return chars_; }

 private:
  JNIEnv *env_;
  jstring str_;
  const char *chars_;
};

#endif
