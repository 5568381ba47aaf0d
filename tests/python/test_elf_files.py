"""analyze_file on real ELF files of all four class/byte-order combinations, checked against
pyelftools, and on truncated and mutated copies of them."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest
from elftools.elf.elffile import ELFFile

import vandrel
from malformed_support import analyze_copy, elf_structure_cuts, seeded_mutations

FRAGMENTS = ("execve", "system", "fork", "ptrace", "mprotect", "mmap", "dlopen", "socket", "bind")


def oracle(path):
    """(entries of the last SHT_SYMTAB, its suspicious names) as pyelftools reads the file."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        symtab = None
        for section in elf.iter_sections():
            if section["sh_type"] == "SHT_SYMTAB":
                symtab = section
        if symtab is None:
            return 0, []
        count = symtab["sh_size"] // symtab["sh_entsize"] if symtab["sh_entsize"] else 0
        link = symtab["sh_link"]
        strings = elf.get_section(link).data() if 0 < link < elf.num_sections() else b""
        names = []
        for symbol in symtab.iter_symbols():
            offset = symbol["st_name"]
            if offset >= len(strings) or 0x80 <= strings[offset] < 0xC0:
                continue  # no name: past the table, or inside a multi-byte character
            end = strings.find(b"\0", offset)
            name = strings[offset : end if end >= 0 else len(strings)].decode("utf-8")
            if any(fragment in name for fragment in FRAGMENTS):
                names.append(name)
        return count, names


def elf_score(entropy, k, m):
    if entropy > 7.8:
        e = 50.0
    elif entropy > 7.5:
        e = 42.5
    elif entropy > 7.2:
        e = 35.0
    else:
        e = entropy * 0.125 * 50.0 * 0.5
    s = 30.0 if k >= 5 else 21.0 if k >= 3 else min(k * 25.0, 100.0) * 0.3
    return min(e + s + (10.0 if m == 0 else 0.0), 100.0)


def check_against_oracle(path):
    """Compares one file; returns pyelftools' (count, names). The symbol count reaches Python
    only through the score, which adds 10.0 exactly when the count is 0."""
    count, names = oracle(path)
    result = vandrel.analyze_file(str(path))
    assert result.file_type == "ELF"
    assert result.suspicious_indicators == names, path
    assert result.threat_score == elf_score(result.entropy, len(names), count), path
    assert (result.import_count, result.export_count, result.section_count) == (0, 0, 0)
    assert result.max_section_entropy == 0.0
    return count, names


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def elf_files(root, pattern="*", limit=40, max_size=8 << 20):
    """A spread of up to `limit` ELF files under `root`, the same on every run."""
    found = sorted(
        p for p in Path(root).glob(pattern)
        if p.is_file() and not p.is_symlink() and p.stat().st_size <= max_size and is_elf(p)
    )
    step = max(1, len(found) // limit)
    return found[::step][:limit]


SYSTEM_GROUPS = {
    "usr-bin": ("/usr/bin", "*"),
    "x86_64-libraries": ("/usr/lib/x86_64-linux-gnu", "*.so*"),
    "i386-libraries": ("/usr/lib32", "*.so*"),
    "libc-debug-symbols": ("/usr/lib/debug/.build-id", "*/*.debug"),
    "s390x-libraries": ("/usr/s390x-linux-gnu/lib", "*.so*"),
    "powerpc-libraries": ("/usr/powerpc-linux-gnu/lib", "*.so*"),
}


@pytest.mark.parametrize("group", sorted(SYSTEM_GROUPS))
def test_installed_files_match_pyelftools(group):
    root, pattern = SYSTEM_GROUPS[group]
    files = elf_files(root, pattern)
    assert files, f"no ELF files under {root}"
    counts = [check_against_oracle(path)[0] for path in files]
    # Separate debug files keep the static symbol table. Whether an installed library is
    # stripped depends on its package, so the other groups are only held to the oracle.
    if group == "libc-debug-symbols":
        assert any(counts)


def test_stripped_executable_scores_the_missing_symbol_table():
    result = vandrel.analyze_file("/usr/bin/ls")
    assert result.suspicious_indicators == []
    assert result.threat_score == elf_score(result.entropy, 0, 0)
    assert oracle("/usr/bin/ls") == (0, [])


PROGRAM = r"""
#include <stdio.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

int Socket_count;
static int system_bind(int fd) { return fd + 1; }
int socket_helper(void) { return socket(AF_INET, SOCK_STREAM, 0); }
void *mmap_page(void) { return mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
int munmap_page(void *p) { return munmap(p, 4096); }

int main(int argc, char **argv) {
  if (argc > 5) {
    if (fork() == 0) execve(argv[0], argv, 0);
    return system_bind(socket_helper());
  }
  printf("%d\n", Socket_count);
  return 0;
}
"""

BUILDS = {
    "elf64-executable": ["-g"],
    "elf32-executable": ["-g", "-m32"],
    "elf64-static": ["-g", "-static"],
    "elf32-static": ["-g", "-m32", "-static"],
    "elf64-shared": ["-g", "-fPIC", "-shared"],
    "elf64-object": ["-g", "-c"],
    "elf32-object": ["-g", "-m32", "-c"],
}


def build(tmp_path, name, flags):
    source = tmp_path / "program.c"
    source.write_text(PROGRAM)
    output = tmp_path / name
    subprocess.run(["gcc", "-O0", *flags, str(source), "-o", str(output)], check=True)
    return output


@pytest.mark.parametrize("name", sorted(BUILDS))
def test_programs_built_with_symbols(tmp_path, name):
    path = build(tmp_path, name, BUILDS[name])
    count, names = check_against_oracle(path)
    assert count > 0
    for own in ("socket_helper", "mmap_page"):
        assert names.count(own) == 1
    assert names.count("system_bind") == 1  # matches two fragments, recorded once
    assert "munmap_page" not in names and "Socket_count" not in names
    if "-static" in BUILDS[name]:
        assert {"execve", "fork", "socket", "mmap"} <= set(names)

    stripped = tmp_path / (name + ".stripped")
    flags = ["--strip-debug"] if "-c" in BUILDS[name] else ["--strip-all"]
    subprocess.run(["strip", *flags, str(path), "-o", str(stripped)], check=True)
    if "-c" not in BUILDS[name]:
        result = vandrel.analyze_file(str(stripped))
        assert result.suspicious_indicators == []  # the dynamic symbols are not searched
        assert result.threat_score == elf_score(result.entropy, 0, 0)
    check_against_oracle(stripped)


LIBC_MEMBERS = ["execve.o", "fork.o", "socket.o", "socketpair.o", "bind.o", "system.o", "dlopen.o",
                "ptrace.o", "printf.o", "munmap.o"]


@pytest.mark.parametrize("arch", ["s390x", "powerpc"])
def test_big_endian_relocatable_objects(tmp_path, arch):
    """Members of Debian's cross libc.a: ELF64 (s390x) and ELF32 (powerpc), big-endian, each
    with a static symbol table and relocation sections."""
    archive = Path(f"/usr/{arch}-linux-gnu/lib/libc.a")
    members = subprocess.run(["ar", "t", str(archive)], check=True, capture_output=True,
                             text=True).stdout.split()
    chosen = sorted(set(LIBC_MEMBERS) | set(members[::150]))
    subprocess.run(["ar", "x", str(archive), *chosen], check=True, cwd=tmp_path)
    found = {}
    for member in chosen:
        found[member] = check_against_oracle(tmp_path / member)
    # A few members are empty objects without a symbol table; most have one.
    assert sum(1 for count, _ in found.values() if count) > len(chosen) // 2
    assert "execve" in found["execve.o"][1]
    assert found["fork.o"][1].count("fork") == 1 and "__libc_fork" in found["fork.o"][1]
    assert "socket" in found["socket.o"][1]
    assert found["munmap.o"][0] > 0 and found["munmap.o"][1] == []


# Hostile copies: every outcome is a record or a RuntimeError with one of the parser's forms.


def sample_files(tmp_path):
    yield build(tmp_path, "elf64", ["-g"]).read_bytes()
    yield build(tmp_path, "elf32", ["-g", "-m32"]).read_bytes()
    for arch in ("s390x", "powerpc"):
        subprocess.run(["ar", "x", f"/usr/{arch}-linux-gnu/lib/libc.a", "socket.o"], check=True,
                       cwd=tmp_path)
        yield (tmp_path / "socket.o").read_bytes()
        yield Path(f"/usr/{arch}-linux-gnu/lib/libresolv.so.2").read_bytes()


def test_truncations_never_crash(tmp_path):
    target = tmp_path / "cut"
    messages = set()
    for data in sample_files(tmp_path):
        cuts = set(range(4, 200)) | set(elf_structure_cuts(data))
        for cut in sorted(cuts):
            messages.add(analyze_copy(target, data[:cut]))
    assert "Malformed entity: Too small" in messages
    assert any(m and m.startswith("type is too big (") for m in messages)
    assert any(m and m.startswith("Buffer is too short for ") for m in messages)


@pytest.mark.parametrize("seed", range(4))
def test_seeded_mutations_never_crash(tmp_path, seed):
    target = tmp_path / "mutant"
    outcomes = {"accepted": 0, "rejected": 0}
    for index, data in enumerate(sample_files(tmp_path)):
        for mutant in seeded_mutations(data, seed * 100 + index, 150, header_bytes=256):
            outcomes["accepted" if analyze_copy(target, mutant) is None else "rejected"] += 1
    assert outcomes["accepted"] and outcomes["rejected"]
