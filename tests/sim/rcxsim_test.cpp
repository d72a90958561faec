// rcxsim run the way users run it: a separate process, input at its end.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "link_fixture.h"
#include "rcxcomm/rcx_comm.h"
#include "sim_process.h"
#include "virtual_tower.h"

namespace {

using linktest::LinkTest;

// The build's rcxsim, its standard input at its end, out and err into files.
struct Sim : testkit::SimProcess {
  // uid: run rcxsim as that user (the test must be root); -1 as this one.
  explicit Sim(const std::vector<std::string> &args, uid_t uid = static_cast<uid_t>(-1))
      : SimProcess(RCXSIM_PATH, args, {.uid = uid}) {}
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
       {"--usb", "--echo", "--tower-sleep", "--quiet", "--silent-rcx", "--link", "--baud", "--reply-delay", "--latency", "--seed", "--drop", "--corrupt",
        "--short-echo", "--no-reply", "--late", "--stale", "--noise", "--hangup-after", "--log", "--seconds",
        "--battery", "--input", "--state", "--datalog", "--no-firmware", "--firmware-out", "--program-out", "--strict-toggle",
        "--write-firmware", "--size", "--version", "--help"})
    EXPECT_NE(help.find(std::string("  ") + option), std::string::npos) << option;
  for (const rcxproto::Opcode &op : rcxproto::OPCODES) EXPECT_NE(help.find(op.name), std::string::npos) << op.name;
}

// As getopt_long tools say it: one line naming the fault, one pointing at --help, status 2.
TEST_F(RcxsimTest, BadOptionsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  for (const Case &c : std::vector<Case>{
           {{"--drop", "2"}, "--drop needs a probability from 0 to 1, not '2'"},
           {{"--baud", "fast"}, "--baud needs a whole number from 1 to 1000000, not 'fast'"},
           {{"--bogus"}, "unrecognized option '--bogus'"},
           {{"stray"}, "unexpected argument 'stray': rcxsim takes options only"},
           {{"--seconds"}, "option '--seconds' requires an argument"},
           {{"--usb=yes"}, "option '--usb' doesn't allow an argument"},
           {{"--echo", "loud"}, "unknown echo mode 'loud'"},
           {{"--tower-sleep", "0"}, "--tower-sleep needs a number of seconds from 0.001 to 86400, not '0'"},
           {{"--usb", "--tower-sleep", "5"}, "--tower-sleep is for the serial tower; the USB tower does not sleep"},
           {{"--write-firmware", "f.srec", "--size", "25"}, "--size needs a whole number from 26 to 32768, not '25'"},
           {{"--write-firmware", "f.srec", "--baud", "2400"},
            "--write-firmware writes the file and exits: it takes only --size"},
           {{"--size", "100"}, "--size is the size of the image --write-firmware writes"},
           {{"--input", "4=100"}, "--input needs N=RAW, an input 1 to 3 and a reading 0 to 1023, not '4=100'"},
           {{"--input", "1=1024"}, "--input needs N=RAW, an input 1 to 3 and a reading 0 to 1023, not '1=1024'"},
           {{"--input", "1"}, "--input needs N=RAW, an input 1 to 3 and a reading 0 to 1023, not '1'"},
       }) {
    SCOPED_TRACE(c.args[0]);
    Sim sim(c.args);
    EXPECT_TRUE(exited_with(sim.wait_exit(std::chrono::seconds(10)), 2));
    EXPECT_EQ(sim.err(), "rcxsim: " + c.says + "\nTry 'rcxsim --help' for more information.\n");
    EXPECT_EQ(sim.out(), "");
  }
}

// The file is S-records of the made-up image: 32 bytes a record from 0x8000, then a count
// and a start record, each checksum right. That the RCX unlocks it, the Java download
// tests prove; a file that cannot be written is an error before anything else.
TEST_F(RcxsimTest, WriteFirmwareWritesTheImageAsSRecords) {
  Sim probe({"--version"});
  probe.wait_exit(std::chrono::seconds(10));
  std::string file = probe.dir() + "/firm.srec";
  Sim sim({"--write-firmware", file, "--size", "100"});
  EXPECT_TRUE(exited_with(sim.wait_exit(std::chrono::seconds(10)), 0)) << sim.err();
  EXPECT_EQ(sim.err(), "rcxsim: wrote " + file + ", a firmware image of 100 bytes that rcxsim unlocks\n");
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u);
  rcxsim::Bytes image;
  for (std::size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(lines[i]);
    const std::string &l = lines[i];
    ASSERT_GE(l.size(), 10u);
    rcxsim::Bytes fields;
    for (std::size_t at = 2; at + 1 < l.size(); at += 2) fields.push_back(static_cast<std::uint8_t>(std::stoi(l.substr(at, 2), nullptr, 16)));
    EXPECT_EQ(fields[0], fields.size() - 1) << "the count";
    unsigned sum = 0;
    for (std::uint8_t b : fields) sum += b;
    EXPECT_EQ(sum & 0xff, 0xffu) << "the checksum";
    unsigned address = fields[1] << 8 | fields[2];
    std::string kind = l.substr(0, 2);
    if (i == 0) {
      EXPECT_EQ(kind, "S0");
    } else if (i <= 4) {
      EXPECT_EQ(kind, "S1");
      EXPECT_EQ(address, 0x8000 + 32 * (i - 1));
      image.insert(image.end(), fields.begin() + 3, fields.end() - 1);
    } else if (i == 5) {
      EXPECT_EQ(kind + std::to_string(address), "S54") << "four data records";
    } else {
      EXPECT_EQ(kind + std::to_string(address), "S932768") << "starts at 0x8000";
    }
  }
  EXPECT_EQ(image, rcxsim::synthetic_firmware(100));

  Sim unwritable({"--write-firmware", probe.dir() + "/no/such/dir/f.srec"});
  EXPECT_TRUE(exited_with(unwritable.wait_exit(std::chrono::seconds(10)), 1));
  EXPECT_NE(unwritable.err().find("rcxsim: cannot write " + probe.dir() + "/no/such/dir/f.srec: No such file"),
            std::string::npos) << unwritable.err();
}

// A battery tower left alone falls asleep and hears nothing, echo included, until the wake-up's
// preamble comes; --quiet keeps the traffic off standard error, and the log says what was dropped.
TEST_F(RcxsimTest, TowerSleepDropsAllButTheWakeUp) {
  Sim probe({"--version"});
  probe.wait_exit(std::chrono::seconds(10));
  std::string log = probe.dir() + "/wire.log";
  // Long enough for the wake-up's own pause and flush (about 0.25 s) and a
  // request after it, even when a loaded machine holds this thread back for
  // a second or two.
  Sim sim({"--tower-sleep", "3", "--quiet", "--log", log});
  std::string device = sim.device();
  ASSERT_NE(device, "");
  int fd = rcx_init(device.c_str(), 0);
  ASSERT_GE(fd, 0);
  const std::uint8_t battery = 0x30;
  std::uint8_t buf[4];
  ASSERT_EQ(rcx_wakeup_tower(fd, 4000), RCX_OK);
  EXPECT_EQ(rcx_sendrecv(fd, &battery, 1, buf, 3, 2000, 1, 1), 3);

  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // Asleep: the request goes unechoed and unanswered, however often it is sent.
  EXPECT_EQ(rcx_send(fd, &battery, 1, 1), RCX_BAD_ECHO);
  EXPECT_EQ(rcx_sendrecv(fd, &battery, 1, buf, 3, 300, 2, 1), RCX_BAD_ECHO);
  ASSERT_EQ(rcx_wakeup_tower(fd, 4000), RCX_OK);
  EXPECT_EQ(rcx_sendrecv(fd, &battery, 1, buf, 3, 2000, 1, 1), 3);
  rcx_close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sim.stop();

  std::string err = sim.err();
  EXPECT_NE(err.find("rcxsim: the tower sleeps after 3 s without traffic\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("rx "), std::string::npos) << err;
  EXPECT_EQ(err.find("tx "), std::string::npos) << err;
  std::ifstream f(log);
  std::stringstream all;
  all << f.rdbuf();
  EXPECT_NE(all.str().find(" rx 55 ff 00 30 cf 30 cf (dropped: the tower sleeps)\n"), std::string::npos) << all.str();
  EXPECT_NE(all.str().find(" rx ff (wakes the tower)\n"), std::string::npos) << all.str();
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
  // One request is all it answers: a single attempt with a time-out a loaded
  // machine cannot miss (the alive check's 50 ms and retries could).
  const std::uint8_t alive = 0x10;
  std::uint8_t reply = 0;
  EXPECT_EQ(rcx_sendrecv(fd, &alive, 1, &reply, 1, 2000, 1, 1), 1);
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

namespace {

// ---- clients coming and going ----

// A plain open of the device, as any program (not only this library) makes
// one: no lock, so two can overlap.
int raw_open(const std::string &device) { return open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK); }

// A client through the library: opens, checks that the RCX answers, closes.
bool answered(const std::string &device) {
  usb_flag = 0;
  int fd = rcx_init(device.c_str(), 0);
  if (fd < 0) return false;
  bool alive = rcx_wakeup_tower(fd, 4000) == 0 && rcx_is_alive(fd, 1) == 1;
  rcx_close(fd);
  return alive;
}

struct OverlapCase {
  const char *name;
  // Steps: a letter opens that client, its upper case closes it; '+' forks
  // the rest of the steps into a second process that runs at the same time.
  const char *steps;
};

class RcxsimClients : public ::testing::TestWithParam<OverlapCase> {};

// Counting clients from open and close events went wrong when the kernel
// merged two of them; from then on rcxsim answered no one.
TEST_P(RcxsimClients, NoOrderOfOpensAndClosesStopsTheAnswers) {
  Sim sim({});
  std::string device = sim.device();
  ASSERT_NE(device, "");
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    std::vector<pid_t> children;
    int fds[26];
    for (const char *step = GetParam().steps; *step; step++) {
      if (*step == '+') {
        pid_t child = fork();
        if (child == 0) {
          for (const char *s = step + 1; *s; s++) {
            if (*s >= 'a' && *s <= 'z') fds[*s - 'a'] = raw_open(device);
            if (*s >= 'A' && *s <= 'Z') close(fds[*s - 'A']);
          }
          _exit(0);
        }
        children.push_back(child);
        break;
      }
      if (*step >= 'a' && *step <= 'z') fds[*step - 'a'] = raw_open(device);
      if (*step >= 'A' && *step <= 'Z') close(fds[*step - 'A']);
    }
    for (pid_t child : children) waitpid(child, nullptr, 0);
    EXPECT_TRUE(answered(device)) << "after " << GetParam().steps;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, RcxsimClients,
                         ::testing::Values(OverlapCase{"nested", "abBA"}, OverlapCase{"staggered", "abAB"},
                                           OverlapCase{"three", "abcACB"},
                                           OverlapCase{"two_processes", "a+bBA"},
                                           OverlapCase{"two_processes_at_once", "+aA"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A client killed in the middle of a long reply leaves the line as if it had
// closed it: the rest of the reply is dropped and the exclusive mode cleared.
TEST(RcxsimClientGone, AKilledClientsQueueAndExclusiveModeGoWithIt) {
  Sim sim({"--baud", "2400", "--datalog", "100"});
  std::string device = sim.device();
  ASSERT_NE(device, "");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    usb_flag = 0;
    int fd = rcx_init(device.c_str(), 0);
    // Upload-datalog of 65535 entries: fifteen minutes of reply at 2400 baud.
    const std::uint8_t upload[] = {0xa4, 0x00, 0x00, 0xff, 0xff};
    if (fd < 0 || rcx_send(fd, upload, sizeof upload, 1) != sizeof upload) _exit(1);
    std::uint8_t first;
    nbread(fd, &first, 1, 2000);  // the reply has begun
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // Another program looks without taking the line. While the exclusive mode
  // is set only root may open the device: anyone else's open fails with
  // EBUSY, which says the same.
  int exclusive = 1;
  for (int i = 0; i < 250 && exclusive; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int fd = raw_open(device);
    if (fd < 0) {
      ASSERT_EQ(errno, EBUSY) << std::strerror(errno);
      continue;
    }
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    close(fd);
  }
  EXPECT_EQ(exclusive, 0) << "the killed client's exclusive mode is still set";

  usb_flag = 0;
  int fd = rcx_init(device.c_str(), 0);
  ASSERT_GE(fd, 0);
  std::uint8_t rest[64];
  EXPECT_EQ(nbread(fd, rest, sizeof rest, 300), 0) << "the next client received the killed one's reply";
  EXPECT_EQ(rcx_is_alive(fd, 1), 1);
  rcx_close(fd);
}

// --latency plays a network path: the tower is woken and answers through it,
// the 188-byte memory map included. 30 ms each way is the longest path the
// link promises: its echo's first byte comes at 60 ms plus a byte time, well
// inside the 100 ms it is waited for, even on a loaded machine.
TEST(RcxsimLatency, TheTowerWorksThroughADelayedPath) {
  Sim sim({"--latency", "30", "--baud", "2400"});
  std::string device = sim.device();
  ASSERT_NE(device, "");
  usb_flag = 0;
  int fd = rcx_init(device.c_str(), 0);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rcx_wakeup_tower(fd, 4000), 0);
  double woke = linktest::seconds_since(start);
  EXPECT_EQ(rcx_is_alive(fd, 1), 1);
  std::uint8_t map = 0x20, buf[190];
  EXPECT_EQ(rcx_sendrecv(fd, &map, 1, buf, 189, 500, 1, 1), 189);
  rcx_close(fd);
  // The echo came back later than the path's 60 ms round trip, so the path was there.
  EXPECT_GT(woke, 0.06);
}

// An rcxsim that is not root cannot see a root client's descriptors; the
// client's lock still tells that it is there, so nothing is dropped for it
// when other programs open and close the device.
TEST(RcxsimClientGone, AClientItCannotSeeIsKnownByItsLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run rcxsim as another user";
  Sim sim({"--baud", "2400"}, 65534);
  std::string device = sim.device();
  ASSERT_NE(device, "");
  usb_flag = 0;
  int fd = rcx_init(device.c_str(), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(rcx_wakeup_tower(fd, 4000), 0);
  // Another program opens and closes the device while the memory map, almost
  // two seconds at this speed, is on its way: rcxsim counts its clients again.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    close(raw_open(device));
  });
  std::uint8_t map = 0x20, buf[190];
  EXPECT_EQ(rcx_sendrecv(fd, &map, 1, buf, 189, 500, 1, 1), 189);
  other.join();
  rcx_close(fd);
}

// ---- the log ----

TEST(RcxsimLog, AnUnwritableLogIsAnErrorAtStart) {
  struct Case {
    const char *name;
    const char *path;
    const char *says;
  };
  char dir[] = "/tmp/rcxsim_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const Case &c : {Case{"missing directory", "/nonexistent/rcxsim.log", "No such file or directory"},
                        Case{"directory", dir, "Is a directory"},
                        Case{"unread FIFO", fifo.c_str(), "no process reads that FIFO"}}) {
    SCOPED_TRACE(c.name);
    Sim sim({"--log", c.path, "--seconds", "30"});
    EXPECT_TRUE(exited_with(sim.wait_exit(std::chrono::seconds(5)), 1)) << sim.err();
    EXPECT_NE(sim.err().find(std::string("rcxsim: cannot open the log ") + c.path + ": " + c.says),
              std::string::npos)
        << sim.err();
    EXPECT_EQ(sim.out(), "") << "no device is offered";
  }
  unlink(fifo.c_str());
  rmdir(dir);
}

// A reader that opened the FIFO and then stopped reading fills it; rcxsim
// still ends at --seconds.
TEST(RcxsimLog, AStalledFifoDoesNotHoldItPastSeconds) {
  char dir[] = "/tmp/rcxsim_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // never read
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETPIPE_SZ, 4096);
  // Noise fills the log at once: a line every millisecond.
  Sim sim({"--log", fifo, "--seconds", "2", "--noise", "1"});
  EXPECT_TRUE(exited_with(sim.wait_exit(std::chrono::seconds(10)), 0)) << sim.err();
  close(reader);
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(RcxsimLog, AFailedWriteIsReportedAndFailsTheRun) {
  Sim sim({"--log", "/dev/full", "--seconds", "2"});
  std::string device = sim.device();
  ASSERT_NE(device, "");
  EXPECT_TRUE(answered(device));
  EXPECT_TRUE(exited_with(sim.wait_exit(std::chrono::seconds(10)), 1)) << sim.err();
  EXPECT_NE(sim.err().find("rcxsim: cannot write the log /dev/full: No space left on device\n"), std::string::npos)
      << sim.err();
}

}  // namespace
