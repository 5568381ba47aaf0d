"""PEP 517 build backend: configures and builds the extension module with CMake and packs it.

Only the standard library is used, so the module builds offline with
``pip install --no-build-isolation .`` for whichever interpreter runs pip.
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
NAME = "vandrel"


def _version():
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    return re.search(r'^version\s*=\s*"([^"]+)"', text, re.M).group(1)


def _metadata():
    text = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    summary = re.search(r'^description\s*=\s*"([^"]+)"', text, re.M).group(1)
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {_version()}\n"
        f"Summary: {summary}\n"
        "Requires-Python: >=3.10\n"
    )


def _wheel_tag():
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{impl}-{impl}-{platform}"


def _build_extension(build_dir):
    """Builds the module for the running interpreter and returns the path of the .so file."""
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build_dir), *generator,
         "-DCMAKE_BUILD_TYPE=Release",
         "-DVANDREL_BUILD_TESTS=OFF",
         f"-DPython3_EXECUTABLE={sys.executable}"],
        check=True,
    )
    jobs = str(os.cpu_count() or 1)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", NAME, "-j", jobs], check=True)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    module = Path(build_dir) / f"{NAME}{suffix}"
    if not module.exists():
        raise RuntimeError(f"the build did not produce {module.name}")
    return module


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{arcname},sha256={digest},{len(data)}"


def _write_wheel(wheel_directory, files):
    """files: list of (arcname, bytes). Returns the wheel's file name."""
    version = _version()
    tag = _wheel_tag()
    dist_info = f"{NAME}-{version}.dist-info"
    files = list(files)
    files.append((f"{dist_info}/METADATA", _metadata().encode()))
    files.append((
        f"{dist_info}/WHEEL",
        (f"Wheel-Version: 1.0\nGenerator: vandrel_build\nRoot-Is-Purelib: false\nTag: {tag}\n").encode(),
    ))
    record = [_record_line(name, data) for name, data in files]
    record.append(f"{dist_info}/RECORD,,")
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))
    wheel_name = f"{NAME}-{version}-{tag}.whl"
    with zipfile.ZipFile(Path(wheel_directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_name


def _python_files():
    """Pure-Python companions shipped beside the module (under python/), if any."""
    base = ROOT / "python"
    if not base.is_dir():
        return []
    out = []
    for path in sorted(base.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts:
            out.append((path.relative_to(base).as_posix(), path.read_bytes()))
    return out


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory(prefix="vandrel-build-") as build_dir:
        module = _build_extension(build_dir)
        files = [(module.name, module.read_bytes())] + _python_files()
        return _write_wheel(wheel_directory, files)


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    base = f"{NAME}-{version}"
    listed = subprocess.run(["git", "ls-files"], cwd=ROOT, check=True, capture_output=True,
                            text=True).stdout.split()
    name = f"{base}.tar.gz"
    with tarfile.open(Path(sdist_directory) / name, "w:gz") as archive:
        for rel in listed:
            archive.add(ROOT / rel, arcname=f"{base}/{rel}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        import io
        archive.addfile(info, io.BytesIO(data))
    return name
