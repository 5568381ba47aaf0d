"""Malformed copies of real PE and ELF files: truncations at every structure boundary and seeded
byte mutations, and the check that each ends in a record or in one of the parser's messages."""

import random
import re

import vandrel

# Every text a rejected image can carry; anything else (another exception, an internal fault, a
# crash) is a finding.
PARSER_MESSAGE = re.compile(
    r"(Malformed entity: .+"
    r"|Invalid magic number: 0x[0-9a-f]+"
    r"|Buffer is too short for \d+ .+"
    r"|type is too big \(\d+\) for \d+"
    r"|bad offset \d+"
    r"|bad input .+ \(\d+\))",
    re.DOTALL,
)


def analyze_copy(path, data):
    """Writes `data` to `path` and analyses it: None for a record, else the parser's message."""
    path.write_bytes(bytes(data))
    try:
        vandrel.analyze_file(str(path))
    except ValueError as error:
        # Only a cut that removed the magic number makes the file unrecognised.
        assert str(error) == "Unsupported file type" and len(data) < 4, (len(data), str(error))
        return str(error)
    except RuntimeError as error:
        assert PARSER_MESSAGE.fullmatch(str(error)), str(error)
        return str(error)
    return None


def around(*edges):
    """Each edge and the bytes on either side of it."""
    return {e + d for e in edges for d in (-1, 0, 1)}


def pe_structure_cuts(data):
    """File lengths ending at, inside and just past each header, table and section of a PE file."""
    import pefile

    pe = pefile.PE(data=data, fast_load=True)
    cuts = around(0x3C, 0x40, 128)
    nt = pe.DOS_HEADER.e_lfanew
    opt = nt + 24
    table = opt + pe.FILE_HEADER.SizeOfOptionalHeader
    cuts |= around(nt, nt + 4, opt, opt + 2, opt + 96, opt + 112, table)
    cuts |= {nt + 23, opt + 60}
    for i in range(pe.FILE_HEADER.NumberOfSections):
        cuts |= around(table + 40 * i, table + 40 * i + 20, table + 40 * (i + 1))
    for s in pe.sections:
        cuts |= around(s.PointerToRawData, s.PointerToRawData + s.SizeOfRawData)
    for index, directory in enumerate(pe.OPTIONAL_HEADER.DATA_DIRECTORY):
        if directory.VirtualAddress == 0:
            continue
        start = (directory.VirtualAddress if index == 4  # a file offset, not an RVA
                 else pe.get_offset_from_rva(directory.VirtualAddress))
        if start is None:
            continue
        cuts |= around(start, start + 8, start + 20, start + 40, start + directory.Size)
        cuts.add(start + directory.Size // 2)
    pe.close()
    return within(cuts, data)


def elf_structure_cuts(data):
    """File lengths ending at, inside and just past the file header, each program and section
    header, each segment and each section's contents of an ELF file."""
    import io

    from elftools.elf.elffile import ELFFile

    elf = ELFFile(io.BytesIO(data))
    header = elf.header
    cuts = around(4, 5, 6, 16, header["e_ehsize"])
    for i in range(header["e_phnum"]):
        cuts |= around(header["e_phoff"] + i * header["e_phentsize"])
    cuts |= around(header["e_phoff"] + header["e_phnum"] * header["e_phentsize"])
    for i in range(header["e_shnum"]):
        cuts |= around(header["e_shoff"] + i * header["e_shentsize"])
    cuts |= around(header["e_shoff"] + header["e_shnum"] * header["e_shentsize"])
    for segment in elf.iter_segments():
        cuts |= around(segment["p_offset"], segment["p_offset"] + segment["p_filesz"])
    for section in elf.iter_sections():
        if section["sh_type"] != "SHT_NOBITS":
            cuts |= around(section["sh_offset"], section["sh_offset"] + section["sh_size"])
            cuts.add(section["sh_offset"] + section["sh_size"] // 2)
    return within(cuts, data)


def within(cuts, data):
    """The cuts that shorten the file, with an even spread over the rest of it."""
    grid = range(0, len(data), max(1, len(data) // 64))
    return sorted(c for c in cuts.union(grid) if 0 <= c < len(data))


def seeded_mutations(data, seed, count, header_bytes=512):
    """`count` copies of `data`, each with 1 to 8 bytes changed, the same for the same seed. Half
    of the changes hit the first `header_bytes` bytes, where they reach the most structure;
    the magic number (first 4 bytes) is kept, so that every copy reaches the parser."""
    rng = random.Random(seed)
    for _ in range(count):
        mutant = bytearray(data)
        for _ in range(rng.randint(1, 8)):
            limit = min(header_bytes, len(mutant)) if rng.random() < 0.5 else len(mutant)
            at = rng.randrange(4, limit)
            mutant[at] = rng.choice((0, 0xFF, 0x80, 0x7F, rng.randrange(256)))
        yield mutant
