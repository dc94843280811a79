// The crash line in a fixed buffer: written where nothing may allocate (a
// signal handler, an exception filter), so only appends into the buffer.
// One writer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvel::platform {

class CrashLine {
 public:
  // "[korvel-app @<seconds>] ", as every line of Korvel's in daemon.log starts.
  explicit CrashLine(std::uint64_t unix_seconds) {
    text("[korvel-app @");
    decimal(unix_seconds);
    text("] ");
  }

  CrashLine& text(std::string_view part) {
    for (char c : part) put(c);
    return *this;
  }
  CrashLine& decimal(std::uint64_t value) {
    char digits[20];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) put(digits[--count]);
    return *this;
  }
  CrashLine& hex(std::uint64_t value) {
    text("0x");
    int shift = 60;
    while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 0xf]);
    return *this;
  }

  // The line so far, with its line feed (the last byte is kept for it).
  std::string_view finish() {
    buffer_[length_++] = '\n';
    return {buffer_, length_};
  }

 private:
  void put(char c) {
    if (length_ + 1 < sizeof buffer_) buffer_[length_++] = c;
  }

  char buffer_[1024];
  std::size_t length_ = 0;
};

}  // namespace korvel::platform
