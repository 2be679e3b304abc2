#!/usr/bin/env bash
# Prints the path of a Python 3.12 interpreter: $PYTHON when set, else a
# working python3.12 on PATH, else pyenv's installed 3.12 releases.
set -u
is312() { "$1" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1; }
if [ -n "${PYTHON:-}" ]; then
  if is312 "$PYTHON"; then echo "$PYTHON"; exit 0; fi
  echo "error: PYTHON=$PYTHON is not a working Python 3.12" >&2; exit 1
fi
if command -v python3.12 >/dev/null 2>&1 && is312 python3.12; then command -v python3.12; exit 0; fi
root="${PYENV_ROOT:-$HOME/.pyenv}"
for candidate in $(ls -d "$root"/versions/3.12* 2>/dev/null | sort -rV); do
  if is312 "$candidate/bin/python3.12"; then echo "$candidate/bin/python3.12"; exit 0; fi
done
echo "error: no Python 3.12 found (tried \$PYTHON, python3.12 on PATH and $root/versions/3.12*)." >&2
echo "Install Python 3.12 or run with PYTHON=/path/to/python3.12." >&2
exit 1
