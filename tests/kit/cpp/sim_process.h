// rcxsim as a process of its own, the way users run it, for the C++ tests,
// soaks and benchmarks: started with options and its standard input at its
// end, its device read from the first line it prints, stopped with SIGTERM.
#ifndef RCXCOMM_TESTS_KIT_SIM_PROCESS_H
#define RCXCOMM_TESTS_KIT_SIM_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testkit {

struct SimOptions {
  // Runs it as this user, from a copy that user can reach (the caller must
  // be root); -1: as the caller.
  uid_t uid = static_cast<uid_t>(-1);
  // Its standard error into err(); false sends it to /dev/null, for runs
  // whose traffic report would grow for as long as they last.
  bool keep_errors = true;
};

class SimProcess {
 public:
  SimProcess() = default;
  // Starts program with args at once; see start.
  SimProcess(const std::string &program, const std::vector<std::string> &args, SimOptions options = {}) {
    start(program, args, options);
  }
  ~SimProcess();
  SimProcess(const SimProcess &) = delete;
  SimProcess &operator=(const SimProcess &) = delete;

  // Starts program with args (after stopping one it runs), its output into
  // files of a directory of its own. False, with a line on standard error,
  // when it could not be started at all.
  bool start(const std::string &program, const std::vector<std::string> &args, SimOptions options = {});
  // The first line it printed: its device. Waits for it up to a minute (a
  // loaded machine may take seconds to start a program); empty when none
  // came, or it ended without one. The string is the object's own, so that a
  // c_str() of it stays valid while the object lives.
  const std::string &device();
  bool running();
  // Waits up to limit for it to end by itself; its wait status, or -1 while it runs.
  int wait_exit(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL if it is still there after 5 s; its wait status
  // (-1 when it never ran).
  int stop();
  std::string out() const;
  std::string err() const;
  // Its own directory, removed with it.
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_, device_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace testkit

#endif
