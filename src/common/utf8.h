// Strict UTF-8 validation for the names and string tables of executable images.
#pragma once

#include <cstdint>

#include "common/byte_reader.h"

namespace vandrel {

// Length of the well-formed UTF-8 sequence that starts at bytes[pos], or 0 when there is none:
// overlong forms, surrogates, code points above U+10FFFF and sequences cut by the end of `bytes`
// are not well formed. A zero byte is never a continuation byte, so a sequence cannot run past a
// text's terminator. `pos` must be below bytes.size().
std::size_t utf8_sequence_length(Bytes bytes, std::uint64_t pos);

// How many bytes of `text` precede its first ill-formed sequence; text.size() when all of it is
// valid.
std::uint64_t utf8_valid_prefix(Bytes text);

// "bad input invalid utf8 (N)", where N is the number of valid bytes before the fault.
Error invalid_utf8_error(std::uint64_t valid_bytes);

}  // namespace vandrel
