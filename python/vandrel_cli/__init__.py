"""vandrel-scan: the command line that triages files and folders with the vandrel module."""

from vandrel_cli.cli import EXIT_FAILED_FILES, EXIT_OK, EXIT_SCAN_ERROR, EXIT_USAGE, main
from vandrel_cli.records import scan_chunk

__all__ = ["main", "scan_chunk", "EXIT_OK", "EXIT_USAGE", "EXIT_FAILED_FILES", "EXIT_SCAN_ERROR"]
