/*
 * Runs a program as a child process, reads its device name through a pipe and reaps it when it
 * ends or is stopped. The methods share pid_, which is -1 whenever there is no child left to wait
 * for, so that a process id already reaped is never signalled.
 */
#include "sim_process.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace soak {

bool SimProcess::start(const std::string &program, const std::vector<std::string> &args) {
  stop();
  device_.clear();
  int out[2];
  // Close-on-exec keeps the child from inheriting the pipe's own ends; the copy that dup2 makes as
  // its standard output stays open.
  if (pipe2(out, O_CLOEXEC) != 0) {
    perror("pipe2");
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this end stayed open, a child that died early would not show as end of file below.
  close(out[1]);
  if (rc != 0) {
    fprintf(stderr, "cannot start %s: %s\n", program.c_str(), strerror(rc));
    close(out[0]);
    pid_ = -1;
    return false;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char c;
  while (std::chrono::steady_clock::now() < end) {
    struct pollfd pfd = {out[0], POLLIN, 0};
    // Short waits let the loop look at its 10 s deadline even when nothing is printed.
    if (poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = read(out[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    device_.push_back(c);
  }
  close(out[0]);
  if (device_.empty()) {
    fprintf(stderr, "%s printed no device\n", program.c_str());
    stop();
    return false;
  }
  return true;
}

bool SimProcess::ended() {
  if (pid_ < 0) return true;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return true;
  }
  return false;
}

bool SimProcess::ends_within(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!ended()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(10 * 1000);
  }
  return true;
}

void SimProcess::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace soak
