"""One plain record per scanned file, built the same way here and on a Dask worker.

The module's result classes do not pickle, so everything leaves this file as dicts of str, float,
int, list and None, which also map one to one onto JSON and CSV.
"""

import vandrel

ANALYSIS_FIELDS = (
    "file_type", "entropy", "threat_score", "suspicious_indicators",
    "import_count", "export_count", "section_count", "max_section_entropy",
)
STRING_FIELDS = (
    "urls", "ips", "registry_keys", "suspicious_strings", "file_paths",
    "encoded_strings", "total_strings",
)
STATUS_ANALYSED = "analysed"
STATUS_FAILED = "failed"


def record_fields(with_strings):
    """The keys of every record, in output order."""
    fields = ("path", "status", "error") + ANALYSIS_FIELDS
    if with_strings:
        fields += STRING_FIELDS + ("strings_error",)
    return fields


def _error_text(error):
    return str(error) or type(error).__name__


def analysed_record(analysis):
    record = {"path": analysis.path, "status": STATUS_ANALYSED, "error": None}
    for name in ANALYSIS_FIELDS:
        record[name] = getattr(analysis, name)
    return record


def failed_record(path, reason):
    record = {"path": path, "status": STATUS_FAILED, "error": reason}
    record.update(dict.fromkeys(ANALYSIS_FIELDS))
    return record


def _analyse_alone(path):
    # batch_analyze leaves failed paths out without a word; analysing the path on its own
    # raises the exception that says why. Should the file have changed in between and now
    # pass, its fresh result is just as true.
    try:
        return analysed_record(vandrel.analyze_file(path))
    except Exception as error:  # the module's documented errors, each with its message
        return failed_record(path, _error_text(error))


def string_fields(path):
    """The string report of any readable file. The module lists strings in no defined order:
    they are sorted so that two scans of one file print the same."""
    try:
        report = vandrel.extract_strings_from_file(path)
    except Exception as error:  # OSError for an unreadable file, UnicodeEncodeError for its path
        fields = dict.fromkeys(STRING_FIELDS)
        fields["strings_error"] = _error_text(error)
        return fields
    fields = {name: sorted(getattr(report, name)) for name in STRING_FIELDS[:5]}
    fields["encoded_strings"] = report.encoded_strings
    fields["total_strings"] = report.total_strings
    fields["strings_error"] = None
    return fields


def _encodable(path):
    # A file name that is not valid UTF-8 arrives as a str with lone surrogates, which would make
    # the whole batch raise UnicodeEncodeError: such paths are analysed one by one instead.
    try:
        path.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def scan_chunk(paths, with_strings=False):
    """Analyses `paths` with one batch_analyze call and returns one record per path, in order."""
    results = iter(vandrel.batch_analyze([p for p in paths if _encodable(p)]))
    pending = next(results, None)
    records = []
    for path in paths:
        if pending is not None and pending.path == path:
            record = analysed_record(pending)
            pending = next(results, None)
        else:
            record = _analyse_alone(path)
        if with_strings:
            record.update(string_fields(path))
        records.append(record)
    return records
