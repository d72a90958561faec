// The virtual RCX's downloads, request by request, without a line: its ROM
// takes firmware, its firmware takes programs, each with its statuses.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "virtual_tower.h"

namespace {

using rcxsim::Bytes;

// Takes ints so that char literals and computed values fit one braced list. The cast keeps the low
// eight bits of each, so a wider value is cut without a warning.
Bytes bytes_of(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

const Bytes ALIVE = bytes_of({0x10});
const Bytes VERSIONS = bytes_of({0x15, 1, 3, 5, 7, 11});
const Bytes BATTERY = bytes_of({0x30});
const Bytes GET_VALUE = bytes_of({0x12, 2, 7});
const Bytes DELETE_FIRMWARE = bytes_of({0x65, 1, 3, 5, 7, 11});
const Bytes UNLOCK = bytes_of({0xa5, 'L', 'E', 'G', 'O', 0xae});
const std::string UNLOCKED = "Just a bit off the block!";

// An image as rcxsim --write-firmware makes it, or without the knock text:
// pseudo-random bytes, as a program's code is to the ROM.
Bytes image(std::size_t size, bool knock = true) {
  if (knock) return rcxsim::synthetic_firmware(size);
  Bytes b(size);
  std::uint32_t x = 12345;
  // The multiplication wraps at 32 bits, which is defined for an unsigned type. The fixed start
  // value gives the same bytes on every run, so a failure can be repeated.
  for (auto &v : b) v = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  return b;
}

// Counts the bytes as if they were loaded at 0x8000 and stops at 0xcc00, so those past the first
// 0x4c00 (19456) don't enter the sum. The result is cut to 16 bits, the width of the field in the
// start request.
unsigned image_sum(const Bytes &b) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < b.size() && 0x8000 + i < 0xcc00; i++) sum += b[i];
  return sum & 0xffff;
}

// Low bytes go first: 0x00, 0x80 is the address 0x8000 that image_sum counts from, and a checksum
// of 0x1234 is sent as 0x34, 0x12. A sum of 0x10000, possible when a test adds 1 to 0xffff, goes
// out as 0, 0 and so still differs from the right one.
Bytes start_firmware(unsigned checksum) {
  return bytes_of({0x75, 0x00, 0x80, static_cast<int>(checksum & 0xff), static_cast<int>(checksum >> 8), 0});
}

// Builds opcode, index, length, data and checksum, with index and length low byte first: 200 data
// bytes give the length 0xc8, 0x00 and a request of 206 bytes. The checksum covers the data alone,
// modulo 256. With good false it is one too high, which can't match even when it wraps.
Bytes block(unsigned index, const Bytes &data, bool good = true) {
  Bytes r = bytes_of({0x45, static_cast<int>(index & 0xff), static_cast<int>(index >> 8),
                      static_cast<int>(data.size() & 0xff), static_cast<int>(data.size() >> 8)});
  unsigned sum = 0;
  for (std::uint8_t b : data) sum += b;
  r.insert(r.end(), data.begin(), data.end());
  r.push_back(static_cast<std::uint8_t>(good ? sum : sum + 1));
  return r;
}

// The blocks of an image, 200 bytes each, the last with index 0.
std::vector<Bytes> blocks(const Bytes &b) {
  std::vector<Bytes> out;
  for (std::size_t at = 0; at < b.size(); at += 200) {
    std::size_t end = std::min(b.size(), at + 200);
    // The test is on the end of the image, not on a short block, so an exact multiple of 200 also
    // ends with index 0: 600 bytes give 1, 2, 0 and 150 bytes give just 0. An empty image gives no
    // blocks at all.
    unsigned index = end == b.size() ? 0 : static_cast<unsigned>(at / 200 + 1);
    auto from = b.begin() + static_cast<std::ptrdiff_t>(at);
    out.push_back(block(index, Bytes(from, from + static_cast<std::ptrdiff_t>(end - at))));
  }
  return out;
}

// The reply's data after its opcode, or nullopt for silence.
std::optional<Bytes> ask(rcxsim::Rcx &rcx, const Bytes &request) {
  Bytes reply;
  if (!rcx.reply(request, &reply)) return std::nullopt;
  // A reply opens with the complement of the request's opcode, 0xef for 0x10. The cast is needed
  // because ~ works on an int and would leave the upper bits set.
  EXPECT_EQ(reply.at(0), static_cast<std::uint8_t>(~request[0]));
  return Bytes(reply.begin() + 1, reply.end());
}

// Returns the optional that ask returns, so that the two compare directly.
std::optional<Bytes> status(int s) { return bytes_of({s}); }
// No reply at all, as distinct from NO_DATA, a reply that holds its opcode and nothing more. An
// expectation of one fails on the other.
const std::optional<Bytes> SILENT = std::nullopt;
const std::optional<Bytes> NO_DATA = Bytes{};

// The first four bytes are the same in every expectation; the last four carry the firmware's
// version, 0, 3, 0, 9 for 3 and 9, and zeros while no firmware runs.
Bytes firmware_versions(int major, int minor) { return bytes_of({0, 3, 0, 1, 0, major, 0, minor}); }

std::optional<Bytes> unlocked() { return Bytes(UNLOCKED.begin(), UNLOCKED.end()); }

class Rom : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files. A parameterised test has a slash in its name, so the path can be nested and needs
    // create_directories.
    dir_ = std::filesystem::temp_directory_path() / ("rcxsim-rom-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The default is an RCX with its ROM alone. A test that wants firmware sets this to true
    // before it constructs its Rcx.
    settings_.firmware = false;
    settings_.firmware_out = (dir_ / "firmware.bin").string();
    settings_.program_out = dir_.string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A file that can't be opened reads as empty, so a missing file fails a comparison with a
  // non-empty image instead of throwing.
  static Bytes file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Deletes the firmware and downloads the image, checking each status.
  void download(rcxsim::Rcx &rcx, const Bytes &b, int last_status = 0) {
    EXPECT_EQ(ask(rcx, DELETE_FIRMWARE), NO_DATA);
    EXPECT_EQ(ask(rcx, start_firmware(image_sum(b))), status(0));
    std::vector<Bytes> all = blocks(b);
    for (std::size_t i = 0; i < all.size(); i++)
      EXPECT_EQ(ask(rcx, all[i]), status(i + 1 == all.size() ? last_status : 0)) << "block " << i;
  }

  std::filesystem::path dir_;
  rcxsim::Settings settings_;
};

TEST_F(Rom, WithoutFirmwareOnlyTheRomAnswers) {
  rcxsim::Rcx rcx(settings_);
  EXPECT_EQ(ask(rcx, ALIVE), NO_DATA);
  EXPECT_EQ(ask(rcx, BATTERY), bytes_of({0x28, 0x23}));
  EXPECT_EQ(ask(rcx, VERSIONS), firmware_versions(0, 0));
  EXPECT_EQ(ask(rcx, GET_VALUE), SILENT);
  EXPECT_EQ(ask(rcx, bytes_of({0x51, 3})), SILENT) << "play sound needs firmware";
  EXPECT_EQ(ask(rcx, bytes_of({0x77, 1})), SILENT) << "an opcode outside the table";
  // The ROM does answer a block here, with a status, unlike the requests above that meet silence.
  EXPECT_EQ(ask(rcx, block(1, image(10, false))), status(6)) << "no download in progress";
  EXPECT_EQ(ask(rcx, UNLOCK), SILENT) << "nothing to unlock";
}

TEST_F(Rom, ADownloadedImageIsUnlockedAndWrittenOut) {
  rcxsim::Rcx rcx(settings_);
  // Seven blocks: 1 to 6 with 200 bytes each, then index 0 with the remaining 34.
  Bytes b = image(1234);
  download(rcx, b);
  EXPECT_FALSE(std::filesystem::exists(settings_.firmware_out)) << "written only once unlocked";
  EXPECT_EQ(ask(rcx, UNLOCK), unlocked());
  EXPECT_EQ(file(settings_.firmware_out), b);
  EXPECT_EQ(ask(rcx, VERSIONS), firmware_versions(3, 9));
  EXPECT_EQ(ask(rcx, GET_VALUE), bytes_of({7, 0})) << "the firmware answers now";
  EXPECT_EQ(ask(rcx, UNLOCK), unlocked()) << "a repeated unlock, its first answer lost";
}

// Each case: an image and what goes wrong with it; the statuses and the unlock follow.
struct Refusal {
  const char *name;
  Bytes image;
  bool wrong_checksum;
  // Expected for the last block and for its repeat. It is 0 for the image without the knock text,
  // whose download succeeds and which is refused at the unlock.
  int last_status;
};

class Refused : public Rom, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, IsNotUnlocked) {
  const Refusal &c = GetParam();
  rcxsim::Rcx rcx(settings_);
  EXPECT_EQ(ask(rcx, DELETE_FIRMWARE), NO_DATA);
  // A wrong checksum is still accepted here, as it can't be compared until the whole image has
  // arrived; the last block's status reports it.
  EXPECT_EQ(ask(rcx, start_firmware(image_sum(c.image) + (c.wrong_checksum ? 1 : 0))), status(0));
  std::vector<Bytes> all = blocks(c.image);
  for (std::size_t i = 0; i < all.size(); i++)
    EXPECT_EQ(ask(rcx, all[i]), status(i + 1 == all.size() ? c.last_status : 0));
  EXPECT_EQ(ask(rcx, all.back()), status(c.last_status)) << "the last block again";
  EXPECT_EQ(ask(rcx, UNLOCK), SILENT);
  EXPECT_EQ(ask(rcx, VERSIONS), firmware_versions(0, 0));
  EXPECT_FALSE(std::filesystem::exists(settings_.firmware_out));
}

// The name field becomes part of the test's name, so it must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rom, Refused,
                         ::testing::Values(Refusal{"wrong_checksum", image(700), true, 4},
                                           Refusal{"no_knock_text", image(700, false), false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Rom, BlocksAreCheckedOneByOne) {
  rcxsim::Rcx rcx(settings_);
  Bytes b = image(600);  // blocks 1, 2 and 0
  std::vector<Bytes> all = blocks(b);
  EXPECT_EQ(ask(rcx, start_firmware(image_sum(b))), status(0));
  // The refusal doesn't end the download: block 1 is still accepted below.
  EXPECT_EQ(ask(rcx, all[1]), status(6)) << "block 2 before block 1";
  Bytes bad = all[0];
  // Flips a bit of the checksum byte and leaves the data intact.
  bad.back() ^= 1;
  EXPECT_EQ(ask(rcx, bad), status(3)) << "a wrong block checksum";
  EXPECT_EQ(ask(rcx, all[0]), status(0)) << "the same block, sent again";
  EXPECT_EQ(ask(rcx, all[0]), status(0)) << "a repeat of the block stored last";
  EXPECT_EQ(ask(rcx, all[1]), status(0));
  EXPECT_EQ(ask(rcx, all[2]), status(0));
  EXPECT_EQ(ask(rcx, all[0]), status(6)) << "after the last block";
  EXPECT_EQ(ask(rcx, UNLOCK), unlocked());
  EXPECT_EQ(file(settings_.firmware_out), b) << "the repeated block is stored once";
}

TEST_F(Rom, AnImageOfOneBlockHasIndexZero) {
  rcxsim::Rcx rcx(settings_);
  Bytes b = image(150);
  download(rcx, b);
  EXPECT_EQ(ask(rcx, UNLOCK), unlocked());
  EXPECT_EQ(file(settings_.firmware_out), b);
}

TEST_F(Rom, DeletingFirmwareTakesTheKey) {
  settings_.firmware = true;
  rcxsim::Rcx rcx(settings_);
  // A wrong key gets the same empty reply as the right one, so the versions request has to show
  // whether the firmware is still there.
  EXPECT_EQ(ask(rcx, bytes_of({0x65, 1, 3, 5, 7, 12})), NO_DATA);
  EXPECT_EQ(ask(rcx, VERSIONS), firmware_versions(3, 9)) << "a wrong key deletes nothing";
  EXPECT_EQ(ask(rcx, DELETE_FIRMWARE), NO_DATA);
  EXPECT_EQ(ask(rcx, VERSIONS), firmware_versions(0, 0));
  EXPECT_EQ(ask(rcx, GET_VALUE), SILENT);
}

// ---- programs, on the firmware ----

Bytes start_program(int opcode, int number, std::size_t length) {
  return bytes_of({opcode, 0, number, 0, static_cast<int>(length & 0xff), static_cast<int>(length >> 8)});
}

TEST_F(Rom, TasksAndSubroutinesAreStoredAndWrittenOut) {
  settings_.firmware = true;
  rcxsim::Rcx rcx(settings_);
  Bytes task = image(450, false);
  Bytes sub = image(12, false);
  // Selects the program counting from zero, so 2 here becomes program3 in the file names below.
  EXPECT_EQ(ask(rcx, bytes_of({0x91, 2})), NO_DATA);
  EXPECT_EQ(ask(rcx, start_program(0x35, 1, sub.size())), status(0));
  EXPECT_EQ(ask(rcx, block(0, sub)), status(0));
  EXPECT_EQ(ask(rcx, start_program(0x25, 9, task.size())), status(0));
  // The 450 bytes travel as blocks 1, 2 and 0, the last with 50 bytes.
  for (const Bytes &b : blocks(task)) EXPECT_EQ(ask(rcx, b), status(0));
  EXPECT_EQ(file(dir_ / "program3-sub1.bin"), sub);
  EXPECT_EQ(file(dir_ / "program3-task9.bin"), task);
}

TEST_F(Rom, ProgramDownloadsRefuseWhatDoesNotFit) {
  settings_.firmware = true;
  rcxsim::Rcx rcx(settings_);
  EXPECT_EQ(ask(rcx, start_program(0x25, 10, 10)), status(2)) << "tasks are 0 to 9";
  EXPECT_EQ(ask(rcx, start_program(0x35, 8, 10)), status(2)) << "subroutines are 0 to 7";
  EXPECT_EQ(ask(rcx, start_program(0x25, 0, 0xffff)), status(1)) << "more than the memory holds";
  // The firmware differs from the ROM here, which gives status 6 to the same block when no
  // download is in progress.
  EXPECT_EQ(ask(rcx, block(1, image(10, false))), status(0)) << "a block outside a download, by its checksum";
  EXPECT_EQ(ask(rcx, block(1, image(10, false), false)), status(3));
}

}  // namespace
