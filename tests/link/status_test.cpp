// Status codes and myperror.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "capture.h"
#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"

namespace linktest {
namespace {

struct StatusCase {
  int code;
  const char *text;
};

// Callers in every language see these numbers and messages, so both are
// pinned, here only: the Java tests check the generated Status against the
// table these come from.
const StatusCase kStatusCases[] = {
    {RCX_OK, "no error"},
    {RCX_NO_TOWER, "tower not responding"},
    {RCX_BAD_LINK, "bad ir link"},
    {RCX_BAD_ECHO, "bad ir echo"},
    {RCX_NO_RESPONSE, "no response from rcx"},
    {RCX_BAD_RESPONSE, "bad response from rcx"},
    {RCX_WRITE_FAIL, "write failure"},
    {RCX_READ_FAIL, "read failure"},
    {RCX_OPEN_FAIL, "open failure"},
    {RCX_INTERNAL_ERR, "internal error"},
    {RCX_ALREADY_CLOSED, "already closed"},
    {RCX_ALREADY_OPEN, "already open"},
    {RCX_NOT_OPEN, "not open"},
    {RCX_BAD_ARGUMENT, "bad argument"},
    {RCX_BAD_FILE, "bad file"},
    {RCX_REFUSED, "refused by rcx"},
    {RCX_CANCELLED, "cancelled"},
};

TEST(StatusText, EveryCodeHasItsNumberAndMessage) {
  // Counts down one per row, so the table must stay in code order without gaps: RCX_OK is 0,
  // RCX_NO_TOWER -1, and the last row, RCX_CANCELLED, -16. A row inserted in the middle fails
  // itself or the rows after it.
  int expected_code = 0;
  for (const StatusCase &c : kStatusCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.code, expected_code--);
    const char *text = rcx_strerror(c.code);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
  }
}

// The table ends at -16, so -17 is the first free code below it; a new status appended there has
// to move this probe too. INT_MIN and INT_MAX check that a lookup by index stays in bounds at the
// extremes.
TEST(StatusText, ValuesOutsideTheTableAreUnknown) {
  // Positive values are byte counts, not codes: they must not alias a message.
  for (int code : {1, 2, 12, 4096, -17, -4096, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(code);
    const char *text = rcx_strerror(code);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "unknown error");
  }
}

struct PerrorCase {
  const char *name;
  int debug;
  int error;
  // When false, stderr must stay empty although error is still put in errno.
  bool prints;
};

class MyPerror : public LinkParamTest<PerrorCase> {};

TEST_P(MyPerror, PrintsOnlyWhileTracing) {
  const PerrorCase &c = GetParam();
  __comm_debug = c.debug;
  Capture cap;
  // Set after the capture starts, because library calls made in between may overwrite errno.
  errno = c.error;
  myperror("write");
  cap.finish();

  // With EBADF and tracing on, this is "write: Bad file descriptor" and a newline.
  std::string expected = c.prints ? std::string("write: ") + std::strerror(c.error) + "\n" : "";
  EXPECT_EQ(cap.err(), expected);
  EXPECT_EQ(cap.out(), "");
}

// The off rows carry a real errno, so their silence can only come from the switch; the value 2
// shows that tracing is not tied to exactly 1.
INSTANTIATE_TEST_SUITE_P(Switch, MyPerror,
                         ::testing::Values(PerrorCase{"off_with_errno", 0, EBADF, false},
                                           PerrorCase{"off_with_eio", 0, EIO, false},
                                           PerrorCase{"on", 1, EBADF, true},
                                           PerrorCase{"on_other_value", 2, ENOENT, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest
