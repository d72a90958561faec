// rcx_open_port: the one open every face goes through, which prints nothing
// and hands its caller the line of a failure instead.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture.h"
#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "virtual_tower.h"

namespace linktest {
namespace {

using rcxsim::Echo;
using rcxsim::Link;
using rcxsim::VirtualTower;

// Sets or unsets a variable for one scope, and puts back what was there.
class EnvVar {
 public:
  EnvVar(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;

 private:
  const char *name_;
  std::optional<std::string> old_;
};

// A regular file that stands where a device is expected.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/rcxcomm-open-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  const std::string &path() const { return path_; }
  off_t size() const {
    struct stat st{};
    return stat(path_.c_str(), &st) == 0 ? st.st_size : -1;
  }

 private:
  std::string path_;
};

enum class Where { missing, file_serial, file_usb, tower_serial, tower_usb, busy_serial, busy_usb, asleep };

struct OpenCase {
  const char *name;
  Where where;
  int options;
  int status;
  int error;            // 0: any
  const char *message;  // after "DEVICE: "; null: no line
};

class OpenPort : public LinkParamTest<OpenCase> {};

// Every outcome is in the result, nothing on either stream, and a port is
// left open only where the caller has a tower to close.
TEST_P(OpenPort, TellsTheCallerAndPrintsNothing) {
  const OpenCase &c = GetParam();
  bool usb = c.where == Where::file_usb || c.where == Where::tower_usb || c.where == Where::busy_usb;
  VirtualTower tower(usb ? Link::usb : Link::serial);
  if (c.where == Where::asleep) tower.set_echo(Echo::none);
  TempFile file;
  std::string device = c.where == Where::missing ? "/nonexistent/rcx_tower0"
                       : c.where == Where::file_serial || c.where == Where::file_usb ? file.path()
                                                                                      : tower.path();
  EnvVar rcxusb("RCXUSB", usb ? device.c_str() : nullptr);
  EnvVar debug("RCXCOMM_DEBUG", nullptr);
  std::optional<ScopedFd> holder;
  if (c.where == Where::busy_serial || c.where == Where::busy_usb) holder.emplace(open_port(tower));
  // The other mode than the port's: the open works in the port's own, and
  // sets usb_flag to it only when told to.
  usb_flag = usb ? 0 : 1;

  Capture cap;
  rcx_opened opened = rcx_open_port(usb ? "usb" : device.c_str(), c.options);
  cap.finish();
  ScopedFd port(opened.fd);

  EXPECT_EQ(cap.err(), "");
  EXPECT_EQ(cap.out(), "");
  EXPECT_EQ(opened.status, c.status);
  if (c.error) {
    EXPECT_EQ(opened.error, c.error);
  }
  if (c.status == RCX_OK) {
    EXPECT_EQ(opened.error, 0);
  }
  EXPECT_EQ(opened.status == RCX_OPEN_FAIL, opened.fd == -1);
  EXPECT_EQ(std::string(opened.port.device), device);
  EXPECT_EQ(opened.port.usb, usb ? 1 : 0);
  EXPECT_EQ(usb_flag, (c.options & RCX_OPEN_SHARED_MODE) ? (usb ? 1 : 0) : (usb ? 0 : 1));
  EXPECT_EQ(std::string(opened.message), c.message ? device + ": " + c.message : "");
  EXPECT_EQ(file.size(), 0) << "nothing is written to a file";
}

constexpr int SHARED = RCX_OPEN_SHARED_MODE;
constexpr int CHECKED = RCX_OPEN_SHARED_MODE | RCX_OPEN_CHARACTER_DEVICE;
constexpr int OWN = RCX_OPEN_CHARACTER_DEVICE;

INSTANTIATE_TEST_SUITE_P(
    Ports, OpenPort,
    ::testing::Values(OpenCase{"missing", Where::missing, SHARED, RCX_OPEN_FAIL, ENOENT, "No such file or directory"},
                      OpenCase{"file_as_serial", Where::file_serial, CHECKED, RCX_OPEN_FAIL, 0, "not a tty"},
                      OpenCase{"file_as_usb", Where::file_usb, CHECKED, RCX_OPEN_FAIL, ENODEV,
                               "not a character device"},
                      OpenCase{"file_as_usb_unchecked", Where::file_usb, SHARED, RCX_OK, 0, nullptr},
                      OpenCase{"serial", Where::tower_serial, CHECKED, RCX_OK, 0, nullptr},
                      OpenCase{"usb", Where::tower_usb, CHECKED, RCX_OK, 0, nullptr},
                      OpenCase{"serial_own_mode", Where::tower_serial, OWN, RCX_OK, 0, nullptr},
                      OpenCase{"usb_own_mode", Where::tower_usb, OWN, RCX_OK, 0, nullptr},
                      OpenCase{"file_as_usb_own_mode", Where::file_usb, OWN, RCX_OPEN_FAIL, ENODEV,
                               "not a character device"},
                      OpenCase{"busy_serial", Where::busy_serial, CHECKED, RCX_OPEN_FAIL, EBUSY,
                               "Device or resource busy"},
                      OpenCase{"busy_usb", Where::busy_usb, CHECKED, RCX_OPEN_FAIL, EBUSY,
                               "Device or resource busy"},
                      OpenCase{"asleep_stays_open", Where::asleep, CHECKED, RCX_NO_TOWER, 0, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// rcx_init prints exactly the line the quiet open hands over.
TEST_F(LinkTest, InitPrintsTheOpensLine) {
  Capture cap;
  int fd = rcx_init("/nonexistent/rcx_tower0", 0);
  cap.finish();
  EXPECT_EQ(fd, -1);
  rcx_opened opened = rcx_open_port("/nonexistent/rcx_tower0", RCX_OPEN_SHARED_MODE);
  EXPECT_EQ(cap.err(), std::string(opened.message) + "\n");
}

}  // namespace
}  // namespace linktest
