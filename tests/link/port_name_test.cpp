// Which device a port name given to open stands for.
#include <string>

#include <gtest/gtest.h>

#include "rcxcomm/rcx_comm.h"

namespace {

// Table-driven checks of how a port name becomes a device. Each row holds the three inputs and the
// expected device and USB flag, and one parameterized test passes them to rcx_resolve_port and
// compares the result. The rows pin two chained steps: an empty or null name takes the default,
// then the exact word "usb" selects the tower's node.
struct NameCase {
  const char *name;
  const char *port;    // as the caller gives it
  const char *rcxtty;  // null: unset
  // Matters only once the name has come out as "usb"; null or empty then gives /dev/lego0.
  const char *rcxusb;
  // A std::string, so the comparison is by content rather than by pointer.
  std::string device;
  int usb;
};

class PortName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PortName, Resolves) {
  const NameCase &c = GetParam();
  rcx_port port = rcx_resolve_port(c.port, c.rcxtty, c.rcxusb);
  // Must stop the test here, since comparing a null pointer with a std::string is undefined.
  ASSERT_NE(port.device, nullptr);
  EXPECT_EQ(port.device, c.device);
  EXPECT_EQ(port.usb, c.usb);
  // The name after the defaults: the device itself, or the word that stood for the USB tower.
  ASSERT_NE(port.name, nullptr);
  EXPECT_EQ(port.name, c.usb ? std::string("usb") : c.device);
}

// In rcxtty_says_usb_with_rcxusb, "" falls back to "usb", which in turn gives "/tmp/tower" with
// usb 1.
INSTANTIATE_TEST_SUITE_P(
    Names, PortName,
    ::testing::Values(
        NameCase{"path_as_given", "/dev/ttyUSB0", "/dev/ttyS1", "/dev/usb/x", "/dev/ttyUSB0", 0},
        NameCase{"null_means_default", nullptr, nullptr, nullptr, "/dev/ttyS0", 0},
        NameCase{"empty_means_default", "", nullptr, nullptr, "/dev/ttyS0", 0},
        NameCase{"empty_rcxtty_means_default", "", "", nullptr, "/dev/ttyS0", 0},
        NameCase{"rcxtty_for_null", nullptr, "/dev/ttyS3", nullptr, "/dev/ttyS3", 0},
        NameCase{"rcxtty_for_empty", "", "/dev/ttyS3", nullptr, "/dev/ttyS3", 0},
        NameCase{"usb", "usb", nullptr, nullptr, "/dev/lego0", 1},
        NameCase{"usb_with_rcxusb", "usb", nullptr, "/dev/usb/legousbtower0", "/dev/usb/legousbtower0", 1},
        NameCase{"usb_with_empty_rcxusb", "usb", nullptr, "", "/dev/lego0", 1},
        NameCase{"rcxtty_says_usb", nullptr, "usb", nullptr, "/dev/lego0", 1},
        NameCase{"rcxtty_says_usb_with_rcxusb", "", "usb", "/tmp/tower", "/tmp/tower", 1},
        NameCase{"rcxusb_alone_changes_nothing", "", nullptr, "/tmp/tower", "/dev/ttyS0", 0},
        NameCase{"only_exactly_usb", "USB", nullptr, "/tmp/tower", "USB", 0},
        NameCase{"usb_prefix_is_a_path", "usb0", nullptr, "/tmp/tower", "usb0", 0},
        NameCase{"the_usb_node_by_path_is_serial", "/dev/lego0", nullptr, nullptr, "/dev/lego0", 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
