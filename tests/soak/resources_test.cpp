// Resources: opening and closing the tower again and again, and opens that
// fail, leave the process's descriptors where they were. rcxsim runs as a
// process of its own, so the only descriptors here are the link's.
//
// RCXCOMM_SOAK_USB_CYCLES and RCXCOMM_SOAK_SERIAL_CYCLES (set by the build:
// a few hundred and a few in CI, ten thousand and forty in the long mode)
// give the counts; the environment variables of the same names override them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "rcx_comm_internal.h"
#include "sim_process.h"

#ifndef RCXSIM_PATH
#error "RCXSIM_PATH must name the rcxsim program"
#endif
#ifndef RCXCOMM_SOAK_USB_CYCLES
#define RCXCOMM_SOAK_USB_CYCLES 300
#endif
#ifndef RCXCOMM_SOAK_SERIAL_CYCLES
#define RCXCOMM_SOAK_SERIAL_CYCLES 3
#endif

namespace {

constexpr int FAILING_OPENS = 100;

int cycles(const char *name, int built_in) {
  const char *v = std::getenv(name);
  return v && *v ? std::atoi(v) : built_in;
}

using linktest::open_fd_count;

// usb_flag belongs to the whole process; each test leaves it as it was.
using Resources = linktest::LinkTest;

TEST_F(Resources, UsbOpenCloseCyclesLeaveNoDescriptor) {
  testkit::SimProcess sim;
  ASSERT_TRUE(sim.start(RCXSIM_PATH, {"--usb"}));
  ASSERT_NE(sim.device(), "");
  usb_flag = 1;
  int before = open_fd_count();
  int n = cycles("RCXCOMM_SOAK_USB_CYCLES", RCXCOMM_SOAK_USB_CYCLES);
  int alive = 0;
  for (int i = 0; i < n; i++) {
    int fd = rcx_init(sim.device().c_str(), 0);
    ASSERT_GE(fd, 0) << "cycle " << i;
    // Now and then a whole exchange, so that the cycles are not all bare.
    if (i % 50 == 0) alive += rcx_is_alive(fd, 1);
    ASSERT_EQ(rcx_close(fd), 0) << "cycle " << i;
  }
  EXPECT_EQ(open_fd_count(), before) << "after " << n << " cycles";
  EXPECT_EQ(alive, (n + 49) / 50);
  printf("%d USB open/close cycles, descriptors %d before and %d after\n", n, before, open_fd_count());
}

TEST_F(Resources, SerialOpenWakeCloseCyclesLeaveNoDescriptor) {
  testkit::SimProcess sim;
  ASSERT_TRUE(sim.start(RCXSIM_PATH, {}));
  ASSERT_NE(sim.device(), "");
  usb_flag = 0;
  int before = open_fd_count();
  int n = cycles("RCXCOMM_SOAK_SERIAL_CYCLES", RCXCOMM_SOAK_SERIAL_CYCLES);
  for (int i = 0; i < n; i++) {
    int fd = rcx_init(sim.device().c_str(), 0);
    ASSERT_GE(fd, 0) << "cycle " << i;
    EXPECT_EQ(rcx_wakeup_tower(fd, RCX_WAKEUP_BUDGET_MS), 0) << "cycle " << i;
    ASSERT_EQ(rcx_close(fd), 0) << "cycle " << i;
  }
  EXPECT_EQ(open_fd_count(), before) << "after " << n << " cycles";
  printf("%d serial open/wake/close cycles, descriptors %d before and %d after\n", n, before, open_fd_count());
}

struct FailingOpen {
  const char *name;
  std::string path;
  int usb;
};

// Each of these must fail with -1 every time and leave nothing open. The
// error lines they print are the library's own.
void expect_no_leak(const std::vector<FailingOpen> &cases) {
  for (const FailingOpen &c : cases) {
    usb_flag = c.usb;
    int before = open_fd_count();
    for (int i = 0; i < FAILING_OPENS; i++) {
      int fd = rcx_init(c.path.c_str(), 0);
      EXPECT_EQ(fd, -1) << c.name;
      if (fd >= 0) rcx_close(fd);
    }
    EXPECT_EQ(open_fd_count(), before) << c.name << " leaked descriptors";
  }
}

class FailingOpens : public Resources {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rcxcomm-soak-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Searchable by all, so that only the file itself refuses the child below.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    file_ = dir_ + "/plain-file";
    int fd = open(file_.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    locked_ = dir_ + "/no-access";
    fd = open(locked_.c_str(), O_CREAT | O_WRONLY, 0000);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override {
    unlink(file_.c_str());
    unlink(locked_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, file_, locked_;
};

TEST_F(FailingOpens, LeakNothing) {
  expect_no_leak({
      {"missing device (serial)", dir_ + "/no-such-device", 0},
      {"missing device (USB)", dir_ + "/no-such-device", 1},
      {"not a tty", file_, 0},
      {"a directory (serial)", dir_, 0},
      {"a directory (USB)", dir_, 1},
  });
}

// Root may open anything, so the permission case runs in a child that has
// given up root (nobody's ids); otherwise in this process.
TEST_F(FailingOpens, PermissionDeniedLeaksNothing) {
  if (geteuid() != 0) {
    expect_no_leak({{"permission (serial)", locked_, 0}, {"permission (USB)", locked_, 1}});
    return;
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int failures = 0;
    for (int usb : {0, 1}) {
      usb_flag = usb;
      int before = open_fd_count();
      for (int i = 0; i < FAILING_OPENS; i++) {
        int fd = rcx_init(locked_.c_str(), 0);
        if (fd != -1 || errno != EACCES) failures++;
        if (fd >= 0) rcx_close(fd);
      }
      if (open_fd_count() != before) failures++;
    }
    _exit(failures == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not take nobody's ids";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an open without permission did not fail with EACCES, or leaked";
}

}  // namespace
