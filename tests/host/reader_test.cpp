// The host's readers: the images good files give, and where and why bad ones
// fail, in the words the Java layer's readers use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bad_srecs.h"
#include "rcx_host.h"
#include "synthetic.h"

namespace {

using synthetic::Bytes;
using synthetic::ImageWriter;

// Feeds the host's parsers inputs built in memory and compares the status, the decoded result and
// the full message. The two read helpers fix the file names that the expected messages carry, and
// pass -1 as the regular file's size, so an oversized input is reported as longer than the bound
// rather than by its length. The file test goes through read_file instead, handing its bytes and
// size on to the same parsers. Whether a well-formed image suits the RCX is a second step,
// check_for_rcx, run on what read_image returned.
int read_srec(const std::string &text, rcxhost::Firmware *f, std::string *message, long long regular = -1) {
  return rcxhost::read_firmware(text.data(), text.size(), regular, "test.srec", f, message);
}

// The checksum test adds up all of it, so from 0x8000 it must end below 0xcc00, which leaves room
// for 0x4c00 bytes.
const Bytes IMAGE = synthetic::firmware(1000, 7, true);

struct GoodSrec {
  const char *name;
  std::string text;
  // The lowest address holding data, whatever the order of the records.
  int start;
  Bytes image;
};

TEST(FirmwareReader, GoodFilesGiveTheirImage) {
  // From 0x8100 to 0x8112 is 0x13 bytes: 1 and 2 at the front, 3 at offset 0x12, zeros between.
  Bytes gapped(0x13, 0);
  gapped[0] = 1;
  gapped[1] = 2;
  gapped[0x12] = 3;
  std::string spaced = synthetic::srec(IMAGE);
  // Each newline becomes two spaces, a newline and a blank line. The step of 4 skips the inserted
  // text; a smaller one would find its newlines again and never end.
  for (std::size_t at = 0; (at = spaced.find('\n', at)) != std::string::npos; at += 4) spaced.replace(at, 1, "  \n\n");
  std::string lower = synthetic::srec(IMAGE);
  // The S of each record is lowered too, so "s1" must be accepted. The cast keeps a negative char
  // from reaching tolower, where it would be undefined.
  for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // 250 data bytes with 4 of address and 1 of checksum make 255, the most a one-byte count can
  // state. The empty record at 0x9000 must not stretch the image, which stays one byte at 0x8000.
  const GoodSrec cases[] = {
      {"S1 records, LF", synthetic::srec(IMAGE), 0x8000, IMAGE},
      {"S2 records, CRLF", synthetic::srec(IMAGE, 0x8000, 2, 16, "\r\n"), 0x8000, IMAGE},
      {"S3 records of 255 bytes' room", synthetic::srec(IMAGE, 0x8000, 3, 250), 0x8000, IMAGE},
      {"blank lines and spaces", "\n" + spaced, 0x8000, IMAGE},
      {"lower-case hex", lower, 0x8000, IMAGE},
      {"a gap is zeros", synthetic::data(0x8100, {1, 2}) + synthetic::data(0x8112, {3}), 0x8100, gapped},
      {"records in any order", synthetic::data(0x8112, {3}) + synthetic::data(0x8100, {1, 2}), 0x8100, gapped},
      {"up to 0xffff", synthetic::data(0xfffe, {9, 8}), 0xfffe, {9, 8}},
      {"an empty data record", synthetic::data(0x9000, {}) + synthetic::data(0x8000, {5}), 0x8000, {5}},
  };
  for (const GoodSrec &c : cases) {
    SCOPED_TRACE(c.name);
    rcxhost::Firmware f;
    std::string message;
    ASSERT_EQ(read_srec(c.text, &f, &message), RCX_OK) << message;
    EXPECT_EQ(f.start, c.start);
    EXPECT_EQ(f.image, c.image);
  }
}

TEST(FirmwareReader, TheHeaderNamesTheImageAndTheChecksumIsTheRoms) {
  rcxhost::Firmware f;
  std::string message;
  ASSERT_EQ(read_srec(synthetic::srec(IMAGE), &f, &message), RCX_OK);
  EXPECT_EQ(f.name, "synthetic");
  int sum = 0;
  for (std::uint8_t b : IMAGE) sum += b;
  // The sum is kept to 16 bits.
  EXPECT_EQ(f.checksum(), sum & 0xffff);
  // The ROM sums only below 0xcc00.
  ASSERT_EQ(read_srec(synthetic::data(0xcbff, {1}) + synthetic::data(0xcc00, Bytes(200, 0xff)), &f, &message), RCX_OK);
  // Only the byte at 0xcbff counts; the 200 bytes of 0xff above it would add 51,000. Since f is
  // reused, this also shows that a read replaces the earlier image.
  EXPECT_EQ(f.checksum(), 1);
}

TEST(FirmwareReader, BadFilesSayWhereAndWhy) {
  for (const BadSrec &c : bad_srecs()) {
    SCOPED_TRACE(c.name);
    rcxhost::Firmware f;
    std::string message;
    EXPECT_EQ(read_srec(c.text, &f, &message), RCX_BAD_FILE);
    EXPECT_EQ(message, std::string("test.srec") + c.message);
  }
  // The longest line passes, and endless good records end at the bound.
  std::string good = synthetic::data(0x8000, {1, 2, 3});
  std::string longest = good.substr(0, good.size() - 1);
  longest += std::string(515 - longest.size(), ' ');
  rcxhost::Firmware f;
  std::string message;
  // The line ending is not part of the length: 515 characters pass even with a carriage return
  // after them.
  EXPECT_EQ(read_srec(longest + "\r\n", &f, &message), RCX_OK) << message;
  // Every added line is valid and short, so only the file bound can stop the reader. At 11 bytes a
  // line the text ends at 1,048,581 bytes, 5 over.
  std::string endless = good;
  while (endless.size() <= rcxhost::SREC_MAX_FILE) endless += "S9030000FC\n";
  EXPECT_EQ(read_srec(endless, &f, &message), RCX_BAD_FILE);
  EXPECT_EQ(message, "test.srec: the file is longer than 1,048,576 bytes, more than an S-record file may have");
}

// Files as users name them: a regular file over the bound is refused by its
// size before it is read, a device that never ends by its first line.
TEST(FileReader, BoundsHoldForFilesAndDevices) {
  // An array, not a pointer to a literal, because mkdtemp writes the name it chose over the X's.
  char dir[] = "/tmp/rcx-host-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string huge = std::string(dir) + "/huge.srec";
  int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // The long long is needed: 4 << 30 overflows an int. At 2^32 bytes the size would also read as 0
  // if it were ever cut to 32 bits.
  ASSERT_EQ(ftruncate(fd, 4LL << 30), 0);  // sparse: nothing is written
  close(fd);
  rcxhost::FileData file;
  std::string message;
  // An oversized file is no failure here: read_file returns its size without bytes and leaves the
  // refusal to the parser, which knows its format's bound and wording.
  ASSERT_EQ(rcxhost::read_file(huge.c_str(), rcxhost::SREC_MAX_FILE, &file, &message), RCX_OK);
  EXPECT_TRUE(file.bytes.empty());
  rcxhost::Firmware f;
  EXPECT_EQ(rcxhost::read_firmware(file.bytes.data(), file.bytes.size(), file.regular_size, huge.c_str(), &f, &message),
            RCX_BAD_FILE);
  EXPECT_EQ(message, huge + ": the file has 4,294,967,296 bytes, more than the 1,048,576 an S-record file may have");
  rcxhost::Image image;
  // No bytes are passed, yet the size must be reported, not an empty file, so the regular size has
  // to be looked at first.
  EXPECT_EQ(rcxhost::read_image(nullptr, 0, file.regular_size, huge.c_str(), &image, &message), RCX_BAD_FILE);
  EXPECT_EQ(message, huge + ": the file has 4,294,967,296 bytes, more than the 65,536 an RCX program image may have");
  unlink(huge.c_str());

  ASSERT_EQ(rcxhost::read_file("/dev/zero", rcxhost::SREC_MAX_FILE, &file, &message), RCX_OK);
  // One byte past the bound lets a parser tell a file that is too long from one that just fits.
  EXPECT_EQ(file.bytes.size(), rcxhost::SREC_MAX_FILE + 1);
  EXPECT_EQ(rcxhost::read_firmware(file.bytes.data(), file.bytes.size(), file.regular_size, "/dev/zero", &f, &message),
            RCX_BAD_FILE);
  EXPECT_EQ(message, "/dev/zero:1: line is longer than 515 characters, more than an S-record file has");

  std::string missing = std::string(dir) + "/missing.srec";
  // Cleared so that the ENOENT below can only come from this read_file call.
  errno = 0;
  EXPECT_EQ(rcxhost::read_file(missing.c_str(), 10, &file, &message), RCX_BAD_FILE);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(message, "cannot read " + missing + ": No such file or directory");
  // On Linux a directory opens for reading and only the read fails, so checking the open alone
  // would not catch it.
  EXPECT_EQ(rcxhost::read_file(dir, 10, &file, &message), RCX_BAD_FILE);
  EXPECT_EQ(message, std::string("cannot read ") + dir + ": Is a directory");
  // Works only on an empty directory, hence the unlink above.
  rmdir(dir);
}

const Bytes MAIN = synthetic::code(13, 1);  // padded to 16
const Bytes BLINK = synthetic::code(8, 2);  // no padding
// Padded to 4; TUNE's 6 bytes are padded to 8.
const Bytes BEEP = synthetic::code(2, 3);
const Bytes TUNE = synthetic::code(6, 4);

int read_rcx(const Bytes &b, rcxhost::Image *image, std::string *message) {
  return rcxhost::read_image(b.data(), b.size(), -1, "prog.rcx", image, message);
}

TEST(ImageReader, EveryFieldIsRead) {
  // A subroutine first, tasks out of order, and a sound, as compilers may write them.
  Bytes bytes = ImageWriter()
                    .target(3)
                    .chunk(1, 0, BEEP).chunk(0, 4, BLINK).chunk(0, 0, MAIN).chunk(2, 1, TUNE)
                    .symbol(0, 0, "main").symbol(0, 4, "blink").symbol(1, 0, "beep")
                    .symbol(2, 0, "count").symbol(2, 31, "speed").symbol(2, 0, "again").symbol(0, 9, "nowhere")
                    .bytes();
  rcxhost::Image image;
  std::string message;
  ASSERT_EQ(read_rcx(bytes, &image, &message), RCX_OK) << message;
  EXPECT_EQ(image.name, "prog.rcx");
  EXPECT_EQ(image.target_name(), "RCX 2.0");
  ASSERT_EQ(image.chunks.size(), 4u);
  struct Want {
    rcxhost::Kind kind;
    int number;
    // A reference to the constants above, which outlive the table.
    const Bytes &code;
    const char *name;
    // Where the chunk's header starts in the file, not its code. MAIN comes after the file header
    // (12), BEEP (4 + 4) and BLINK (4 + 8), so at 32.
    int offset;
  } want[] = {{rcxhost::Kind::task, 0, MAIN, "main", 12 + 4 + 4 + 4 + 8},
              {rcxhost::Kind::task, 4, BLINK, "blink", 12 + 4 + 4},
              {rcxhost::Kind::subroutine, 0, BEEP, "beep", 12},
              {rcxhost::Kind::sound, 1, TUNE, "", 12 + 8 + 12 + 20}};
  // The chunks come back as tasks, subroutines and sounds, by number within each kind, though the
  // file held subroutine 0, task 4, task 0, sound 1. The size assertion above keeps the index in
  // range.
  for (std::size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(image.chunks[i].kind, want[i].kind);
    EXPECT_EQ(image.chunks[i].number, want[i].number);
    EXPECT_EQ(image.chunks[i].code, want[i].code);
    EXPECT_EQ(image.chunks[i].name, want[i].name);
    EXPECT_EQ(image.chunks[i].offset, want[i].offset);
  }
  // The first name for a variable wins, so "again" does not replace "count". The symbol for task
  // 9, which has no chunk, is passed over without an error.
  EXPECT_EQ(image.variables, (std::map<int, std::string>{{0, "count"}, {31, "speed"}}));
}

TEST(ImageReader, WhatTheRcxCannotTakeIsRefused) {
  struct Case {
    Bytes bytes;
    int status;
    const char *message;
  } cases[] = {
      {ImageWriter().target(0).chunk(0, 0, MAIN).bytes(), RCX_OK, ""},
      {ImageWriter().target(3).chunk(0, 0, MAIN).bytes(), RCX_OK, ""},
      {ImageWriter().target(2).chunk(0, 0, MAIN).bytes(), RCX_BAD_FILE,
       "prog.rcx is a Scout program, not an RCX program"},
      {ImageWriter().target(7).chunk(0, 0, MAIN).bytes(), RCX_BAD_FILE,
       "prog.rcx is a program for target 7, not an RCX program"},
      {ImageWriter().chunk(0, 0, MAIN).chunk(2, 0, TUNE).bytes(), RCX_BAD_FILE,
       "prog.rcx: byte 32: sound 0: the RCX's standard firmware has no sound download; compile the program "
       "without sounds"},
      {ImageWriter().chunk(1, 0, BEEP).bytes(), RCX_BAD_FILE, "prog.rcx holds no task, so nothing on the RCX could run it"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    rcxhost::Image image;
    std::string message;
    // Each of these images is well formed, so reading must succeed; a refusal may come only from
    // check_for_rcx.
    ASSERT_EQ(read_rcx(c.bytes, &image, &message), RCX_OK) << message;
    // Emptied so that the accepted targets, 0 and 3, also prove that the check leaves the message
    // alone.
    message.clear();
    EXPECT_EQ(rcxhost::check_for_rcx(image, &message), c.status);
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace

// The broken images, shared with the C interface's tests.
#include "broken_images.h"

namespace {

TEST(ImageReader, ABrokenImageIsRefusedAtItsOffset) {
  for (const BrokenImage &c : broken_images()) {
    SCOPED_TRACE(c.name);
    rcxhost::Image image;
    std::string message;
    // EXPECT, not ASSERT, so a wrong status still shows the message and the remaining cases still
    // run.
    EXPECT_EQ(read_rcx(c.bytes, &image, &message), RCX_BAD_FILE);
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
