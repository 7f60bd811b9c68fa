#!/bin/sh
# Lists the C++ files that clang-format would change under the tree's
# .clang-format files, with the number of lines that would change in each;
# changes nothing. Give paths to look at only those (default: every tracked
# .cpp and .h file). Exits 0 when none would change, 1 otherwise, 2 when
# clang-format is missing (apt-get install clang-format-14). `make test`
# runs it as its last stage.
set -u
cd "$(dirname "$0")" || exit 2
format=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$format" >/dev/null 2>&1; then
  echo "check-format.sh: $format is not installed (apt-get install clang-format-14)" >&2
  exit 2
fi
if [ "$#" -gt 0 ]; then
  files=$(git ls-files -- "$@" | grep -E '\.(cpp|h)$')
else
  files=$(git ls-files | grep -E '\.(cpp|h)$')
fi
changed=0
total=0
for file in $files; do
  total=$((total + 1))
  lines=$("$format" --style=file "$file" | diff -U0 "$file" - | grep -c '^[-+][^-+]')
  if [ "$lines" -gt 0 ]; then
    changed=$((changed + 1))
    printf '%s: %s lines\n' "$file" "$lines"
  fi
done
printf '%s of %s files would change\n' "$changed" "$total"
[ "$changed" -eq 0 ]
