"""Crafted worst-case inputs for analyze_file and extract_strings_from_file, each run in a fresh
interpreter that reports its wall time and peak resident memory.

    python benchmarks/worst_cases.py [--only NAME ...] [--scale 0.25]

Every case is a file that a hostile author can write: tables that claim the most the format
allows, chains that run to the end of the file, a single huge string, millions of strings, and
strings built to collide in a fixed-seed hash. The figures show that time and memory stay
proportional to the file size; nothing here passes or fails.
"""

import argparse
import itertools
import os
import random
import struct
import subprocess
import sys
import tempfile
import time

MiB = 1 << 20

# ---------------------------------------------------------------------------------------------
# PE images: headers at 0x80, one optional header (PE32), sections after it.

E_LFANEW = 0x80


def pe_image(sections, directories=(), size=0x400, number_of_sections=None, tail=b""):
    """A PE32 image. `sections` are (VirtualSize, VirtualAddress, SizeOfRawData,
    PointerToRawData); `directories` (index, rva, size) pairs; the file is `size` bytes, then
    `tail`."""
    table = E_LFANEW + 24 + 224
    out = bytearray(max(size, table + 40 * len(sections)))
    out[0:2] = b"MZ"
    struct.pack_into("<I", out, 0x3C, E_LFANEW)
    struct.pack_into("<I", out, E_LFANEW, 0x4550)
    count = len(sections) if number_of_sections is None else number_of_sections
    struct.pack_into("<HHIIIHH", out, E_LFANEW + 4, 0x14C, count, 0, 0, 0, 224, 0x102)
    opt = E_LFANEW + 24
    struct.pack_into("<H", out, opt, 0x10B)
    struct.pack_into("<II", out, opt + 32, 0x1000, 0x200)  # SectionAlignment, FileAlignment
    struct.pack_into("<I", out, opt + 92, 16)  # NumberOfRvaAndSizes
    for index, rva, length in directories:
        struct.pack_into("<II", out, opt + 96 + 8 * index, rva, length)
    for i, (vsize, va, raw_size, raw_ptr) in enumerate(sections):
        h = table + 40 * i
        out[h:h + 8] = b".data\0\0\0"
        struct.pack_into("<IIII", out, h + 8, vsize, va, raw_size, raw_ptr)
    return bytes(out) + tail


def pe_sections_at_limit(scale):
    # 65535 sections, the most NumberOfSections holds, in a file long enough to be accepted
    # (65535 x 40 bytes); every section spans the whole file and declares VirtualSize
    # 0xFFFFFFFF, so each is measured over the file plus 4 GiB of zero fill.
    size = 65535 * 40 + 0x10000
    sections = [(0xFFFFFFFF, 0x1000 * (i + 1), size - 0x400, 0x400) for i in range(65535)]
    image = pe_image(sections, size=size)
    return image[:size] if len(image) > size else image


def pe_virtual_size(scale):
    # One section of 64 MiB random bytes and VirtualSize 0xFFFFFFFF: 4 GiB of zero fill.
    raw = int(64 * MiB * scale) // 0x200 * 0x200
    return pe_image([(0xFFFFFFFF, 0x1000, raw, 0x400)], size=0x400) + random.Random(1).randbytes(raw)


def whole_file_section(size):
    return [(size, 0x1000, size, 0)]  # RVA 0x1000 + x is file offset x


def pe_import_descriptors_to_end(scale):
    # A descriptor table that never ends: valid descriptors, all naming one DLL and one
    # one-entry lookup list, up to the end of the file, where the next read fails.
    size = int(64 * MiB * scale) // 20 * 20
    image = bytearray(pe_image(whole_file_section(size), [(1, 0x1000 + 0x1000, 20)], size=size))
    image[0x800:0x806] = b"a.dll\0"
    struct.pack_into("<I", image, 0x900, 0x80000001)  # one import by ordinal, then zero
    descriptor = struct.pack("<IIIII", 0x1900, 0, 0, 0x1800, 0x1900)
    image[0x1000:] = descriptor * ((size - 0x1000) // 20)
    return bytes(image)


def pe_import_lookup_chains_to_end(scale):
    # Half the file is descriptors, half one lookup list of ordinal imports ending at the last
    # entry; descriptor i starts its list (and its IAT) i entries in, so the lists overlap and a
    # walk of each would cost (file size)^2.
    size = int(32 * MiB * scale) // 8 * 8
    image = bytearray(pe_image(whole_file_section(size), size=size))
    name = 0x800
    image[name:name + 6] = b"a.dll\0"
    descriptors = 0x1000
    lookup = size // 2
    count = (lookup - descriptors) // 20 - 1
    for i in range(count):
        rva = 0x1000 + lookup + 4 * i
        struct.pack_into("<IIIII", image, descriptors + 20 * i, rva, 0, 0, 0x1000 + name, rva)
    for at in range(lookup, size - 4, 4):
        struct.pack_into("<I", image, at, 0x80000001)
    struct.pack_into("<II", image, E_LFANEW + 24 + 96 + 8, 0x1000 + descriptors, 20)
    return bytes(image)


def pe_exports_2_32_names(scale):
    # An export directory declaring 2^32 - 1 names and addresses: more than the file can hold.
    size = 0x10000
    image = bytearray(pe_image(whole_file_section(size), [(0, 0x2000, 40)], size=size))
    struct.pack_into("<IIIII", image, 0x1000 + 20, 0xFFFFFFFF, 0xFFFFFFFF, 0x3000, 0x3000, 0x3000)
    return bytes(image)


def pe_exports_to_end(scale):
    # As many names as the file has bytes, tables overlapping and running to its end: each
    # entry selects address 0 (outside the export range), so all readable entries count.
    size = int(32 * MiB * scale)
    image = bytearray(pe_image(whole_file_section(size), [(0, 0x2000, 40)], size=size))
    struct.pack_into("<IIIII", image, 0x1000 + 20, size, size, 0x2000 + 0x100, 0x2000 + 0x100,
                     0x2000 + 0x100)
    return bytes(image)


# ---------------------------------------------------------------------------------------------
# ELF64 little-endian images.

def elf_header(e_phoff=0, e_shoff=0, e_phnum=0, e_shnum=0, e_shstrndx=0):
    out = bytearray(64)
    out[0:8] = b"\x7fELF\x02\x01\x01\x00"
    struct.pack_into("<HHIQQQIHHHHHH", out, 16, 2, 62, 1, 0, e_phoff, e_shoff, 0, 64, 56, e_phnum,
                     64, e_shnum, e_shstrndx)
    return out


def shdr(sh_type=0, offset=0, size=0, link=0, entsize=0):
    return struct.pack("<IIQQQQIIQQ", 0, sh_type, 0, 0, offset, size, link, 0, 0, entsize)


def elf_phnum_at_limit(scale):
    # 65535 program headers, all PT_LOAD, in a file just long enough to hold them.
    out = elf_header(e_phoff=64, e_phnum=65535)
    out += struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, 0, 0, 0x1000) * 65535
    return bytes(out)


def elf_shnum_at_limit(scale):
    # e_shnum 0 defers the count to sh_size of section header 0, which claims as many headers as
    # the file can hold (file size / 64); all are relocation sections spanning the whole table.
    size = int(64 * MiB * scale) // 64 * 64
    count = size // 64 - 1
    out = elf_header(e_shoff=64, e_shnum=0)
    out += struct.pack("<IIQQQQIIQQ", 0, 0, 0, 0, 0, count, 0, 0, 0, 0)
    out += shdr(4, 64, (count - 1) * 64 // 24 * 24, 0, 24) * (count - 1)
    return bytes(out)


def elf_symtab_size_overflow(scale):
    # sh_size 2^64 - 1 with sh_entsize 1: 2^64 - 1 entries of 24 bytes overflow 64 bits.
    out = elf_header(e_shoff=64, e_shnum=3)
    out += shdr() + shdr(2, 0, 0xFFFFFFFFFFFFFFFF, 2, 1) + shdr(3, 0, 1)
    return bytes(out)


def elf_symbols_into_one_string(scale):
    # Half the file is one string ending in "execve", the other half symbols that all name its
    # first byte: copying every name would take (file size)^2 / 48 bytes.
    size = int(16 * MiB * scale)
    text = b"a" * (size // 2 - 8) + b"execve"
    strtab = b"\0" + text + b"\0"
    count = (size // 2) // 24
    symbols = struct.pack("<IBBHQQ", 1, 0, 0, 0, 0, 0) * count
    shoff = 64 + len(strtab) + len(symbols)
    out = elf_header(e_shoff=shoff, e_shnum=3) + strtab + symbols
    out += shdr() + shdr(3, 64, len(strtab)) + shdr(2, 64 + len(strtab), len(symbols), 1, 24)
    return bytes(out)


# ---------------------------------------------------------------------------------------------
# Files for extract_strings_from_file.

def strings_single_run(scale):
    return b"A" * int(256 * MiB * scale)


def strings_ten_million(scale):
    count = int(10_000_000 * scale)
    return b"\n".join(b"%07x" % i for i in range(count))


def java_hash(text):
    h = 0
    for c in text:
        h = (31 * h + c) & 0xFFFFFFFF
    return h


def strings_colliding(scale):
    # "Aa" and "BB" have the same polynomial hash (31 * 'A' + 'a' == 31 * 'B' + 'B'), so every
    # string of 20 such pairs collides in a fixed-seed polynomial string hash: 2^20 strings with
    # one hash value. The set's hash is keyed per call, so these cost what random ones do.
    count = int((1 << 20) * scale)
    out = [b"".join(pairs) for pairs in itertools.islice(itertools.product((b"Aa", b"BB"), repeat=20), count)]
    assert len({java_hash(s) for s in out[:1000]}) == 1
    return b"\n".join(out)


def strings_random_like_colliding(scale):
    # The same number of 40-byte strings over the same letters, drawn at random.
    count = int((1 << 20) * scale)
    letters = bytes.maketrans(bytes(range(256)), bytes(b"AaBb"[i & 3] for i in range(256)))
    data = random.Random(7).randbytes(40 * count).translate(letters)
    return b"\n".join(data[40 * i:40 * (i + 1)] for i in range(count))


CASES = [
    ("pe: NumberOfSections 65535, VirtualSize 0xFFFFFFFF each", pe_sections_at_limit, "analyze"),
    ("pe: VirtualSize 0xFFFFFFFF over 64 MiB", pe_virtual_size, "analyze"),
    ("pe: import descriptors to end of file", pe_import_descriptors_to_end, "analyze"),
    ("pe: overlapping lookup chains to end of file", pe_import_lookup_chains_to_end, "analyze"),
    ("pe: export table declaring 2^32-1 names", pe_exports_2_32_names, "analyze"),
    ("pe: export tables of file-size entries to end", pe_exports_to_end, "analyze"),
    ("elf: e_phnum 65535", elf_phnum_at_limit, "analyze"),
    ("elf: section count at file size / 64", elf_shnum_at_limit, "analyze"),
    ("elf: sh_size * sh_entsize overflow", elf_symtab_size_overflow, "analyze"),
    ("elf: all symbols name one long string", elf_symbols_into_one_string, "analyze"),
    ("strings: one 256 MiB printable run", strings_single_run, "strings"),
    ("strings: 10 million distinct short strings", strings_ten_million, "strings"),
    ("strings: 2^20 strings colliding in a fixed hash", strings_colliding, "strings"),
    ("strings: 2^20 random strings of that shape", strings_random_like_colliding, "strings"),
]

# Runs in a fresh interpreter: the peak resident set (VmHWM) before and after the call.
CHILD = r"""
import sys, time, vandrel
def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
kind, path = sys.argv[1], sys.argv[2]
before = hwm()
start = time.perf_counter()
try:
    if kind == "analyze":
        r = vandrel.analyze_file(path)
        outcome = f"score {r.threat_score:.1f}, {len(r.suspicious_indicators)} indicators"
    else:
        r = vandrel.extract_strings_from_file(path)
        outcome = f"{r.total_strings} strings"
except RuntimeError as error:
    outcome = "RuntimeError: " + str(error)[:60]
elapsed = time.perf_counter() - start
print(elapsed, before, hwm(), outcome, sep="\t")
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", help="run only cases whose name contains one of these")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="scale the size-driven cases (default 1.0)")
    args = parser.parse_args()

    header = f"{'case':52} {'file MiB':>9} {'time s':>8} {'peak MiB':>9} {'added MiB':>9}  outcome"
    print(header)
    print("-" * len(header))
    with tempfile.TemporaryDirectory(prefix="vandrel-worst-") as folder:
        for name, make, kind in CASES:
            if args.only and not any(word in name for word in args.only):
                continue
            data = make(args.scale)
            path = os.path.join(folder, "case")
            with open(path, "wb") as f:
                f.write(data)
            del data
            size = os.path.getsize(path)
            done = subprocess.run([sys.executable, "-c", CHILD, kind, path], capture_output=True,
                                  text=True, timeout=600)
            if done.returncode != 0:
                print(f"{name:52} {size / MiB:9.1f}  FAILED: {done.stderr.strip()[-200:]}")
                continue
            elapsed, before, peak, outcome = done.stdout.strip().split("\t")
            print(f"{name:52} {size / MiB:9.1f} {float(elapsed):8.3f} {int(peak) / MiB:9.1f} "
                  f"{(int(peak) - int(before)) / MiB:9.1f}  {outcome}", flush=True)
            os.unlink(path)


if __name__ == "__main__":
    main()
