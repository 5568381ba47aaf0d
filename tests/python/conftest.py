"""Shared fixtures: the test-only helper module and small files written per test."""

import importlib
import os
import sys

import pytest


def _helper_dir():
    build = os.environ.get("VANDREL_TEST_BUILD_DIR")
    return os.path.join(build, "tests") if build else None


@pytest.fixture(scope="session")
def test_helper():
    """The `_vandrel_test_helper` module built beside the tests; it reaches fault paths that no
    input file can reach."""
    directory = _helper_dir()
    if directory is None:
        pytest.skip("VANDREL_TEST_BUILD_DIR is not set: the test helper module is not available")
    if directory not in sys.path:
        sys.path.insert(0, directory)
    return importlib.import_module("_vandrel_test_helper")


@pytest.fixture
def write_file(tmp_path):
    """write_file(contents, name="file") -> str path of a new file holding `contents`."""
    def write(contents, name="file"):
        path = tmp_path / name
        path.write_bytes(contents if isinstance(contents, bytes) else contents.encode())
        return str(path)
    return write
