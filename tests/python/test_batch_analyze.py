"""batch_analyze: argument conversion, order and omission, faults on workers, fork safety."""
import glob
import importlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import sysconfig
import textwrap
import threading

import pytest

import vandrel

FIELDS = (
    "path",
    "file_type",
    "entropy",
    "threat_score",
    "suspicious_indicators",
    "import_count",
    "export_count",
    "section_count",
    "max_section_entropy",
)

ELF_FILES = [p for p in ("/bin/ls", "/bin/true", "/usr/lib/x86_64-linux-gnu/libc.so.6")
             if os.path.isfile(p)]

PE_GLOBS = (
    "/usr/x86_64-w64-mingw32/lib/*.dll",
    "/usr/i686-w64-mingw32/lib/*.dll",
    "/usr/lib/gcc/*-w64-mingw32/*/*.dll",
    os.path.join(sysconfig.get_paths()["purelib"], "pip/_vendor/distlib/*.exe"),
    os.path.join(sysconfig.get_paths()["purelib"], "setuptools/*.exe"),
)

CPUS = len(os.sched_getaffinity(0))
needs_two_cpus = pytest.mark.skipif(CPUS < 2, reason="the pool has no worker thread on one CPU")


def small_pe_files(limit=3, max_size=1 << 20):
    """The smallest PE images found on this machine (MZ magic, under max_size bytes)."""
    found = set()
    for pattern in PE_GLOBS:
        for path in glob.glob(pattern):
            try:
                if os.path.getsize(path) < max_size:
                    with open(path, "rb") as f:
                        if f.read(2) == b"MZ":
                            found.add(path)
            except OSError:
                pass
    return sorted(found, key=lambda p: (os.path.getsize(p), p))[:limit]


PE_FILES = small_pe_files()


def attributes(result):
    return tuple(getattr(result, name) for name in FIELDS)


def per_file(paths):
    """The oracle: analyze_file for each path, failures left out."""
    results = []
    for path in paths:
        try:
            results.append(vandrel.analyze_file(path))
        except (ValueError, RuntimeError):
            pass
    return results


def assert_matches_per_file(results, paths):
    assert type(results) is list
    assert all(type(r) is vandrel.FileAnalysis for r in results)
    assert [attributes(r) for r in results] == [attributes(r) for r in per_file(paths)]
    assert len({id(r) for r in results}) == len(results)  # one new object per success


@pytest.fixture
def failing_paths(tmp_path):
    """Paths whose analysis fails in every way a file can fail: missing, unreadable as a type,
    too short, neither PE nor ELF, and headers that promise an image but hold none."""
    files = {
        "text.txt": b"just some text, nothing executable\n" * 4,
        "empty": b"",
        "short": b"MZ",
        "bad_pe": b"MZ" + bytes(200),
        "bad_elf": b"\x7fELF" + bytes(12),
    }
    paths = []
    for name, content in files.items():
        (tmp_path / name).write_bytes(content)
        paths.append(str(tmp_path / name))
    return paths + [str(tmp_path / "missing"), str(tmp_path)]


@pytest.mark.parametrize("shape", ["mixture", "duplicates", "long_mixture", "all_failing"])
def test_results_equal_per_file_results_in_input_order(shape, failing_paths):
    text, empty, short, bad_pe, bad_elf, missing, directory = failing_paths
    valid = ELF_FILES + PE_FILES
    if shape == "mixture":
        paths = [missing, *valid[:1], text, *valid[1:], bad_pe, empty, bad_elf]
    elif shape == "duplicates":
        paths = [valid[0], missing, valid[0], valid[0]]
    elif shape == "long_mixture":
        # Enough paths for the pool to split the range many times.
        paths = (valid + failing_paths) * 20
    else:
        paths = failing_paths
        assert per_file(paths) == []
    for _ in range(3):  # the same order on every run, whatever the scheduling
        assert_matches_per_file(vandrel.batch_analyze(paths), paths)


def test_pe_files_in_a_mixture(failing_paths):
    if not PE_FILES:
        pytest.skip("no PE image found on this machine")
    paths = [PE_FILES[0], failing_paths[0], *ELF_FILES[:1], *PE_FILES[1:]]
    assert_matches_per_file(vandrel.batch_analyze(paths), paths)


class LengthlessSequence:
    """A sequence whose length cannot be reported; iterated by the __getitem__ protocol."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        raise RuntimeError("no length")


class LengthlessList(list):
    def __len__(self):
        raise OverflowError("no length")


class ReversedIteration(list):
    """Indexing and iteration disagree: iteration decides."""

    def __iter__(self):
        return iter(list.__getitem__(self, slice(None, None, -1)))


class PathStr(str):
    pass


@pytest.mark.parametrize(
    "make, order",
    [
        (list, lambda p: p),
        (tuple, lambda p: p),
        (LengthlessSequence, lambda p: p),
        (LengthlessList, lambda p: p),
        (ReversedIteration, lambda p: p[::-1]),
        (lambda p: [PathStr(x) for x in p], lambda p: p),
    ],
    ids=["list", "tuple", "lengthless", "list_subclass_lengthless", "iteration_order", "str_subclass"],
)
def test_sequences_accepted(make, order, failing_paths):
    paths = [*ELF_FILES, failing_paths[0], *PE_FILES[:1], failing_paths[-1]]
    assert_matches_per_file(vandrel.batch_analyze(make(paths)), order(paths))


@pytest.mark.parametrize("empty", [[], (), b"", LengthlessSequence([])], ids=repr)
def test_empty_sequences_give_an_empty_list(empty):
    assert vandrel.batch_analyze(empty) == []


def test_keyword_works_like_position():
    paths = ELF_FILES + PE_FILES[:1]
    assert [attributes(r) for r in vandrel.batch_analyze(paths=paths)] == [
        attributes(r) for r in vandrel.batch_analyze(paths)
    ]


def generator():
    yield "/bin/ls"


class FailingIteration(list):
    def __init__(self, error):
        super().__init__(["/bin/ls"])
        self.error = error

    def __iter__(self):
        yield "/bin/ls"
        raise self.error


PREFIX = "argument 'paths': "


@pytest.mark.parametrize(
    "paths, message",
    [
        ({"/bin/ls": 1}, PREFIX + "'dict' object cannot be converted to 'Sequence'"),
        ({"/bin/ls"}, PREFIX + "'set' object cannot be converted to 'Sequence'"),
        (frozenset(), PREFIX + "'frozenset' object cannot be converted to 'Sequence'"),
        (generator(), PREFIX + "'generator' object cannot be converted to 'Sequence'"),
        (iter(["/bin/ls"]), PREFIX + "'list_iterator' object cannot be converted to 'Sequence'"),
        (42, PREFIX + "'int' object cannot be converted to 'Sequence'"),
        (None, PREFIX + "'NoneType' object cannot be converted to 'Sequence'"),
        (pathlib.Path("/bin"), PREFIX + "'PosixPath' object cannot be converted to 'Sequence'"),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, str) else None,
)
def test_non_sequences_refused(paths, message):
    with pytest.raises(TypeError) as info:
        vandrel.batch_analyze(paths)
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "paths, type_name",
    [
        (b"/bin/ls", "int"),
        (bytearray(b"ab"), "int"),
        (["/bin/ls", "/bin/true", None], "NoneType"),
        ([b"/bin/ls"], "bytes"),
        ([pathlib.Path("/bin/ls")], "PosixPath"),
        (("/bin/ls", 3), "int"),
    ],
    ids=["bytes", "bytearray", "list_ending_in_none", "bytes_element", "path_element", "tuple"],
)
def test_non_str_elements_refused(paths, type_name):
    with pytest.raises(TypeError) as info:
        vandrel.batch_analyze(paths)
    assert str(info.value).startswith(PREFIX + f"'{type_name}' object cannot be converted to ")


@pytest.mark.parametrize("paths", ["/bin/ls", "", PathStr("/bin/ls")], ids=["str", "empty", "subclass"])
def test_str_refused_as_a_whole(paths):
    with pytest.raises(TypeError) as info:
        vandrel.batch_analyze(paths)
    assert str(info.value).startswith(PREFIX)
    assert "cannot be converted" not in str(info.value)  # not split into one-character paths


def test_iteration_errors():
    # Errors of other types pass unchanged; a TypeError gets the prefix and keeps its cause.
    error = ValueError("iteration broke")
    with pytest.raises(ValueError) as info:
        vandrel.batch_analyze(FailingIteration(error))
    assert info.value is error

    cause = KeyError("cause")
    error = TypeError("bad item")
    error.__cause__ = cause
    with pytest.raises(TypeError) as info:
        vandrel.batch_analyze(FailingIteration(error))
    assert str(info.value) == PREFIX + "bad item"
    assert info.value.__cause__ is cause

    with pytest.raises(UnicodeEncodeError):
        vandrel.batch_analyze(["/bin/ls", "/tmp/\udc80"])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vandrel.batch_analyze(), "batch_analyze() missing 1 required positional argument: 'paths'"),
        (lambda: vandrel.batch_analyze([], []), "batch_analyze() takes 1 positional arguments but 2 were given"),
        (lambda: vandrel.batch_analyze([], paths=[]), "batch_analyze() got multiple values for argument 'paths'"),
        (lambda: vandrel.batch_analyze(path=[]), "batch_analyze() got an unexpected keyword argument 'path'"),
    ],
    ids=["missing", "two_positional", "multiple_values", "unexpected_keyword"],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.fixture(scope="module")
def test_helper():
    build = os.environ.get("VANDREL_TEST_BUILD_DIR")
    if not build:
        pytest.skip("VANDREL_TEST_BUILD_DIR is not set")
    sys.path.insert(0, os.path.join(build, "tests"))
    try:
        return importlib.import_module("_vandrel_test_helper")
    finally:
        sys.path.pop(0)


@needs_two_cpus
@pytest.mark.parametrize(
    "kind, exception_name, message",
    [
        ("internal", "InternalFault", "injected fault on a worker"),
        ("logic", "InternalFault", "injected std::logic_error on a worker"),
        ("memory", "MemoryError", ""),
    ],
)
def test_fault_on_a_worker_is_raised_on_the_calling_thread(test_helper, capfd, kind, exception_name,
                                                           message):
    # The fault paths fail slowly on the calling thread and throw on any other, so the fault
    # happens on a worker that stole part of the range; the record paths give records to release.
    paths = ([f"record:{i}" for i in range(20)] + ELF_FILES + [f"fault:{kind}"] * 50) * 4
    with pytest.raises(BaseException) as info:
        test_helper.injected_batch_analyze(paths)
    assert type(info.value).__name__ == exception_name
    assert str(info.value) == message
    if exception_name == "InternalFault":
        assert not isinstance(info.value, Exception)
        diagnostic = capfd.readouterr().err
        assert diagnostic.startswith("vandrel: internal fault on thread ")
        if kind == "internal":  # the fault records the worker it happened on
            thread = int(diagnostic.split()[5].rstrip(":"))
            assert thread != threading.get_native_id()
    # The pool keeps working after the fault.
    assert_matches_per_file(vandrel.batch_analyze(ELF_FILES * 4), ELF_FILES * 4)


@needs_two_cpus
def test_order_of_many_records_split_across_threads(test_helper):
    # Records that take a little time each, with failures in between: the pool splits the range
    # and the workers steal pieces, and the result still follows the input order.
    paths = [f"record:{i}" if i % 3 else f"/missing/{i}" for i in range(3000)]
    expected = [p for p in paths if p.startswith("record:")]
    for _ in range(3):
        assert [r.path for r in test_helper.injected_batch_analyze(paths)] == expected


def run_python(script, *args, timeout=120):
    """Runs `script` in a fresh interpreter in its own session; a hang kills the whole session,
    forked children included, and fails the test."""
    process = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script), *args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"the script did not finish within {timeout} s")
    assert process.returncode == 0, err
    return out


THREAD_COUNT = """
    import os, time

    def thread_count():
        return len(os.listdir("/proc/self/task"))

    def wait_for_threads(at_least, limit=10.0):
        end = time.monotonic() + limit
        while thread_count() < at_least and time.monotonic() < end:
            time.sleep(0.01)
        return thread_count()
"""


@needs_two_cpus
def test_pool_starts_on_the_first_call_even_when_empty():
    out = run_python(THREAD_COUNT + """
    import vandrel
    before = thread_count()
    assert vandrel.batch_analyze([]) == []
    print(before, wait_for_threads(before + 1))
    """)
    before, after = map(int, out.split())
    assert after > before


FORK_SCRIPT = THREAD_COUNT + """
    import json, multiprocessing, sys, threading, vandrel

    FIELDS = json.loads(sys.argv[1])
    paths = json.loads(sys.argv[2])
    user = sys.argv[3]

    def summary(results):
        return [[getattr(r, name) for name in FIELDS] for r in results]

    def per_file(paths):
        results = []
        for path in paths:
            try:
                results.append(vandrel.analyze_file(path))
            except (ValueError, RuntimeError):
                pass
        return summary(results)

    def child(queue):
        first = summary(vandrel.batch_analyze(paths))
        second = summary(vandrel.batch_analyze(paths))
        # Only a pool started by the child itself has workers in the child.
        queue.put((first, second, wait_for_threads(2 if user == "forking_thread" else 1)))

    expected = per_file(paths)
    if user == "forking_thread":
        assert summary(vandrel.batch_analyze(paths)) == expected
    else:
        # Another thread used the pool and is still alive when the main thread forks.
        done = threading.Event()
        def use_pool():
            assert summary(vandrel.batch_analyze(paths)) == expected
            done.wait()
        other = threading.Thread(target=use_pool)
        other.start()
    assert wait_for_threads(2) >= 2

    context = multiprocessing.get_context("fork")
    for _ in range(2):
        queue = context.Queue()
        process = context.Process(target=child, args=(queue,))
        process.start()
        first, second, child_threads = queue.get(timeout=60)
        process.join(60)
        assert process.exitcode == 0
        assert first == expected and second == expected
        print(child_threads)
        # The parent keeps working between and after its children.
        assert summary(vandrel.batch_analyze(paths)) == expected
    if user != "forking_thread":
        done.set()
        other.join()
"""


@needs_two_cpus
@pytest.mark.parametrize("user", ["forking_thread", "other_thread"])
def test_batch_after_fork(user, failing_paths):
    paths = (ELF_FILES + PE_FILES + failing_paths) * 10
    out = run_python(FORK_SCRIPT, json.dumps(FIELDS), json.dumps(paths), user)
    child_threads = [int(line) for line in out.split()]
    assert len(child_threads) == 2
    if user == "forking_thread":
        # The child started a pool of its own rather than waking the parent's lost workers.
        assert all(count >= 2 for count in child_threads)
