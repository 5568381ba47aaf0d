#!/usr/bin/env python3
"""Throughput and peak memory of vandrel.extract_strings_from_file against GNU strings and re.

Builds inputs of the requested sizes by concatenating real files of this machine (binaries from
/usr/bin and /usr/lib, text from /usr/share), then measures, alternating the contenders on each
repetition:

  vandrel   extract_strings_from_file(path) in a fresh interpreter (read, both scans, set,
            classification), timed inside the process around the call;
  gnu       `strings -a -n 4` followed by `strings -a -n 4 -e l`, output to /dev/null, timed
            from outside around the two processes;
  python-re the same extraction and classification written with `re` in a fresh interpreter,
            timed inside the process (read included).

Both wall-clock and CPU time (user + system) are reported: on a shared machine the CPU time is
the steadier figure. Peak memory is each child's ru_maxrss from os.wait4 (for gnu, the larger
of its two passes).
The vandrel and python-re results are checked against each other (total and category counts).

Example:
  PYENV_VERSION=3.10.13 python3.10 benchmarks/strings_vs_gnu.py --build-dir build
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20

VANDREL_CHILD = r"""
import json, sys, time
import vandrel
path = sys.argv[1]
start, cpu = time.perf_counter(), time.process_time()
r = vandrel.extract_strings_from_file(path)
seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
print(json.dumps({"seconds": seconds, "cpu": cpu, "counts": [r.total_strings, r.encoded_strings, len(r.urls),
                  len(r.ips), len(r.registry_keys), len(r.suspicious_strings), len(r.file_paths)]}))
"""

PYTHON_RE_CHILD = r"""
import json, re, sys, time
URL = (b"http://", b"https://", b"ftp://")
REGISTRY = (b"hkey_", b"\\registry\\", b"software\\")
PATH = (b":\\", b"/usr/", b"/etc/")
KEYWORDS = (b"cmd", b"powershell", b"eval", b"exec", b"system", b"shell", b"download", b"upload",
            b"exploit", b"payload", b"inject", b"allocate", b"virtualalloc", b"createremotethread",
            b"keylog", b"screenshot", b"webcam", b"ransomware", b"encrypt", b"bitcoin", b"wallet",
            b"miner", b"cryptonight", b"monero", b"privilege", b"admin", b"root", b"bypass",
            b"disable", b"defender", b"firewall", b"antivirus", b"sandbox", b"vm")
ONE_BYTE = re.compile(rb"[\x20-\x7e]{4,}")
UTF16LE = re.compile(rb"(?:[\x20-\x7e]\x00){4,}")
IPV4 = re.compile(rb"(?:\+?[0-9]+)(?:\.\+?[0-9]+){3}")
ENCODED = re.compile(rb"[A-Za-z0-9+/=]")

def octets_ok(t):
    return all(int(f) <= 255 for f in t.split(b"."))

path = sys.argv[1]
start, cpu = time.perf_counter(), time.process_time()
with open(path, "rb") as f:
    data = f.read()
unique = set(ONE_BYTE.findall(data))
unique.update(m[::2] for m in UTF16LE.findall(data))
del data
counts = [len(unique), 0, 0, 0, 0, 0, 0]
for s in unique:
    t = s.lower()
    if any(m in t for m in URL): counts[2] += 1
    if IPV4.fullmatch(t) and octets_ok(t): counts[3] += 1
    if any(m in t for m in REGISTRY): counts[4] += 1
    if any(k in t for k in KEYWORDS): counts[5] += 1
    if any(m in t for m in PATH): counts[6] += 1
    n = len(s)
    if n >= 20 and n % 4 == 0 and len(ENCODED.findall(s)) / n > 0.9: counts[1] += 1
seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
print(json.dumps({"seconds": seconds, "cpu": cpu, "counts": counts}))
"""

BASELINE_CHILD = "import vandrel\n"


def has_nul(path):
    try:
        with open(path, "rb") as f:
            return b"\0" in f.read(4096)
    except OSError:
        return None


def regular_files(roots):
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                if name.endswith((".gz", ".xz", ".bz2", ".zst", ".zip", ".jar")):
                    continue
                yield path


def build_input(path, size):
    """Three quarters binaries (half /usr/bin, half /usr/lib), one quarter text from /usr/share."""
    plan = [(["/usr/bin"], True, size * 3 // 8), (["/usr/lib"], True, size * 3 // 8),
            (["/usr/share"], False, size - 2 * (size * 3 // 8))]
    with open(path, "wb") as out:
        for roots, binary, quota in plan:
            written = 0
            for source in regular_files(roots):
                if written >= quota:
                    break
                if has_nul(source) is not binary:
                    continue
                try:
                    with open(source, "rb") as f:
                        chunk = f.read(quota - written)
                except OSError:
                    continue
                out.write(chunk)
                written += len(chunk)
            if written < quota:
                sys.exit(f"not enough {'binary' if binary else 'text'} files under {roots}")


def run_child(argv, env=None):
    """Runs argv; returns (wall seconds, stdout, peak RSS in bytes)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, env=env)
    out = proc.stdout.read()
    proc.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed with {proc.returncode}")
    return wall, out, usage.ru_maxrss * 1024


def measure(contender, path, python, env):
    """Returns (wall seconds, CPU seconds, peak RSS in bytes, counts or None)."""
    if contender in ("vandrel", "python-re"):
        child = VANDREL_CHILD if contender == "vandrel" else PYTHON_RE_CHILD
        _, out, rss = run_child([python, "-c", child, path], env)
        result = json.loads(out)
        return result["seconds"], result["cpu"], rss, result["counts"]
    # Both GNU passes write to /dev/null.
    total = 0.0
    cpu = 0.0
    peak = 0
    for extra in ([], ["-e", "l"]):
        start = time.perf_counter()
        with open(os.devnull, "wb") as sink:
            proc = subprocess.Popen(["strings", "-a", "-n", "4", *extra, path], stdout=sink)
            _, status, usage = os.wait4(proc.pid, 0)
        total += time.perf_counter() - start
        cpu += usage.ru_utime + usage.ru_stime
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit("strings failed")
        peak = max(peak, usage.ru_maxrss * 1024)
    return total, cpu, peak, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="64,256", help="input sizes in MiB (default 64,256)")
    parser.add_argument("--repeats", type=int, default=3, help="runs per contender (default 3)")
    parser.add_argument("--build-dir", default="build", help="directory holding the vandrel module")
    parser.add_argument("--python", default=sys.executable, help="interpreter for the children")
    parser.add_argument("--workdir", help="where to write the inputs (default: a temporary dir)")
    args = parser.parse_args()

    if shutil.which("strings") is None:
        sys.exit("GNU strings (binutils) is not installed")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.abspath(args.build_dir) + (
        ":" + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")

    workdir = args.workdir or tempfile.mkdtemp(prefix="vandrel-bench-")
    os.makedirs(workdir, exist_ok=True)
    contenders = ["vandrel", "gnu", "python-re"]
    try:
        _, _, baseline = run_child([args.python, "-c", BASELINE_CHILD], env)
        print(f"interpreter {args.python}; baseline RSS after `import vandrel`: "
              f"{baseline / MIB:.1f} MiB")
        print(f"strings: {subprocess.run(['strings', '--version'], capture_output=True, text=True).stdout.splitlines()[0]}")
        for size_mib in (int(s) for s in args.sizes.split(",")):
            path = os.path.join(workdir, f"input-{size_mib}MiB.bin")
            build_input(path, size_mib * MIB)
            size = os.path.getsize(path)
            with open(path, "rb") as f:  # into the page cache
                while f.read(16 * MIB):
                    pass
            walls = {c: [] for c in contenders}
            cpus = {c: [] for c in contenders}
            peaks = {c: 0 for c in contenders}
            counts = {}
            for _ in range(args.repeats):
                for contender in contenders:
                    wall, cpu, peak, result = measure(contender, path, args.python, env)
                    walls[contender].append(wall)
                    cpus[contender].append(cpu)
                    peaks[contender] = max(peaks[contender], peak)
                    if result is not None:
                        counts.setdefault(contender, result)
            print(f"\ninput {size_mib} MiB ({size} bytes), median of {args.repeats} runs; "
                  f"MB/s = 10^6 bytes per second")
            print(f"{'contender':<10} {'wall s':>8} {'MB/s':>8} {'CPU s':>8} {'MB/s':>8} "
                  f"{'peak RSS MiB':>13}")
            wall = {c: statistics.median(walls[c]) for c in contenders}
            cpu = {c: statistics.median(cpus[c]) for c in contenders}
            for c in contenders:
                print(f"{c:<10} {wall[c]:8.3f} {size / wall[c] / 1e6:8.1f} {cpu[c]:8.3f} "
                      f"{size / cpu[c] / 1e6:8.1f} {peaks[c] / MIB:13.1f}")
            for label, t in (("wall", wall), ("CPU", cpu)):
                print(f"vandrel speed-up ({label}): {t['gnu'] / t['vandrel']:.2f}x over the two "
                      f"GNU passes, {t['python-re'] / t['vandrel']:.2f}x over python-re")
            print(f"vandrel counts [total, encoded, urls, ips, registry, suspicious, paths]: "
                  f"{counts['vandrel']}")
            if counts["vandrel"] != counts["python-re"]:
                print(f"MISMATCH: python-re counts {counts['python-re']}")
            os.unlink(path)
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
