#!/bin/sh
# Every C++ file as clang-format lays it out (.clang-format): prints each file
# that differs and fails if any does. Run by CI beside the layers' check;
# `clang-format -i FILE` lays a file out.
set -eu
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || {
  echo "clang-format is missing (Debian: apt-get install clang-format)" >&2
  exit 1
}
unformatted=$(git ls-files '*.cpp' '*.hpp' | while read -r file; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || echo "$file"
done)
if [ -n "$unformatted" ]; then
  echo "Not laid out as clang-format has it (clang-format -i FILE):" >&2
  echo "$unformatted" >&2
  exit 1
fi
echo "every C++ file is laid out as clang-format has it"
