// The hex dump format shared by every byte trace and the hexdump native.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture.h"
#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"

namespace linktest {
namespace {

// Checks the text hexdump writes, byte for byte, against literal rows. The bytes go through dump,
// which captures both output streams around the call, and the tests compare standard output with
// the expected text. One test covers offsets above 0xffff, and the last repeats a dump with
// tracing off and on.
std::vector<unsigned char> counting(int n) {
  std::vector<unsigned char> bytes(n);
  for (int i = 0; i < n; i++) bytes[i] = static_cast<unsigned char>(i);
  return bytes;
}

struct DumpCase {
  const char *name;
  const char *prefix;
  std::vector<unsigned char> bytes;
  int len;  // may differ from bytes.size(): lengths of 0 and below print nothing
  const char *expected;
};

// Finishes the capture before reading either stream; err must not be null.
std::string dump(const char *prefix, const void *buf, int len, std::string *err) {
  Capture cap;
  hexdump(prefix, buf, len);
  cap.finish();
  *err = cap.err();
  return cap.out();
}

class HexDump : public LinkParamTest<DumpCase> {};

TEST_P(HexDump, PrintsRowsByteExact) {
  const DumpCase &c = GetParam();
  std::string err;
  EXPECT_EQ(dump(c.prefix, c.bytes.data(), c.len, &err), c.expected);
  EXPECT_EQ(err, "");
}

const std::vector<unsigned char> kProbe = {0x10, 0xfe, 0x10, 0xfe};

// A row holds 16 bytes, and an extra space follows each complete group of four: after five bytes
// the row ends in a single space, after four in two. An empty prefix still prints its separating
// space, a null one does not. The cases with length 0 or below pass a filled buffer, so the empty
// output comes from the length alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, HexDump,
    ::testing::Values(
        DumpCase{"wakeup_probe", "W", kProbe, 4, "W 0000: 10 fe 10 fe  \n"},
        DumpCase{"null_prefix_two_rows", nullptr, counting(18), 18,
                 "0000: 00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  \n"
                 "0010: 10 11 \n"},
        DumpCase{"empty_prefix_on_every_row", "", counting(17), 17,
                 " 0000: 00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  \n"
                 " 0010: 10 \n"},
        DumpCase{"full_row_only", "R", counting(16), 16,
                 "R 0000: 00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  \n"},
        DumpCase{"five_bytes", "C", {0x55, 0xff, 0x00, 0x10, 0xef}, 5, "C 0000: 55 ff 00 10  ef \n"},
        DumpCase{"prefix_repeats_hex_offset", "R", counting(20), 20,
                 "R 0000: 00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  \n"
                 "R 0010: 10 11 12 13  \n"},
        DumpCase{"high_bytes_unsigned", nullptr, {0x80, 0xff, 0x9c, 0x7f}, 4, "0000: 80 ff 9c 7f  \n"},
        DumpCase{"length_shorter_than_buffer", "W", counting(8), 3, "W 0000: 00 01 02 \n"},
        DumpCase{"zero_length", "W", kProbe, 0, ""},
        DumpCase{"negative_length", "W", kProbe, -1, ""},
        DumpCase{"most_negative_length", "W", kProbe, -2147483647 - 1, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HexDumpLong, OffsetsGrowPastFourDigits) {
  // 65541 bytes make 4096 full rows and one of five bytes. counting wraps at 256, so the row at
  // 0x10000 starts again at 00.
  const int len = 0x10000 + 5;
  std::vector<unsigned char> bytes = counting(len);
  std::string err;
  std::string out = dump("R", bytes.data(), len, &err);

  EXPECT_EQ(err, "");
  // One line per 16 bytes, the last one partial.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 0x1000 + 1);
  EXPECT_NE(out.find("\nR 0100: 00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  \n"), std::string::npos);
  EXPECT_NE(out.find("\nR fff0: f0 f1 f2 f3  f4 f5 f6 f7  f8 f9 fa fb  fc fd fe ff  \n"), std::string::npos);
  const std::string last = "R 10000: 00 01 02 03  04 \n";
  // With a shorter output the unsigned subtraction below would wrap and substr would throw.
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

TEST(HexDumpSwitch, PrintsWhateverTheTraceSwitch) {
  // This plain TEST has no LinkFixture, so the guard has to restore __comm_debug.
  GlobalsGuard guard;
  for (int debug : {0, 1}) {
    SCOPED_TRACE(debug);
    __comm_debug = debug;
    std::string err;
    EXPECT_EQ(dump("W", kProbe.data(), 4, &err), "W 0000: 10 fe 10 fe  \n");
  }
}

}  // namespace
}  // namespace linktest
