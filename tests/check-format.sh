#!/usr/bin/env bash
# Checks that every tracked C and C++ file is formatted by the root
# .clang-format, and lists those that are not.  CI runs it; to fix a file:
#   clang-format -i FILE
# CLANG_FORMAT names another clang-format binary.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null || { echo "check-format: $clang_format not found" >&2; exit 2; }

unformatted=()
while IFS= read -r -d '' file; do
	"$clang_format" --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done < <(git ls-files -z -- '*.c' '*.cpp' '*.h')

if [ ${#unformatted[@]} -gt 0 ]; then
	echo "check-format: ${#unformatted[@]} file(s) differ from .clang-format ($("$clang_format" --version)):" >&2
	printf '  %s\n' "${unformatted[@]}" >&2
	echo "fix with: $clang_format -i FILE..." >&2
	exit 1
fi
echo "check-format: every C and C++ file is formatted"
