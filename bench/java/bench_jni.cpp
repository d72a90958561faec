// The Java benchmark's natives: the alive check called directly in C++, in the
// same process and through the same copy of the library that the Tower class
// loaded.
#include <cstdlib>

#include <jni.h>
#include <time.h>

#include "rcxcomm/rcx_comm.h"

namespace {

long long now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

extern "C" {

// n alive checks straight into the link; the nanoseconds they took, negated
// when any of them failed.
JNIEXPORT jlong JNICALL Java_vorn_rcxcomm_bench_JavaBench_directAlive(JNIEnv *, jclass, jlong fh, jint n) {
  const int fd = static_cast<int>(fh);
  bool failed = false;
  long long t0 = now_ns();
  for (jint i = 0; i < n; i++)
    if (rcx_is_alive(fd, 1) != 1) failed = true;
  long long took = now_ns() - t0;
  return failed ? -took : took;
}

// The link mode as this copy of the library sees it: proves that the Tower
// class and these natives share one library.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_bench_JavaBench_usbFlag(JNIEnv *, jclass) { return usb_flag; }

// RCXUSB as the library reads it, which System.getenv cannot set.
JNIEXPORT void JNICALL Java_vorn_rcxcomm_bench_JavaBench_setenv(JNIEnv *env, jclass, jstring name,
                                                              jstring value) {
  const char *n = env->GetStringUTFChars(name, nullptr);
  if (!n) return;
  const char *v = env->GetStringUTFChars(value, nullptr);
  if (v) {
    setenv(n, v, 1);
    env->ReleaseStringUTFChars(value, v);
  }
  env->ReleaseStringUTFChars(name, n);
}

}  // extern "C"
