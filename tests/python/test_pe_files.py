"""Real PE files through vandrel.analyze_file, checked against pefile, and truncated copies."""

import collections
import glob
import hashlib
import math
import os
import re
import shutil
import subprocess
import sys

import pytest

import vandrel
from malformed_support import analyze_copy, pe_structure_cuts, seeded_mutations

pefile = pytest.importorskip("pefile")

SUSPICIOUS = {
    "VirtualAlloc", "VirtualProtect", "CreateRemoteThread", "WriteProcessMemory",
    "ReadProcessMemory", "OpenProcess", "CreateProcess", "ShellExecute", "WinExec",
    "URLDownloadToFile", "InternetOpen", "GetProcAddress", "LoadLibrary",
    "SetWindowsHookEx", "GetAsyncKeyState",
}

PROGRAM_C = r"""
#include <windows.h>
int main(int argc, char **argv) {
    void *p = VirtualAlloc(NULL, 4096, MEM_COMMIT, PAGE_READWRITE);
    HMODULE m = LoadLibraryA(argv[0]);
    HANDLE t = argc > 5 ? CreateRemoteThread(NULL, NULL, 0, NULL, NULL, 0, NULL) : NULL;
    return p != NULL && m != NULL && t == NULL;
}
"""

DLL_C = r"""
int alpha(void) { return 1; }
int beta(void) { return 2; }
int gamma_(void) { return 3; }
int hidden_one(void) { return 4; }
int hidden_two(void) { return 5; }
"""

# Three exports by name, two by ordinal only.
DLL_DEF = """LIBRARY demo
EXPORTS
  alpha @1
  beta @2
  gamma=gamma_ @3
  hidden_one @10 NONAME
  hidden_two @11 NONAME
"""

# How pefile's view is reduced to the quantities vandrel reports. pefile and vandrel agree on
# these files; by design they differ on hostile ones, which these real files are not:
# - pefile keeps an import whose hint/name RVA maps nowhere (with an empty name); vandrel drops it.
# - pefile counts every named forwarder; vandrel counts a forwarder only when its text is valid
#   UTF-8 with a '.' that is not its last character (and digits after ".#").
# - pefile stops at damaged tables and reports what it read; vandrel rejects the file when an
#   import, debug, x64 exception or certificate structure is damaged.
# - vandrel's named exports use the ordinal table as a zero-based index into the address table,
#   with no Ordinal Base; pefile reports ordinals with the base added, which changes no count.


def pefile_view(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"],
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"],
    ])
    names = [imp.name.decode() if imp.name else None
             for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
             for imp in entry.imports]
    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    named = sum(1 for s in exports.symbols if s.name) if exports else 0
    view = {
        "import_count": len(names),
        "export_count": named,
        "section_count": pe.FILE_HEADER.NumberOfSections,
        "suspicious": [n for n in names if n in SUSPICIOUS],
    }
    pe.close()
    return view


def section_entropy_max(path):
    """Largest entropy of a section's raw bytes followed by VirtualSize - SizeOfRawData zeros."""
    data = open(path, "rb").read()
    pe = pefile.PE(data=data, fast_load=True)
    best = 0.0
    for s in pe.sections:
        start, size = s.PointerToRawData, s.SizeOfRawData
        if start + size > len(data):
            continue
        counts = collections.Counter(data[start:start + size])
        total = size
        if s.Misc_VirtualSize > size:
            counts[0] += s.Misc_VirtualSize - size
            total = s.Misc_VirtualSize
        value = 0.0
        for byte in sorted(counts):
            p = counts[byte] / total
            value -= p * math.log2(p)
        best = max(best, value)
    return best


def assert_matches_pefile(path):
    result = vandrel.analyze_file(str(path))
    view = pefile_view(str(path))
    assert result.file_type == "PE"
    assert result.import_count == view["import_count"]
    assert result.export_count == view["export_count"]
    assert result.section_count == view["section_count"]
    assert result.suspicious_indicators == view["suspicious"]
    assert result.max_section_entropy == pytest.approx(section_entropy_max(path), rel=1e-12)
    return result


def compile_mingw(compiler, tmp_dir, name, source, extra=()):
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} is not installed")
    c_file = tmp_dir / f"{name}.c"
    c_file.write_text(source)
    out = tmp_dir / name
    subprocess.run([compiler, "-O1", "-o", str(out), str(c_file), *extra], check=True)
    return out


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """Programs and a DLL cross-compiled once per module, keyed by name; absent when the
    compiler is missing."""
    tmp = tmp_path_factory.mktemp("mingw")
    files = {}
    for compiler, tag in (("x86_64-w64-mingw32-gcc", "64"), ("i686-w64-mingw32-gcc", "32")):
        if shutil.which(compiler) is None:
            continue
        files[f"program{tag}"] = compile_mingw(compiler, tmp, f"program{tag}.exe", PROGRAM_C)
        (tmp / "demo.def").write_text(DLL_DEF)
        files[f"dll{tag}"] = compile_mingw(compiler, tmp, f"demo{tag}.dll", DLL_C,
                                           ("-shared", str(tmp / "demo.def")))
    return files


def built_file(built, key):
    if key not in built:
        pytest.skip(f"no MinGW-w64 compiler for {key}")
    return built[key]


@pytest.mark.parametrize("key", ["program64", "program32"])
def test_mingw_program_imports(built, key):
    result = assert_matches_pefile(built_file(built, key))
    assert "VirtualAlloc" in result.suspicious_indicators
    assert "CreateRemoteThread" in result.suspicious_indicators
    # LoadLibraryA carries a character-set suffix: no match for "LoadLibrary".
    assert "LoadLibraryA" not in result.suspicious_indicators
    assert "LoadLibrary" not in result.suspicious_indicators
    assert result.export_count == 0


@pytest.mark.parametrize("key", ["dll64", "dll32"])
def test_mingw_dll_exports_by_name_only(built, key):
    result = assert_matches_pefile(built_file(built, key))
    assert result.export_count == 3


def distinct_files(patterns):
    seen, files = set(), []
    for pattern in patterns:
        for path in sorted(glob.glob(pattern)):
            digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
            if digest not in seen:
                seen.add(digest)
                files.append(path)
    return files


def launcher_executables():
    roots = {os.path.dirname(os.path.dirname(pytest.__file__))}
    roots.update(p for p in sys.path if p.endswith("-packages"))
    roots.update(glob.glob(os.path.expanduser("~/.pyenv/versions/*/lib/python3*/site-packages")))
    patterns = []
    for root in sorted(roots):
        patterns.append(os.path.join(root, "pip", "_vendor", "distlib", "*.exe"))
        patterns.append(os.path.join(root, "setuptools", "*.exe"))
    return distinct_files(patterns)


EFI_IMAGES = distinct_files([
    "/usr/lib/grub/x86_64-efi-signed/*.efi.signed",
    "/usr/lib/shim/*.efi.signed",
])


def test_launcher_executables():
    launchers = launcher_executables()
    if not launchers:
        pytest.skip("no pip or setuptools launcher executables on this machine")
    for path in launchers:
        assert_matches_pefile(path)


@pytest.mark.parametrize("path", EFI_IMAGES or [pytest.param(None, marks=pytest.mark.skip(
    reason="no signed EFI images installed (grub-efi-amd64-signed, shim-helpers-amd64-signed)"))])
def test_signed_efi_images(path):
    pe = pefile.PE(path, fast_load=True)
    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
    assert security.Size > 0, "expected an attribute certificate table"
    assert_matches_pefile(path)


def truncation_subjects(built):
    subjects = [built[k] for k in ("program64", "dll32") if k in built]
    subjects += launcher_executables()[:1]
    subjects += EFI_IMAGES[:1]
    return subjects


def test_truncated_files_end_in_a_result_or_a_parser_message(built, tmp_path):
    subjects = truncation_subjects(built)
    if not subjects:
        pytest.skip("no real PE files available")
    target = tmp_path / "cut.exe"
    for subject in subjects:
        data = open(subject, "rb").read()
        messages = {analyze_copy(target, data[:length]) for length in pe_structure_cuts(data)}
        assert any(m and m.startswith("type is too big (") for m in messages), subject


@pytest.mark.parametrize("seed", range(3))
def test_seeded_mutations_end_in_a_result_or_a_parser_message(built, tmp_path, seed):
    subjects = truncation_subjects(built)
    if not subjects:
        pytest.skip("no real PE files available")
    target = tmp_path / "mutant.exe"
    outcomes = collections.Counter()
    for index, subject in enumerate(subjects):
        data = open(subject, "rb").read()
        for mutant in seeded_mutations(data, seed * 100 + index, 120, header_bytes=1024):
            outcomes["accepted" if analyze_copy(target, mutant) is None else "rejected"] += 1
    assert outcomes["accepted"] and outcomes["rejected"], outcomes


def test_signed_image_cut_inside_its_certificate_table_fails(tmp_path):
    if not EFI_IMAGES:
        pytest.skip("no signed EFI images installed")
    data = open(EFI_IMAGES[0], "rb").read()
    pe = pefile.PE(data=data, fast_load=True)
    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
    assert security.VirtualAddress + security.Size <= len(data)
    for length in (security.VirtualAddress + 4, security.VirtualAddress + security.Size - 1):
        target = tmp_path / "cut.efi"
        target.write_bytes(data[:length])
        with pytest.raises(RuntimeError) as caught:
            vandrel.analyze_file(str(target))
        assert re.fullmatch(r"type is too big \(\d+\) for \d+", str(caught.value))
