"""Builds the thulcara_hsi extension: the library sources and the NumPy
bindings compiled into one module.

    python3 -m pip install --no-build-isolation .

Floating point is evaluated as written (-ffp-contract=off), as in the CMake
build, so the module gives the same results as the C library.
"""
import re
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, naive_recompile
from setuptools import setup

ROOT = Path(__file__).resolve().parent
# The library's folders, as CMakeLists.txt globs them: the C entry points, the
# object layer and the high-level API behind include/thulcara/.
LIBRARY_FOLDERS = ("runtime", "models", "filter", "bulk3d", "calibration2d", "linalg", "core",
                   "interface", "alignment", "ellipsoid", "refinement", "quality", "exports",
                   "logs", "api")


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*ThulcaraHsi\s+VERSION\s+([0-9.]+)", text)
    if match is None:
        raise RuntimeError("no project version in CMakeLists.txt")
    return match.group(1)


def relative_sorted(pattern_list):
    return sorted({path.relative_to(ROOT).as_posix()
                   for pattern in pattern_list for path in ROOT.glob(pattern)})


library_sources = relative_sorted(f"{folder}/*.cpp" for folder in LIBRARY_FOLDERS)
headers = relative_sorted([f"{folder}/*.h" for folder in LIBRARY_FOLDERS]
                          + [f"{folder}/*.hpp" for folder in LIBRARY_FOLDERS]
                          + [f"{folder}/*.inc" for folder in LIBRARY_FOLDERS]
                          + ["include/thulcara/*.h", "include/thulcara/*.hpp"])
version = project_version()

# Compile the sources in parallel; THULCARA_HSI_BUILD_JOBS overrides the
# processor count.
ParallelCompile("THULCARA_HSI_BUILD_JOBS", default=0, needs_recompile=naive_recompile).install()

extension = Pybind11Extension(
    "thulcara_hsi._core",
    sources=["python/src/thulcara_hsi_module.cpp"] + library_sources,
    include_dirs=[".", "include"],
    depends=headers,
    define_macros=[("THULCARA_HSI_BUILDING", None), ("THULCARA_HSI_VERSION", f'"{version}"')],
    extra_compile_args=["-ffp-contract=off"],
    cxx_std=20,
)

setup(
    version=version,
    package_dir={"": "python"},
    packages=["thulcara_hsi"],
    package_data={"thulcara_hsi": ["*.pyi", "py.typed"]},
    include_package_data=False,
    ext_modules=[extension],
    # Keep setuptools' intermediate files apart from a CMake build in build/.
    options={"build": {"build_base": "build-python"}},
)
