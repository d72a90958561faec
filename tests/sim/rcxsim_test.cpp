// rcxsim run the way users run it: a separate process, input at its end.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "virtual_tower.h"

namespace {

using linktest::LinkTest;

// Runs rcxsim with its standard input at end of file; out and err go to files.
class Sim {
 public:
  explicit Sim(std::vector<std::string> args) {
    char dir[] = "/tmp/rcxsim_test_XXXXXX";
    dir_ = mkdtemp(dir);
    out_ = dir_ + "/out";
    err_ = dir_ + "/err";
    pid_ = fork();
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char *> argv = {const_cast<char *>(RCXSIM_PATH)};
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(RCXSIM_PATH, argv.data());
      _exit(127);
    }
  }
  ~Sim() {
    stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
  }
  Sim(const Sim &) = delete;
  Sim &operator=(const Sim &) = delete;

  // The device path from the first line of output; empty if none came in 5 s.
  std::string device() {
    for (int i = 0; i < 250; i++) {
      std::string out = text(out_);
      std::size_t nl = out.find('\n');
      if (nl != std::string::npos) return out.substr(0, nl);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }
  bool running() {
    if (status_ >= 0) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = st;
    return r == 0;
  }
  // Waits up to limit for the process to end by itself; its wait status or -1.
  int wait_exit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return status_;
  }
  int stop() {
    if (running()) {
      kill(pid_, SIGTERM);
      wait_exit(std::chrono::seconds(5));
    }
    if (running()) {
      kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
    return status_;
  }
  std::string out() const { return text(out_); }
  std::string err() const { return text(err_); }
  const std::string &dir() const { return dir_; }

 private:
  static std::string text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_, out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

bool exited_with(int status, int code) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

using RcxsimTest = LinkTest;

TEST_F(RcxsimTest, KeepsRunningWithInputAtItsEnd) {
  Sim sim({});
  ASSERT_NE(sim.device(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(sim.running()) << sim.err();
  EXPECT_TRUE(exited_with(sim.stop(), 0)) << "SIGTERM ends it cleanly";
}

TEST_F(RcxsimTest, SecondsEndsIt) {
  Sim sim({"--seconds", "1"});
  ASSERT_NE(sim.device(), "");
  EXPECT_TRUE(exited_with(sim.wait_exit(std::chrono::seconds(10)), 0)) << sim.err();
}

TEST_F(RcxsimTest, Version) {
  Sim sim({"--version"});
  EXPECT_TRUE(exited_with(sim.wait_exit(std::chrono::seconds(10)), 0));
  EXPECT_EQ(sim.out(), std::string("rcxsim ") + RCXCOMM_VERSION + "\n");
}

TEST_F(RcxsimTest, HelpDocumentsEveryOptionAndTheTable) {
  Sim sim({"--help"});
  EXPECT_TRUE(exited_with(sim.wait_exit(std::chrono::seconds(10)), 0));
  std::string help = sim.out();
  for (const char *option :
       {"--usb", "--echo", "--silent-rcx", "--link", "--baud", "--reply-delay", "--seed", "--drop", "--corrupt",
        "--short-echo", "--no-reply", "--late", "--stale", "--noise", "--hangup-after", "--log", "--seconds",
        "--battery", "--datalog", "--strict-toggle", "--version", "--help"})
    EXPECT_NE(help.find(std::string("  ") + option), std::string::npos) << option;
  for (const rcxproto::Opcode &op : rcxproto::OPCODES) EXPECT_NE(help.find(op.name), std::string::npos) << op.name;
}

TEST_F(RcxsimTest, BadOptionsAreUsageErrors) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--drop", "2"}, {"--baud", "fast"}, {"--bogus"},
                                       {"--seconds"}, {"--echo", "loud"}}) {
    SCOPED_TRACE(args[0]);
    Sim sim(args);
    EXPECT_TRUE(exited_with(sim.wait_exit(std::chrono::seconds(10)), 2));
    EXPECT_NE(sim.err().find("usage: rcxsim"), std::string::npos) << sim.err();
  }
}

// Opening the port as the open native does (rcx_init, and the serial tower's
// wake-up), 30 times in quick succession.
TEST_F(RcxsimTest, QuickReopens) {
  Sim sim({});
  std::string device = sim.device();
  ASSERT_NE(device, "");
  int opened = 0;
  for (int i = 0; i < 30; i++) {
    usb_flag = 0;
    int fd = rcx_init(device.c_str(), 0);
    if (fd < 0) continue;
    opened++;
    EXPECT_EQ(rcx_wakeup_tower(fd, 4000), 0);
    rcx_close(fd);
  }
  EXPECT_EQ(opened, 30);
  // And a client that only opens and closes, once the line has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int fd = rcx_init(device.c_str(), 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) rcx_close(fd);
}

TEST_F(RcxsimTest, LogFileNamesTheOpcodes) {
  Sim probe({"--version"});
  probe.wait_exit(std::chrono::seconds(10));
  std::string log = probe.dir() + "/wire.log";
  {
    Sim sim({"--log", log});
    std::string device = sim.device();
    ASSERT_NE(device, "");
    int fd = rcx_init(device.c_str(), 0);
    ASSERT_GE(fd, 0);
    std::uint8_t battery = 0x30, buf[4];
    EXPECT_EQ(rcx_sendrecv(fd, &battery, 1, buf, 3, 500, 1, 1), 3);
    rcx_close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim.stop();
    std::ifstream f(log);
    std::string line, all;
    int named = 0;
    while (std::getline(f, line)) {
      all += line + "\n";
      double t;
      char way[3];
      EXPECT_EQ(std::sscanf(line.c_str(), "%lf %2s", &t, way), 2) << line;
      if (line.find(" battery") != std::string::npos) named++;
    }
    EXPECT_NE(all.find(" rx 55 ff 00 30 cf 30 cf battery\n"), std::string::npos) << all;
    EXPECT_NE(all.find(" tx 55 ff 00 cf 30 28 d7 23 dc 1a e5 battery\n"), std::string::npos) << all;
    EXPECT_GE(named, 2);
  }
}

TEST_F(RcxsimTest, HangupAfterEndsTheProcess) {
  Sim sim({"--hangup-after", "1"});
  std::string device = sim.device();
  ASSERT_NE(device, "");
  int fd = rcx_init(device.c_str(), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rcx_is_alive(fd, 1), 1);
  EXPECT_TRUE(exited_with(sim.wait_exit(std::chrono::seconds(10)), 0)) << sim.err();
  rcx_close(fd);
}

// Through a USB tower relaying at IR speed the shortest exchange takes tens of
// milliseconds and the memory map almost two seconds: the library must wait.
TEST_F(RcxsimTest, UsbAtIrSpeedAnswersAliveAndMemoryMap) {
  Sim sim({"--usb", "--baud", "2400"});
  std::string device = sim.device();
  ASSERT_NE(device, "");
  usb_flag = 1;
  int fd = rcx_init(device.c_str(), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rcx_is_alive(fd, 1), 1);
  std::uint8_t map = 0x20, buf[190];
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rcx_sendrecv(fd, &map, 1, buf, 189, 500, 1, 1), 189);
  EXPECT_LT(linktest::seconds_since(start), 20.0);
  rcx_close(fd);
}

}  // namespace
