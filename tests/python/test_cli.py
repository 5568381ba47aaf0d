"""The vandrel-scan command: walking, records, the three output formats and the exit status."""

import csv
import io
import json
import os
import pty
import subprocess
import sys

import pytest

import vandrel
from cli_support import (build_tree, cli_env, compile_elf, expected_record, import_cli,
                         json_records, run_cli)

cli = import_cli()
from vandrel_cli import report  # noqa: E402  (found through import_cli)
from vandrel_cli.records import record_fields  # noqa: E402


@pytest.fixture(scope="session")
def elf(tmp_path_factory):
    return compile_elf(tmp_path_factory.mktemp("elf"))


@pytest.fixture
def tree(tmp_path, elf):
    root = tmp_path / "tree"
    return root, build_tree(root, elf)


def scan(capsys, *args):
    status = cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def test_json_records_match_the_module(capsys, tree):
    root, files = tree
    status, out, err = scan(capsys, "--json", root)
    records = json_records(out)
    assert [r["path"] for r in records] == files
    for record in records:
        expected = expected_record(record["path"])
        assert {k: record[k] for k in expected} == expected
        assert list(record) == list(record_fields(False))
    # The text files can never be analysed; whatever else fails is listed the same way.
    assert records[files.index(str(root / "readme.md"))]["error"] == "Unsupported file type"
    assert status == cli.EXIT_FAILED_FILES
    assert err == ""


def test_strings_report_per_file(capsys, tree):
    root, files = tree
    status, out, _ = scan(capsys, "--json", "--strings", root)
    for record in json_records(out):
        report_ = vandrel.extract_strings_from_file(record["path"])
        for name in ("urls", "ips", "registry_keys", "suspicious_strings", "file_paths"):
            assert record[name] == sorted(getattr(report_, name))
        assert record["encoded_strings"] == report_.encoded_strings
        assert record["total_strings"] == report_.total_strings
        assert record["strings_error"] is None


@pytest.mark.parametrize("with_strings", [False, True])
def test_csv_holds_every_field(capsys, tree, with_strings):
    root, files = tree
    status, out, _ = scan(capsys, "--csv", *(["--strings"] if with_strings else []), root)
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == list(record_fields(with_strings))
    assert [row[0] for row in rows[1:]] == files
    _, json_out, _ = scan(capsys, "--json", *(["--strings"] if with_strings else []), root)
    for row, record in zip(rows[1:], json_records(json_out)):
        for name, cell in zip(rows[0], row):
            value = record[name]
            if value is None:
                assert cell == ""
            elif isinstance(value, list):
                assert json.loads(cell) == value
            elif isinstance(value, float):
                assert float(cell) == value
            else:
                assert cell == str(value)


def analysed(path, score, entropy=5.0, indicators=()):
    return {"path": path, "status": "analysed", "error": None, "file_type": "ELF",
            "entropy": entropy, "threat_score": score, "suspicious_indicators": list(indicators),
            "import_count": 0, "export_count": 0, "section_count": 0, "max_section_entropy": 0.0,
            "urls": ["http://x"], "ips": [], "registry_keys": [], "suspicious_strings": [],
            "file_paths": [], "encoded_strings": 2, "total_strings": 9, "strings_error": None}


def failed(path, reason):
    return {"path": path, "status": "failed", "error": reason}


def test_table_ranks_and_lists_failures():
    records = [analysed("/low", 10.0), failed("/a.txt", "Unsupported file type"),
               analysed("/high", 90.0, indicators=["ptrace", "mprotect"]),
               analysed("/tie-low-entropy", 50.0, 2.0), analysed("/tie-high-entropy", 50.0, 7.5),
               failed("/b", "Malformed entity: bad"), failed("/c", "Unsupported file type")]
    out = io.StringIO()
    report.write_table(records, out, top=2, with_strings=True, skipped=4)
    lines = out.getvalue().splitlines()
    assert lines[0].split() == ["score", "type", "entropy", "indicators", "path"]
    assert lines[1].split() == ["90.00", "ELF", "5.000", "ptrace,mprotect", "/high"]
    assert lines[2].split()[0] == "strings:" and "1 URLs" in lines[2] and "9 distinct" in lines[2]
    assert lines[3].split()[-1] == "/tie-high-entropy"
    assert lines[5] == "... 2 less suspicious files not shown (--top 0 shows all)"
    assert lines[7:11] == ["Could not be analysed: 3 files", "  /a.txt: Unsupported file type",
                           "  /b: Malformed entity: bad",
                           "  ... and 1 more (--top 0, --json or --csv list all)"]
    assert lines[-1].startswith("4 of 7 files analysed; 4 entries skipped")

    out = io.StringIO()
    report.write_table(records, out, top=0, with_strings=False, skipped=0)
    text = out.getvalue()
    assert "not shown" not in text and "  /c: Unsupported file type" in text
    ranked = [line.split()[-1] for line in text.splitlines()[1:5]]
    assert ranked == ["/high", "/tie-high-entropy", "/tie-low-entropy", "/low"]


def test_table_of_a_real_scan(capsys, tree):
    root, files = tree
    status, out, _ = scan(capsys, root)
    records = [expected_record(p) for p in files]
    good = sum(r["status"] == "analysed" for r in records)
    assert f"  {root / 'readme.md'}: Unsupported file type\n" in out
    assert out.endswith(f"{good} of {len(files)} files analysed\n")


def test_exit_status_and_usage_errors(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    done = run_cli(empty)
    assert (done.returncode, done.stdout, done.stderr) == (0, "0 of 0 files analysed\n", "")
    assert run_cli("--help").returncode == 0

    missing = tmp_path / "missing"
    done = run_cli(empty, missing)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr == (f"vandrel-scan: error: cannot scan '{missing}': "
                           "No such file or directory (os error 2)\n")
    for args in ([], ["--top", "many", empty], ["--top", "-1", empty], ["--json", "--csv", empty],
                 ["--chunk-size", "0", empty], ["--no-such-option", empty]):
        done = run_cli(*args)
        assert done.returncode == 1, args
        assert done.stderr.splitlines()[-1].startswith("vandrel-scan: error: ")


def test_special_files_are_skipped_without_blocking(tmp_path):
    root = tmp_path / "tree"
    root.mkdir()
    (root / "plain.txt").write_text("text\n")
    fifo = root / "pipe"
    os.mkfifo(fifo)
    done = run_cli("--json", root, fifo, timeout=60)
    assert [r["path"] for r in json_records(done.stdout)] == [str(root / "plain.txt")]
    assert done.stderr == f"vandrel-scan: skipping '{fifo}': not a regular file or folder\n"
    assert run_cli("--quiet", root, fifo, timeout=60).stderr == ""


@pytest.mark.parametrize("args,expected", [
    ([], ["real/file.txt"]),
    # Followed, each folder is walked once: real/ was already seen as link-to-dir/.
    (["--follow-symlinks"], ["link-to-dir/file.txt", "link-to-file"]),
])
def test_symlinks(capsys, tmp_path, args, expected):
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "file.txt").write_text("text\n")
    (tmp_path / "real" / "loop").symlink_to(tmp_path)  # followed, it must not recurse forever
    (tmp_path / "link-to-file").symlink_to(tmp_path / "real" / "file.txt")
    (tmp_path / "link-to-dir").symlink_to(tmp_path / "real")
    _, out, _ = scan(capsys, "--json", *args, tmp_path)
    assert [os.path.relpath(r["path"], tmp_path) for r in json_records(out)] == expected
    # A link named on the command line is always followed.
    _, out, _ = scan(capsys, "--json", tmp_path / "link-to-dir")
    assert [r["path"] for r in json_records(out)] == [str(tmp_path / "link-to-dir" / "file.txt")]


@pytest.mark.parametrize("args,expected", [
    (["--include", "*.txt"], ["docs/deep/notes.txt"]),
    (["--include", "broken-*", "--include", "*.md"], ["bin/broken-elf", "bin/broken-pe",
                                                      "readme.md"]),
    (["--exclude", "docs"], ["bin/broken-elf", "bin/broken-pe", "readme.md"]),
    (["--exclude", "*/bin/*", "--exclude", "*.md"], ["docs/deep/notes.txt", "docs/empty"]),
    # Without a slash a pattern matches the name only, never the folders above it.
    (["--include", "*e*", "--exclude", "*-pe"], ["bin/broken-elf", "docs/deep/notes.txt",
                                                 "docs/empty", "readme.md"]),
    (["--include", "de*"], []),
])
def test_include_and_exclude(capsys, tmp_path, args, expected):
    build_tree(tmp_path)
    _, out, _ = scan(capsys, "--json", *args, tmp_path)
    assert [os.path.relpath(r["path"], tmp_path) for r in json_records(out)] == expected


def test_file_name_that_is_not_utf8(capsys, tmp_path):
    # Such a name must not make the whole chunk fail: it gets a record of its own.
    (tmp_path / "a.txt").write_text("text\n")
    bad = os.fsdecode(os.fsencode(str(tmp_path)) + b"/b\xff")
    with open(bad, "wb") as handle:
        handle.write(b"\x7fELF")
    status, out, _ = scan(capsys, "--json", "--strings", tmp_path)
    records = json_records(out)
    assert [r["path"] for r in records] == [str(tmp_path / "a.txt"), bad]
    assert records[1]["status"] == "failed" and "surrogates not allowed" in records[1]["error"]
    assert "surrogates not allowed" in records[1]["strings_error"]
    _, out, _ = scan(capsys, "--top", "0", tmp_path)
    assert "b\\udcff: 'utf-8' codec can't encode" in out


def test_progress_bar_only_on_a_terminal(tree):
    pytest.importorskip("tqdm")
    root, _ = tree
    for quiet, bar_expected in ((False, True), (True, False)):
        controller, terminal = pty.openpty()
        try:
            done = subprocess.run(
                [sys.executable, "-m", "vandrel_cli", *(["--quiet"] if quiet else []), str(root)],
                env=cli_env(), stdout=subprocess.PIPE,
                stderr=terminal, timeout=60)
            os.close(terminal)
            terminal = None
            shown = b""
            while True:
                try:
                    data = os.read(controller, 4096)
                except OSError:  # EIO once the child has closed its end
                    break
                if not data:
                    break
                shown += data
        finally:
            os.close(controller)
            if terminal is not None:
                os.close(terminal)
        assert done.returncode in (0, 3)
        assert (b"file/s]" in shown) == bar_expected, shown  # tqdm's rate field, unit "file"
