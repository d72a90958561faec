// The bad S-record files, each with the message it is refused with as
// "test.srec" (the message after that name).
#ifndef RCXCOMM_TESTS_HOST_BAD_SRECS_H
#define RCXCOMM_TESTS_HOST_BAD_SRECS_H

#include <string>
#include <vector>

#include "synthetic.h"

// Pairs malformed S-record texts with the exact complaint a reader must give, so that a test can
// loop over them and compare whole strings. Most cases start from one valid line, good, and append
// or alter a line, so the line number in the message also shows that the lines before it were
// accepted. Expected texts are literal, so rewording a reader's message means changing it here
// too.
struct BadSrec {
  const char *name;
  std::string text;
  // Carries its own colon: ":3: " when one line is at fault, ": " when the whole file is.
  const char *message;  // whole, after "test.srec"
};

inline std::vector<BadSrec> bad_srecs() {
  const std::size_t most = 1 << 20;  // the bytes an S-record file may have
  std::string good = synthetic::data(0x8000, {1, 2, 3});
  // Drops the checksum's two digits and the newline. The sum of 06 80 00 01 02 03 is 0x8c, whose
  // complement is the 73 the message asks for.
  std::string bad_sum = good.substr(0, good.size() - 3) + "00\n";
  std::string longest = good.substr(0, good.size() - 1);
  // Pads the 16 characters of the record to exactly 515, the longest line allowed; one more space
  // makes the refused 516.
  longest += std::string(515 - longest.size(), ' ');
  // "\x7f" stands apart from "ELF" because E is a hex digit and would join the escape.
  return {
      {"not S-records", "hello, world\n", ":1: not an S-record: 'hello, world'"},
      {"binary", "\x7f" "ELF\x02\x01\n", ":1: not an S-record: '\\x7fELF\\x02\\x01'"},
      {"a long line shown cut", "this is no S-record at all, nor ever was\n",
       ":1: not an S-record: 'this is no S-record at a...'"},
      {"a bad checksum", good + "\n" + bad_sum, ":3: the record's checksum is 00, not 73"},
      {"below 0x8000", good + synthetic::data(0x7ffe, {1, 2, 3}),
       ":2: data at 0x7ffe to 0x8000 is outside the RCX's firmware memory, 0x8000 to 0xffff"},
      {"past 0xffff", synthetic::record(2, 0xfff0, synthetic::Bytes(32, 0), 0, 32) + "\n",
       ":1: data at 0xfff0 to 0x1000f is outside the RCX's firmware memory, 0x8000 to 0xffff"},
      {"overlapping", good + synthetic::data(0x9000, {1}) + synthetic::data(0x8002, {7, 7}),
       ":3: data at 0x8002 to 0x8003 overlaps line 1's at 0x8002"},
      {"a record type that does not exist", good + "S4030000FC\n", ":2: S4 is not a record type: 'S4030000FC'"},
      {"a count that disagrees", good + "S1050000FC\n", ":2: the record's count says 5 bytes, but 3 follow"},
      {"an odd number of digits", good + "S1030000F\n", ":2: odd number of hex digits"},
      {"not hex", good + "S10300G0FC\n", ":2: not a hex digit: 'G0'"},
      {"an empty record", good + "S1\n", ":2: the record is empty"},
      {"no room for the address", good + "S10201FC\n", ":2: an S1 record needs 2 address bytes and a checksum"},
      {"a record count that is wrong", good + synthetic::record(5, 2, {}, 0, 0) + "\n",
       ":2: the record count says 2 data records, but 1 came before it"},
      {"no data", synthetic::record(0, 0, {'x'}, 0, 1) + "\nS9030000FC\n", ": no data records (S1, S2 or S3)"},
      {"empty", "", ": no data records (S1, S2 or S3)"},
      {"a line of 516", longest + " \n", ":1: line is longer than 515 characters, more than an S-record file has"},
      {"an endless line", std::string(most + 1, 'S'),
       ":1: line is longer than 515 characters, more than an S-record file has"},
      {"endless blank lines", std::string(most + 1, '\n'),
       ": the file is longer than 1,048,576 bytes, more than an S-record file may have"},
  };
}

#endif
