// Out-of-line construction of the reader's failure texts.
#include "common/byte_reader.h"

namespace vandrel {

Error bad_offset_error(std::uint64_t offset) {
  return Error{"bad offset " + std::to_string(offset)};
}

Error too_big_error(std::uint64_t wanted, std::uint64_t available) {
  return Error{"type is too big (" + std::to_string(wanted) + ") for " + std::to_string(available)};
}

}  // namespace vandrel
