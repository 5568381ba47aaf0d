// Writes seed inputs for the fuzz harnesses from the test image builders: make_seeds <folder>
// creates <folder>/fuzz_pe, <folder>/fuzz_elf and <folder>/fuzz_strings. The seeds are made at
// fuzzing time, so no binary image is kept in the tree.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "elf_builder.h"
#include "pe_builder.h"

namespace {

using namespace vandrel::testing_support;

bool write(const std::string& folder, const std::string& name, const ByteVector& bytes) {
  const std::string path = folder + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose runs before ok is tested, so the file is closed even after a short write; a failed
  // open, write or close returns false.
  return std::fclose(file) == 0 && ok;
}

// Images with imports (by name and ordinal, two DLLs), named and forwarded exports, a debug
// entry and an attribute certificate, for PE32 and PE32+.
std::vector<std::pair<std::string, ByteVector>> pe_seeds() {
  std::vector<std::pair<std::string, ByteVector>> seeds;
  // Each image is made once as PE32 and once as PE32+.
  for (bool pe32_plus : {false, true}) {
    const std::string tag = pe32_plus ? "pe32plus" : "pe32";
    Blob blob;
    const ImportLayout imports = add_imports(
        blob,
        {{"kernel32.dll", {by_name("VirtualAlloc"), by_name("LoadLibraryA"), by_ordinal(17)}},
         {"user32.dll", {by_name("GetAsyncKeyState")}, false}},
        pe32_plus);
    const ExportLayout exports =
        add_exports(blob, {.names = {"alpha", "beta"}, .forwarders = {"k.dll.Sleep", "k.#12"},
                           .ordinal_only = 2});
    // A 28-byte debug directory entry holds type 2 at offset 12 and data size 28 at offset 16; at
    // offset 24 it holds the file offset of the 28-byte RSDS record, found by taking the record's
    // place relative to blob.rva() and moving it to start at PeBuilder::FIRST_RAW_DATA.
    const std::uint32_t debug = blob.reserve(28);
    const std::uint32_t record = blob.text("RSDS" + std::string(24, 'g'), 4);
    blob.set32(debug + 12, 2);
    blob.set32(debug + 16, 28);
    blob.set32(debug + 24, record - blob.rva() + PeBuilder::FIRST_RAW_DATA);
    PeBuilder image = image_with(blob, pe32_plus);
    image.directories[DIR_IMPORT] = imports.directory;
    image.directories[DIR_EXPORT] = exports.directory;
    image.directories[DIR_DEBUG] = {debug, 28};
    image.sections.push_back(section(".bss", 0x8000, 0x1000));
    ByteVector high_entropy(0x200);
    // 167 is odd, so i * 167 modulo 256 runs through every byte value once per 256 bytes; over
    // 0x200 bytes each value appears exactly twice, which gives an entropy of 8 bits per byte.
    for (std::size_t i = 0; i < high_entropy.size(); ++i) high_entropy[i] = static_cast<std::uint8_t>(i * 167);
    // The section name uses the slash-and-number form that COFF uses for a string-table offset,
    // while PointerToSymbolTable is set to zero.
    image.sections.push_back(section("/4", 0x9000, 0x400, high_entropy));
    image.PointerToSymbolTable = 0;
    seeds.emplace_back(tag + "_full", image.build());
    // The same image is built again with a 40-byte certificate entry, so the full and signed seeds
    // differ only there.
    image.certificates = certificate_entry(40);
    seeds.emplace_back(tag + "_signed", image.build());
  }
  PeBuilder bare;
  bare.optional_header = false;
  bare.sections.push_back(section(".text", 0x1000, 0x100, ByteVector(0x100, 0xC3)));
  seeds.emplace_back("no_optional_header", bare.build());
  return seeds;
}

// Per class and byte order: a symbol table with suspicious and plain names, a dynamic segment
// with a string table and relocations, and a relocation section.
std::vector<std::pair<std::string, ByteVector>> elf_seeds() {
  std::vector<std::pair<std::string, ByteVector>> seeds;
  for (const ElfVariant& v : ELF_VARIANTS) {
    ElfBuilder b(v);
    // Segment type 1 (PT_LOAD) covers the whole file, and type 2 (PT_DYNAMIC) points at section 5,
    // where the dynamic section must land.
    b.segments = {{.p_type = 1, .whole_file = true}, {.p_type = 2, .section = 5}};
    StringTableBuilder names;
    for (const char* n : {".shstrtab", ".strtab", ".symtab", ".dynstr", ".dynamic"}) names.add(n);
    b.e_shstrndx = static_cast<std::uint16_t>(b.add({.sh_type = 3, .data = names.bytes()}));
    b.add_symbols({"main", "__libc_fork", "execve", "munmap", "socketpair", "bind"});
    StringTableBuilder dynamic_names;
    dynamic_names.add("libc.so.6");
    const std::size_t dynstr = b.add({.sh_type = 3, .data = dynamic_names.bytes()});
    // The relocation section is expected right after the dynamic section at index 5.
    const std::size_t rela = 5 + 1;
    // A first dynamic table with zero placeholders reserves the section, because the relocation
    // section is only added after it and its offset is not yet known.
    b.add({.sh_type = 6,
           .data = dynamic_entries(v, {{1, 1},
                                       {5, 0},  // DT_STRTAB, fixed below
                                       {10, dynamic_names.bytes().size()},
                                       {7, 0},  // DT_RELA, fixed below
                                       {8, v.rela_size()},
                                       {0, 0}})});
    b.add({.sh_type = 4, .data = ByteVector(v.rela_size(), 0), .sh_entsize = v.rela_size()});
    // The rewrite has the same six entries as the first table, so the section's size stays the
    // same, and so do the offsets taken from offset_of.
    b.sections[5].data = dynamic_entries(v, {{1, 1},
                                             {5, b.offset_of(dynstr)},
                                             {10, dynamic_names.bytes().size()},
                                             {7, b.offset_of(rela)},
                                             {8, v.rela_size()},
                                             {0, 0}});
    seeds.emplace_back(v.name(), b.build());
  }
  return seeds;
}

// The text seed covers each class of string, with lookalikes such as leading zeros, signs and an
// octet of 256 for the IP check; UTF-16LE and mixed inputs follow it.
std::vector<std::pair<std::string, ByteVector>> string_seeds() {
  auto bytes = [](const std::string& s) { return ByteVector(s.begin(), s.end()); };
  ByteVector utf16;
  for (char c : std::string("http://example.com/payload.bin C:\\Windows\\System32")) {
    utf16.push_back(static_cast<std::uint8_t>(c));
    utf16.push_back(0);
  }
  return {
      {"text", bytes("GET http://example.com/a HTTPS://x.org ftp://h/ 192.168.1.1\n"
                     "01.002.0003.4 +1.+2.+3.+4 1.2.3.256 HKEY_LOCAL_MACHINE\\Software\\Run\n"
                     "C:\\Software\\Tools /usr/lib /etc/passwd powershell -enc\n"
                     "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY aGVsbG8gd29ybGQ= cmd.exe\n")},
      {"utf16le", utf16},
      {"mixed", [&] {
         // The leading byte puts the UTF-16LE text at an odd offset.
         ByteVector out = bytes("x");
         out.insert(out.end(), utf16.begin(), utf16.end());
         for (int i = 0; i < 64; ++i) out.push_back(static_cast<std::uint8_t>(i * 37));
         // The tail holds two bytes above 0x7E and a tab, which break one-byte runs.
         const ByteVector tail = bytes("caf\xC3\xA9 abc\tdef wallet.dat");
         out.insert(out.end(), tail.begin(), tail.end());
         return out;
       }()},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return EXIT_FAILURE;
  }
  const std::string root = argv[1];
  bool ok = true;
  // The mkdir results are ignored, so an existing folder is fine, and any real failure shows up
  // when the seeds are written.
  auto emit = [&](const std::string& harness, const std::vector<std::pair<std::string, ByteVector>>& seeds) {
    const std::string folder = root + "/" + harness;
    ::mkdir(root.c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    // write is called before ok is tested, so one failure does not stop the remaining seeds from
    // being written.
    for (const auto& [name, bytes] : seeds) ok = write(folder, "seed_" + name, bytes) && ok;
  };
  emit("fuzz_pe", pe_seeds());
  emit("fuzz_elf", elf_seeds());
  emit("fuzz_strings", string_seeds());
  if (!ok) std::fprintf(stderr, "could not write every seed under %s\n", root.c_str());
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
