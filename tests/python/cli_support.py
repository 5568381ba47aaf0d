"""Helpers for the scanner tests: the companion package, its command as a subprocess, sample trees."""

import importlib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import vandrel

REPO = Path(__file__).resolve().parents[2]


def import_cli():
    """The vandrel_cli package: the installed one, or the source tree's python/ folder."""
    try:
        return importlib.import_module("vandrel_cli")
    except ImportError:
        sys.path.insert(0, str(REPO / "python"))
        return importlib.import_module("vandrel_cli")


def cli_env():
    """An environment in which a child interpreter imports the same vandrel and vandrel_cli."""
    cli = import_cli()
    roots = [str(Path(cli.__file__).parent.parent), str(Path(vandrel.__file__).parent)]
    if os.environ.get("PYTHONPATH"):
        roots.append(os.environ["PYTHONPATH"])
    return dict(os.environ, PYTHONPATH=os.pathsep.join(roots))


def run_cli(*args, timeout=60, **kwargs):
    """`python -m vandrel_cli ARGS` in a child process, bounded in time."""
    return subprocess.run([sys.executable, "-m", "vandrel_cli", *map(str, args)], env=cli_env(),
                          capture_output=True, text=True, timeout=timeout, **kwargs)


def json_records(text):
    return [json.loads(line) for line in text.splitlines()]


def compile_elf(directory):
    """A small ELF executable built with the system C compiler, or None without one."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    source = Path(directory) / "tool.c"
    source.write_text('#include <stdio.h>\n'
                      'int main(void) { puts("fetch http://update.example.com/payload"); '
                      'return 0; }\n')
    output = Path(directory) / "tool"
    subprocess.run([compiler, "-O1", "-o", str(output), str(source)], check=True, timeout=120)
    source.unlink()
    return output


def build_tree(root, elf=None):
    """A folder of mixed files; returns the regular files in the order a scan walks them."""
    root = Path(root)
    (root / "bin").mkdir(parents=True)
    (root / "docs" / "deep").mkdir(parents=True)
    files = {
        "bin/broken-elf": b"\x7fELF\x02\x01\x01" + bytes(9),
        "bin/broken-pe": b"MZ" + bytes(62) + b"PE\0\0" + bytes(8),
        "docs/deep/notes.txt": b"HKEY_LOCAL_MACHINE\\Software\\Run C:\\Windows\\System32\n"
                               b"visit https://example.org/download now 192.168.1.1\n",
        "docs/empty": b"",
        "readme.md": b"plain text\n",
    }
    if elf is not None:
        files["bin/tool"] = Path(elf).read_bytes()
    for name, contents in files.items():
        (root / name).write_bytes(contents)
    return sorted(str(root / name) for name in files)


def expected_record(path):
    """What one file's record must say, asked of the module directly."""
    try:
        analysis = vandrel.analyze_file(path)
    except Exception as error:
        return {"path": path, "status": "failed", "error": str(error)}
    return {"path": path, "status": "analysed", "error": None,
            "file_type": analysis.file_type, "entropy": analysis.entropy,
            "threat_score": analysis.threat_score,
            "suspicious_indicators": analysis.suspicious_indicators,
            "import_count": analysis.import_count, "export_count": analysis.export_count,
            "section_count": analysis.section_count,
            "max_section_entropy": analysis.max_section_entropy}
