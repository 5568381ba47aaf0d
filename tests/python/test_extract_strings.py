"""extract_strings_from_file: argument binding, read errors, report shape and the extraction rules
against a small pure-Python reading of them."""

import os
import pathlib
import shutil
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import vandrel

extract = vandrel.extract_strings_from_file


# --- The rules, written plainly -----------------------------------------------------------------

URL_MARKERS = ("http://", "https://", "ftp://")
REGISTRY_MARKERS = ("hkey_", "\\registry\\", "software\\")
PATH_MARKERS = (":\\", "/usr/", "/etc/")
KEYWORDS = ("cmd", "powershell", "eval", "exec", "system", "shell", "download", "upload",
            "exploit", "payload", "inject", "allocate", "virtualalloc", "createremotethread",
            "keylog", "screenshot", "webcam", "ransomware", "encrypt", "bitcoin", "wallet", "miner",
            "cryptonight", "monero", "privilege", "admin", "root", "bypass", "disable", "defender",
            "firewall", "antivirus", "sandbox", "vm")
BASE64 = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")


def printable(b):
    return 0x20 <= b <= 0x7E


def one_byte_runs(data):
    runs, run = [], bytearray()
    for b in data:
        if printable(b):
            run.append(b)
        else:
            if len(run) >= 4:
                runs.append(bytes(run))
            run.clear()
    if len(run) >= 4:
        runs.append(bytes(run))
    return runs


def utf16le_runs(data):
    runs, run = [], bytearray()
    last = max(len(data) - 1, 0)
    i = 0
    while i < last:
        if printable(data[i]) and data[i + 1] == 0:
            run.append(data[i])
            i += 2
        else:
            if len(run) >= 4:
                runs.append(bytes(run))
            run.clear()
            i += 1
    if len(run) >= 4:
        runs.append(bytes(run))
    return runs


def is_ipv4(t):
    fields = t.split(".")
    if len(fields) != 4:
        return False
    for f in fields:
        if f.startswith("+"):
            f = f[1:]
        if not f or not all("0" <= c <= "9" for c in f) or int(f) > 255:
            return False
    return True


def looks_encoded(s):
    n = len(s)
    return n >= 20 and n % 4 == 0 and sum(c in BASE64 for c in s) / n > 0.9


def reference_report(data):
    unique = {r.decode("ascii") for r in one_byte_runs(data) + utf16le_runs(data)}
    report = {"urls": [], "ips": [], "registry_keys": [], "suspicious_strings": [],
              "file_paths": []}
    encoded = 0
    for s in unique:
        t = s.lower()
        if any(m in t for m in URL_MARKERS):
            report["urls"].append(s)
        if is_ipv4(t):
            report["ips"].append(s)
        if any(m in t for m in REGISTRY_MARKERS):
            report["registry_keys"].append(s)
        if any(k in t for k in KEYWORDS):
            report["suspicious_strings"].append(s)
        if any(m in t for m in PATH_MARKERS):
            report["file_paths"].append(s)
        encoded += looks_encoded(s)
    report = {name: sorted(strings) for name, strings in report.items()}
    report["encoded_strings"] = encoded
    report["total_strings"] = len(unique)
    return report


def actual_report(result):
    report = {}
    for name in ("urls", "ips", "registry_keys", "suspicious_strings", "file_paths"):
        strings = getattr(result, name)
        assert len(set(strings)) == len(strings), name
        report[name] = sorted(strings)
    report["encoded_strings"] = result.encoded_strings
    report["total_strings"] = result.total_strings
    return report


# --- Binding and read errors --------------------------------------------------------------------

class StrPath(str):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda: extract(), "extract_strings_from_file() missing 1 required positional argument: 'path'"),
    (lambda: extract("a", "b"), "extract_strings_from_file() takes 1 positional arguments but 2 were given"),
    (lambda: extract("a", path="a"), "extract_strings_from_file() got multiple values for argument 'path'"),
    (lambda: extract(file="a"), "extract_strings_from_file() got an unexpected keyword argument 'file'"),
])
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("value, type_name", [
    (None, "NoneType"),
    (b"/etc/passwd", "bytes"),
    (pathlib.Path("/etc/passwd"), type(pathlib.Path("/etc/passwd")).__qualname__),
    (3, "int"),
])
def test_non_str_path_is_refused(value, type_name):
    with pytest.raises(TypeError) as info:
        extract(value)
    assert type(info.value) is TypeError
    assert str(info.value).startswith(
        f"argument 'path': '{type_name}' object cannot be converted to ")


def test_lone_surrogate_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError):
        extract("/tmp/\udc80")


def read_error(path):
    with pytest.raises(OSError) as info:
        extract(path)
    error = info.value
    assert type(error) is OSError
    assert len(error.args) == 1
    assert error.errno is None and error.strerror is None and error.filename is None
    return str(error)


def test_missing_path_raises_plain_oserror(tmp_path):
    path = str(tmp_path / "missing")
    assert read_error(path) == f"{os.strerror(2)} (os error 2)"
    with pytest.raises(ValueError, match="^Unsupported file type$"):
        vandrel.analyze_file(path)


def test_directory_raises_plain_oserror(tmp_path):
    assert read_error(str(tmp_path)) == f"{os.strerror(21)} (os error 21)"


def test_path_with_nul_is_refused_not_truncated(tmp_path):
    # The part before the NUL names a readable file; it must not be read.
    (tmp_path / "real").write_bytes(b"http://example.org/\n")
    assert read_error(str(tmp_path / "real") + "\0ignored") == "Invalid argument (os error 22)"


# --- Reports ------------------------------------------------------------------------------------

def test_text_file_gives_a_typed_report(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"Fetch HTTPS://Example.org/payload\n10.0.0.255\nHKEY_CURRENT_USER\n"
                     b"C:\\Windows\\System32\nQUJDREVGR0hJSktMTU5PUA==\nabc\n"
                     + "Wide /etc/hosts".encode("utf-16-le"))
    result = extract(StrPath(str(path)))
    assert type(result) is vandrel.StringAnalysisResult
    for name in ("urls", "ips", "registry_keys", "suspicious_strings", "file_paths"):
        value = getattr(result, name)
        assert type(value) is list and all(type(s) is str for s in value)
    assert type(result.encoded_strings) is int and type(result.total_strings) is int
    assert result.urls == ["Fetch HTTPS://Example.org/payload"]
    assert result.ips == ["10.0.0.255"]
    assert result.registry_keys == ["HKEY_CURRENT_USER"]
    assert sorted(result.file_paths) == ["C:\\Windows\\System32", "Wide /etc/hosts"]
    assert sorted(result.suspicious_strings) == ["C:\\Windows\\System32",
                                                 "Fetch HTTPS://Example.org/payload"]
    assert result.encoded_strings == 1
    assert result.total_strings == 6
    with pytest.raises(ValueError, match="^Unsupported file type$"):
        vandrel.analyze_file(str(path))


def test_empty_file_gives_an_empty_report(tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    assert actual_report(extract(str(path))) == reference_report(b"")
    assert extract(str(path)).total_strings == 0


def real_files():
    candidates = [shutil.which("ls"), os.__file__, vandrel.__file__]
    return [pytest.param(p, id=os.path.basename(p)) for p in candidates if p]


@pytest.mark.parametrize("path", real_files())
def test_real_files_match_the_reference(path):
    with open(path, "rb") as f:
        data = f.read()
    assert actual_report(extract(path)) == reference_report(data)


# Pieces that make runs, near-runs and every category likely, in both encodings.
PIECES = [s.encode() for s in URL_MARKERS + REGISTRY_MARKERS + PATH_MARKERS + KEYWORDS] + [
    b"192.168.1.1", b"+1.2.3.04", b"1.2.3.256", b"QUJDREVGR0hJSktMTU5PUA==", b"HKLM\\Run",
    b"ABCD", b"abcd", b"abc", b"x", b"Admin", b"HTTP://", b" ", b"\t", b"\0", b"\xe9", b"\x7f"]
piece = st.sampled_from(PIECES)
chunk = st.one_of(
    piece,
    piece.map(lambda p: p.upper()),
    piece.map(lambda p: p.decode("latin-1").encode("utf-16-le")),
    st.binary(max_size=6),
)


@settings(max_examples=400, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(chunks=st.lists(chunk, max_size=40), cut=st.integers(0, 1))
def test_random_bytes_match_the_reference(tmp_path, chunks, cut):
    data = b"".join(chunks)
    # Dropping the last byte now and then leaves UTF-16LE text without its final 0x00.
    data = data[:len(data) - cut] if data else data
    path = tmp_path / "random.bin"
    path.write_bytes(data)
    assert actual_report(extract(str(path))) == reference_report(data)
