// ELF image parser and inspection.
#include "elf_parser/elf_parser.h"

namespace vandrel {

Result<ElfInspection> inspect_elf(std::span<const std::uint8_t>) {
  return Error{"Malformed entity: ELF images are not parsed yet"};
}

}  // namespace vandrel
