#!/usr/bin/env bash
# Sets up a fresh machine, installs vandrel and its scanner into CPython 3.10 and prints a ranked
# report of a system folder (/usr/bin, or the paths given as arguments).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
source scripts/interpreters.sh
python=$(vandrel_interpreters | awk '$1 == "py310" {print $2}')
"$python" -m pip install --no-build-isolation --no-deps --force-reinstall --quiet .

if (($# == 0)); then
  set -- /usr/bin
fi
cd /tmp
# The progress bar comes from Debian's python3-tqdm (pure Python), found through the Debian
# path that vandrel_pythonpath appends.
status=0
PYTHONPATH="$(vandrel_pythonpath)" "$(dirname "$python")/vandrel-scan" "$@" || status=$?
# 3 means the scan ran and some files could not be analysed (scripts in /usr/bin, for
# instance); they are listed with the reason.
if ((status == 3)); then
  status=0
fi
exit "$status"
