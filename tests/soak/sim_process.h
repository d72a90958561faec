// rcxsim as a process of its own, the way users run it: started with options,
// its first line of output read for the device, stopped with SIGTERM.
#ifndef RCXCOMM_TESTS_SOAK_SIM_PROCESS_H
#define RCXCOMM_TESTS_SOAK_SIM_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace soak {

class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess() { stop(); }
  SimProcess(const SimProcess &) = delete;
  SimProcess &operator=(const SimProcess &) = delete;

  // Starts program with args; its traffic report (standard error) goes to
  // /dev/null. False, with a line on standard error, when it would not start
  // or printed no device within 10 s.
  bool start(const std::string &program, const std::vector<std::string> &args);
  // The device it printed.
  const std::string &device() const { return device_; }
  // True once the process has ended by itself (a hang-up, --seconds).
  bool ended();
  // Waits up to limit for it to end by itself; true once it has.
  bool ends_within(std::chrono::milliseconds limit);
  // SIGTERM, then waits for it; does nothing when it is not running.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string device_;
};

}  // namespace soak

#endif
