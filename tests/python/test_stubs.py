"""The PEP 561 stubs of the module: mypy accepts correct use, flags misuse, and they match it."""

import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from cli_support import REPO

STUBS = REPO / "python" / "vandrel-stubs" / "__init__.pyi"


def _has_mypy(python):
    return subprocess.run([python, "-c", "import mypy.stubtest"], capture_output=True).returncode == 0


def _mypy_python():
    # Debian's python3-mypy is compiled for the system interpreter and runs there fastest.
    for python in ("/usr/bin/python3", sys.executable):
        if shutil.which(python) and _has_mypy(python):
            return python
    pytest.skip("mypy is not installed (Debian: python3-mypy)")


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """mypy(source) -> (exit status, output lines), with the stubs as the module `vandrel`."""
    python = _mypy_python()
    stubs = tmp_path_factory.mktemp("stubs")
    shutil.copy(STUBS, stubs / "vandrel.pyi")
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(source):
        program = stubs.parent / "program.py"
        program.write_text(textwrap.dedent(source))
        done = subprocess.run(
            [python, "-m", "mypy", "--strict", "--warn-unreachable", "--no-error-summary",
             "--cache-dir", str(cache), str(program)],
            env={"MYPYPATH": str(stubs), "PATH": "/usr/bin:/bin"},
            capture_output=True, text=True, timeout=300)
        return done.returncode, done.stdout.splitlines()
    return run


def test_sample_program_type_checks(mypy):
    status, output = mypy("""
        from collections.abc import Sequence
        import vandrel

        def rank(paths: Sequence[str]) -> list[tuple[float, str]]:
            results: list[vandrel.FileAnalysis] = vandrel.batch_analyze(paths)
            return sorted(((r.threat_score, r.path) for r in results), reverse=True)

        one = vandrel.analyze_file("/usr/bin/ls")
        name: str = one.file_type
        counts: int = one.import_count + one.export_count + one.section_count
        measures: float = one.entropy + one.max_section_entropy
        indicators: list[str] = one.suspicious_indicators
        rank(("/usr/bin/ls", "/bin/sh"))

        report = vandrel.extract_strings_from_file("/etc/passwd")
        found: list[str] = (report.urls + report.ips + report.registry_keys
                            + report.suspicious_strings + report.file_paths)
        totals: int = report.encoded_strings + report.total_strings
        print(vandrel.__all__)
    """)
    assert (status, output) == (0, [])


MISUSE = [
    ("r.path = 'other'", 'Property "path" defined in "FileAnalysis" is read-only'),
    ("s.total_strings = 0", 'Property "total_strings" defined in "StringAnalysisResult" is read-only'),
    ("vandrel.analyze_file(b'/usr/bin/ls')", 'incompatible type "bytes"; expected "str"'),
    ("vandrel.batch_analyze([b'/usr/bin/ls'])", 'List item 0 has incompatible type "bytes"'),
    ("vandrel.extract_strings_from_file(pathlib.Path('x'))", 'incompatible type "Path"'),
    ("vandrel.batch_analyze('/usr/bin/ls', '/bin/sh')", "Too many arguments"),
    ("n: str = s.encoded_strings", 'Incompatible types in assignment (expression has type "int"'),
    ("r.sections", '"FileAnalysis" has no attribute "sections"'),
    ("class Mine(vandrel.FileAnalysis): pass", 'Cannot inherit from final class "FileAnalysis"'),
]


def test_misuse_is_flagged(mypy):
    lines = ["import pathlib", "import vandrel",
             "r = vandrel.analyze_file('x')", "s = vandrel.extract_strings_from_file('x')"]
    first = len(lines) + 1
    lines += [snippet for snippet, _ in MISUSE]
    # Construction never returns: whatever follows it is unreachable.
    lines += ["def build() -> None:", "    vandrel.FileAnalysis()", "    print('never')"]
    status, output = mypy("\n".join(lines) + "\n")
    errors = {}
    for line in output:
        match = re.match(r".*program\.py:(\d+): error: (.*)", line)
        if match:
            errors.setdefault(int(match.group(1)), []).append(match.group(2))
    assert status == 1
    for offset, (snippet, message) in enumerate(MISUSE):
        assert any(message in e for e in errors.pop(first + offset, [])), (snippet, output)
    assert errors.pop(len(lines)) == ["Statement is unreachable  [unreachable]"]
    assert errors == {}


def test_stubs_match_the_module(tmp_path):
    # stubtest imports the module, so it must run in this interpreter, with mypy importable.
    if not _has_mypy(sys.executable):
        pytest.skip(f"mypy is not importable by {sys.executable}; Debian's python3-mypy "
                    "serves /usr/bin/python3")
    shutil.copy(STUBS, tmp_path / "vandrel.pyi")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "vandrel"],
                          env={**os.environ, "MYPYPATH": str(tmp_path)},
                          capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
