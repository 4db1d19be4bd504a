#!/usr/bin/env bash
# The Python package: build and install it offline into a fresh virtual
# environment on the system interpreter (Debian's NumPy and pybind11 live
# there) and run its tests. pytest exits non-zero on a failure and also when
# it collects no tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
python=/usr/bin/python3
work=build-ci-python
rm -rf "$work"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --no-build-isolation --no-index --no-cache-dir .
"$work/venv/bin/python" -m pytest tests/python
