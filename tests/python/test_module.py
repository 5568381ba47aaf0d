"""The module object, the calling machinery shared by the three functions, and the exception map."""

import inspect
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import vandrel

FUNCTIONS = [
    ("analyze_file", "path"),
    ("batch_analyze", "paths"),
    ("extract_strings_from_file", "path"),
]
PUBLIC = ["FileAnalysis", "StringAnalysisResult", "analyze_file", "batch_analyze",
          "extract_strings_from_file"]


def test_module_attributes():
    assert vandrel.__all__ == PUBLIC
    assert vandrel.__doc__ == ""
    assert [name for name in vars(vandrel) if not name.startswith("__")] == PUBLIC


@pytest.mark.parametrize("name,parameter", FUNCTIONS)
def test_function_objects(name, parameter):
    function = getattr(vandrel, name)
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__name__ == name
    assert function.__module__ == "vandrel"
    assert function.__self__ is vandrel
    assert function.__doc__ is None
    assert function.__text_signature__ == f"({parameter})"
    assert list(inspect.signature(function).parameters) == [parameter]


def test_reimport_gives_the_same_module():
    module = sys.modules.pop("vandrel")
    try:
        import vandrel as again
        assert again is module
    finally:
        sys.modules["vandrel"] = module


@pytest.mark.parametrize("name,parameter", FUNCTIONS)
@pytest.mark.parametrize("call,message", [
    (lambda f, p: f(), "{f}() missing 1 required positional argument: '{p}'"),
    (lambda f, p: f("a", "b"), "{f}() takes 1 positional arguments but 2 were given"),
    (lambda f, p: f("a", "b", "c"), "{f}() takes 1 positional arguments but 3 were given"),
    (lambda f, p: f("a", **{p: "b"}), "{f}() got multiple values for argument '{p}'"),
    (lambda f, p: f(mode="r"), "{f}() got an unexpected keyword argument 'mode'"),
    # The first offending keyword decides.
    (lambda f, p: f(**{"file": 1, p: "b"}), "{f}() got an unexpected keyword argument 'file'"),
])
def test_binding_errors(name, parameter, call, message):
    with pytest.raises(TypeError) as caught:
        call(getattr(vandrel, name), parameter)
    assert str(caught.value) == message.format(f=name, p=parameter)


class PathLikeStr(str):
    pass


@pytest.mark.parametrize("name", ["analyze_file", "extract_strings_from_file"])
@pytest.mark.parametrize("value,type_name", [
    (None, "NoneType"), (1, "int"), (b"/bin/ls", "bytes"), (bytearray(b"x"), "bytearray"),
    (pathlib.PurePosixPath("/bin/ls"), "PurePosixPath"),
])
def test_non_str_path_is_refused(name, value, type_name):
    with pytest.raises(TypeError) as caught:
        getattr(vandrel, name)(value)
    assert type(caught.value) is TypeError
    assert str(caught.value).startswith(
        f"argument 'path': '{type_name}' object cannot be converted to ")


def test_nested_class_is_named_by_qualname():
    class Outer:
        class Inner:
            pass
    with pytest.raises(TypeError, match=r"^argument 'path': 'test_nested_class_is_named_by_"
                                        r"qualname\.<locals>\.Outer\.Inner' object cannot"):
        vandrel.analyze_file(Outer.Inner())


@pytest.mark.parametrize("name", [n for n, _ in FUNCTIONS])
def test_lone_surrogate_raises_unicode_encode_error(name):
    argument = "bad\udc80" if name != "batch_analyze" else ["bad\udc80"]
    with pytest.raises(UnicodeEncodeError):
        getattr(vandrel, name)(argument)


def test_keyword_and_str_subclass_paths(write_file):
    path = write_file("plain text\n")
    for call in (lambda: vandrel.analyze_file(path=path),
                 lambda: vandrel.analyze_file(PathLikeStr(path))):
        with pytest.raises(ValueError, match="^Unsupported file type$"):
            call()
    report = vandrel.extract_strings_from_file(path=PathLikeStr(path))
    assert type(report) is vandrel.StringAnalysisResult


@pytest.mark.parametrize("contents", [b"", b"M", b"MZ", b"\x7fEL", b"plain text\n", b"mz\0\0"])
def test_unsupported_contents(write_file, contents):
    with pytest.raises(ValueError) as caught:
        vandrel.analyze_file(write_file(contents))
    assert type(caught.value) is ValueError and caught.value.args == ("Unsupported file type",)


def test_unopenable_paths_are_unsupported(tmp_path, write_file):
    elf = write_file(b"\x7fELF" + bytes(60))
    for path in (str(tmp_path / "missing"), str(tmp_path), elf + "\0ignored"):
        with pytest.raises(ValueError, match="^Unsupported file type$"):
            vandrel.analyze_file(path)


@pytest.mark.parametrize("contents", [b"MZ\0\0", b"MZ\x7fELF" + bytes(10), b"MZ" + bytes(200),
                                      b"\x7fELF", b"\x7fELF\x02\x01"])
def test_recognised_but_malformed_images_raise_runtime_error(write_file, contents):
    with pytest.raises(RuntimeError) as caught:
        vandrel.analyze_file(write_file(contents))
    assert type(caught.value) is RuntimeError
    assert len(caught.value.args) == 1 and caught.value.args[0]


def test_internal_fault_is_a_base_exception(test_helper, capfd):
    with pytest.raises(BaseException) as caught:
        try:
            test_helper.raise_internal_fault("invariant broken")
        except Exception:  # must not catch it
            pytest.fail("the internal-fault exception was caught as an Exception")
    fault = type(caught.value)
    assert fault.__bases__ == (BaseException,)
    assert caught.value.args == ("invariant broken",)
    assert "BaseException" in fault.__doc__
    assert fault.__name__ not in vars(vandrel)
    stderr = capfd.readouterr().err
    assert "invariant broken" in stderr and "thread" in stderr and ".cpp:" in stderr


@pytest.mark.parametrize("call,text", [
    (lambda h: h.raise_internal_fault(""), "internal fault without a message"),
    (lambda h: h.raise_std_exception("from the standard library"), "from the standard library"),
])
def test_other_faults_use_the_same_exception(test_helper, call, text):
    with pytest.raises(BaseException) as caught:
        call(test_helper)
    assert type(caught.value).__bases__ == (BaseException,)
    assert caught.value.args == (text,)


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", vandrel.__file__], check=True,
                             capture_output=True, text=True).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_vandrel"]


@pytest.mark.skipif(sys.version_info >= (3, 12), reason="uses the 3.10/3.11 _xxsubinterpreters")
def test_sub_interpreters_are_refused():
    script = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import vandrel
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import vandrel")
        except interpreters.RunFailedError as error:
            print(error)
        else:
            print("imported")
        print(vandrel.analyze_file.__name__)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert "ImportError" in first and "sub-interpreters" in first
    assert second == "analyze_file"
