// The S-record reader: a firmware image for the RCX from Motorola S-records.
// Its limits and messages are the Java layer's reader's, word for word.
#include <cstdio>

#include "rcx_host.h"
#include "rcx_opcodes.h"

namespace rcxhost {

namespace {

// Reads S-record text into one contiguous firmware image with its start address and name.
// read_firmware runs a one-use Reader on a local Firmware and moves the result to the caller only
// on RCX_OK, so a failed read leaves the caller's object alone. In the Reader, read splits the
// text into lines, record checks and decodes one line, and data stores its bytes in a buffer that
// spans FIRST to LAST. Once all lines are in, read trims that buffer to the lowest and highest
// address stored. The first fault ends the reading with a message that names the source and, where
// there is one, the line.
constexpr int FIRST = rcxproto::FIRMWARE_START;
constexpr int LAST = 0xffff;
constexpr std::size_t SHOWN = 24;
constexpr const char *KIND = "an S-record file";

// As Java's String.strip() with ISO-8859-1 text sees whitespace.
bool blank(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13) || (c >= 28 && c <= 31); }

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A piece of the text as a message shows it: quoted, cut, control bytes escaped.
std::string shown(const char *text, std::size_t len) {
  std::string out = "'";
  // The cut counts bytes of the text, not of the message: an escaped byte takes four characters
  // there.
  std::size_t n = len > SHOWN ? SHOWN : len;
  for (std::size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  if (len > SHOWN) out += "...";
  return out + "'";
}

// Pads to four digits but does not cut: an address from an S2 or S3 record may show more, as
// 0x12345 does.
std::string hex4(long long v) {
  char b[24];
  snprintf(b, sizeof b, "0x%04llx", v);
  return b;
}

class Reader {
 public:
  // Both buffers cover the whole window from the start. Bytes that no record stores stay 0, so a
  // gap between two records reads as zeros in the image.
  Reader(const char *source, Firmware *out) : source_(source), out_(out), owner_(LAST + 1 - FIRST, 0) {
    out_->image.assign(LAST + 1 - FIRST, 0);
  }

  int read(const char *text, std::size_t len, long long regular_size, std::string *message) {
    message_ = message;
    // A size of -1, as read_file gives for what is not a regular file, passes here; the loop below
    // then applies the bound.
    if (regular_size > static_cast<long long>(SREC_MAX_FILE))
      return error(0, "the file has " + grouped(regular_size) + " bytes, more than the " + grouped(SREC_MAX_FILE) +
                          " " + KIND + " may have");
    // Byte by byte as a stream is read: a line too long is refused as soon
    // as it shows, and a stream that goes on when the reading passes the
    // bound, whichever comes first.
    std::size_t p = 0;
    for (;;) {
      std::size_t start = p, length = 0;
      bool any = false;
      for (;;) {
        if (p >= len) break;
        if (p >= SREC_MAX_FILE) return too_long_file();
        any = true;
        char c = text[p++];
        if (c == '\n') break;
        // One character over the limit is let in because it may be the '\r' of a CRLF ending. It
        // is dropped below before the length is tested again; a second one over is refused here.
        if (length == static_cast<std::size_t>(SREC_MAX_LINE) + 1) {
          // This return skips the count below, so the line is counted here for the message to name
          // it.
          line_++;
          return too_long_line();
        }
        length++;
      }
      // Tells the end of the text from an empty line: an empty line has at least its newline read,
      // so it is counted and the loop goes on.
      if (!any) break;
      line_++;
      if (length > 0 && text[start + length - 1] == '\r') length--;
      if (length > static_cast<std::size_t>(SREC_MAX_LINE)) return too_long_line();
      std::size_t from = start, to = start + length;
      while (from < to && blank(static_cast<unsigned char>(text[from]))) from++;
      while (to > from && blank(static_cast<unsigned char>(text[to - 1]))) to--;
      if (to > from) {
        int status = record(text + from, to - from);
        if (status != RCX_OK) return status;
      }
    }
    // high_ is still -1 when no record stored a byte, which includes data records that carry none.
    if (high_ < 0) return error(0, "no data records (S1, S2 or S3)");
    out_->start = low_;
    // The tail goes first, while indices still count from FIRST. With data from FIRST + 4 to FIRST
    // + 9, this drops index 10 onwards, and the next line drops the first 4, leaving 6 bytes.
    out_->image.erase(out_->image.begin() + (high_ + 1 - FIRST), out_->image.end());
    out_->image.erase(out_->image.begin(), out_->image.begin() + (low_ - FIRST));
    out_->name = name_;
    return RCX_OK;
  }

 private:
  int error(int line, const std::string &problem) {
    *message_ = std::string(source_) + (line > 0 ? ":" + std::to_string(line) : "") + ": " + problem;
    return RCX_BAD_FILE;
  }
  int fault(const std::string &problem) { return error(line_, problem); }
  int too_long_line() {
    return error(line_, "line is longer than " + grouped(SREC_MAX_LINE) + " characters, more than " + KIND + " has");
  }
  int too_long_file() {
    return error(0, "the file is longer than " + grouped(SREC_MAX_FILE) + " bytes, more than " + KIND + " may have");
  }

  // Takes one line already stripped of blanks. The form, the count and the checksum are all
  // checked before any byte is used.
  int record(const char *text, std::size_t len) {
    if (len < 2 || (text[0] != 'S' && text[0] != 's')) return fault("not an S-record: " + shown(text, len));
    char type = text[1];
    int address_bytes;
    // The type fixes the width of the address field, and so where the data begins. In S5 and S6
    // that field holds a record count instead.
    switch (type) {
      case '0': case '1': case '5': case '9': address_bytes = 2; break;
      case '2': case '6': case '8': address_bytes = 3; break;
      case '3': case '7': address_bytes = 4; break;
      default: return fault(std::string("S") + type + " is not a record type: " + shown(text, len));
    }
    const char *digits = text + 2;
    std::size_t count = len - 2;
    if (count % 2 != 0) return fault("odd number of hex digits");
    std::size_t n = count / 2;
    std::uint8_t b[260];  // a line of 515 characters holds at most 256 bytes
    for (std::size_t i = 0; i < n; i++) {
      int hi = hex_digit(static_cast<unsigned char>(digits[2 * i]));
      int lo = hex_digit(static_cast<unsigned char>(digits[2 * i + 1]));
      if (hi < 0 || lo < 0) return fault("not a hex digit: " + shown(digits + 2 * i, 2));
      b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (n < 1) return fault("the record is empty");
    // The first byte counts those after it: address, data and checksum, but not itself.
    if (b[0] != n - 1)
      return fault("the record's count says " + std::to_string(b[0]) + " bytes, but " + std::to_string(n - 1) +
                   " follow");
    // The 2 are the count byte and the checksum. This check also keeps the data length worked out
    // below from going under zero.
    if (n < static_cast<std::size_t>(address_bytes) + 2)
      return fault(std::string("an S") + type + " record needs " + std::to_string(address_bytes) +
                   " address bytes and a checksum");
    int sum = 0;
    for (std::size_t i = 0; i + 1 < n; i++) sum += b[i];
    // The ones' complement of the sum's low byte. For S9030000FC the sum is 03 + 00 + 00 = 3, and
    // ~3 & 0xff is fc, the last byte.
    int expected = ~sum & 0xff;
    int found = b[n - 1];
    if (found != expected) {
      char text_sum[64];
      snprintf(text_sum, sizeof text_sum, "the record's checksum is %02x, not %02x", found, expected);
      return fault(text_sum);
    }
    long long address = 0;
    // High byte first: 80 00 gives 0x8000. The wide type keeps a four-byte address from turning
    // negative.
    for (int i = 1; i <= address_bytes; i++) address = address << 8 | b[i];
    std::size_t from = 1 + address_bytes;
    std::size_t length = n - 1 - from;
    switch (type) {
      case '0': {
        std::string name;
        // NUL bytes are left out wherever they stand, then blanks are trimmed at both ends. A
        // later S0 replaces the name.
        for (std::size_t i = 0; i < length; i++)
          if (b[from + i] != 0) name += static_cast<char>(b[from + i]);
        std::size_t s = 0, e = name.size();
        while (s < e && blank(static_cast<unsigned char>(name[s]))) s++;
        while (e > s && blank(static_cast<unsigned char>(name[e - 1]))) e--;
        name_ = name.substr(s, e - s);
        return RCX_OK;
      }
      case '1': case '2': case '3':
        return data(address, b + from, length);
      case '5': case '6':
        // Compared with the data records read so far, so where the record stands matters; data
        // records without bytes count too.
        if (address != data_records_)
          return fault("the record count says " + std::to_string(address) + " data records, but " +
                       std::to_string(data_records_) + " came before it");
        return RCX_OK;
      default:
        return RCX_OK;  // the start address: the RCX starts its firmware itself
    }
  }

  int data(long long address, const std::uint8_t *b, std::size_t length) {
    data_records_++;
    // An empty record counts for S5 and S6 but must not move the bounds: its last address would
    // lie before its first.
    if (length == 0) return RCX_OK;
    long long last = address + static_cast<long long>(length) - 1;
    if (address < FIRST || last > LAST)
      return fault("data at " + hex4(address) + " to " + hex4(last) + " is outside the RCX's firmware memory, " +
                   hex4(FIRST) + " to " + hex4(LAST));
    for (std::size_t i = 0; i < length; i++) {
      std::size_t at = static_cast<std::size_t>(address - FIRST) + i;
      // Lines count from 1, so 0 can mean a free address. Storing an address twice is refused even
      // when the byte is the same.
      if (owner_[at] != 0)
        return fault("data at " + hex4(address) + " to " + hex4(last) + " overlaps line " +
                     std::to_string(owner_[at]) + "'s at " + hex4(static_cast<long long>(at) + FIRST));
      owner_[at] = line_;
      out_->image[at] = b[i];
    }
    if (address < low_) low_ = static_cast<int>(address);
    if (last > high_) high_ = static_cast<int>(last);
    return RCX_OK;
  }

  const char *source_;
  Firmware *out_;
  std::string *message_ = nullptr;
  std::vector<int> owner_;  // the line that stored each address (0: none yet)
  int line_ = 0;
  long long data_records_ = 0;
  // Starts above every address in the window, so the first stored record sets it.
  int low_ = 0x7fffffff;
  int high_ = -1;
  std::string name_;
};

}  // namespace

// The low 16 bits of the sum of the bytes below FIRMWARE_CHECKED_END; bytes from there on are
// loaded but not summed. Plan::firmware announces this value to the RCX.
int Firmware::checksum() const {
  int sum = 0;
  for (std::size_t i = 0; i < image.size() && start + static_cast<long long>(i) < rcxproto::FIRMWARE_CHECKED_END; i++)
    sum += image[i];
  return sum & 0xffff;
}

int read_firmware(const char *text, std::size_t len, long long regular_size, const char *source, Firmware *out,
                  std::string *message) {
  Firmware read;
  int status = Reader(source, &read).read(text, len, regular_size, message);
  if (status == RCX_OK) *out = std::move(read);
  return status;
}

}  // namespace rcxhost
