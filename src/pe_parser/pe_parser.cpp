// PE/COFF image parser and inspection.
#include "pe_parser/pe_parser.h"

namespace vandrel {

Result<PeInspection> inspect_pe(std::span<const std::uint8_t>) {
  return Error{"Malformed entity: PE images are not parsed yet"};
}

}  // namespace vandrel
