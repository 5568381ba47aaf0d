"""Distributed scans: a Dask cluster gives the same records as a local scan of the same tree."""

import pytest

from cli_support import build_tree, compile_elf, import_cli, json_records

# Debian's python3-distributed is built for the system interpreter only: its compiled
# dependencies (psutil among them) do not import under other CPython versions.
distributed = pytest.importorskip(
    "distributed", reason="Dask distributed is not importable here; it runs under Debian's "
                          "/usr/bin/python3 with python3-distributed installed")

cli = import_cli()
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


@pytest.fixture(scope="module")
def cluster():
    # Two single-threaded worker processes, as on two machines; no dashboard (it needs bokeh).
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=40) as local:
        yield local.scheduler_address


def scan(capsys, *args):
    status = cli.main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("chunk_size", [1, 2, 256])
def test_distributed_scan_equals_local_scan(capsys, tmp_path, monkeypatch, cluster, chunk_size):
    build_tree(tmp_path / "tree", compile_elf(tmp_path))
    # A relative path: the workers get absolute ones, the records keep the path as given.
    monkeypatch.chdir(tmp_path)
    local = scan(capsys, "--json", "--strings", "tree")
    remote = scan(capsys, "--json", "--strings", "--chunk-size", chunk_size, "--dask", cluster,
                  "tree")
    assert remote == local
    assert [r["path"] for r in json_records(remote[1])][0] == "tree/bin/broken-elf"


def test_unusable_scheduler_address(capsys, tmp_path):
    status, out, err = scan(capsys, "--dask", "nosuchscheme://127.0.0.1:1", tmp_path)
    assert (status, out) == (cli.EXIT_SCAN_ERROR, "")
    assert err.startswith("vandrel-scan: error: cannot connect to the Dask scheduler at "
                          "nosuchscheme://127.0.0.1:1: ") and err.count("\n") == 1
