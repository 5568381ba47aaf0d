// Strict UTF-8 validation.
#include "common/utf8.h"

#include <cstring>
#include <string>

namespace vandrel {

std::size_t utf8_sequence_length(Bytes bytes, std::uint64_t pos) {
  const std::uint8_t b = bytes[pos];
  if (b < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (length > bytes.size() - pos) return 0;
  if (bytes[pos + 1] < lo || bytes[pos + 1] > hi) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((bytes[pos + i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

std::uint64_t utf8_valid_prefix(Bytes text) {
  std::uint64_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are the common case in symbol and import names: eight bytes at a time.
    while (text.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if (word & 0x8080808080808080) break;
      pos += 8;
    }
    if (pos == text.size()) break;
    if (text[pos] < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) return pos;
    pos += length;
  }
  return pos;
}

Error invalid_utf8_error(std::uint64_t valid_bytes) {
  return Error{"bad input invalid utf8 (" + std::to_string(valid_bytes) + ")"};
}

}  // namespace vandrel
