"""Writes scan records as a ranked table, as JSON Lines or as CSV."""

import csv
import json

from vandrel_cli.records import STATUS_ANALYSED

INDICATOR_WIDTH = 36


def printable(text):
    # File names that are not valid UTF-8 hold lone surrogates, which a text stream cannot
    # encode: they are shown as \udcXX escapes.
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def write_json_lines(records, out):
    for record in records:
        out.write(json.dumps(record) + "\n")


def _csv_cell(value):
    if value is None:
        return ""
    if isinstance(value, list):
        return json.dumps(value, ensure_ascii=False)  # a list in one cell, unambiguously
    if isinstance(value, float):
        return repr(value)
    return printable(str(value))


def write_csv(records, fields, out):
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(fields)
    for record in records:
        writer.writerow([_csv_cell(record[name]) for name in fields])


def rank(records):
    """Analysed records, most suspicious first: by threat score, then entropy, then path."""
    analysed = [r for r in records if r["status"] == STATUS_ANALYSED]
    return sorted(analysed, key=lambda r: (-r["threat_score"], -r["entropy"], r["path"]))


def _indicators(names):
    text = ",".join(names) or "-"
    if len(text) > INDICATOR_WIDTH:
        text = text[:INDICATOR_WIDTH - 1] + "…"
    return text


def _strings_line(record):
    if record.get("strings_error"):
        return f"strings: {record['strings_error']}"
    return (f"strings: {record['total_strings']} distinct, {len(record['urls'])} URLs, "
            f"{len(record['ips'])} IPv4, {len(record['registry_keys'])} registry keys, "
            f"{len(record['file_paths'])} paths, {len(record['suspicious_strings'])} suspicious, "
            f"{record['encoded_strings']} Base64-like")


def _shown(items, top):
    return items if top == 0 else items[:top]


def write_table(records, out, *, top, with_strings, skipped):
    """The `top` most suspicious files (all for 0), then the files that could not be analysed."""
    ranked = rank(records)
    failed = [r for r in records if r["status"] != STATUS_ANALYSED]
    if ranked:
        out.write(f"{'score':>6}  {'type':4}  {'entropy':>7}  "
                  f"{'indicators':{INDICATOR_WIDTH}}  path\n")
        for record in _shown(ranked, top):
            out.write(f"{record['threat_score']:6.2f}  {record['file_type']:4}  "
                      f"{record['entropy']:7.3f}  "
                      f"{_indicators(record['suspicious_indicators']):{INDICATOR_WIDTH}}  "
                      f"{printable(record['path'])}\n")
            if with_strings:
                out.write(f"{'':25}{_strings_line(record)}\n")
        if len(ranked) > len(_shown(ranked, top)):
            out.write(f"... {len(ranked) - top} less suspicious files not shown (--top 0 shows all)\n")
    if failed:
        if ranked:
            out.write("\n")
        out.write(f"Could not be analysed: {len(failed)} files\n")
        for record in _shown(failed, top):
            out.write(f"  {printable(record['path'])}: {record['error']}\n")
        if len(failed) > len(_shown(failed, top)):
            out.write(f"  ... and {len(failed) - top} more (--top 0, --json or --csv list all)\n")
    if ranked or failed:
        out.write("\n")
    summary = f"{len(ranked)} of {len(records)} files analysed"
    if skipped:
        summary += f"; {skipped} entries skipped (symlinks not followed, FIFOs, devices, sockets)"
    out.write(summary + "\n")
