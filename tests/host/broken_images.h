// The broken RCX program images, each with the whole message it is refused
// with as "prog.rcx".
#ifndef RCXCOMM_TESTS_HOST_BROKEN_IMAGES_H
#define RCXCOMM_TESTS_HOST_BROKEN_IMAGES_H

#include <string>
#include <vector>

#include "synthetic.h"

// Builds damaged program images in memory and states the complete refusal expected for each, byte
// offset included. The offsets follow from the layout: a 12-byte header, then chunks and symbols,
// each with a 4-byte header of type, number and a two-byte length, low byte first. Chunk bodies
// are padded to a multiple of 4, while symbol names are not. Changing the size of a sample body
// therefore moves the offsets expected in the cases that use it.
struct BrokenImage {
  const char *name;
  synthetic::Bytes bytes;
  // A whole message rather than a suffix, since the size refusal names no byte and so cannot come
  // from the at helper.
  std::string message;
};

inline std::vector<BrokenImage> broken_images() {
  using synthetic::Bytes;
  using synthetic::ImageWriter;
  // The sizes exercise padding: 13 bytes take 16 in the file, 8 stay 8 and 2 take 4.
  const Bytes main = synthetic::code(13, 1), blink = synthetic::code(8, 2), beep = synthetic::code(2, 3);
  // 42 bytes: header 0 to 11, chunk header 12 to 15, padded code 16 to 31, symbol header 32 to 35,
  // then "count" and its NUL.
  Bytes good = ImageWriter().chunk(0, 0, main).symbol(2, 0, "count").bytes();
  // Takes its bytes by value, so good stays whole for the next case. n must not exceed the size,
  // or resize would append zeros instead of cutting.
  auto cut = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // For a truncated header the offset is the end of the file; for a bad field it is the field
  // itself: in a first chunk 12 for the type, 13 for the number, 14 for the length.
  auto at = [](int offset, const std::string &problem) {
    return "prog.rcx: byte " + std::to_string(offset) + ": " + problem;
  };
  // counts sets the header's numbers by hand, so they can promise a chunk or symbol that is not
  // there. In the raw case 0x90, 1 is the length 0x0190, 400 bytes, with 3 present. The signature
  // is judged on the bytes there are: "RC" is a truncated image, while the equally short "hello"
  // is no image at all.
  return {
      {"not an image", ImageWriter().signature("RCXJ").bytes(),
       at(0, "the file does not start with RCXI: it is not an RCX program image")},
      {"another version", ImageWriter().version(0x0101).bytes(),
       at(4, "the format version is 0x0101; this reader knows 0x0102")},
      {"empty", {}, at(0, "the file is empty: it is not an RCX program image")},
      {"a short text file", {'h', 'e', 'l', 'l', 'o', '\n'},
       at(0, "the file does not start with RCXI: it is not an RCX program image")},
      {"a cut signature", cut(good, 2), at(2, "the file ends inside the header (12 bytes, 2 left): it is truncated")},
      {"a short header", cut(good, 7), at(7, "the file ends inside the header (12 bytes, 7 left): it is truncated")},
      {"a chunk's header cut", cut(good, 14),
       at(14, "the file ends inside chunk 1's header (4 bytes, 2 left): it is truncated")},
      {"a missing chunk", ImageWriter().counts(2, 0).chunk(0, 0, blink).bytes(),
       at(24, "the file ends inside chunk 2's header (4 bytes, 0 left): it is truncated")},
      {"a length past the end", ImageWriter().counts(1, 0).raw({0, 0, 0x90, 1, 1, 2, 3}).bytes(),
       at(14, "task 0's bytecode (400 bytes) runs past the end of the file (3 bytes left)")},
      {"padding cut", cut(ImageWriter().chunk(0, 0, main).bytes(), 16 + 13),
       at(14, "task 0's bytecode (13 bytes, 16 padded) runs past the end of the file (13 bytes left)")},
      {"a duplicate task", ImageWriter().chunk(0, 1, blink).chunk(0, 1, blink).bytes(),
       at(24, "a second task 1 (the first is at byte 12)")},
      {"a duplicate subroutine", ImageWriter().chunk(1, 7, beep).chunk(0, 7, blink).chunk(1, 7, beep).bytes(),
       at(32, "a second subroutine 7 (the first is at byte 12)")},
      {"an unknown chunk type", ImageWriter().chunk(3, 0, blink).bytes(),
       at(12, "chunk 1 has the unknown type 3 (0 task, 1 subroutine, 2 sound)")},
      {"task 10", ImageWriter().chunk(0, 0, blink).chunk(0, 10, blink).bytes(),
       at(25, "task 10 is out of range: the RCX has tasks 0 to 9")},
      {"subroutine 8", ImageWriter().chunk(1, 8, blink).bytes(),
       at(13, "subroutine 8 is out of range: the RCX has subroutines 0 to 7")},
      {"an empty task", ImageWriter().chunk(0, 2, {}).bytes(), at(14, "task 2 has no bytecode")},
      {"a missing symbol", ImageWriter().counts(1, 1).chunk(0, 0, blink).bytes(),
       at(24, "the file ends inside symbol 1's header (4 bytes, 0 left): it is truncated")},
      {"a symbol past the end", cut(good, good.size() - 2),
       at(34, "symbol 1's name (6 bytes with its NUL) runs past the end of the file (4 bytes left)")},
      {"a symbol without its NUL", ImageWriter().counts(0, 1).raw({2, 0, 3, 0, 'a', 'b', 'c'}).bytes(),
       at(18, "symbol 1's name does not end with a NUL")},
      {"a symbol of length 0", ImageWriter().counts(0, 1).raw({2, 0, 0, 0}).bytes(),
       at(14, "symbol 1's name (0 bytes with its NUL) is empty: it has no NUL")},
      {"an unknown symbol type", ImageWriter().symbol(3, 0, "x").bytes(),
       at(12, "symbol 1 has the unknown type 3 (0 task, 1 subroutine, 2 variable)")},
      {"bytes after the end", ImageWriter().chunk(0, 0, blink).raw({0, 0}).bytes(),
       at(24, "2 bytes follow the last symbol, where the file should end")},
      {"over 64 KB", ImageWriter().chunk(0, 0, Bytes(65535, 0)).bytes(),
       "prog.rcx: the file is longer than 65,536 bytes, more than an RCX program image may have"},
  };
}

#endif
