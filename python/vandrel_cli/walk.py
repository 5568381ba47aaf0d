"""Finds the files to scan: regular files under the given paths, filtered by glob patterns."""

import fnmatch
import os
import stat
from dataclasses import dataclass, field


@dataclass
class Selection:
    files: list = field(default_factory=list)     # paths, in walk order
    failures: list = field(default_factory=list)  # (directory, reason) for folders that cannot be listed
    skipped: int = 0                              # symlinks not followed, FIFOs, devices, sockets


def os_error_text(error):
    """The text the module gives for a failed read: description, then " (os error N)"."""
    if error.errno is None:
        return str(error)
    return f"{error.strerror or os.strerror(error.errno)} (os error {error.errno})"


def _matches(patterns, path, name):
    # As in rsync and .gitignore: a pattern with a slash matches the path, any other the name.
    return any(fnmatch.fnmatchcase(path if "/" in p else name, p) for p in patterns)


class _Walker:
    def __init__(self, follow_symlinks, include, exclude):
        self.follow = follow_symlinks
        self.include = include
        self.exclude = exclude
        self.visited = set()
        self.selection = Selection()

    def add_file(self, path, name):
        if self.include and not _matches(self.include, path, name):
            return
        if _matches(self.exclude, path, name):
            return
        self.selection.files.append(path)

    def enter(self, directory, status):
        # With symlinks followed a link can point back up the tree: each folder is walked once.
        key = (status.st_dev, status.st_ino)
        if key in self.visited:
            return
        self.visited.add(key)
        try:
            with os.scandir(directory) as listing:
                entries = sorted(listing, key=lambda entry: entry.name)
        except OSError as error:
            self.selection.failures.append((directory, os_error_text(error)))
            return
        for entry in entries:
            self.visit_entry(entry)

    def visit_entry(self, entry):
        try:
            # Without --follow-symlinks a link is neither a file nor a folder here: it is skipped.
            if entry.is_dir(follow_symlinks=self.follow):
                if not _matches(self.exclude, entry.path, entry.name):
                    self.enter(entry.path, entry.stat(follow_symlinks=self.follow))
            elif entry.is_file(follow_symlinks=self.follow):
                self.add_file(entry.path, entry.name)
            else:
                # FIFOs, devices and sockets: reading them can block forever.
                self.selection.skipped += 1
        except OSError as error:
            self.selection.failures.append((entry.path, os_error_text(error)))


def select_files(arguments, status_of, *, follow_symlinks=False, include=(), exclude=()):
    """Returns the Selection for `arguments`, whose os.stat results are given by `status_of`.

    Named arguments are always followed, so that a link to a folder (/bin on merged-/usr systems)
    is scanned; links found inside folders are followed only with `follow_symlinks`.
    """
    walker = _Walker(follow_symlinks, list(include), list(exclude))
    for argument in arguments:
        status = status_of[argument]
        if stat.S_ISDIR(status.st_mode):
            walker.enter(argument, status)
        elif stat.S_ISREG(status.st_mode):
            walker.add_file(argument, os.path.basename(argument))
        else:
            walker.selection.skipped += 1
    return walker.selection
