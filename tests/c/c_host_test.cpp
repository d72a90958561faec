// The C interface's host calls (transfers, the datalog, named requests)
// through the shared library, against the virtual tower: what the RCX ends
// up holding, byte for byte, and the words of each way a job ends.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bad_srecs.h"
#include "broken_images.h"
#include "link_fixture.h"
#include "rcxcomm/rcxcomm.h"
#include "synthetic.h"
#include "virtual_tower.h"

namespace {

using rcxsim::Link;
using rcxsim::Settings;
using rcxsim::VirtualTower;
using synthetic::Bytes;
using synthetic::ImageWriter;

// A directory of its own for what the virtual RCX stores.
class TempDir {
 public:
  // mkdtemp rewrites the X's in place, so the template has to be a writable array. If it fails,
  // path_ stays empty, which the destructor takes as nothing to remove.
  TempDir() {
    char name[] = "/tmp/rcx-c-host-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  // The path comes from the fixed template above, so it holds no quote that could end the shell's
  // quoting. In the tests the TempDir is declared before the Opened that writes into it, so the
  // tower is gone by the time the directory is removed.
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A file that is missing or cannot be opened gives empty Bytes and no error, so a comparison with
// the expected code fails there instead of throwing. The streambuf iterator takes bytes as they
// are, with no skipping of white space.
Bytes file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A tower of a kind, opened through the interface.
class Opened {
 public:
  // RCXUSB is set just for the length of the open, since the library reads it then, and is unset
  // after it whatever it held before. A failed open leaves its negative status in fd_, so a test
  // checks fd() before going on and can hand it to rcxcomm_strerror.
  Opened(Link link, const Settings &settings) : tower_(link, settings) {
    if (link == Link::usb) {
      setenv("RCXUSB", tower_.path().c_str(), 1);
      fd_ = rcxcomm_open("usb");
      unsetenv("RCXUSB");
    } else {
      fd_ = rcxcomm_open(tower_.path().c_str());
    }
  }
  // The body runs before tower_ is destroyed, so the descriptor is closed while its tower still
  // exists. fd_ is not reset when a test closes the tower itself; the second close then gets
  // RCX_ALREADY_CLOSED and closes nothing.
  ~Opened() {
    if (fd_ >= 0) rcxcomm_close(fd_);
  }
  int fd() const { return fd_; }
  VirtualTower &tower() { return tower_; }

 private:
  VirtualTower tower_;
  int fd_ = -1;
};

// Passed as the context of record, which fills calls and reads stop_after_blocks. Assigning {} to
// it empties the list and puts the stop back to -1.
struct Seen {
  std::vector<rcxcomm_progress> calls;
  int stop_after_blocks = -1;  // -1: never stop
};

// A nonzero result asks the library to stop the transfer. With stop_after_blocks 3, the reports
// for 0, 1 and 2 blocks return 0 and the one for 3 returns 1; with 0, the first report would stop
// it. Each report is copied, so that a test can look at them after the transfer has ended.
int record(void *ctx, const rcxcomm_progress *p) {
  Seen *seen = static_cast<Seen *>(ctx);
  seen->calls.push_back(*p);
  return seen->stop_after_blocks >= 0 && p->blocks_done >= seen->stop_after_blocks;
}

class CHost : public linktest::LinkTest {};

// 2,000 bytes go out as 10 blocks of 200, which the block and byte counts in the tests below rest
// on: a stop after block 3, for instance, is 600 bytes done. Changing the size changes those
// expected texts as well.
const Bytes FIRMWARE = synthetic::firmware(2000, 5, true);

struct FaultCase {
  const char *name;
  Link link;
  double drop, corrupt;
  bool strict_toggle;
};

// Firmware and a program image reach the RCX whole, over each tower, with
// replies lost and spoiled on the way: what it stores is what the files hold.
TEST_F(CHost, DownloadsArriveByteForByteUnderFaults) {
  // Each row turns on at most one fault, so a failure under its SCOPED_TRACE name points to one
  // cause. The two rows with none show that the transfer works without retries being needed.
  const FaultCase cases[] = {
      {"serial", Link::serial, 0, 0, false},     {"usb", Link::usb, 0, 0, false},
      {"drop", Link::serial, 0.15, 0, false},    {"corrupt", Link::serial, 0, 0.15, false},
      {"strict_toggle", Link::serial, 0, 0, true}, {"usb_drop", Link::usb, 0.15, 0, false},
  };
  const Bytes task0 = synthetic::code(450, 1), task3 = synthetic::code(30, 2), sub1 = synthetic::code(210, 3);
  // The first argument of chunk is 0 for a task and 1 for a subroutine, the second its number, as
  // the file names checked below show. The subroutine stands between the tasks and task numbers 1
  // and 2 are left out, so neither order nor gaps may shift a piece to another number.
  const Bytes image = ImageWriter().chunk(0, 0, task0).chunk(1, 1, sub1).chunk(0, 3, task3).bytes();
  const std::string srec = synthetic::srec(FIRMWARE);
  for (const FaultCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Settings s;
    s.seed = 7;
    s.drop = c.drop;
    s.corrupt = c.corrupt;
    s.strict_toggle = c.strict_toggle;
    // The RCX starts without firmware, so the version read after the download, which must not be
    // 0.0, can only come from the firmware just sent.
    s.firmware = false;
    s.firmware_out = dir.path() + "/firmware.bin";
    s.program_out = dir.path();
    Opened rcx(c.link, s);
    ASSERT_GE(rcx.fd(), 0) << rcxcomm_strerror(rcx.fd());
    // A lost reply costs the whole time-out, so a short one keeps the faulty cases quick. The
    // eight attempts make them dependable: at a rate of 0.15, eight losses in a row come about 3
    // times in 10 million.
    ASSERT_EQ(rcxcomm_set_reply_timeout(rcx.fd(), 150), RCX_OK);
    ASSERT_EQ(rcxcomm_set_attempts(rcx.fd(), 8), RCX_OK);
    Seen seen;
    // Filled beforehand, so that the empty string expected after a success shows that the call
    // wrote the message and did not just leave it alone.
    char message[512] = "unset";
    EXPECT_EQ(rcxcomm_download_firmware_data(rcx.fd(), srec.data(), srec.size(), "firm.srec", record, &seen, message,
                                             sizeof message),
              RCX_OK)
        << message;
    EXPECT_STREQ(message, "");
    EXPECT_EQ(file_bytes(s.firmware_out), FIRMWARE);
    ASSERT_FALSE(seen.calls.empty());
    // The first report comes before any block is stored, with 0 done, and the last one after all
    // of them. A caller can therefore draw an empty progress bar at the start and a full one at
    // the end.
    EXPECT_EQ(seen.calls.front().blocks_done, 0);
    EXPECT_EQ(seen.calls.back().done, 2000);
    EXPECT_EQ(seen.calls.back().blocks_done, 10);
    EXPECT_EQ(seen.calls.back().blocks_total, 10);
    // Retries are required where replies are lost or spoiled, which proves that the faults really
    // struck. The other cases make no claim of zero, since a slow machine may run into a time-out
    // too.
    if (c.drop > 0 || c.corrupt > 0) {
      EXPECT_GT(seen.calls.back().retries, 0);
    }
    rcxcomm_versions v{};
    ASSERT_EQ(rcxcomm_get_versions(rcx.fd(), &v), RCX_OK);
    EXPECT_NE(v.firmware_major + v.firmware_minor, 0);

    // The 2 is the program slot and the 1 after it asks for the program to be run once it is
    // stored; the two nulls mean no progress function and no context.
    EXPECT_EQ(rcxcomm_download_program_data(rcx.fd(), image.data(), image.size(), "prog.rcx", 2, 1, nullptr, nullptr,
                                            message, sizeof message),
              RCX_OK)
        << message;
    // The stored files are numbered by the slot as the display shows it, so slot 2 gives program2,
    // although the number sent for it is 1.
    EXPECT_EQ(file_bytes(dir.path() + "/program2-task0.bin"), task0);
    EXPECT_EQ(file_bytes(dir.path() + "/program2-task3.bin"), task3);
    EXPECT_EQ(file_bytes(dir.path() + "/program2-sub1.bin"), sub1);
    // Slot 2 as the display shows it is 1 on the line; run starts task 0.
    std::vector<std::string> asked;
    // Reduces the log to the order of the client's requests. Repeats next to each other count
    // once, so a request that was retried after a lost reply and the many data blocks in a row
    // each leave one entry.
    for (const rcxsim::Event &e : rcx.tower().log())
      if (e.direction == rcxsim::Direction::from_client && e.name) {
        std::string name = e.name;
        // In the logged frame byte 3 is the opcode and byte 4 its complement, so byte 5 is the
        // first argument: the slot or the task number.
        if (name == "select-program" || name == "start-task") name += " " + std::to_string(e.bytes[5]);
        if (asked.empty() || asked.back() != name) asked.push_back(name);
      }
    EXPECT_NE(std::find(asked.begin(), asked.end(), "select-program 1"), asked.end());
    // The start has to be the very last request: a task started before the remaining pieces had
    // arrived would run an incomplete program.
    EXPECT_EQ(asked.back(), "start-task 0");
  }
}

// A program from its code, as a face hands over its lists: subroutines go
// before the tasks that call them, and a missing number is none.
TEST_F(CHost, AProgramFromItsCode) {
  TempDir dir;
  Settings s;
  s.program_out = dir.path();
  Opened rcx(Link::serial, s);
  ASSERT_GE(rcx.fd(), 0);
  const Bytes t0 = synthetic::code(5, 1), t2 = synthetic::code(401, 2), s0 = synthetic::code(3, 3);
  // The index in the array is the task's number, so the null with length 0 at index 1 means that
  // there is no task 1. The steps expected below go from task 0 straight to task 2.
  const void *tasks[] = {t0.data(), nullptr, t2.data()};
  const int task_lengths[] = {5, 0, 401};
  const void *subs[] = {s0.data()};
  const int sub_lengths[] = {3};
  rcxcomm_job *job = nullptr;
  char message[256];
  ASSERT_EQ(rcxcomm_begin_program_code(rcx.fd(), 5, tasks, task_lengths, 3, subs, sub_lengths, 1, 0, &job, message,
                                       sizeof message),
            RCX_OK)
      << message;
  std::vector<std::string> steps;
  rcxcomm_step_info info;
  int status;
  while ((status = rcxcomm_step(job, &info)) == 1) steps.push_back(info.step);
  // The loop ends on the call that returns the final status, before its body runs for that step.
  // That last step, block 5 of 5, is therefore added here from the info the call filled in.
  steps.push_back(info.step);
  EXPECT_EQ(status, RCX_OK);
  EXPECT_EQ(rcxcomm_end(job, message, sizeof message), RCX_OK);
  // Blocks are counted through the whole program and not per piece: 3 bytes of subroutine 0 make
  // one block, 5 bytes of task 0 one, and 401 bytes of task 2 three (200, 200 and 1), five in all.
  // The four steps that select the slot and empty it come first, so no old piece remains beside
  // the new ones.
  const std::vector<std::string> expected = {
      "the program's selection", "the stop of all tasks", "the delete of the tasks", "the delete of the subroutines",
      "the start of subroutine 0", "block 1 of 5, in subroutine 0", "the start of task 0", "block 2 of 5, in task 0",
      "the start of task 2", "block 3 of 5, in task 2", "block 4 of 5, in task 2", "block 5 of 5, in task 2"};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(file_bytes(dir.path() + "/program5-task2.bin"), t2);
  EXPECT_EQ(file_bytes(dir.path() + "/program5-sub0.bin"), s0);
}

// The datalog as the tool prints it: each entry's type and value, its
// names, in chunks of 50; at most max copied, the count of all returned.
TEST_F(CHost, TheDatalogIsReadWhole) {
  Settings s;
  s.datalog = 120;
  Opened rcx(Link::serial, s);
  ASSERT_GE(rcx.fd(), 0);
  std::vector<rcxcomm_datalog_entry> log(200);
  Seen seen;
  char message[256];
  ASSERT_EQ(rcxcomm_upload_datalog(rcx.fd(), log.data(), 200, record, &seen, message, sizeof message), 120)
      << message;
  // 120 entries in chunks of 50 make three chunks, of 50, 50 and 20. An entry is 3 bytes on the
  // line, a type and a two-byte value, so 360 bytes are done at the end.
  EXPECT_EQ(seen.calls.back().blocks_total, 3);
  EXPECT_EQ(seen.calls.back().done, 360);
  char name[32];
  struct Want {
    int index;
    const char *name;
    int value;
  } want[] = {{0, "sensor 1", 45}, {3, "timer 0", 30}, {5, "variable 3", 5}, {7, "clock", 1}};
  for (const Want &w : want) {
    SCOPED_TRACE(w.index);
    rcxcomm_datalog_type_name(log[w.index].type, name, sizeof name);
    EXPECT_STREQ(name, w.name);
    EXPECT_EQ(log[w.index].value, w.value);
  }
  // Fewer copied than the log holds; a stop keeps what was read.
  rcxcomm_datalog_entry few[10];
  // The count returned is 120 though only 10 entries fit, so a caller can tell that its array was
  // too small. Passing a null message with size 0 is allowed and just gives up the text.
  EXPECT_EQ(rcxcomm_upload_datalog(rcx.fd(), few, 10, nullptr, nullptr, nullptr, 0), 120);
  EXPECT_EQ(few[3].type, log[3].type);
  seen = {};
  seen.stop_after_blocks = 1;
  // Filled with -1, which is no type the RCX sends, so that entries the upload did not reach can
  // be told from those it wrote. The stop after one chunk leaves 50 entries, 0 to 49, written (150
  // bytes) and entry 50 still at -1. The result is then RCX_CANCELLED and not a count.
  log.assign(200, {-1, -1});
  EXPECT_EQ(rcxcomm_upload_datalog(rcx.fd(), log.data(), 200, record, &seen, message, sizeof message), RCX_CANCELLED);
  EXPECT_STREQ(message,
               "the datalog upload was stopped after chunk 1 of 3 (150 of 360 bytes done); the datalog on the RCX is "
               "unchanged");
  EXPECT_EQ(log[49].type, 0x40);
  EXPECT_EQ(log[50].type, -1);
}

// The cases sit on both sides of each range's edges: variables end at 0x1f, timers at 0x23 and
// sensors at 0x42. Sensors are numbered from 1, so 0x40 is sensor 1, while variables and timers
// count from 0. A type outside the ranges is given as its decimal number, 0x24 as type 36.
TEST(CHostNames, DatalogTypesAreNamedAsTheToolPrintsThem) {
  struct {
    int type;
    const char *name;
  } cases[] = {{0x00, "variable 0"}, {0x1f, "variable 31"}, {0x20, "timer 0"},  {0x23, "timer 3"},
               {0x24, "type 36"},    {0x40, "sensor 1"},    {0x42, "sensor 3"}, {0x43, "type 67"},
               {0x80, "clock"},      {0xff, "type 255"}};
  for (const auto &c : cases) {
    char buf[16];
    EXPECT_EQ(rcxcomm_datalog_type_name(c.type, buf, sizeof buf), static_cast<int>(strlen(c.name)));
    EXPECT_STREQ(buf, c.name);
  }
  char small[4];
  // The result is the length of the whole name, 8, even where the buffer cuts it: 4 bytes hold
  // three characters and the terminating zero. A null buffer of size 0 therefore measures a name
  // before room is made for it.
  EXPECT_EQ(rcxcomm_datalog_type_name(0x40, small, sizeof small), 8);
  EXPECT_STREQ(small, "sen");
  EXPECT_EQ(rcxcomm_datalog_type_name(0x40, nullptr, 0), 8);
}

// How a firmware download ends when it cannot go on: the status, and one
// line that says where it stopped, what the RCX holds and what to try.
TEST_F(CHost, AFirmwareDownloadSaysWhereItStopped) {
  const std::string good = synthetic::srec(FIRMWARE);
  // 600 bytes make three blocks. This image differs from the good one by its last argument too,
  // and it is a well-formed S-record file, so the reader accepts it and the refusal comes from the
  // RCX.
  const std::string refused = synthetic::srec(synthetic::firmware(600, 5, false));
  {
    SCOPED_TRACE("no RCX");
    Opened rcx(Link::serial, {});
    // Turned off after the open, so the tower itself still wakes and just the RCX behind it is
    // silent.
    rcx.tower().set_rcx(false);
    rcxcomm_set_reply_timeout(rcx.fd(), 50);
    rcxcomm_set_attempts(rcx.fd(), 2);
    char message[512];
    EXPECT_EQ(rcxcomm_download_firmware_data(rcx.fd(), good.data(), good.size(), "firm.srec", nullptr, nullptr,
                                             message, sizeof message),
              RCX_NO_RESPONSE);
    EXPECT_STREQ(message, "no RCX answers; the download did not start; check that the RCX is on, in range and facing "
                          "the tower");
    // The message may say that the download did not start only if the old firmware is still there.
    // The job must therefore find an RCX before it sends the delete.
    for (const rcxsim::Event &e : rcx.tower().log())
      EXPECT_FALSE(e.name && std::string(e.name) == "delete-firmware") << "deleted without an RCX";
  }
  {
    SCOPED_TRACE("stopped");
    Opened rcx(Link::serial, {});
    Seen seen;
    seen.stop_after_blocks = 3;
    char message[512];
    EXPECT_EQ(rcxcomm_download_firmware_data(rcx.fd(), good.data(), good.size(), "firm.srec", record, &seen, message,
                                             sizeof message),
              RCX_CANCELLED);
    EXPECT_STREQ(message, "the firmware download was stopped after block 3 of 10 (600 of 2,000 bytes done); the RCX "
                          "now holds no firmware, and the download must be started again");
  }
  {
    SCOPED_TRACE("refused at the unlock");
    Opened rcx(Link::serial, {});
    // The refused unlock gets no answer, so the job waits through every attempt before it gives
    // up; two of 50 ms keep that short.
    rcxcomm_set_reply_timeout(rcx.fd(), 50);
    rcxcomm_set_attempts(rcx.fd(), 2);
    rcxcomm_job *job;
    char message[640];
    ASSERT_EQ(rcxcomm_begin_firmware(rcx.fd(), refused.data(), refused.size(), "bad.srec", &job, message,
                                     sizeof message),
              RCX_OK);
    int status;
    while ((status = rcxcomm_step(job, nullptr)) == 1) {
    }
    // Silence at the unlock, after all blocks were taken, is reported as RCX_REFUSED and not as
    // RCX_NO_RESPONSE, since an RCX that answered every block is still there.
    EXPECT_EQ(status, RCX_REFUSED);
    // The job gives its text in parts: what failed, what the RCX holds and what to try.
    // rcxcomm_end joins them with semicolons, and here leaves out the hint, which is empty. The
    // parts can be read only before the end, while the job still exists.
    char part[400];
    rcxcomm_job_text(job, RCXCOMM_TEXT_FAILED, part, sizeof part);
    EXPECT_STREQ(part, "the firmware download failed after its last block (600 of 600 bytes done): the RCX did not "
                       "answer the unlock, as happens when it refuses an image whose checksum does not match or that "
                       "is not RCX firmware");
    rcxcomm_job_text(job, RCXCOMM_TEXT_HINT, part, sizeof part);
    EXPECT_STREQ(part, "");
    rcxcomm_job_text(job, RCXCOMM_TEXT_HOLDS, part, sizeof part);
    // rfind with position 0 matches at the start or not at all, so this asks whether the text
    // begins with the phrase.
    EXPECT_EQ(std::string(part).rfind("the RCX holds no firmware if it refused the image", 0), 0u) << part;
    EXPECT_EQ(rcxcomm_end(job, message, sizeof message), RCX_REFUSED);
    EXPECT_NE(std::string(message).find("firmware; the RCX holds no firmware if it refused"), std::string::npos);
  }
}

// A block the RCX refuses for its checksum is sent again as a new request
// (its toggle flipped), within the block's attempts.
TEST_F(CHost, ABlockRefusedForItsChecksumIsSentAgain) {
  TempDir dir;
  Settings s;
  s.firmware_out = dir.path() + "/firmware.bin";
  Opened rcx(Link::serial, s);
  rcxcomm_job *job;
  const std::string srec = synthetic::srec(FIRMWARE);
  ASSERT_EQ(rcxcomm_begin_firmware(rcx.fd(), srec.data(), srec.size(), "firm.srec", &job, nullptr, 0), RCX_OK);
  rcxcomm_step_info info;
  int blocks = 0, status = 1;
  int last_form = -1;
  // Steps until two blocks are stored. The steps before the first block are passed over by their
  // name, and a failed attempt at a block is not counted because its status is not RCX_OK.
  while (status == 1 && blocks < 2) {
    status = rcxcomm_step(job, &info);
    if (std::string(info.step).rfind("block", 0) == 0 && info.status == RCX_OK) blocks++;
  }
  // Keeps the opcode of the last data block sent, at byte 3 of the frame. It has two forms that
  // differ in the toggle bit 0x08, and which one comes next depends on how many were sent before.
  for (const rcxsim::Event &e : rcx.tower().log())
    if (e.direction == rcxsim::Direction::from_client && e.name && std::string(e.name) == "transfer-data")
      last_form = e.bytes.size() > 3 ? e.bytes[3] : -1;
  ASSERT_GE(last_form, 0);
  // The next block's form is the other one; the RCX answers it "wrong checksum".
  std::uint8_t next = static_cast<std::uint8_t>(last_form ^ 0x08);
  // A reply's opcode is the complement of its request's. If the last block went out as 0x45, the
  // next is 0x4d and the scripted reply starts with 0xb2. A reply to the other form would be taken
  // for another request's answer and dropped, and the refusal would not be seen.
  rcx.tower().script_reply(rcxsim::frame_reply({static_cast<std::uint8_t>(~next), 3}, true));
  // The step still returns 1, since a refused block with attempts left does not end the job. The
  // progress stays at 2 blocks and the retry count goes up by one.
  ASSERT_EQ(rcxcomm_step(job, &info), 1);
  EXPECT_STREQ(info.step, "block 3 of 10");
  EXPECT_EQ(info.progress.blocks_done, 2) << "not stored";
  EXPECT_EQ(info.progress.retries, 1);
  while ((status = rcxcomm_step(job, &info)) == 1) {
  }
  EXPECT_EQ(status, RCX_OK);
  EXPECT_EQ(rcxcomm_end(job, nullptr, 0), RCX_OK);
  // The whole file has to match, so a block stored twice or left out by the second sending would
  // show here.
  EXPECT_EQ(file_bytes(s.firmware_out), FIRMWARE);
}

// A block whose replies are all lost: each retry is told with its cause,
// and the job's end says where it stopped, what the RCX holds and what to try.
TEST_F(CHost, ABlockThatFailsNamesItselfAndItsCause) {
  Opened rcx(Link::serial, {});
  ASSERT_GE(rcx.fd(), 0);
  rcxcomm_set_attempts(rcx.fd(), 2);
  rcxcomm_set_reply_timeout(rcx.fd(), 50);
  // 0x45 is the data block's opcode in the form the first block uses, so the requests before it
  // are answered and the job gets as far as block 1.
  rcx.tower().lose_replies_to(0x45);
  const std::string srec = synthetic::srec(FIRMWARE);
  rcxcomm_job *job;
  ASSERT_EQ(rcxcomm_begin_firmware(rcx.fd(), srec.data(), srec.size(), "firm.srec", &job, nullptr, 0), RCX_OK);
  std::vector<std::string> causes;
  rcxcomm_step_info info;
  int status;
  // One step makes one attempt. The first fails with an attempt left, returns 1 and has its cause
  // recorded; the second uses up the attempts and returns the final status, which ends the loop
  // before its cause is added. That is why one cause is expected although info.attempt is 2.
  while ((status = rcxcomm_step(job, &info)) == 1)
    if (info.cause[0]) causes.push_back(std::string(info.step) + ": " + info.cause);
  EXPECT_EQ(status, RCX_NO_RESPONSE);
  EXPECT_EQ(causes, std::vector<std::string>{"block 1 of 10: 0x45 (transfer-data) attempt 1 of 2 failed: no response "
                                             "from rcx"});
  EXPECT_EQ(info.attempt, 2);
  EXPECT_EQ(info.progress.retries, 1);
  char message[640];
  EXPECT_EQ(rcxcomm_end(job, message, sizeof message), RCX_NO_RESPONSE);
  EXPECT_STREQ(message, "the firmware download failed at block 1 of 10 (0 of 2,000 bytes done): 0x45 (transfer-data) "
                        "failed after 2 attempts: no response from rcx; the RCX now holds no firmware, and the "
                        "download must be started again; check that the RCX is on, in range and facing the tower");
}

// A piece the RCX has no memory for is refused at its start: the job says
// which, and that the program holds the pieces before it.
TEST_F(CHost, ARefusedPieceSaysWhatTheProgramHolds) {
  Opened rcx(Link::serial, {});
  ASSERT_GE(rcx.fd(), 0);
  // The 10 bytes fit and the 20,000 do not, so task 0 is stored before task 1 is turned down at
  // its start request, with none of its blocks sent.
  const Bytes small = synthetic::code(10, 1), huge = synthetic::code(20000, 2);
  const void *tasks[] = {small.data(), huge.data()};
  const int lengths[] = {10, 20000};
  rcxcomm_job *job;
  ASSERT_EQ(rcxcomm_begin_program_code(rcx.fd(), 1, tasks, lengths, 2, nullptr, nullptr, 0, 0, &job, nullptr, 0),
            RCX_OK);
  int status;
  while ((status = rcxcomm_step(job, nullptr)) == 1) {
  }
  EXPECT_EQ(status, RCX_REFUSED);
  char message[512];
  EXPECT_EQ(rcxcomm_end(job, message, sizeof message), RCX_REFUSED);
  EXPECT_STREQ(message, "the RCX would not take task 1: status 1 (not enough memory); program 1 is left incomplete, "
                        "with task 0 but not task 1: download it again");
}

// battery_status starts at 1 to mean that the call was not made yet. The progress function tests
// for that value, so the call is made once even if several reports show one block done.
struct Calls {
  int fd;
  int battery_status = 1;
};

// Calls another thread makes on the tower while the progress function runs.
int call_from_another_thread(void *ctx, const rcxcomm_progress *p) {
  Calls *calls = static_cast<Calls *>(ctx);
  // One block done is the middle of the transfer, with more blocks to follow. The join orders the
  // other thread's write of battery_status before the next read of it, so a plain int is enough.
  if (p->blocks_done == 1 && calls->battery_status == 1) {
    std::thread other([calls] {
      int mv;
      calls->battery_status = rcxcomm_battery(calls->fd, &mv);
    });
    other.join();  // never returns if the transfer held the tower's lock here
  }
  // Zero lets the transfer go on, whatever the other thread's call returned; the test checks that
  // status afterwards.
  return 0;
}

// The progress function runs holding no lock: another thread's call on the
// tower goes through meanwhile, and the transfer goes on after it.
TEST_F(CHost, TheProgressFunctionHoldsNoLock) {
  Opened rcx(Link::serial, {});
  ASSERT_GE(rcx.fd(), 0);
  const std::string srec = synthetic::srec(FIRMWARE);
  Calls calls{rcx.fd()};
  char message[256];
  EXPECT_EQ(rcxcomm_download_firmware_data(rcx.fd(), srec.data(), srec.size(), "firm.srec", call_from_another_thread,
                                           &calls, message, sizeof message),
            RCX_OK)
      << message;
  EXPECT_EQ(calls.battery_status, RCX_OK);
}

// One transfer at a time on a tower; a job outlives its tower only to say so.
TEST_F(CHost, AJobIsTiedToItsTower) {
  Opened rcx(Link::serial, {});
  // second starts as a pointer that is not null, so the check below proves that a refused begin
  // sets it to null. A caller that passes it on then gets RCX_BAD_ARGUMENT instead of using a
  // stray address.
  rcxcomm_job *job, *second = reinterpret_cast<rcxcomm_job *>(1);
  char message[256];
  ASSERT_EQ(rcxcomm_begin_datalog(rcx.fd(), &job, message, sizeof message), RCX_OK);
  EXPECT_EQ(rcxcomm_begin_datalog(rcx.fd(), &second, message, sizeof message), RCX_ALREADY_OPEN);
  EXPECT_EQ(second, nullptr);
  EXPECT_STREQ(message, "another transfer is under way on the tower");
  // Other calls go on between its steps.
  int mv;
  EXPECT_EQ(rcxcomm_battery(rcx.fd(), &mv), RCX_OK);
  // The close succeeds with the job still open and does not end it. The next step reports
  // RCX_NOT_OPEN, and the caller must still call rcxcomm_end, which then names the closed tower as
  // the cause.
  EXPECT_EQ(rcxcomm_close(rcx.fd()), RCX_OK);
  EXPECT_EQ(rcxcomm_step(job, nullptr), RCX_NOT_OPEN);
  EXPECT_EQ(rcxcomm_end(job, message, sizeof message), RCX_NOT_OPEN);
  EXPECT_STREQ(message, "the datalog upload failed before its first chunk: the tower was closed; the datalog on the "
                        "RCX is unchanged");
  EXPECT_EQ(rcxcomm_begin_datalog(rcx.fd(), &job, message, sizeof message), RCX_NOT_OPEN);
  EXPECT_EQ(rcxcomm_step(nullptr, nullptr), RCX_BAD_ARGUMENT);
  EXPECT_EQ(rcxcomm_end(nullptr, nullptr, 0), RCX_BAD_ARGUMENT);
}

// Named requests: their values, and their arguments checked before
// anything is sent.
TEST_F(CHost, NamedRequestsCheckTheirArgumentsFirst) {
  Settings s;
  s.battery_mv = 8123;
  Opened rcx(Link::serial, s);
  int fd = rcx.fd();
  ASSERT_GE(fd, 0);
  // The highest variable with a negative value: it travels as two bytes, so reading -1234 back
  // shows that the sign survives both ways. Source 0 in the call below stands for the variables.
  EXPECT_EQ(rcxcomm_set_variable(fd, 31, -1234), RCX_OK);
  int value = 0;
  EXPECT_EQ(rcxcomm_get_value(fd, 0, 31, &value), RCX_OK);
  EXPECT_EQ(value, -1234);
  EXPECT_EQ(rcxcomm_battery(fd, &value), RCX_OK);
  EXPECT_EQ(value, 8123);
  // The calls run from left to right while the list is built, before the first check, so
  // rcxcomm_clear comes last. Most arguments are at the end of their range; the table further down
  // has the values just past it.
  for (int ok : {rcxcomm_select_program(fd, 5), rcxcomm_start_task(fd, 9), rcxcomm_stop_all_tasks(fd),
                 rcxcomm_play_sound(fd, 5), rcxcomm_send_message(fd, 255), rcxcomm_set_time(fd, 23, 59),
                 rcxcomm_set_range(fd, 1), rcxcomm_set_sleep(fd, 0), rcxcomm_set_datalog_size(fd, 32767),
                 rcxcomm_clear(fd)})
    EXPECT_EQ(ok, RCX_OK);
  // clear empties all five slots and the datalog.
  int deletes = 0, datalog = 0;
  for (const rcxsim::Event &e : rcx.tower().log())
    if (e.direction == rcxsim::Direction::from_client && e.name) {
      deletes += std::string(e.name) == "delete-tasks" || std::string(e.name) == "delete-subroutines";
      datalog += std::string(e.name) == "datalog-size";
    }
  // Five slots with one delete of the tasks and one of the subroutines each make 10. The datalog's
  // size is set twice, once by the call with 32767 and once by clear.
  EXPECT_EQ(deletes, 10);
  EXPECT_EQ(datalog, 2);

  // Taken before the table, because the calls in it run as the array is initialised and not in the
  // loop that checks them.
  int before = rcx.tower().requests();
  struct {
    const char *name;
    int status;
  } refused[] = {
      {"source", rcxcomm_get_value(fd, 256, 0, &value)},   {"argument", rcxcomm_get_value(fd, 0, -1, &value)},
      {"no value", rcxcomm_get_value(fd, 0, 0, nullptr)}, {"variable", rcxcomm_set_variable(fd, 32, 0)},
      {"value", rcxcomm_set_variable(fd, 0, 32768)},      {"no battery", rcxcomm_battery(fd, nullptr)},
      {"no versions", rcxcomm_get_versions(fd, nullptr)}, {"slot 0", rcxcomm_select_program(fd, 0)},
      {"slot 6", rcxcomm_select_program(fd, 6)},          {"task", rcxcomm_start_task(fd, 10)},
      {"sound", rcxcomm_play_sound(fd, 6)},               {"message", rcxcomm_send_message(fd, 256)},
      {"hours", rcxcomm_set_time(fd, 24, 0)},             {"minutes", rcxcomm_set_time(fd, 0, 60)},
      {"sleep", rcxcomm_set_sleep(fd, 256)},              {"datalog", rcxcomm_set_datalog_size(fd, -1)},
      {"attempts", rcxcomm_set_attempts(fd, 0)},          {"timeout", rcxcomm_set_reply_timeout(fd, 0)},
      {"slot of a download", rcxcomm_download_program_data(fd, "x", 1, "p", 6, 0, nullptr, nullptr, nullptr, 0)},
  };
  // The download into slot 6 also has data that is no program image, yet it gets RCX_BAD_ARGUMENT
  // and not RCX_BAD_FILE: the slot is checked before the data is read.
  for (const auto &r : refused) EXPECT_EQ(r.status, RCX_BAD_ARGUMENT) << r.name;
  EXPECT_EQ(rcx.tower().requests(), before);
  EXPECT_EQ(rcxcomm_battery(-1, &value), RCX_NOT_OPEN);
  EXPECT_EQ(rcxcomm_set_attempts(12345, 3), RCX_NOT_OPEN);
}

// The driving calls: each sends its request (by name in the tower's log) and
// leaves its line in the virtual RCX's state; out of range, nothing is sent.
TEST_F(CHost, DrivingCallsChangeTheRcxsState) {
  Opened rcx(Link::serial, {});
  int fd = rcx.fd();
  ASSERT_GE(fd, 0);
  // The call is kept as a function and not as its result, so that the log and the state can be
  // looked at right after each one.
  struct Step {
    const char *request;
    std::function<int()> call;
    const char *line;
  };
  // The order matters, as the state carries over from step to step. Motor B begins at reverse 7,
  // keeps its direction when the power drops to 4, and is flipped from reverse to forward after it
  // is turned on. Clearing the sensor leaves its line as it was, so there the request's name is
  // what tells. The tone's 255 ms come out as 260 because the length is sent in units of 10 ms,
  // rounded up.
  const std::vector<Step> steps = {
      {"motor-direction", [&] { return rcxcomm_set_direction(fd, RCXCOMM_MOTOR_B, RCXCOMM_REVERSE); },
       "motor B float reverse 7"},
      {"motor-power", [&] { return rcxcomm_set_power(fd, RCXCOMM_MOTOR_B | RCXCOMM_MOTOR_C, 4); },
       "motor B float reverse 4"},
      {"motor-on-off", [&] { return rcxcomm_set_motors(fd, RCXCOMM_MOTOR_B, RCXCOMM_MOTOR_ON); },
       "motor B on reverse 4"},
      {"motor-direction", [&] { return rcxcomm_set_direction(fd, RCXCOMM_MOTOR_B, RCXCOMM_FLIP); },
       "motor B on forward 4"},
      {"motor-on-off", [&] { return rcxcomm_set_motors(fd, RCXCOMM_MOTOR_C, RCXCOMM_MOTOR_OFF); },
       "motor C off forward 4"},
      {"set-sensor-type", [&] { return rcxcomm_set_sensor_type(fd, 3, RCXCOMM_SENSOR_TEMPERATURE); },
       "sensor 3 temperature percent"},
      {"set-sensor-mode", [&] { return rcxcomm_set_sensor_mode(fd, 3, RCXCOMM_MODE_FAHRENHEIT, 2); },
       "sensor 3 temperature fahrenheit slope 2"},
      {"clear-sensor", [&] { return rcxcomm_clear_sensor(fd, 3); }, "sensor 3 temperature fahrenheit slope 2"},
      {"set-display", [&] { return rcxcomm_display(fd, RCXCOMM_DISPLAY_MOTOR_B); }, "display motor B"},
      {"play-tone", [&] { return rcxcomm_play_tone(fd, 880, 255); }, "tone 880 260"},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.line);
    ASSERT_EQ(step.call(), RCX_OK);
    const char *last = nullptr;
    for (const rcxsim::Event &e : rcx.tower().log())
      if (e.direction == rcxsim::Direction::from_client && e.name) last = e.name;
    EXPECT_STREQ(last, step.request);
    // The newline makes the match run to the end of the line, so that slope 2 is not found in a
    // line that says slope 20.
    EXPECT_NE(rcx.tower().rcx_state().find(std::string(step.line) + "\n"), std::string::npos) << rcx.tower().rcx_state();
  }
  int type = -1, mode = -1;
  EXPECT_EQ(rcxcomm_get_sensor_type(fd, 3, &type), RCX_OK);
  EXPECT_EQ(type, RCXCOMM_SENSOR_TEMPERATURE);
  EXPECT_EQ(rcxcomm_get_sensor_mode(fd, 3, &mode), RCX_OK);
  // The mode is read back with the slope in its low bits, as one number. Setting it takes the two
  // apart, and a mode that already has slope bits is refused in the table below.
  EXPECT_EQ(mode, RCXCOMM_MODE_FAHRENHEIT | 2);

  int before = rcx.tower().requests();
  // Values just outside each range: motor bits end at 4, power at 7, the slope at 31 and a tone at
  // 2550 ms, which is 255 units of 10 ms, the most one byte holds.
  struct {
    const char *name;
    int status;
  } refused[] = {
      {"no motor", rcxcomm_set_motors(fd, 0, RCXCOMM_MOTOR_ON)},
      {"motor D", rcxcomm_set_motors(fd, 8, RCXCOMM_MOTOR_ON)},
      {"state", rcxcomm_set_motors(fd, RCXCOMM_MOTOR_A, 0x20)},
      {"direction", rcxcomm_set_direction(fd, RCXCOMM_MOTOR_A, 0xc0)},
      {"power", rcxcomm_set_power(fd, RCXCOMM_MOTOR_A, 8)},
      {"sensor 0", rcxcomm_set_sensor_type(fd, 0, RCXCOMM_SENSOR_TOUCH)},
      {"type", rcxcomm_set_sensor_type(fd, 1, 5)},
      {"mode with slope bits", rcxcomm_set_sensor_mode(fd, 1, RCXCOMM_MODE_RAW | 1, 0)},
      {"slope", rcxcomm_set_sensor_mode(fd, 1, RCXCOMM_MODE_RAW, 32)},
      {"sensor 4", rcxcomm_clear_sensor(fd, 4)},
      {"no type", rcxcomm_get_sensor_type(fd, 1, nullptr)},
      {"no mode", rcxcomm_get_sensor_mode(fd, 1, nullptr)},
      {"display", rcxcomm_display(fd, 7)},
      {"hz", rcxcomm_play_tone(fd, 0, 100)},
      {"ms", rcxcomm_play_tone(fd, 440, 2551)},
  };
  for (const auto &r : refused) EXPECT_EQ(r.status, RCX_BAD_ARGUMENT) << r.name;
  EXPECT_EQ(rcx.tower().requests(), before);
}

// Every broken image and S-record file is refused before anything is sent,
// with the reader's own line.
TEST_F(CHost, BadFilesAreRefusedBeforeAnythingIsSent) {
  Opened rcx(Link::serial, {});
  int fd = rcx.fd();
  ASSERT_GE(fd, 0);
  int before = rcx.tower().requests();
  char message[512];
  for (const BrokenImage &c : broken_images()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rcxcomm_download_program_data(fd, c.bytes.data(), c.bytes.size(), "prog.rcx", 1, 0, nullptr, nullptr,
                                            message, sizeof message),
              RCX_BAD_FILE);
    EXPECT_EQ(message, c.message);
  }
  // A well-formed image whose target is another brick: the file can be read, so the message says
  // what it is instead of naming damage.
  const Bytes scout = ImageWriter().target(2).chunk(0, 0, synthetic::code(4, 1)).bytes();
  EXPECT_EQ(rcxcomm_download_program_data(fd, scout.data(), scout.size(), "scout.rcx", 1, 0, nullptr, nullptr,
                                          message, sizeof message),
            RCX_BAD_FILE);
  EXPECT_STREQ(message, "scout.rcx is a Scout program, not an RCX program");
  for (const BadSrec &c : bad_srecs()) {
    SCOPED_TRACE(c.name);
    // The name passed is a label for the messages and is not opened, as the data is already in
    // memory. The reader's text follows it directly, so c.message has to begin with its own
    // separator.
    EXPECT_EQ(rcxcomm_download_firmware_data(fd, c.text.data(), c.text.size(), "test.srec", nullptr, nullptr,
                                             message, sizeof message),
              RCX_BAD_FILE);
    EXPECT_EQ(message, std::string("test.srec") + c.message);
  }
  // Cleared first, so that ENOENT is known to come from this call. This form reads the file itself
  // and leaves errno as the failed open set it, next to the text of the same error.
  errno = 0;
  EXPECT_EQ(rcxcomm_download_firmware(fd, "/nonexistent/firm.srec", nullptr, nullptr, message, sizeof message),
            RCX_BAD_FILE);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(message, "cannot read /nonexistent/firm.srec: No such file or directory");
  // Cut as snprintf cuts.
  char small[10];
  EXPECT_EQ(rcxcomm_download_program(fd, "/nonexistent.rcx", 1, 0, nullptr, nullptr, small, sizeof small),
            RCX_BAD_FILE);
  EXPECT_STREQ(small, "cannot re");
  // Counted over the whole test, so no file above, whether passed as data or by path, caused even
  // one request.
  EXPECT_EQ(rcx.tower().requests(), before);
}

}  // namespace
