#!/usr/bin/python3
"""vandrel side by side with the tools analysts use, and with the machine's own limits, in one run.

The corpus comes from files a fresh Debian machine has or gets from Debian's packages
(scripts/setup.sh installs them):

  ELF   /usr/bin, /usr/lib/x86_64-linux-gnu, /usr/lib32 (gcc-multilib), the big-endian s390x and
        PowerPC C libraries (libc6-dev-*-cross) and libc6-dbg's debug files (large symbol tables);
  PE    MinGW-w64's DLLs, the signed EFI images of grub-efi-amd64-signed and
        shim-helpers-amd64-signed, pip's and setuptools' launchers, and programs and a DLL built
        here with MinGW-w64;
  large a 256 MiB ELF and a 256 MiB PE image (a real image with other files appended) and the
        64 MiB and 256 MiB string-extraction inputs of strings_vs_gnu.py.

Every group alternates its contenders round after round and reports medians of wall-clock and
CPU time (user + system of the measuring process, which for batch_analyze counts the workers
too). Each timed run follows an untimed run of the same contender (--no-warmup drops it): on a
virtual machine, memory that another process has just freed can cost several times more to touch
again while the host takes it back, so without it a contender that follows a memory-hungry one
pays for that one's memory. The machine is shared: when `uptime` shows a load near the core
count, the CPU figures are the steadier ones. Contenders:

  analyze_file       vandrel.analyze_file over every file of the group, one after the other;
  pefile / pyelftools the same measurements in Python: parse, imports, named exports, section
                     entropies and whole-file entropy (PE); static symbol table, suspicious names
                     and whole-file entropy (ELF); entropy with collections.Counter as pefile's
                     own get_entropy does;
  read+entropy       read_limit: open, read whole, close, four-table histogram, no analysis;
  read               read_limit: open, read whole, close;
  strings            extract_strings_from_file against GNU strings in both encodings and a
                     Python `re` equivalent (strings_vs_gnu.py's children);
  batch              batch_analyze against a loop of analyze_file (batch_vs_loop.py's pieces).

Writes a table to the console and a bar chart (matplotlib) with the date, machine and versions.

Run it under the interpreter the module was built for; pefile, pyelftools and matplotlib come
from Debian's /usr/lib/python3/dist-packages:

  cmake -S . -B build-311 -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 -DVANDREL_BUILD_BENCHMARKS=ON
  ninja -C build-311 vandrel read_limit
  /usr/bin/python3 benchmarks/run_all.py --build-dir build-311 --png docs/benchmarks.png
"""

import argparse
import collections
import datetime
import gc
import glob
import io
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20
DIST_PACKAGES = "/usr/lib/python3/dist-packages"

SUSPICIOUS_PE_IMPORTS = {
    "VirtualAlloc", "VirtualProtect", "CreateRemoteThread", "WriteProcessMemory",
    "ReadProcessMemory", "OpenProcess", "CreateProcess", "ShellExecute", "WinExec",
    "URLDownloadToFile", "InternetOpen", "GetProcAddress", "LoadLibrary", "SetWindowsHookEx",
    "GetAsyncKeyState",
}
SUSPICIOUS_ELF_SYMBOLS = ("execve", "system", "fork", "ptrace", "mprotect", "mmap", "dlopen",
                          "socket", "bind")


def import_module(build_dir):
    sys.path.insert(0, os.path.abspath(build_dir))
    sys.path.insert(0, HERE)
    if DIST_PACKAGES not in sys.path:
        sys.path.append(DIST_PACKAGES)
    global vandrel, pefile, ELFFile, strings_vs_gnu, batch_vs_loop
    import vandrel
    import pefile
    from elftools.elf.elffile import ELFFile
    import strings_vs_gnu
    import batch_vs_loop


# ---------------------------------------------------------------------------------------------
# The Python equivalents.

def counter_entropy(data, extra_zeros=0):
    """Shannon entropy with collections.Counter, the way pefile's SectionStructure.get_entropy
    computes it; extra_zeros appends that many zero bytes without building them."""
    length = len(data) + extra_zeros
    if length == 0:
        return 0.0
    occurrences = collections.Counter(data)
    if extra_zeros:
        occurrences[0] += extra_zeros
    entropy = 0.0
    for count in occurrences.values():
        p = count / length
        entropy -= p * math.log2(p)
    return entropy


PE_DIRECTORIES = None


def pefile_equivalent(path):
    global PE_DIRECTORIES
    if PE_DIRECTORIES is None:
        names = ("IMAGE_DIRECTORY_ENTRY_IMPORT", "IMAGE_DIRECTORY_ENTRY_EXPORT",
                 "IMAGE_DIRECTORY_ENTRY_SECURITY", "IMAGE_DIRECTORY_ENTRY_DEBUG",
                 "IMAGE_DIRECTORY_ENTRY_EXCEPTION")
        PE_DIRECTORIES = [pefile.DIRECTORY_ENTRY[n] for n in names]
    with open(path, "rb") as f:
        data = f.read()
    pe = pefile.PE(data=data, fast_load=True)
    pe.parse_data_directories(directories=PE_DIRECTORIES)
    imports = 0
    suspicious = []
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", ()):
        for imported in entry.imports:
            imports += 1
            if imported.name is not None and imported.name.decode("utf-8", "replace") in SUSPICIOUS_PE_IMPORTS:
                suspicious.append(imported.name)
    exports = 0
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        exports = sum(1 for symbol in pe.DIRECTORY_ENTRY_EXPORT.symbols if symbol.name)
    section_entropies = []
    for section in pe.sections:
        start, size = section.PointerToRawData, section.SizeOfRawData
        if start + size > len(data):
            continue
        extra = max(section.Misc_VirtualSize - size, 0)
        section_entropies.append(counter_entropy(data[start:start + size], extra))
    return (imports, exports, len(pe.sections), suspicious,
            max(section_entropies, default=0.0), counter_entropy(data))


def pyelftools_equivalent(path):
    with open(path, "rb") as f:
        data = f.read()
    elf = ELFFile(io.BytesIO(data))
    symtab = None
    for section in elf.iter_sections():
        if section["sh_type"] == "SHT_SYMTAB":
            symtab = section
    suspicious = []
    count = 0
    if symtab is not None:
        count = symtab.num_symbols()
        for symbol in symtab.iter_symbols():
            name = symbol.name
            if name and any(fragment in name for fragment in SUSPICIOUS_ELF_SYMBOLS):
                suspicious.append(name)
    return count, suspicious, counter_entropy(data)


# ---------------------------------------------------------------------------------------------
# The corpus.

def magic_files(patterns, magic, max_size, limit):
    found = []
    for pattern in patterns:
        for path in sorted(glob.glob(pattern, recursive=True)):
            if len(found) >= limit:
                return found
            try:
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                if os.path.getsize(path) > max_size:
                    continue
                with open(path, "rb") as f:
                    if f.read(len(magic)) != magic:
                        continue
            except OSError:
                continue
            found.append(path)
    return found


MINGW_PROGRAM = r"""
#include <windows.h>
#include <stdio.h>
__declspec(dllexport) int triage_probe(int x) { return x * 3; }
int main(void) {
  HMODULE k = LoadLibraryA("kernel32.dll");
  FARPROC f = GetProcAddress(k, "VirtualAlloc");
  void *p = VirtualAlloc(NULL, 4096, MEM_COMMIT, PAGE_READWRITE);
  printf("%p %p %p\n", (void *)k, (void *)f, p);
  return 0;
}
"""


def mingw_builds(workdir):
    """Programs and a DLL built here with MinGW-w64, 64-bit and 32-bit."""
    source = os.path.join(workdir, "probe.c")
    with open(source, "w") as f:
        f.write(MINGW_PROGRAM)
    built = []
    for compiler in ("x86_64-w64-mingw32-gcc", "i686-w64-mingw32-gcc"):
        if shutil.which(compiler) is None:
            continue
        for suffix, extra in ((".exe", ["-O2"]), (".dll", ["-O2", "-shared"]),
                              ("-static.exe", ["-O2", "-static"])):
            out = os.path.join(workdir, compiler.split("-")[0] + "-probe" + suffix)
            if subprocess.run([compiler, *extra, source, "-o", out], capture_output=True).returncode == 0:
                built.append(out)
    return built


def corpus(workdir, quick):
    per_group = 40 if quick else 120
    elf_groups = {
        "/usr/bin": ["/usr/bin/*"],
        "/usr/lib": ["/usr/lib/x86_64-linux-gnu/*.so*"],
        "32-bit": ["/usr/lib32/*.so*", "/usr/lib32/**/*.so*"],
        "big-endian": ["/usr/s390x-linux-gnu/lib/*.so*", "/usr/powerpc-linux-gnu/lib/*.so*",
                       "/usr/s390x-linux-gnu/lib/*.o", "/usr/powerpc-linux-gnu/lib/*.o"],
        "debug symbols": ["/usr/lib/debug/.build-id/*/*.debug"],
    }
    elf = []
    for patterns in elf_groups.values():
        elf += magic_files(patterns, b"\x7fELF", 16 * MIB, per_group // 2 if quick else per_group)
    purelib = sysconfig.get_paths()["purelib"]
    pe_patterns = ["/usr/lib/gcc/x86_64-w64-mingw32/*/*.dll", "/usr/lib/gcc/i686-w64-mingw32/*/*.dll",
                   "/usr/x86_64-w64-mingw32/lib/*.dll", "/usr/i686-w64-mingw32/lib/*.dll",
                   "/usr/lib/grub/x86_64-efi-signed/*.efi.signed", "/usr/lib/shim/*.efi*",
                   os.path.join(DIST_PACKAGES, "pip/_vendor/distlib/*.exe"),
                   os.path.join(DIST_PACKAGES, "setuptools/*.exe"),
                   os.path.join(purelib, "pip/_vendor/distlib/*.exe")]
    pe = magic_files(pe_patterns, b"MZ", 64 * MIB, 400) + mingw_builds(workdir)
    return sorted(set(elf)), sorted(set(pe))


def large_image(workdir, name, head, size):
    """A real image followed by other files of /usr/lib up to `size` bytes: the headers still
    describe the image at the start, and the rest is trailing data that every pass reads."""
    path = os.path.join(workdir, name)
    with open(path, "wb") as out:
        with open(head, "rb") as f:
            out.write(f.read())
        written = out.tell()
        for source in strings_vs_gnu.regular_files(["/usr/lib"]):
            if written >= size:
                break
            try:
                with open(source, "rb") as f:
                    chunk = f.read(size - written)
            except OSError:
                continue
            out.write(chunk)
            written += len(chunk)
    return path


def warm(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(16 * MIB):
                pass


# ---------------------------------------------------------------------------------------------
# Timing.

def timed(function):
    gc.collect()
    wall, cpu = time.perf_counter(), time.process_time()
    function()
    return time.perf_counter() - wall, time.process_time() - cpu


def analyze_loop(paths):
    for path in paths:
        try:
            vandrel.analyze_file(path)
        except (ValueError, RuntimeError):
            pass


def python_loop(function, paths):
    for path in paths:
        try:
            function(path)
        except Exception:  # the Python parsers refuse some images the module accepts, and back
            pass


def read_limit(helper, mode, paths):
    proc = subprocess.run([helper, mode], input="\n".join(paths).encode(), capture_output=True,
                          check=True)
    result = json.loads(proc.stdout)
    return result["seconds"], result["cpu"]


class Group:
    """One comparison: contenders that each time the same work, alternated round by round."""

    def __init__(self, title, size, count):
        self.title, self.size, self.count = title, size, count
        self.contenders = {}
        self.walls = collections.defaultdict(list)
        self.cpus = collections.defaultdict(list)

    def add(self, name, run):
        self.contenders[name] = run

    def measure(self, rounds, warmup=True):
        names = list(self.contenders)
        for round_index in range(rounds):
            shift = round_index % len(names)
            for name in names[shift:] + names[:shift]:
                if warmup:
                    self.contenders[name]()
                wall, cpu = self.contenders[name]()
                self.walls[name].append(wall)
                self.cpus[name].append(cpu)
        return self

    def wall(self, name):
        return statistics.median(self.walls[name])

    def cpu(self, name):
        return statistics.median(self.cpus[name])


def print_group(group, reference, ratios):
    print(f"\n{group.title}: {group.count} file(s), {group.size / MIB:.1f} MiB, "
          f"median of {len(group.walls[reference])} rounds")
    print(f"  {'contender':<22} {'wall s':>9} {'MB/s':>9} {'CPU s':>9} {'MB/s':>9}")
    for name in group.contenders:
        w, c = group.wall(name), group.cpu(name)
        print(f"  {name:<22} {w:9.4f} {group.size / w / 1e6:9.1f} {c:9.4f} {group.size / c / 1e6:9.1f}")
    for other, label in ratios:
        print(f"  {reference} vs {other}: {label} "
              f"{group.wall(other) / group.wall(reference):.2f}x wall, "
              f"{group.cpu(other) / group.cpu(reference):.2f}x CPU")


def check_agreement(pe, elf):
    """Counts of the module and the Python equivalents on the same files."""
    agree = disagree = 0
    for path in pe:
        try:
            r = vandrel.analyze_file(path)
            imports, exports, sections, suspicious, _, _ = pefile_equivalent(path)
        except Exception:
            continue
        same = (r.import_count, r.export_count, r.section_count, len(r.suspicious_indicators)) == \
            (imports, exports, sections, len(suspicious))
        agree, disagree = agree + same, disagree + (not same)
    for path in elf:
        try:
            r = vandrel.analyze_file(path)
            _, suspicious, _ = pyelftools_equivalent(path)
        except Exception:
            continue
        same = len(r.suspicious_indicators) == len(suspicious)
        agree, disagree = agree + same, disagree + (not same)
    return agree, disagree


# ---------------------------------------------------------------------------------------------
# Report.

def environment(helper_dir):
    def first_line(argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            return "?"
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    import elftools
    return {
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "machine": f"{model}, {os.cpu_count()} logical CPUs, Linux {platform.release()}",
        "load": "load average %.2f %.2f %.2f" % os.getloadavg(),
        "versions": (f"Python {platform.python_version()}, pefile {pefile.__version__}, "
                     f"pyelftools {elftools.__version__}, "
                     f"{first_line(['strings', '--version'])}"),
    }


def chart(path, rows, env):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    labels = [r[0] for r in rows]
    values = [r[1] for r in rows]
    colours = [r[2] for r in rows]
    fig, ax = plt.subplots(figsize=(10, 0.38 * len(rows) + 1.8))
    bars = ax.barh(range(len(rows)), values, color=colours)
    ax.set_yticks(range(len(rows)), labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel("throughput, MB/s of input (CPU time, median; log scale)")
    for bar, value in zip(bars, values):
        ax.text(bar.get_width() * 1.05, bar.get_y() + bar.get_height() / 2, f"{value:,.0f}",
                va="center", fontsize=7)
    ax.set_xlim(right=max(values) * 4)
    ax.set_title(f"vandrel side by side, {env['date']}\n{env['machine']}\n{env['versions']}",
                 fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"\nchart written to {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="build-311",
                        help="build directory with the module and benchmarks/read_limit")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per group (default 5)")
    parser.add_argument("--quick", action="store_true", help="smaller corpus, 3 rounds, 64 MiB only")
    parser.add_argument("--no-warmup", dest="warmup", action="store_false",
                        help="time every run, without an untimed run of the same contender first")
    parser.add_argument("--png", help="write the bar chart here (e.g. docs/benchmarks.png)")
    parser.add_argument("--workdir", help="where to build the large inputs (default: a temporary dir)")
    args = parser.parse_args()
    if args.quick:
        args.rounds = min(args.rounds, 3)
    import_module(args.build_dir)
    helper = os.path.join(os.path.abspath(args.build_dir), "benchmarks", "read_limit")
    if not os.access(helper, os.X_OK):
        sys.exit(f"{helper} is missing: configure with -DVANDREL_BUILD_BENCHMARKS=ON and build read_limit")

    workdir = args.workdir or tempfile.mkdtemp(prefix="vandrel-run-all-")
    os.makedirs(workdir, exist_ok=True)
    env = environment(args.build_dir)
    print(f"{env['date']}  {env['machine']}\n{env['versions']}\n{env['load']} (at start)")
    print("every timed run follows an untimed run of the same contender" if args.warmup
          else "no untimed runs (--no-warmup)")
    chart_rows = []
    targets = []
    try:
        elf, pe = corpus(workdir, args.quick)
        warm(elf + pe)
        agree, disagree = check_agreement(pe, elf)
        print(f"corpus: {len(elf)} ELF and {len(pe)} PE files; module and Python equivalents "
              f"agree on the counts of {agree} file(s), differ on {disagree}")

        # analyze_file against the Python parsers and the machine's limits.
        for kind, paths, python_name, python_function, colour in (
                ("PE", pe, "pefile", pefile_equivalent, "tab:orange"),
                ("ELF", elf, "pyelftools", pyelftools_equivalent, "tab:green")):
            size = sum(os.path.getsize(p) for p in paths)
            group = Group(f"analyze_file on {kind} files", size, len(paths))
            group.add("analyze_file", lambda paths=paths: timed(lambda: analyze_loop(paths)))
            group.add(python_name, lambda paths=paths, f=python_function:
                      timed(lambda: python_loop(f, paths)))
            group.add("read+entropy (limit)", lambda paths=paths: read_limit(helper, "entropy", paths))
            group.add("read (limit)", lambda paths=paths: read_limit(helper, "read", paths))
            group.measure(args.rounds, args.warmup)
            print_group(group, "analyze_file", [(python_name, "speed-up"),
                                                ("read+entropy (limit)", "share of the limit")])
            vs_python = group.cpu(python_name) / group.cpu("analyze_file")
            share = group.cpu("read+entropy (limit)") / group.cpu("analyze_file")
            targets.append((f"analyze_file vs {python_name} ({kind})", vs_python,
                            150 if kind == "PE" else 50, "x"))
            targets.append((f"analyze_file share of read+entropy ({kind})", share * 100, 70, "%"))
            for name, c in (("analyze_file", "tab:blue"), (python_name, colour),
                            ("read+entropy (limit)", "tab:gray"), ("read (limit)", "silver")):
                chart_rows.append((f"{kind} corpus: {name}", size / group.cpu(name) / 1e6, c))

        # 256 MiB images through analyze_file.
        big_size = 64 * MIB if args.quick else 256 * MIB
        libc = "/usr/lib/x86_64-linux-gnu/libc.so.6"
        big_pe_head = max(pe, key=os.path.getsize)
        for kind, head in (("ELF", libc), ("PE", big_pe_head)):
            big = large_image(workdir, f"large.{kind.lower()}", head, big_size)
            warm([big])
            group = Group(f"analyze_file on one {big_size // MIB} MiB {kind} image", big_size, 1)
            group.add("analyze_file", lambda big=big: timed(lambda: vandrel.analyze_file(big)))
            group.add("read+entropy (limit)", lambda big=big: read_limit(helper, "entropy", [big]))
            group.add("read (limit)", lambda big=big: read_limit(helper, "read", [big]))
            group.measure(args.rounds, args.warmup)
            print_group(group, "analyze_file", [("read+entropy (limit)", "share of the limit")])
            targets.append((f"{big_size // MIB} MiB {kind} through analyze_file, GB/s (CPU)",
                            big_size / group.cpu("analyze_file") / 1e9, 2, " GB/s"))
            chart_rows.append((f"{big_size // MIB} MiB {kind}: analyze_file",
                               big_size / group.cpu("analyze_file") / 1e6, "tab:blue"))
            chart_rows.append((f"{big_size // MIB} MiB {kind}: read+entropy (limit)",
                               big_size / group.cpu("read+entropy (limit)") / 1e6, "tab:gray"))
            os.unlink(big)

        # String extraction against GNU strings and Python re.
        child_env = dict(os.environ)
        child_env["PYTHONPATH"] = os.pathsep.join(
            [os.path.abspath(args.build_dir), child_env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
        for size_mib in ((64,) if args.quick else (64, 256)):
            path = os.path.join(workdir, f"strings-{size_mib}MiB.bin")
            strings_vs_gnu.build_input(path, size_mib * MIB)
            warm([path])
            group = Group(f"extract_strings_from_file on {size_mib} MiB", size_mib * MIB, 1)
            for name in ("vandrel", "gnu", "python-re"):
                group.add(name, lambda name=name: strings_vs_gnu.measure(
                    name, path, sys.executable, child_env)[:2])
            group.measure(args.rounds, args.warmup)
            print_group(group, "vandrel", [("gnu", "speed-up over both GNU passes"),
                                           ("python-re", "speed-up over Python re")])
            targets.append((f"strings {size_mib} MiB vs GNU (both passes)",
                            group.cpu("gnu") / group.cpu("vandrel"), 5, "x"))
            targets.append((f"strings {size_mib} MiB vs Python re",
                            group.cpu("python-re") / group.cpu("vandrel"), 15, "x"))
            for name, label, c in (("vandrel", "extract_strings_from_file", "tab:blue"),
                                   ("gnu", "GNU strings, both encodings", "tab:red"),
                                   ("python-re", "Python re", "tab:purple")):
                chart_rows.append((f"strings {size_mib} MiB: {label}",
                                   size_mib * MIB / group.cpu(name) / 1e6, c))
            os.unlink(path)

        # batch_analyze against a loop of analyze_file.
        limit = 600 if args.quick else 0
        batch_elf, batch_pe = batch_vs_loop.collect_files(16 * MIB)
        paths = batch_pe + batch_elf
        if limit:
            paths = paths[:limit]
        size = batch_vs_loop.warm(paths)
        vandrel.batch_analyze(paths[:8])  # start the pool
        group = Group("batch_analyze vs a loop of analyze_file", size, len(paths))
        group.add("batch_analyze", lambda: timed(lambda: vandrel.batch_analyze(paths)))
        group.add("analyze_file loop", lambda: timed(lambda: batch_vs_loop.loop(paths)))
        group.measure(args.rounds, args.warmup)
        print_group(group, "batch_analyze", [("analyze_file loop", "speed-up")])
        targets.append(("batch_analyze vs loop (wall)",
                        group.wall("analyze_file loop") / group.wall("batch_analyze"), 1.8, "x"))
        chart_rows.append(("system files: batch_analyze (wall)", size / group.wall("batch_analyze") / 1e6, "tab:blue"))
        chart_rows.append(("system files: analyze_file loop (wall)",
                           size / group.wall("analyze_file loop") / 1e6, "tab:cyan"))
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)

    print(f"\n{'%.2f %.2f %.2f' % os.getloadavg()} load average at the end; "
          f"{os.cpu_count()} logical CPUs")
    print(f"\n{'target':<52} {'measured':>12} {'goal':>10}")
    for name, value, goal, unit in targets:
        mark = "met" if value >= goal else "MISSED"
        print(f"{name:<52} {value:>10.2f}{unit:<2} {goal:>8}{unit:<2} {mark}")
    if args.png:
        os.makedirs(os.path.dirname(os.path.abspath(args.png)), exist_ok=True)
        chart(args.png, chart_rows, env)


if __name__ == "__main__":
    main()
