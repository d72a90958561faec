// Files made up for the host's tests: RCX program images laid out as a
// compiler writes them, and S-record firmware of random bytes with the text
// the RCX's ROM looks for.
#ifndef RCXCOMM_TESTS_HOST_SYNTHETIC_H
#define RCXCOMM_TESTS_HOST_SYNTHETIC_H

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace synthetic {

using Bytes = std::vector<std::uint8_t>;

// Bytecode of a length, from a seed.
inline Bytes code(int length, int seed) {
  Bytes b(static_cast<std::size_t>(length));
  for (int i = 0; i < length; i++) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return b;
}

// An image: the header, each chunk padded to 4 bytes, each symbol unpadded;
// every field can hold what a broken file would.
class ImageWriter {
 public:
  ImageWriter &target(int t) { target_ = t; return *this; }
  ImageWriter &signature(const std::string &s) { signature_ = s; return *this; }
  ImageWriter &version(int v) { version_ = v; return *this; }
  ImageWriter &counts(int chunks, int symbols) { chunk_count_ = chunks; symbol_count_ = symbols; return *this; }
  // 0 task, 1 subroutine, 2 sound.
  ImageWriter &chunk(int type, int number, const Bytes &code) {
    u8(type);
    u8(number);
    u16(static_cast<int>(code.size()));
    body_.insert(body_.end(), code.begin(), code.end());
    for (std::size_t i = code.size(); i % 4 != 0; i++) u8(0);
    chunks_++;
    return *this;
  }
  // 0 task, 1 subroutine, 2 variable.
  ImageWriter &symbol(int type, int index, const std::string &name) {
    u8(type);
    u8(index);
    u16(static_cast<int>(name.size()) + 1);
    body_.insert(body_.end(), name.begin(), name.end());
    u8(0);
    symbols_++;
    return *this;
  }
  ImageWriter &raw(std::initializer_list<int> bytes) {
    for (int b : bytes) u8(b);
    return *this;
  }
  Bytes bytes() const {
    Bytes out(signature_.begin(), signature_.end());
    for (int h : {version_, chunk_count_ < 0 ? chunks_ : chunk_count_, symbol_count_ < 0 ? symbols_ : symbol_count_}) {
      out.push_back(static_cast<std::uint8_t>(h & 0xff));
      out.push_back(static_cast<std::uint8_t>(h >> 8 & 0xff));
    }
    out.push_back(static_cast<std::uint8_t>(target_));
    out.push_back(0);
    out.insert(out.end(), body_.begin(), body_.end());
    return out;
  }

 private:
  void u8(int b) { body_.push_back(static_cast<std::uint8_t>(b & 0xff)); }
  void u16(int v) {
    u8(v);
    u8(v >> 8);
  }
  std::string signature_ = "RCXI";
  int version_ = 0x0102, target_ = 0, chunks_ = 0, symbols_ = 0, chunk_count_ = -1, symbol_count_ = -1;
  Bytes body_;
};

inline const std::string KNOCK = "Do you byte, when I knock?";

// size random bytes from seed, with the knock text in the middle when asked for.
inline Bytes firmware(int size, unsigned seed, bool knock) {
  std::mt19937 random(seed);
  Bytes b(static_cast<std::size_t>(size));
  for (auto &x : b) x = static_cast<std::uint8_t>(random());
  if (knock) std::copy(KNOCK.begin(), KNOCK.end(), b.begin() + (size - static_cast<int>(KNOCK.size())) / 2);
  return b;
}

// One S-record: its type digit, address and data; count and checksum worked out.
inline std::string record(int type, long address, const Bytes &data, std::size_t from, std::size_t length) {
  int address_bytes = type == 2 || type == 6 || type == 8 ? 3 : type == 3 || type == 7 ? 4 : 2;
  std::string line = "S" + std::to_string(type);
  int count = address_bytes + static_cast<int>(length) + 1;
  int sum = count;
  char hex[3];
  auto put = [&](int b) {
    snprintf(hex, sizeof hex, "%02X", b & 0xff);
    line += hex;
  };
  put(count);
  for (int i = address_bytes - 1; i >= 0; i--) {
    int b = static_cast<int>(address >> (8 * i)) & 0xff;
    put(b);
    sum += b;
  }
  for (std::size_t i = 0; i < length; i++) {
    put(data[from + i]);
    sum += data[from + i];
  }
  put(~sum);
  return line;
}

// A whole file: a header, the image in data records, a count and a start record.
inline std::string srec(const Bytes &image, long start = 0x8000, int type = 1, std::size_t per_record = 32,
                        const std::string &end = "\n") {
  const std::string name = "synthetic";
  std::string file = record(0, 0, Bytes(name.begin(), name.end()), 0, name.size()) + end;
  int records = 0;
  for (std::size_t at = 0; at < image.size(); at += per_record, records++)
    file += record(type, start + static_cast<long>(at), image, at, std::min(per_record, image.size() - at)) + end;
  file += record(5, records, image, 0, 0) + end;
  file += record(10 - type, start, image, 0, 0) + end;
  return file;
}

// A data record of a few bytes, with its line end.
inline std::string data(long address, const Bytes &bytes) { return record(1, address, bytes, 0, bytes.size()) + "\n"; }

}  // namespace synthetic

#endif
