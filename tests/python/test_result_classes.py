"""Shape and behaviour of the read-only result classes FileAnalysis and StringAnalysisResult."""

import builtins
import gc
import sys
import weakref

import pytest

import vandrel

FILE_ANALYSIS_FIELDS = {
    "path": str, "file_type": str, "entropy": float, "threat_score": float,
    "suspicious_indicators": list, "import_count": int, "export_count": int,
    "section_count": int, "max_section_entropy": float,
}
STRING_ANALYSIS_FIELDS = {
    "urls": list, "ips": list, "registry_keys": list, "suspicious_strings": list,
    "file_paths": list, "encoded_strings": int, "total_strings": int,
}
CLASSES = [("FileAnalysis", FILE_ANALYSIS_FIELDS),
           ("StringAnalysisResult", STRING_ANALYSIS_FIELDS)]


@pytest.fixture
def string_report(write_file):
    return vandrel.extract_strings_from_file(write_file(b"http://example.test/x \0 hello world"))


@pytest.fixture
def file_record(test_helper):
    return test_helper.make_file_analysis("dir/a.exe", "PE", 7.25, 42.0, ["WinExec", "WinExec"],
                                          2**64 - 1, 2**63, 3, 0.0)


@pytest.mark.parametrize("name,fields", CLASSES)
def test_class_shape(name, fields):
    cls = getattr(vandrel, name)
    assert type(cls) is type
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)
    assert cls.__doc__ is None
    assert cls.__itemsize__ == 0
    descriptors = {key for key, value in vars(cls).items()
                   if type(value).__name__ == "getset_descriptor"}
    assert descriptors == set(fields)
    assert not hasattr(builtins, name)  # reachable only through the module


@pytest.mark.parametrize("name", [name for name, _ in CLASSES])
@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, 2), {}), ((), {"path": "x"})])
def test_construction_is_refused(name, args, kwargs):
    with pytest.raises(TypeError) as caught:
        getattr(vandrel, name)(*args, **kwargs)
    assert str(caught.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize("name", [name for name, _ in CLASSES])
def test_subclassing_is_refused(name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(vandrel, name),), {})


def test_string_report_instance(string_report):
    cls = vandrel.StringAnalysisResult
    assert type(string_report) is cls
    assert repr(string_report).startswith("<builtins.StringAnalysisResult object at 0x")
    for field, kind in STRING_ANALYSIS_FIELDS.items():
        assert type(getattr(string_report, field)) is kind


def test_reads_convert_afresh(test_helper):
    report = test_helper.make_string_analysis(["http://a.test"], [], [], ["cmd.exe"], [], 1, 2)
    first, second = report.urls, report.urls
    assert first == second == ["http://a.test"] and first is not second
    first.append("changed")
    assert report.urls == ["http://a.test"]
    assert (report.encoded_strings, report.total_strings) == (1, 2)


def test_file_analysis_values(file_record):
    assert file_record.path == "dir/a.exe" and file_record.file_type == "PE"
    assert file_record.suspicious_indicators == ["WinExec", "WinExec"]
    # Unsigned 64-bit counts stay non-negative.
    assert file_record.import_count == 2**64 - 1
    assert file_record.export_count == 2**63
    assert type(file_record.max_section_entropy) is float and file_record.max_section_entropy == 0.0
    for field, kind in FILE_ANALYSIS_FIELDS.items():
        assert type(getattr(file_record, field)) is kind


@pytest.mark.parametrize("field", ["path", "entropy", "urls", "not_a_field"])
def test_attributes_are_read_only(string_report, file_record, field):
    target = file_record if field in ("path", "entropy") else string_report
    with pytest.raises(AttributeError):
        setattr(target, field, "x")
    with pytest.raises(AttributeError):
        delattr(target, field)


def test_no_dict_no_weakref_identity_semantics(string_report, write_file):
    with pytest.raises(TypeError):
        vars(string_report)
    with pytest.raises(TypeError):
        weakref.ref(string_report)
    other = vandrel.extract_strings_from_file(write_file(b"http://example.test/x \0 hello world"))
    assert string_report != other and string_report == string_report
    assert hash(string_report) != hash(other)


def test_instances_release_their_records(test_helper):
    # Many instances built and dropped: the deallocator runs the record's destructor and releases
    # the class reference each instance holds.
    cls = type(test_helper.make_string_analysis([], [], [], [], [], 0, 0))
    gc.collect()
    before = sys.getrefcount(cls)
    items = [test_helper.make_string_analysis(["x" * 1000], [], [], [], [], 0, 1)
             for _ in range(1000)]
    assert sys.getrefcount(cls) == before + 1000
    del items
    gc.collect()
    assert sys.getrefcount(cls) == before
