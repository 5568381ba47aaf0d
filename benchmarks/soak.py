"""Soak run: many calls of each module function over a mix of files, with the resident memory
sampled as it goes. Memory must stay flat: a leak per call shows as a steady climb.

    python benchmarks/soak.py [--calls 100000] [--samples 20]

The mix holds real PE and ELF files, truncated and byte-flipped copies of them (rejected with a
parser message), a text file, an unsupported file and a missing path, so the error paths are
soaked as well as the successful ones. Prints, per function, the resident set at each sample and
the growth from the first sample after warm-up to the last; exits 1 when that growth exceeds
--limit-mib.
"""

import argparse
import glob
import os
import random
import sys
import tempfile
import time

import vandrel


def rss_bytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def real_files():
    """Small PE and ELF files found on this machine."""
    found = []
    patterns = [
        "/usr/lib/python3/dist-packages/pip/_vendor/distlib/*.exe",
        os.path.expanduser("~/.pyenv/versions/*/lib/python3*/site-packages/setuptools/*.exe"),
        "/usr/bin/*",
    ]
    for pattern in patterns:
        for path in sorted(glob.glob(pattern)):
            try:
                if not os.path.isfile(path) or os.path.getsize(path) > 256 << 10:
                    continue
                with open(path, "rb") as f:
                    magic = f.read(4)
            except OSError:
                continue
            if magic[:2] == b"MZ" or magic == b"\x7fELF":
                found.append(path)
    pe = [p for p in found if open(p, "rb").read(2) == b"MZ"][:4]
    elf = [p for p in found if p not in pe][::40][:6]
    return pe + elf


def make_mix(folder):
    rng = random.Random(3)
    paths = real_files()
    for index, path in enumerate(list(paths)):
        data = open(path, "rb").read()
        cut = os.path.join(folder, f"cut{index}")
        with open(cut, "wb") as f:
            f.write(data[: rng.randrange(4, len(data))])
        flipped = bytearray(data)
        for _ in range(8):
            flipped[rng.randrange(4, min(len(data), 1024))] = rng.randrange(256)
        mutant = os.path.join(folder, f"mutant{index}")
        with open(mutant, "wb") as f:
            f.write(flipped)
        paths += [cut, mutant]
    text = os.path.join(folder, "text")
    with open(text, "w") as f:
        f.write("http://example.com C:\\Windows\\System32 192.168.1.1 HKEY_LOCAL_MACHINE\n" * 50)
    paths += [text, os.path.join(folder, "missing")]
    return paths


def soak(name, call, inputs, calls, samples):
    """Calls `call` `calls` times, cycling over `inputs`; returns the sampled resident sets."""
    every = max(1, calls // samples)
    taken = []
    failed = 0
    start = time.perf_counter()
    for i in range(calls):
        try:
            call(inputs[i % len(inputs)])
        except (ValueError, RuntimeError, OSError):
            failed += 1
        if (i + 1) % every == 0:
            taken.append(rss_bytes())
    elapsed = time.perf_counter() - start
    print(f"{name}: {calls} calls ({failed} raised) in {elapsed:.1f} s ({calls / elapsed:.0f}/s)")
    print("  RSS MiB at each sample: " + " ".join(f"{b / 2**20:.1f}" for b in taken))
    return taken


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--samples", type=int, default=20)
    parser.add_argument("--limit-mib", type=float, default=4.0,
                        help="largest growth accepted after the first quarter (default 4 MiB)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vandrel-soak-") as folder:
        paths = make_mix(folder)
        size = sum(os.path.getsize(p) for p in paths if os.path.exists(p))
        print(f"{len(paths)} files ({size / 2**20:.1f} MiB) in the mix; "
              f"RSS at start {rss_bytes() / 2**20:.1f} MiB")
        batches = [[paths[(4 * k + j) % len(paths)] for j in range(4)] for k in range(len(paths))]
        functions = [
            ("analyze_file", vandrel.analyze_file, paths),
            ("batch_analyze (4 paths per call)", vandrel.batch_analyze, batches),
            ("extract_strings_from_file", vandrel.extract_strings_from_file, paths),
        ]
        ok = True
        for name, call, inputs in functions:
            taken = soak(name, call, inputs, args.calls, args.samples)
            # The first quarter lets allocator caches and the worker pool settle.
            settled = taken[len(taken) // 4:]
            growth = (settled[-1] - settled[0]) / 2**20
            print(f"  growth after warm-up: {growth:+.2f} MiB (max {max(settled) / 2**20:.1f} MiB)")
            ok = ok and growth <= args.limit_mib
    print("flat" if ok else "GROWING")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
