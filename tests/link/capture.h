// Byte-exact capture of standard output and standard error.
//
// Redirects descriptors 1 and 2 to temporary files, so stdio and raw writes
// are caught alike. stdio is flushed on both edges: the link never flushes
// stdout itself, and its buffered trace lines must land in the capture.
//
// Everything written between construction and finish() is captured, gtest's
// own failure messages included, so check results only after finish().
#ifndef RCXCOMM_TESTS_LINK_CAPTURE_H
#define RCXCOMM_TESTS_LINK_CAPTURE_H

#include <cstdio>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace linktest {

class Capture {
 public:
  Capture() : out_(STDOUT_FILENO), err_(STDERR_FILENO) {}

  // Puts the streams back and collects the text; later calls do nothing.
  void finish() {
    out_.finish();
    err_.finish();
  }

  const std::string &out() const { return out_.text; }
  const std::string &err() const { return err_.text; }

 private:
  struct Redirect {
    explicit Redirect(int target) : fd(target) {
      file = std::tmpfile();
      if (!file) throw std::runtime_error("tmpfile");
      flush_stdio();
      saved = dup(fd);
      if (saved < 0 || dup2(fileno(file), fd) < 0) {
        std::fclose(file);
        throw std::runtime_error("dup2");
      }
    }
    ~Redirect() { finish(); }
    Redirect(const Redirect &) = delete;
    Redirect &operator=(const Redirect &) = delete;

    void finish() {
      if (!file) return;
      flush_stdio();
      dup2(saved, fd);
      close(saved);
      std::rewind(file);
      char chunk[4096];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
      std::fclose(file);
      file = nullptr;
    }

    static void flush_stdio() {
      std::fflush(stdout);
      std::fflush(stderr);
    }

    int fd;
    int saved = -1;
    std::FILE *file = nullptr;
    std::string text;
  };

  Redirect out_;
  Redirect err_;
};

}  // namespace linktest

#endif
