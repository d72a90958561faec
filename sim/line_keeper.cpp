#include "line_keeper.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace rcxsim {

namespace {

// The speeds the keeper marks the line with: never the client's, never the
// previous mark's.
constexpr speed_t MARK_SPEEDS[] = {B38400, B19200, B9600};

bool same_line(const struct termios &a, const struct termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

bool is_number(const char *name) {
  if (!*name) return false;
  for (const char *c = name; *c; c++)
    if (*c < '0' || *c > '9') return false;
  return true;
}

}  // namespace

LineKeeper::LineKeeper(int master, const std::string &path) : master_(master), path_(path) {
  int packet = 1;
  // Packet mode tells the tower at once when a client changes the line, as
  // long as the line carries EXTPROC (which check_line sets).
  if (ioctl(master_, TIOCPKT, &packet) != 0) fail("TIOCPKT");
  // Held open so that the line never hangs up between clients: the tower
  // then sleeps in poll until a client changes the line, and marks it at once.
  own_slave_.reset(open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!own_slave_.valid()) fail("open");
  watch_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch_.valid() || inotify_add_watch(watch_.get(), path_.c_str(), IN_OPEN | IN_CLOSE) < 0) fail("inotify");
  tcgetattr(master_, &client_line_);
  check_line();  // applied_ is all zero, so this marks the line before any client comes
}

void LineKeeper::release() {
  watch_.reset();
  own_slave_.reset();
  clients_ = 0;
  input_since_count_ = false;
}

bool LineKeeper::locked() const {
  // Another user's descriptors are hidden from a keeper that is not root, but
  // /proc/locks shows every lock: a client that holds one (the library's
  // clients all do) is there.
  struct stat st;
  if (fstat(own_slave_.get(), &st) != 0) return false;
  char id[64];
  snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  FILE *locks = fopen("/proc/locks", "re");
  if (!locks) return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, locks))
    found = strstr(line, "FLOCK") && strstr(line, id) && !strstr(line, "->");
  fclose(locks);
  return found;
}

int LineKeeper::count_clients() const {
  // Every process's descriptors that name the device, but for the keeper's own.
  int count = 0;
  DIR *proc = opendir("/proc");
  if (!proc) return 0;
  pid_t self = getpid();
  std::string target;
  char link[256];
  while (dirent *p = readdir(proc)) {
    if (!is_number(p->d_name)) continue;
    std::string dir = std::string("/proc/") + p->d_name + "/fd";
    DIR *fds = opendir(dir.c_str());
    if (!fds) continue;  // gone meanwhile, or another user's (who cannot open our device either)
    bool own = std::atoi(p->d_name) == self;
    while (dirent *f = readdir(fds)) {
      if (!is_number(f->d_name)) continue;
      ssize_t n = readlinkat(dirfd(fds), f->d_name, link, sizeof link - 1);
      if (n <= 0 || static_cast<std::size_t>(n) != path_.size() || path_.compare(0, path_.size(), link, n) != 0)
        continue;
      if (own && std::atoi(f->d_name) == own_slave_.get()) continue;
      count++;
    }
    closedir(fds);
  }
  closedir(proc);
  return count;
}

bool LineKeeper::update() {
  if (!watch_.valid()) return false;
  bool opened = false, closed = false;
  alignas(struct inotify_event) char events[4096];
  ssize_t n;
  while ((n = read(watch_.get(), events, sizeof events)) > 0) {
    for (char *p = events; p < events + n;) {
      auto *e = reinterpret_cast<struct inotify_event *>(p);
      if (e->mask & IN_OPEN) opened = true;
      if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_Q_OVERFLOW)) closed = true;
      p += sizeof *e + e->len;
    }
  }
  if (!opened && !closed) return false;
  bool was = present();
  if (closed) {
    // Who is left. A lock tells at once; listing every process's descriptors
    // takes milliseconds, which the line should not wait for while a client
    // is on it.
    clients_ = locked() ? 1 : count_clients();
  } else {
    clients_ = std::max(clients_, 1);  // someone came
  }
  input_since_count_ = false;
  if (!was || present()) return false;
  // The last client left. What was sent meanwhile reached no one; and the
  // terminal's exclusive mode, which a killed client could not clear, must
  // not turn the next user away.
  tcflush(own_slave_.get(), TCIFLUSH);
  ioctl(own_slave_.get(), TIOCNXCL);
  return true;
}

void LineKeeper::check_line() {
  struct termios now;
  if (tcgetattr(master_, &now) != 0 || same_line(now, applied_)) return;
  client_line_ = now;
  // A pseudo-terminal holds no parity, and glibc's tcsetattr fails settings
  // with parity when they read back as they were before. The line keeps a
  // client's settings after it leaves, so the next client's identical ones
  // would fail: the keeper keeps another speed on the line instead. The mark
  // differs from the one before, so that a mark that lands inside a client's
  // tcsetattr still reads back as a change.
  struct termios mark = now;
  speed_t speed = B38400;
  for (speed_t s : MARK_SPEEDS)
    if (s != cfgetospeed(&now) && s != cfgetospeed(&applied_)) {
      speed = s;
      break;
    }
  cfsetispeed(&mark, speed);
  cfsetospeed(&mark, speed);
  mark.c_lflag |= EXTPROC;
  if (tcsetattr(master_, TCSANOW, &mark) != 0 || tcgetattr(master_, &applied_) != 0) memset(&applied_, 0, sizeof applied_);
}

struct termios LineKeeper::line(const struct termios &now) const {
  return same_line(now, applied_) ? client_line_ : now;
}

}  // namespace rcxsim
