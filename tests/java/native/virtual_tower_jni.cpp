// Test-only natives: the virtual tower in the test JVM's own process, and the
// process-level helpers the tests need around the library (environment,
// native standard output and error).
//
// No C++ exception may unwind into the JVM: every native runs its body
// through guard(), which turns it into a pending Java exception.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <jni.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include "virtual_tower.h"

namespace {

using rcxsim::Bytes;
using rcxsim::VirtualTower;

// Leaves a Java exception pending and then returns normally, because Java sees it only when the
// native call ends. A failed FindClass has already left its own error pending, so a null class
// needs nothing more.
void throw_java(JNIEnv *env, const char *class_name, const std::string &message) {
  if (env->ExceptionCheck()) return;  // the first failure is the one to report
  jclass cls = env->FindClass(class_name);
  if (cls) {
    env->ThrowNew(cls, message.c_str());
    env->DeleteLocalRef(cls);
  }
}

// A Java exception raised by a JNI call inside a body: already pending, so
// the body only has to leave.
struct JavaPending {};

// R is deduced from the fallback alone, so callers spell its type: a bare 0 in place of jlong{0}
// would make R an int and cut a pointer short. Handler order matters too: system_error and
// bad_alloc both derive from std::exception, and placed after that handler they would surface as
// RuntimeException. Java ignores the fallback, since an exception is pending whenever it is
// returned.
template <typename R, typename F>
R guard(JNIEnv *env, R fallback, F body) {
  try {
    return body();
  } catch (const JavaPending &) {
  } catch (const std::system_error &e) {
    throw_java(env, "java/io/IOException", e.what());
  } catch (const std::bad_alloc &) {
    throw_java(env, "java/lang/OutOfMemoryError", "native allocation failed");
  } catch (const std::exception &e) {
    throw_java(env, "java/lang/RuntimeException", e.what());
  } catch (...) {
    throw_java(env, "java/lang/RuntimeException", "unknown C++ exception");
  }
  return fallback;
}

// guard() needs a value to pass back, so the body is wrapped in a lambda that returns a dummy 0.
template <typename F>
void guard_void(JNIEnv *env, F body) {
  guard(env, 0, [&] {
    body();
    return 0;
  });
}

// A handle is the pointer value that create returned. Only 0 is recognised as closed, so the Java
// side must not pass a handle again after destroying it. Call this inside guard() only, which
// catches the JavaPending thrown here.
VirtualTower &tower(JNIEnv *env, jlong handle) {
  if (handle == 0) {
    throw_java(env, "java/lang/IllegalStateException", "virtual tower is closed");
    throw JavaPending{};
  }
  return *reinterpret_cast<VirtualTower *>(handle);
}

// Copies the array, so nothing has to be released and the result does not depend on the Java
// object. An empty array gives empty Bytes; null raises NullPointerException.
Bytes to_bytes(JNIEnv *env, jbyteArray array) {
  if (!array) {
    throw_java(env, "java/lang/NullPointerException", "bytes");
    throw JavaPending{};
  }
  jsize n = env->GetArrayLength(array);
  Bytes bytes(static_cast<std::size_t>(n));
  env->GetByteArrayRegion(array, 0, n, reinterpret_cast<jbyte *>(bytes.data()));
  // GetByteArrayRegion returns nothing; a pending exception is its only sign of failure.
  if (env->ExceptionCheck()) throw JavaPending{};
  return bytes;
}

// Returns a new local reference. A null from NewByteArray means an OutOfMemoryError is already
// pending, so the code only has to leave.
jbyteArray to_java(JNIEnv *env, const Bytes &bytes) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  if (!array) throw JavaPending{};
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<const jbyte *>(bytes.data()));
  return array;
}

// The text is JNI's modified UTF-8, which equals plain ASCII for ordinary names. The characters
// belong to the JVM until released, hence the copy before ReleaseStringUTFChars.
std::string to_string(JNIEnv *env, jstring str) {
  if (!str) {
    throw_java(env, "java/lang/NullPointerException", "string");
    throw JavaPending{};
  }
  const char *chars = env->GetStringUTFChars(str, nullptr);
  if (!chars) throw JavaPending{};
  std::string copy(chars);
  env->ReleaseStringUTFChars(str, chars);
  return copy;
}

// The B constants are codes and need not equal the rate, so Java gets the number from this table:
// B2400 gives 2400, and B0 gives 0. A speed that is not listed gives -1.
int baud(speed_t speed) {
  static const struct {
    speed_t code;
    int baud;
  } table[] = {{B0, 0},         {B50, 50},         {B75, 75},         {B110, 110},
               {B134, 134},     {B150, 150},       {B200, 200},       {B300, 300},
               {B600, 600},     {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
               {B4800, 4800},   {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
               {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
  for (const auto &entry : table)
    if (entry.code == speed) return entry.baud;
  return -1;
}

// Reads errno, so call it straight after the failing call, or restore errno first if cleanup came
// in between. guard() turns the system_error into an IOException.
[[noreturn]] void fail(const char *what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

extern "C" {

// --- vorn.rcxcomm.VirtualTower ---

JNIEXPORT jlong JNICALL Java_vorn_rcxcomm_VirtualTower_create(JNIEnv *env, jclass, jboolean usb) {
  return guard(env, jlong{0}, [&] {
    // The tower lives on the heap and belongs to the Java side, which holds it as a number until
    // it calls destroy.
    auto *t = new VirtualTower(usb ? rcxsim::Link::usb : rcxsim::Link::serial);
    return reinterpret_cast<jlong>(t);
  });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_VirtualTower_destroy(JNIEnv *env, jclass, jlong handle) {
  // Does not go through tower(), so a zero handle is accepted here: deleting a null pointer does
  // nothing.
  guard_void(env, [&] { delete reinterpret_cast<VirtualTower *>(handle); });
}

JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_VirtualTower_path(JNIEnv *env, jclass, jlong handle) {
  return guard(env, jstring{nullptr}, [&] {
    jstring s = env->NewStringUTF(tower(env, handle).path().c_str());
    if (!s) throw JavaPending{};
    return s;
  });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_VirtualTower_setEcho(JNIEnv *env, jclass, jlong handle,
                                                              jstring mode) {
  guard_void(env, [&] {
    // The handle is checked before the mode is read, so a closed tower gives IllegalStateException
    // even when the mode is null.
    VirtualTower &t = tower(env, handle);
    std::string name = to_string(env, mode);
    // Left unset because each branch below either assigns it or throws. An unknown name reaches
    // Java as a RuntimeException, through guard()'s std::exception handler.
    rcxsim::Echo echo;
    if (name == "full") echo = rcxsim::Echo::full;
    else if (name == "none") echo = rcxsim::Echo::none;
    else if (name == "shorter") echo = rcxsim::Echo::shorter;
    else if (name == "garbled") echo = rcxsim::Echo::garbled;
    else if (name == "extra") echo = rcxsim::Echo::extra;
    else throw std::invalid_argument("unknown echo mode: " + name);
    t.set_echo(echo);
  });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_VirtualTower_setRcx(JNIEnv *env, jclass, jlong handle,
                                                             jboolean answers) {
  guard_void(env, [&] { tower(env, handle).set_rcx(answers); });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_VirtualTower_scriptReply(JNIEnv *env, jclass, jlong handle,
                                                                  jbyteArray reply) {
  guard_void(env, [&] {
    VirtualTower &t = tower(env, handle);
    // The array is copied before script_reply runs, so a null reply raises its exception without
    // scripting anything.
    t.script_reply(to_bytes(env, reply));
  });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_VirtualTower_loseRepliesTo(JNIEnv *env, jclass, jlong handle,
                                                                    jint opcode) {
  guard_void(env, [&] { tower(env, handle).lose_replies_to(opcode); });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_VirtualTower_send(JNIEnv *env, jclass, jlong handle,
                                                           jbyteArray bytes) {
  guard_void(env, [&] {
    VirtualTower &t = tower(env, handle);
    t.send(to_bytes(env, bytes));
  });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_VirtualTower_stall(JNIEnv *env, jclass, jlong handle,
                                                            jboolean stalled) {
  guard_void(env, [&] { tower(env, handle).stall(stalled); });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_VirtualTower_hangUp(JNIEnv *env, jclass, jlong handle) {
  guard_void(env, [&] { tower(env, handle).hang_up(); });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_VirtualTower_resetLine(JNIEnv *env, jclass, jlong handle) {
  guard_void(env, [&] { tower(env, handle).reset_line(); });
}

// Another program on the line that took no lock and set the serial tower's
// settings: the line then refuses the same settings again. Its descriptor,
// which the caller closes.
JNIEXPORT jint JNICALL Java_vorn_rcxcomm_VirtualTower_holdSetLine(JNIEnv *env, jclass, jlong handle) {
  return guard(env, jint{-1}, [&] {
    // O_NOCTTY keeps the terminal from becoming the JVM's controlling terminal, and O_NONBLOCK
    // keeps open from waiting for a carrier.
    int fd = open(tower(env, handle).path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) fail("open");
    struct termios ios;
    // Zeroing turns off all input, output and local processing, which leaves a raw line. The flags
    // set next give eight data bits with odd parity, since PARODD counts only together with
    // PARENB.
    std::memset(&ios, 0, sizeof ios);
    ios.c_cflag = CLOCAL | CREAD | CS8 | PARENB | PARODD;
    cfsetispeed(&ios, B2400);
    cfsetospeed(&ios, B2400);
    if (tcsetattr(fd, TCSANOW, &ios) != 0) {
      // close may overwrite errno, so the tcsetattr error is kept across it. Java gets no
      // descriptor on this path, so it has to be closed here.
      int saved = errno;
      close(fd);
      errno = saved;
      fail("tcsetattr");
    }
    return static_cast<jint>(fd);
  });
}

// iflag, oflag, cflag, lflag, input baud, output baud, VMIN, VTIME.
JNIEXPORT jintArray JNICALL Java_vorn_rcxcomm_VirtualTower_line(JNIEnv *env, jclass, jlong handle) {
  return guard(env, jintArray{nullptr}, [&] {
    // A copy of the settings, from which all eight values are then taken.
    struct termios ios = tower(env, handle).line();
    jint values[] = {static_cast<jint>(ios.c_iflag), static_cast<jint>(ios.c_oflag),
                     static_cast<jint>(ios.c_cflag), static_cast<jint>(ios.c_lflag),
                     baud(cfgetispeed(&ios)),        baud(cfgetospeed(&ios)),
                     ios.c_cc[VMIN],                 ios.c_cc[VTIME]};
    // The size must match the values array above. Java can tell the entries apart only by
    // position, so a new value belongs at the end.
    jintArray array = env->NewIntArray(8);
    if (!array) throw JavaPending{};
    env->SetIntArrayRegion(array, 0, 8, values);
    return array;
  });
}

JNIEXPORT jbyteArray JNICALL Java_vorn_rcxcomm_VirtualTower_received(JNIEnv *env, jclass,
                                                                     jlong handle) {
  return guard(env, jbyteArray{nullptr}, [&] { return to_java(env, tower(env, handle).received()); });
}

JNIEXPORT jbyteArray JNICALL Java_vorn_rcxcomm_VirtualTower_transmitted(JNIEnv *env, jclass,
                                                                        jlong handle) {
  return guard(env, jbyteArray{nullptr},
               [&] { return to_java(env, tower(env, handle).transmitted()); });
}

// One array per event: its first byte is 0 for bytes from the client, 1 for
// bytes to it; the event's bytes follow.
JNIEXPORT jobjectArray JNICALL Java_vorn_rcxcomm_VirtualTower_log(JNIEnv *env, jclass, jlong handle) {
  return guard(env, jobjectArray{nullptr}, [&] {
    // Held in a local vector, so the array size and the loop bound come from the same set of
    // events.
    std::vector<rcxsim::Event> events = tower(env, handle).log();
    jclass byte_array = env->FindClass("[B");
    if (!byte_array) throw JavaPending{};
    jobjectArray all = env->NewObjectArray(static_cast<jsize>(events.size()), byte_array, nullptr);
    env->DeleteLocalRef(byte_array);
    if (!all) throw JavaPending{};
    for (std::size_t i = 0; i < events.size(); i++) {
      // The tag goes in front of the bytes: 0x10 from the client becomes {0, 0x10}, and 0xef sent
      // to it becomes {1, 0xef}. An event's data therefore starts at index 1.
      Bytes tagged;
      tagged.push_back(events[i].direction == rcxsim::Direction::from_client ? 0 : 1);
      tagged.insert(tagged.end(), events[i].bytes.begin(), events[i].bytes.end());
      jbyteArray one = to_java(env, tagged);
      env->SetObjectArrayElement(all, static_cast<jsize>(i), one);
      env->DeleteLocalRef(one);  // a long log would outgrow the local frame
    }
    return all;
  });
}

JNIEXPORT jint JNICALL Java_vorn_rcxcomm_VirtualTower_requests(JNIEnv *env, jclass, jlong handle) {
  return guard(env, jint{0}, [&] { return static_cast<jint>(tower(env, handle).requests()); });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_VirtualTower_clearLog(JNIEnv *env, jclass, jlong handle) {
  guard_void(env, [&] { tower(env, handle).clear_log(); });
}

JNIEXPORT jboolean JNICALL Java_vorn_rcxcomm_VirtualTower_waitReceived(JNIEnv *env, jclass,
                                                                       jlong handle, jint n,
                                                                       jint ms) {
  return guard(env, jboolean{JNI_FALSE}, [&] {
    // A negative count is raised to 0 before the cast, because -1 as a size_t would be the largest
    // possible count and the wait could not be met.
    bool got = tower(env, handle).wait_received(static_cast<std::size_t>(n < 0 ? 0 : n),
                                                std::chrono::milliseconds(ms));
    return got ? jboolean{JNI_TRUE} : jboolean{JNI_FALSE};
  });
}

JNIEXPORT jbyteArray JNICALL Java_vorn_rcxcomm_VirtualTower_frameReply(JNIEnv *env, jclass,
                                                                       jbyteArray data,
                                                                       jboolean complement) {
  // Needs no handle, since frame_reply is a free function and works without a tower.
  return guard(env, jbyteArray{nullptr},
               [&] { return to_java(env, rcxsim::frame_reply(to_bytes(env, data), complement)); });
}

// --- vorn.rcxcomm.Host ---

JNIEXPORT void JNICALL Java_vorn_rcxcomm_Host_setenv(JNIEnv *env, jclass, jstring name,
                                                     jstring value) {
  guard_void(env, [&] {
    // Both strings are converted before the environment is touched, so a null value changes
    // nothing. The last argument of setenv makes it replace an existing value.
    std::string n = to_string(env, name);
    std::string v = to_string(env, value);
    if (::setenv(n.c_str(), v.c_str(), 1) != 0) fail("setenv");
  });
}

JNIEXPORT void JNICALL Java_vorn_rcxcomm_Host_unsetenv(JNIEnv *env, jclass, jstring name) {
  guard_void(env, [&] {
    std::string n = to_string(env, name);
    // Removing a name that is not set counts as success; an empty name or one containing '=' fails
    // and becomes an IOException.
    if (::unsetenv(n.c_str()) != 0) fail("unsetenv");
  });
}

// The live value, unlike System.getenv, which is a copy taken at start.
JNIEXPORT jstring JNICALL Java_vorn_rcxcomm_Host_getenv(JNIEnv *env, jclass, jstring name) {
  // The return type is spelled out because the lambda returns both nullptr and a jstring, which
  // deduction would reject. An unset variable gives Java null without an exception, while one set
  // to nothing gives an empty string.
  return guard(env, jstring{nullptr}, [&]() -> jstring {
    std::string n = to_string(env, name);
    const char *value = ::getenv(n.c_str());
    if (!value) return nullptr;
    jstring s = env->NewStringUTF(value);
    if (!s) throw JavaPending{};
    return s;
  });
}

// Points fd at a fresh memory file and returns (saved copy of fd << 32) | the
// memory file. The C streams are flushed first so that what was printed
// before lands where it was meant to.
JNIEXPORT jlong JNICALL Java_vorn_rcxcomm_Host_captureBegin(JNIEnv *env, jclass, jint fd) {
  return guard(env, jlong{0}, [&] {
    fflush(stdout);
    fflush(stderr);
    // Keeps the real stream reachable while fd points elsewhere. Until dup2 below succeeds fd is
    // unchanged, so the error paths only close what was opened here.
    int saved = dup(fd);
    if (saved < 0) fail("dup");
    // The memory file has no path and disappears with its last descriptor, so there is nothing to
    // delete afterwards.
    int sink = memfd_create("rcxcomm-capture", MFD_CLOEXEC);
    if (sink < 0) {
      int e = errno;
      close(saved);
      errno = e;
      fail("memfd_create");
    }
    if (dup2(sink, fd) < 0) {
      int e = errno;
      close(saved);
      close(sink);
      errno = e;
      fail("dup2");
    }
    // With saved 7 and sink 8 the token is 7 * 2^32 + 8 = 30064771080. The cast through unsigned
    // keeps the low half from spreading sign bits into the high half.
    return (static_cast<jlong>(saved) << 32) | static_cast<jlong>(static_cast<unsigned>(sink));
  });
}

// Puts fd back, returns what was written to it meanwhile, and passes the same
// bytes on to the real stream so that nothing (a JVM warning included) is
// hidden from the test log.
JNIEXPORT jbyteArray JNICALL Java_vorn_rcxcomm_Host_captureEnd(JNIEnv *env, jclass, jlong token,
                                                               jint fd) {
  return guard(env, jbyteArray{nullptr}, [&] {
    // Must come before fd is put back, or text still buffered in stdio would go to the real stream
    // and miss the capture.
    fflush(stdout);
    fflush(stderr);
    int saved = static_cast<int>(token >> 32);
    int sink = static_cast<int>(token & 0xffffffff);
    // fd is restored first, and its errno is kept because the calls below may change it. A failure
    // is reported only after both descriptors are closed, so a token is good for one call.
    int restored = dup2(saved, fd);
    int e = errno;
    close(saved);
    Bytes data;
    unsigned char chunk[4096];
    // The writes through fd moved the offset it shares with sink, so pread is given its own
    // position from 0. A capture of 5000 bytes is read as 4096, then 904, then 0, which ends the
    // loop.
    for (off_t at = 0;;) {
      ssize_t n = pread(sink, chunk, sizeof chunk, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.insert(data.end(), chunk, chunk + n);
      at += n;
    }
    close(sink);
    if (restored < 0) {
      errno = e;
      fail("dup2");
    }
    // write may take only part of the data, so the loop goes on from where it stopped. An error
    // ends the copying but not the call: Java still gets the whole capture.
    for (std::size_t done = 0; done < data.size();) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return to_java(env, data);
  });
}

}  // extern "C"
