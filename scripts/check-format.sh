#!/usr/bin/env bash
# Checks that every C and C++ file git tracks is formatted as the committed .clang-format says
# (Debian 12's clang-format 14, which scripts/setup-packages.sh installs): prints each file that
# clang-format would change and fails if there is one. A few seconds for the whole tree.
#   scripts/check-format.sh          check (CI)
#   scripts/check-format.sh --fix    format those files in place
#   scripts/check-format.sh FILE...  check only these files (--fix FILE... formats them)
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
if [[ "${1:-}" == "--fix" ]]; then
  fix=1
  shift
fi

# The same major version everywhere: another one formats some constructs differently.
format=$(command -v clang-format-14 || command -v clang-format || true)
[[ -n "$format" ]] || { echo "check-format: clang-format 14 is needed (scripts/setup-packages.sh)" >&2; exit 2; }
version=$("$format" --version)
[[ "$version" =~ version\ 14\. ]] || echo "check-format: expected clang-format 14, found: $version" >&2

if [[ $# -gt 0 ]]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.hxx' \
    ':!:frontend/**' ':!:tests/fuzz/corpus/**')
fi
[[ ${#files[@]} -gt 0 ]] || exit 0

if [[ $fix -eq 1 ]]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc 2>/dev/null || echo 2)" "$format" -i --style=file
  exit 0
fi

# clang-format names each file that would change ("<file>:<line>:<col>: error: code should be
# clang-formatted"); any other failure (an unreadable file, a broken .clang-format) fails too.
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -n 64 "$format" --dry-run --Werror --style=file 2>"$report" || status=$?
unformatted=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' \
  "$report" | sort -u)
if [[ $status -ne 0 && -z "$unformatted" ]]; then
  cat "$report" >&2
  echo "check-format: clang-format failed" >&2
  exit 2
fi
if [[ -n "$unformatted" ]]; then
  count=$(printf '%s\n' "$unformatted" | wc -l)
  echo "check-format: $count of ${#files[@]} files differ from .clang-format:" >&2
  sed 's/^/  /' <<<"$unformatted" >&2
  echo "check-format: format them with scripts/check-format.sh --fix (or clang-format -i FILE)" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
