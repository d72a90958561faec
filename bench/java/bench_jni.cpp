// The Java benchmark's own natives: the bare peer, and the direct call of the
// alive check timed in C++, in the same process and through the same copy of
// the library that the Tower class loaded.
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include <jni.h>
#include <time.h>

#include "bare_peer.h"
#include "rcxcomm/rcx_comm.h"

namespace {

// One per tower the benchmark opens: a serial pseudo-terminal takes the line
// settings of one client only.
std::vector<std::unique_ptr<bench::BarePeer>> peers;

long long now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void throw_java(JNIEnv *env, const char *message) {
  jclass cls = env->FindClass("java/lang/IllegalStateException");
  if (cls) env->ThrowNew(cls, message);
}

}  // namespace

extern "C" {

// The alive frame is 7 bytes; the reply is 55 FF 00 EF 10 EF 10, or with
// answer_opcode the complement of whatever opcode came.
JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_bench_JavaBench_startPeer(JNIEnv *env, jclass, jboolean usb,
                                                                   jboolean answer_opcode) {
  try {
    peers.push_back(std::make_unique<bench::BarePeer>(
        !usb, 7, std::vector<std::uint8_t>{0x55, 0xff, 0x00, 0xef, 0x10, 0xef, 0x10}, answer_opcode));
    return env->NewStringUTF(peers.back()->path().c_str());
  } catch (const std::exception &e) {
    throw_java(env, e.what());
    return nullptr;
  }
}

// Stops every peer; their towers must be closed first.
JNIEXPORT void JNICALL Java_vorn_rcxcomm_bench_JavaBench_stopPeers(JNIEnv *, jclass) { peers.clear(); }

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

// n single attempts of the alive request with the receive time-out of the
// Java natives (500), as the Java layer makes them.
JNIEXPORT jlong JNICALL Java_vorn_rcxcomm_bench_JavaBench_directExchange(JNIEnv *, jclass, jlong fh, jint n) {
  static const unsigned char alive = 0x10;
  const int fd = static_cast<int>(fh);
  bool failed = false;
  long long t0 = now_ns();
  for (jint i = 0; i < n; i++) {
    unsigned char reply[1];
    if (rcx_sendrecv(fd, &alive, 1, reply, 1, 500, 1, 1) != 1) failed = true;
  }
  long long took = now_ns() - t0;
  return failed ? -took : took;
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_bench_JavaBench_pinClientAndPeers(JNIEnv *, jclass) {
  bench::pin_client_and_peers();
}

// One send and one receive of the alive request, each its own JNI call but
// with no Java array: what splitting the exchange costs apart from the arrays.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_bench_JavaBench_directSend(JNIEnv *, jclass, jlong fh) {
  static const unsigned char alive = 0x10;
  return rcx_send(static_cast<int>(fh), &alive, 1, 1);
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_bench_JavaBench_directReceive(JNIEnv *, jclass, jlong fh) {
  unsigned char reply[1];
  return rcx_recv(static_cast<int>(fh), reply, 1, 500, 1);
}

// The same with a Java array each, reached as the Tower natives reach theirs
// (elements: pinned or copied, released with mode 0) or through a stack buffer
// (region): which of the natives' costs the array is.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_bench_JavaBench_arraySend(JNIEnv *env, jclass, jlong fh, jbyteArray data,
                                                                 jboolean region) {
  const jint len = env->GetArrayLength(data);
  if (region) {
    jbyte buf[256];
    env->GetByteArrayRegion(data, 0, len, buf);
    return rcx_send(static_cast<int>(fh), buf, len, 1);
  }
  jbyte *elems = env->GetByteArrayElements(data, nullptr);
  if (!elems) return -9;
  int result = rcx_send(static_cast<int>(fh), elems, len, 1);
  env->ReleaseByteArrayElements(data, elems, 0);
  return result;
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_bench_JavaBench_arrayReceive(JNIEnv *env, jclass, jlong fh,
                                                                    jbyteArray data, jboolean region) {
  const jint len = env->GetArrayLength(data);
  if (region) {
    jbyte buf[256];
    int result = rcx_recv(static_cast<int>(fh), buf, len, 500, 1);
    if (result > 0) env->SetByteArrayRegion(data, 0, result, buf);
    return result;
  }
  jbyte *elems = env->GetByteArrayElements(data, nullptr);
  if (!elems) return -9;
  int result = rcx_recv(static_cast<int>(fh), elems, len, 500, 1);
  env->ReleaseByteArrayElements(data, elems, 0);
  return result;
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_bench_JavaBench_releaseClient(JNIEnv *, jclass) {
  bench::release_client();
}

// The alive check on a Tower object's fh, found as the Tower natives find it
// (class, field ID, field, every call) or with the field ID kept from the
// first call.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_bench_JavaBench_lookupAlive(JNIEnv *env, jclass, jobject tower,
                                                                   jboolean cached) {
  static jfieldID kept = nullptr;
  jfieldID id = cached ? kept : nullptr;
  if (!id) {
    jclass cls = env->GetObjectClass(tower);
    id = env->GetFieldID(cls, "fh", "J");
    env->DeleteLocalRef(cls);
    if (!id) return -9;
    if (cached) kept = id;
  }
  return rcx_is_alive(static_cast<int>(env->GetLongField(tower, id)), 1);
}

// The link mode as this copy of the library sees it: proves that the Tower
// class and these natives share one library.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_bench_JavaBench_usbFlag(JNIEnv *, jclass) { return usb_flag; }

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
