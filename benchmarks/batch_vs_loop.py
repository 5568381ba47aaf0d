"""batch_analyze against a Python loop of analyze_file over the same real files.

Collects ELF files from /usr/bin and /usr/lib and the PE images found on the machine, reads
each once so that both contenders find them in the page cache, then times the two contenders
in alternation and reports their medians, the ratio loop / batch, and the peak resident memory
of the process. Both contenders return the same records; the script checks that.

    PYTHONPATH=build python3 benchmarks/batch_vs_loop.py [--rounds 5] [--max-size MiB] [--limit N]
"""
import argparse
import gc
import glob
import os
import resource
import statistics
import sys
import sysconfig
import time

import vandrel

ELF_ROOTS = ("/usr/bin", "/usr/lib")
PE_GLOBS = (
    "/usr/x86_64-w64-mingw32/lib/*.dll",
    "/usr/i686-w64-mingw32/lib/*.dll",
    "/usr/lib/gcc/*-w64-mingw32/*/*.dll",
    "/usr/lib/gcc/*-w64-mingw32/*/adalib/*.dll",
    os.path.join(sysconfig.get_paths()["purelib"], "pip/_vendor/distlib/*.exe"),
    os.path.join(sysconfig.get_paths()["purelib"], "setuptools/*.exe"),
)
MIN_FILES = 2000


def has_magic(path, magic):
    try:
        with open(path, "rb") as f:
            return f.read(len(magic)) == magic
    except OSError:
        return False


def regular_files(paths, max_size):
    """Regular files (no symlinks, so no file is counted twice) of at most max_size bytes."""
    for path in paths:
        try:
            if not os.path.islink(path) and os.path.isfile(path) and os.path.getsize(path) <= max_size:
                yield path
        except OSError:
            pass


def collect_files(max_size):
    elf = []
    for root in ELF_ROOTS:
        for directory, _, names in os.walk(root):
            candidates = (os.path.join(directory, name) for name in names)
            elf.extend(p for p in regular_files(candidates, max_size) if has_magic(p, b"\x7fELF"))
    pe = []
    for pattern in PE_GLOBS:
        pe.extend(p for p in regular_files(glob.glob(pattern), max_size) if has_magic(p, b"MZ"))
    return sorted(set(elf)), sorted(set(pe))


def warm(paths):
    """Reads every file once, so that the page cache holds them for both contenders."""
    total = 0
    for path in paths:
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                total += len(chunk)
    return total


def loop(paths):
    results = []
    for path in paths:
        try:
            results.append(vandrel.analyze_file(path))
        except (ValueError, RuntimeError):
            pass
    return results


def batch(paths):
    return vandrel.batch_analyze(paths)


def summary(results):
    return [(r.path, r.file_type, r.entropy, r.threat_score, r.import_count, r.export_count,
             r.section_count, r.max_section_entropy, r.suspicious_indicators) for r in results]


def max_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5, help="timed runs of each contender")
    parser.add_argument("--max-size", type=float, default=16.0,
                        help="largest file taken, in MiB (default 16)")
    parser.add_argument("--limit", type=int, default=0, help="take at most this many files")
    args = parser.parse_args()

    elf, pe = collect_files(int(args.max_size * (1 << 20)))
    if args.limit:  # keep the PE files, which are few
        pe = pe[:args.limit]
        elf = elf[:args.limit - len(pe)]
    paths = elf + pe
    if len(paths) < MIN_FILES:
        print(f"warning: only {len(paths)} files found, fewer than {MIN_FILES}", file=sys.stderr)
    size = warm(paths)
    rss_before = max_rss_mib()

    # One untimed run of each: the pool starts, and both contenders must agree.
    batch_results, loop_results = batch(paths), loop(paths)
    if summary(batch_results) != summary(loop_results):
        sys.exit("batch_analyze and the analyze_file loop disagree")
    succeeded = len(batch_results)
    del batch_results, loop_results

    times = {"batch": [], "loop": []}
    contenders = {"batch": batch, "loop": loop}
    for round_index in range(args.rounds):
        # Alternate which contender goes first, so neither always follows the other.
        order = ("batch", "loop") if round_index % 2 == 0 else ("loop", "batch")
        for name in order:
            gc.collect()
            start = time.perf_counter()
            results = contenders[name](paths)
            times[name].append(time.perf_counter() - start)
            del results

    batch_median = statistics.median(times["batch"])
    loop_median = statistics.median(times["loop"])
    print(f"files: {len(paths)} ({len(pe)} PE), "
          f"{size / (1 << 20):.1f} MiB, largest {args.max_size:g} MiB or less")
    print(f"analysed successfully: {succeeded}, failed: {len(paths) - succeeded}")
    print(f"logical processors available: {len(os.sched_getaffinity(0))}")
    print(f"rounds: {args.rounds}, alternating")
    for name in ("batch", "loop"):
        runs = ", ".join(f"{t:.3f}" for t in times[name])
        print(f"{name:5}: median {statistics.median(times[name]):.3f} s  [{runs}]")
    print(f"ratio loop / batch: {loop_median / batch_median:.2f}")
    print(f"peak resident memory: {max_rss_mib():.1f} MiB "
          f"(after collecting and warming: {rss_before:.1f} MiB)")


if __name__ == "__main__":
    main()
