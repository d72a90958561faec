// The RCX program image reader (.rcx): a cursor over the file's bytes that
// checks every length against what is left before it reads. Its limits and
// messages are the Java layer's reader's, word for word.
#include <algorithm>
#include <cstdio>

#include "rcx_host.h"
#include "rcx_opcodes.h"

namespace rcxhost {

namespace {

// Parses a compiled program image into its target, chunks of bytecode and symbol names, and judges
// whether an RCX can run it. read_image checks the size, runs a one-use Reader on a local Image
// and moves it to the caller only on RCX_OK. The Reader walks one cursor through the header, the
// chunks and then the symbols, an order that matters because a symbol names a chunk already read.
// check_for_rcx is a separate step, so an image for another target can still be read and shown.
constexpr std::size_t HEADER = 12;
constexpr int VERSION = 0x0102;
constexpr const char *KIND = "an RCX program image";
// Listed as single characters so that no NUL is added and sizeof gives 4.
constexpr std::uint8_t SIGNATURE[] = {'R', 'C', 'X', 'I'};

// Keeps at_ <= len_ at all times, so that len_ - at_, the bytes left, cannot wrap. It borrows the
// bytes and the name, which must outlive it.
class Reader {
 public:
  Reader(const char *name, const std::uint8_t *b, std::size_t len, std::string *message)
      : name_(name), b_(b), len_(len), message_(message) {}

  int read(Image *out) {
    // The signature first, on what there is of it: a short text file is no image, not a cut one.
    if (len_ == 0) return fault(0, "the file is empty: it is not an RCX program image");
    // A file of just "RC" matches as far as it goes and is then called truncated by need; one of
    // "Hi" is told it is no image.
    for (std::size_t i = 0; i < sizeof SIGNATURE && i < len_; i++)
      if (b_[i] != SIGNATURE[i]) return fault(0, "the file does not start with RCXI: it is not an RCX program image");
    // Also covers the fixed offsets 4 to 10 read below, as the cursor is still 0.
    int status = need(HEADER, "the header");
    if (status != RCX_OK) return status;
    int version = u16(4);
    if (version != VERSION) {
      char text[96];
      snprintf(text, sizeof text, "the format version is 0x%04x; this reader knows 0x%04x", version, VERSION);
      return fault(4, text);
    }
    int chunk_count = u16(6);
    int symbol_count = u16(8);
    out->target = b_[10];
    at_ = HEADER;
    for (int i = 0; i < chunk_count; i++)
      if ((status = chunk(i, &out->chunks)) != RCX_OK) return status;
    for (int i = 0; i < symbol_count; i++)
      if ((status = symbol(i, out)) != RCX_OK) return status;
    if (at_ < len_)
      return fault(static_cast<long long>(at_),
                   std::to_string(len_ - at_) + " bytes follow the last symbol, where the file should end");
    // Done after the symbols, by kind and then by number. Each chunk keeps its file offset, so
    // messages can still point into the file.
    std::stable_sort(out->chunks.begin(), out->chunks.end(), [](const Chunk &a, const Chunk &b) {
      return a.kind != b.kind ? a.kind < b.kind : a.number < b.number;
    });
    out->name = name_;
    return RCX_OK;
  }

 private:
  // A chunk is a type byte, a number byte and a 16-bit length, then the code with its padding. The
  // index i serves the messages only.
  int chunk(int i, std::vector<Chunk> *chunks) {
    std::size_t start = at_;
    int status = need(4, "chunk " + std::to_string(i + 1) + "'s header");
    if (status != RCX_OK) return status;
    int type = b_[at_];
    if (type > 2)
      return fault(static_cast<long long>(at_), "chunk " + std::to_string(i + 1) + " has the unknown type " +
                                                    std::to_string(type) + " (0 task, 1 subroutine, 2 sound)");
    Kind kind = static_cast<Kind>(type);
    std::string word = kind_word(kind);
    int number = b_[at_ + 1];
    // A sound gets a bound that a one-byte number cannot reach, so any number passes.
    int most = kind == Kind::task ? rcxproto::TASKS : kind == Kind::subroutine ? rcxproto::SUBROUTINES : 0x7fffffff;
    if (number >= most)
      return fault(static_cast<long long>(at_) + 1, word + " " + std::to_string(number) +
                                                        " is out of range: the RCX has " + word + "s 0 to " +
                                                        std::to_string(most - 1));
    // Numbers are unique within a kind only: task 1 and subroutine 1 may both be there.
    for (const Chunk &c : *chunks)
      if (c.kind == kind && c.number == number)
        return fault(static_cast<long long>(start), "a second " + word + " " + std::to_string(number) +
                                                        " (the first is at byte " + std::to_string(c.offset) + ")");
    int length = u16(at_ + 2);
    if (length == 0 && kind != Kind::sound)
      return fault(static_cast<long long>(at_) + 2, word + " " + std::to_string(number) + " has no bytecode");
    at_ += 4;
    // Rounds up to a multiple of 4: 5 becomes (5 + 3) & ~3 = 8, and 8 stays 8.
    std::size_t padded = (static_cast<std::size_t>(length) + 3) & ~static_cast<std::size_t>(3);
    // Tests the padded length, since that is how far the cursor moves; the last chunk needs its
    // padding in the file too.
    if (padded > len_ - at_)
      return fault(static_cast<long long>(start) + 2,
                   word + " " + std::to_string(number) + "'s bytecode (" + std::to_string(length) + " bytes" +
                       (padded == static_cast<std::size_t>(length) ? "" : ", " + std::to_string(padded) + " padded") +
                       ") runs past the end of the file (" + std::to_string(len_ - at_) + " bytes left)");
    // The code is copied without its padding. The name stays empty until a symbol gives one.
    chunks->push_back(Chunk{kind, number, Bytes(b_ + at_, b_ + at_ + length), "", false, static_cast<int>(start)});
    at_ += padded;
    return RCX_OK;
  }

  int symbol(int i, Image *out) {
    std::size_t start = at_;
    int status = need(4, "symbol " + std::to_string(i + 1) + "'s header");
    if (status != RCX_OK) return status;
    int type = b_[at_];
    if (type > 2)
      return fault(static_cast<long long>(at_), "symbol " + std::to_string(i + 1) + " has the unknown type " +
                                                    std::to_string(type) + " (0 task, 1 subroutine, 2 variable)");
    int index = b_[at_ + 1];
    std::size_t length = static_cast<std::size_t>(u16(at_ + 2));
    at_ += 4;
    // Must come before the byte at length - 1 is looked at: a zero length would make that the byte
    // before the name.
    if (length == 0 || length > len_ - at_)
      return fault(static_cast<long long>(start) + 2,
                   "symbol " + std::to_string(i + 1) + "'s name (" + std::to_string(length) + " bytes with its NUL) " +
                       (length == 0 ? std::string("is empty: it has no NUL")
                                    : "runs past the end of the file (" + std::to_string(len_ - at_) + " bytes left)"));
    // This closing NUL is what stops the scan below inside the name.
    if (b_[at_ + length - 1] != 0)
      return fault(static_cast<long long>(at_ + length - 1),
                   "symbol " + std::to_string(i + 1) + "'s name does not end with a NUL");
    std::size_t end = at_;
    while (b_[end] != 0) end++;
    // The name ends at its first NUL, though the cursor moves by the full length: the 6 bytes
    // "ab", NUL, "cd", NUL give "ab".
    std::string text(reinterpret_cast<const char *>(b_ + at_), end - at_);
    at_ += length;
    if (type == 2) {
      out->variables.emplace(index, text);  // the first name of a variable holds
      return RCX_OK;
    }
    // A name for a task or subroutine the image lacks names nothing, and harms nothing.
    Kind kind = type == 0 ? Kind::task : Kind::subroutine;
    for (Chunk &c : out->chunks) {
      // The named flag, not an empty name, marks a chunk as taken, so the first symbol holds even
      // if its text is empty.
      if (c.kind == kind && c.number == index && !c.named) {
        c.name = text;
        c.named = true;
      }
    }
    return RCX_OK;
  }

  // Only checks, and leaves the cursor where it is. The fault's offset is the file's end, where
  // the missing bytes would begin.
  int need(std::size_t count, const std::string &what) {
    if (count > len_ - at_)
      return fault(static_cast<long long>(len_), "the file ends inside " + what + " (" + std::to_string(count) +
                                                     " bytes, " + std::to_string(len_ - at_) +
                                                     " left): it is truncated");
    return RCX_OK;
  }

  // Low byte first: 02 01 gives 0x0102. It checks nothing itself, so need must have covered both
  // bytes.
  int u16(std::size_t offset) const { return b_[offset] | b_[offset + 1] << 8; }

  // A negative offset leaves the byte position out of the message.
  int fault(long long offset, const std::string &problem) {
    *message_ = std::string(name_) + (offset >= 0 ? ": byte " + std::to_string(offset) + ": " : " ") + problem;
    return RCX_BAD_FILE;
  }

 public:
  // A fault of the whole file, such as its size, told as a sentence of its own.
  int whole_fault(const std::string &problem) {
    *message_ = std::string(name_) + ": " + problem;
    return RCX_BAD_FILE;
  }

 private:
  const char *name_;
  const std::uint8_t *b_;
  std::size_t len_;
  std::string *message_;
  std::size_t at_ = 0;
};

}  // namespace

const char *kind_word(Kind kind) {
  switch (kind) {
    case Kind::task: return "task";
    case Kind::subroutine: return "subroutine";
    case Kind::sound: return "sound";
  }
  // Reached only by a value outside the enumeration.
  return "chunk";
}

// An unknown target keeps its number, so that 7 reads "target 7" in a message.
std::string Image::target_name() const {
  switch (target) {
    case 0: return "RCX";
    case 2: return "Scout";
    case 3: return "RCX 2.0";
    default: return "target " + std::to_string(target);
  }
}

int read_image(const std::uint8_t *bytes, std::size_t len, long long regular_size, const char *name, Image *out,
               std::string *message) {
  Reader reader(name, bytes, len, message);
  // A larger file is refused by its size before it is read, a stream once it passes the bound.
  if (regular_size > static_cast<long long>(IMAGE_MAX_SIZE))
    return reader.whole_fault("the file has " + grouped(regular_size) + " bytes, more than the " +
                             grouped(IMAGE_MAX_SIZE) + " " + KIND + " may have");
  // Catches what has no regular size: read_file reads at most one byte past its bound, and that
  // extra byte shows here.
  if (len > IMAGE_MAX_SIZE)
    return reader.whole_fault("the file is longer than " + grouped(IMAGE_MAX_SIZE) + " bytes, more than " + KIND +
                             " may have");
  Image read;
  int status = reader.read(&read);
  if (status == RCX_OK) *out = std::move(read);
  return status;
}

// Tests the target, then the sounds, then the tasks, and reports the first that fails. The message
// is written only on a refusal.
int check_for_rcx(const Image &image, std::string *message) {
  if (image.target != 0 && image.target != 3) {
    *message = image.name + " is " +
               (image.target == 2 ? std::string("a Scout program") : "a program for " + image.target_name()) +
               ", not an RCX program";
    return RCX_BAD_FILE;
  }
  // The chunks are sorted, so the sound reported is the one with the lowest number, not the first
  // in the file.
  for (const Chunk &c : image.chunks) {
    if (c.kind == Kind::sound) {
      *message = image.name + ": byte " + std::to_string(c.offset) + ": sound " + std::to_string(c.number) +
                 ": the RCX's standard firmware has no sound download; compile the program without sounds";
      return RCX_BAD_FILE;
    }
  }
  // One task of any number is enough.
  for (const Chunk &c : image.chunks)
    if (c.kind == Kind::task) return RCX_OK;
  *message = image.name + " holds no task, so nothing on the RCX could run it";
  return RCX_BAD_FILE;
}

}  // namespace rcxhost
