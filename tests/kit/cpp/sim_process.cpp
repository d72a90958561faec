/*
 * Forks and execs a program with its output sent to files in a private temporary directory, then
 * follows it by polling those files and its wait status. start() clears the state of the last run
 * before forking. running() is the one place that reaps the child and stores its status, and
 * device(), wait_exit() and stop() all go through it. The directory outlives restarts and goes
 * with the object.
 */
#include "sim_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testkit {

namespace {

std::string text(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// In the child, between fork and exec: no allocation, since another thread
// of the parent may have held the allocator's lock.
[[noreturn]] void run_child(const char *program, char *const argv[], const char *out_path, const char *err_path,
                            const SimOptions &options) {
  int in = open("/dev/null", O_RDONLY);
  int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = options.keep_errors ? open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0600) : open("/dev/null", O_WRONLY);
  // The files are opened before the user changes below, so that user needs no right to create
  // files in the directory.
  if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  // Group first: once setuid has given up root, setgid would be refused.
  if (options.uid != static_cast<uid_t>(-1) && (setgid(options.uid) != 0 || setuid(options.uid) != 0)) _exit(126);
  execv(program, argv);
  // _exit, not exit, so stdio text the parent had buffered is not flushed a second time. start()
  // has already returned true by then; a failed exec shows only as wait status 127 << 8 = 32512.
  _exit(127);
}

}  // namespace

SimProcess::~SimProcess() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool SimProcess::start(const std::string &program, const std::vector<std::string> &args, SimOptions options) {
  stop();
  if (dir_.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "rcxsim_XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::fprintf(stderr, "mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
      return false;
    }
    dir_ = pattern;
  }
  std::string path = program;
  // Another user may not reach the build tree (a checkout under /root).
  if (options.uid != static_cast<uid_t>(-1)) {
    path = dir_ + "/rcxsim";
    std::error_code failed;
    std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing, failed);
    // mkdtemp makes the directory 0700; 0711 lets the other user pass through to the copy without
    // listing what is there.
    if (failed || chmod(dir_.c_str(), 0711) != 0 || chmod(path.c_str(), 0755) != 0) {
      std::fprintf(stderr, "cannot copy %s for user %d: %s\n", program.c_str(), static_cast<int>(options.uid),
                   failed ? failed.message().c_str() : std::strerror(errno));
      return false;
    }
  }
  // execv takes mutable strings, so argv points into these copies; they are built before the fork
  // because the child must not allocate.
  std::vector<std::string> words = args;
  std::vector<char *> argv = {path.data()};
  for (std::string &a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out_path = dir_ + "/out", err_path = dir_ + "/err";
  // A restart must not read the device its last run printed.
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  device_.clear();
  status_ = -1;
  pid_ = fork();
  if (pid_ == 0) run_child(path.c_str(), argv.data(), out_path.c_str(), err_path.c_str(), options);
  if (pid_ < 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

const std::string &SimProcess::device() {
  if (!device_.empty()) return device_;
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  do {
    // Sampled before the output is read: a line printed just before the exit is then still found
    // in this pass.
    bool ended = !running();
    std::string printed = out();
    std::size_t nl = printed.find('\n');
    if (nl != std::string::npos) return device_ = printed.substr(0, nl);
    if (ended) break;  // without one
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return device_;
}

bool SimProcess::running() {
  // A child can be reaped only once, so a stored status answers every later call. Statuses are
  // never negative (exit code 1 gives 256), which leaves -1 free for "none yet".
  if (pid_ < 0 || status_ >= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = st;
  return r == 0;
}

int SimProcess::wait_exit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return status_;
}

int SimProcess::stop() {
  if (running()) {
    // The pid cannot have passed to another process: it stays reserved until running() reaps it.
    kill(pid_, SIGTERM);
    wait_exit(std::chrono::seconds(5));
  }
  if (running()) {
    kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  return status_;
}

std::string SimProcess::out() const { return dir_.empty() ? "" : text(dir_ + "/out"); }
std::string SimProcess::err() const { return dir_.empty() ? "" : text(dir_ + "/err"); }

}  // namespace testkit
