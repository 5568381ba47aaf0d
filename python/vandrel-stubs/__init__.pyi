# Type stubs for the vandrel extension module: static triage of PE and ELF files.
from collections.abc import Sequence
from typing import NoReturn, final

__all__ = [
    "FileAnalysis",
    "StringAnalysisResult",
    "analyze_file",
    "batch_analyze",
    "extract_strings_from_file",
]

@final
class FileAnalysis:
    """One file's analysis; read-only, made only by the module."""
    # Construction always raises TypeError("No constructor defined for FileAnalysis").
    def __new__(cls, *args: object, **kwargs: object) -> NoReturn: ...
    @property
    def path(self) -> str: ...
    @property
    def file_type(self) -> str: ...
    @property
    def entropy(self) -> float: ...
    @property
    def threat_score(self) -> float: ...
    @property
    def suspicious_indicators(self) -> list[str]: ...
    @property
    def import_count(self) -> int: ...
    @property
    def export_count(self) -> int: ...
    @property
    def section_count(self) -> int: ...
    @property
    def max_section_entropy(self) -> float: ...

@final
class StringAnalysisResult:
    """One file's string report; read-only, made only by the module."""
    # Construction always raises TypeError("No constructor defined for StringAnalysisResult").
    def __new__(cls, *args: object, **kwargs: object) -> NoReturn: ...
    @property
    def urls(self) -> list[str]: ...
    @property
    def ips(self) -> list[str]: ...
    @property
    def registry_keys(self) -> list[str]: ...
    @property
    def suspicious_strings(self) -> list[str]: ...
    @property
    def file_paths(self) -> list[str]: ...
    @property
    def encoded_strings(self) -> int: ...
    @property
    def total_strings(self) -> int: ...

def analyze_file(path: str) -> FileAnalysis:
    """Analyses one PE or ELF file.

    Raises ValueError("Unsupported file type") for any other or unreadable file, and
    RuntimeError with the parser's or the system's message when a PE/ELF file cannot be read.
    """

def batch_analyze(paths: Sequence[str]) -> list[FileAnalysis]:
    """analyze_file for every path on all cores; failed paths are left out, input order kept."""

def extract_strings_from_file(path: str) -> StringAnalysisResult:
    """The printable strings of any file, classified; OSError when it cannot be read."""
