"""The vandrel-scan command: argument handling, local and Dask scans, progress and exit status."""

import argparse
import os
import sys

from vandrel_cli import report
from vandrel_cli.records import STATUS_ANALYSED, failed_record, record_fields, scan_chunk
from vandrel_cli.walk import os_error_text, select_files

PROG = "vandrel-scan"

EXIT_OK = 0
EXIT_USAGE = 1           # bad options, or a path that does not exist
EXIT_FAILED_FILES = 3    # the scan ran, but some files could not be analysed
EXIT_SCAN_ERROR = 4      # the scan could not run: Dask unavailable, scheduler unreachable, worker error
EXIT_INTERRUPTED = 130

DEFAULT_TOP = 20
DEFAULT_CHUNK_SIZE = 256
DASK_CONNECT_TIMEOUT = "30s"

EPILOG = f"""\
exit status: {EXIT_OK} every file was analysed; {EXIT_USAGE} bad usage or a missing path;
{EXIT_FAILED_FILES} some files could not be analysed (they are listed with the reason);
{EXIT_SCAN_ERROR} the scan could not run (Dask missing, scheduler unreachable, a worker failed).
"""


class ScanError(Exception):
    """A failure that stops the whole scan, reported as one line."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # argparse exits with 2 on usage errors; this command documents 1.
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _count(minimum):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid number: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}: {value}")
        return value
    return parse


def _parser():
    parser = _Parser(
        prog=PROG,
        description="Statically triage PE and ELF files with vandrel and rank them by threat score.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("paths", nargs="+", metavar="PATH",
                        help="files and folders to scan; folders are walked recursively")
    output = parser.add_mutually_exclusive_group()
    output.add_argument("--json", action="store_true",
                        help="print one JSON object per file (JSON Lines) instead of the table")
    output.add_argument("--csv", action="store_true",
                        help="print CSV, one row per file; list fields hold a JSON array")
    parser.add_argument("--top", type=_count(0), default=DEFAULT_TOP, metavar="N",
                        help=f"rows of the table, and of its list of failures (default "
                             f"{DEFAULT_TOP}; 0 for all)")
    parser.add_argument("--strings", action="store_true",
                        help="add each file's string report (URLs, IPv4 addresses, registry keys, "
                             "paths, suspicious strings, counts)")
    parser.add_argument("--include", action="append", default=[], metavar="GLOB",
                        help="scan only files whose name or path matches GLOB (repeatable)")
    parser.add_argument("--exclude", action="append", default=[], metavar="GLOB",
                        help="skip files and folders whose name or path matches GLOB (repeatable)")
    parser.add_argument("--follow-symlinks", action="store_true",
                        help="follow symbolic links found inside folders (links named on the "
                             "command line are always followed)")
    parser.add_argument("--chunk-size", type=_count(1), default=DEFAULT_CHUNK_SIZE, metavar="N",
                        help=f"paths per batch_analyze call or Dask task (default {DEFAULT_CHUNK_SIZE})")
    parser.add_argument("--dask", metavar="ADDRESS",
                        help="run the chunks on the Dask scheduler at ADDRESS (e.g. "
                             "tcp://host:8786); its workers must see the files at the same paths")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no progress bar and no notes on stderr")
    return parser


class _Progress:
    """A tqdm bar on stderr when stderr is a terminal and tqdm is installed; otherwise nothing."""

    def __init__(self, total, enabled):
        self.bar = None
        if enabled and total and sys.stderr.isatty():
            try:
                from tqdm import tqdm
            except ImportError:
                return
            self.bar = tqdm(total=total, unit="file", file=sys.stderr, desc=PROG, leave=False)

    def update(self, count):
        if self.bar is not None:
            self.bar.update(count)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _chunks(paths, size):
    return [paths[i:i + size] for i in range(0, len(paths), size)]


def _scan_locally(chunks, with_strings, progress):
    records = []
    for chunk in chunks:
        records.extend(scan_chunk(chunk, with_strings))
        progress.update(len(chunk))
    return records


def _scan_on_dask(address, chunks, with_strings, progress):
    try:
        from distributed import Client, as_completed
    except ImportError as error:
        raise ScanError(f"--dask needs the Python package 'distributed' "
                        f"(Debian: python3-distributed): {error}") from None
    try:
        client = Client(address, timeout=DASK_CONNECT_TIMEOUT)
    except Exception as error:  # OSError, TimeoutError, ValueError for a malformed address
        raise ScanError(f"cannot connect to the Dask scheduler at {address}: {error}") from None
    # Workers resolve paths in their own working folder: they get absolute ones, and the records
    # come back under the paths as given here, so the output matches a local scan.
    remote = [[os.path.abspath(p) for p in chunk] for chunk in chunks]
    try:
        with client:
            futures = client.map(scan_chunk, remote, with_strings=with_strings, pure=False)
            position = {future.key: i for i, future in enumerate(futures)}
            parts = [None] * len(futures)
            for future in as_completed(futures):
                i = position[future.key]
                parts[i] = future.result()
                progress.update(len(chunks[i]))
    except Exception as error:
        raise ScanError(f"distributed scan failed: {type(error).__name__}: {error}") from None
    records = []
    for chunk, part in zip(chunks, parts):
        for path, record in zip(chunk, part):
            record["path"] = path
            records.append(record)
    return records


def _note(args, message):
    if not args.quiet:
        print(f"{PROG}: {report.printable(message)}", file=sys.stderr)


def _run(args):
    status_of = {}
    for path in args.paths:
        try:
            status_of[path] = os.stat(path)
        except OSError as error:
            print(f"{PROG}: error: cannot scan '{report.printable(path)}': {os_error_text(error)}",
                  file=sys.stderr)
            return EXIT_USAGE
    selection = select_files(args.paths, status_of, follow_symlinks=args.follow_symlinks,
                             include=args.include, exclude=args.exclude)
    for path in args.paths:
        if not (os.path.isdir(path) or os.path.isfile(path)):
            _note(args, f"skipping '{path}': not a regular file or folder")

    chunks = _chunks(selection.files, args.chunk_size)
    progress = _Progress(len(selection.files), not args.quiet)
    try:
        if args.dask:
            records = _scan_on_dask(args.dask, chunks, args.strings, progress)
        else:
            records = _scan_locally(chunks, args.strings, progress)
    finally:
        progress.close()

    fields = record_fields(args.strings)
    for directory, reason in selection.failures:
        record = failed_record(directory, reason)
        records.append({name: record.get(name) for name in fields})

    if args.json:
        report.write_json_lines(records, sys.stdout)
    elif args.csv:
        report.write_csv(records, fields, sys.stdout)
    else:
        report.write_table(records, sys.stdout, top=args.top, with_strings=args.strings,
                           skipped=selection.skipped)
    sys.stdout.flush()
    if any(record["status"] != STATUS_ANALYSED for record in records):
        return EXIT_FAILED_FILES
    return EXIT_OK


def main(argv=None):
    """Runs the command with `argv` (default: sys.argv[1:]) and returns its exit status."""
    try:
        args = _parser().parse_args(argv)
    except SystemExit as exit:  # --help, or a usage error already printed
        return exit.code if isinstance(exit.code, int) else EXIT_USAGE
    try:
        return _run(args)
    except ScanError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return EXIT_SCAN_ERROR
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
