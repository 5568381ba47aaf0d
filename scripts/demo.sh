#!/usr/bin/env bash
# Sets up a fresh machine, installs vandrel into CPython 3.10 and analyses a few system files.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/interpreters.sh
python=$(vandrel_interpreters | awk '$1 == "py310" {print $2}')
"$python" -m pip install --no-build-isolation --no-deps --force-reinstall --quiet .

cd /tmp
"$python" - "$@" <<'PY'
import glob
import sys

import vandrel

paths = sys.argv[1:] or sorted(glob.glob("/usr/bin/*"))[:40] + ["/etc/passwd"]
results = vandrel.batch_analyze(paths)
print(f"{'score':>6} {'type':4} {'entropy':>7}  indicators / path")
for r in sorted(results, key=lambda r: r.threat_score, reverse=True)[:15]:
    print(f"{r.threat_score:6.2f} {r.file_type:4} {r.entropy:7.3f}  "
          f"{','.join(r.suspicious_indicators) or '-'}  {r.path}")
print(f"{len(results)} of {len(paths)} files analysed")

report = vandrel.extract_strings_from_file(paths[0])
print(f"\nstrings of {paths[0]}: {report.total_strings} distinct, "
      f"{len(report.urls)} URLs, {len(report.file_paths)} paths, "
      f"{len(report.suspicious_strings)} suspicious, {report.encoded_strings} Base64-like")
PY
