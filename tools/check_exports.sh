#!/usr/bin/env bash
# Checks that a built libvelmor.so or velmor.dll exports exactly the twelve
# functions of include/velmor.h and nothing else, and prints the list.
# Usage: tools/check_exports.sh path/to/libvelmor.so|path/to/velmor.dll
set -euo pipefail

library=${1:?usage: check_exports.sh LIBRARY}
[ -f "$library" ] || { echo "check_exports: no such file: $library" >&2; exit 2; }

plain="CloseM4A DeleteMeta GetCoverArtCount GetCustom GetPredefinedMeta
M4AQueryDLLVersion OptimizeM4A ReadM4A SetCustom SetPredefinedMeta"

case "$library" in
  *.dll)
    expected=$(printf '%s\n' $plain '?WriteM4A@@YA_NPAUvelmor_info_t@@@Z' \
      '?CustomHasData@@YA_NPAXPBD@Z' | LC_ALL=C sort)
    objdump=$(command -v i686-w64-mingw32-objdump || command -v objdump)
    # The names of the export table: the lines after "[Ordinal/Name Pointer]
    # Table" up to the blank line that ends it.
    actual=$("$objdump" -p "$library" |
      awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && NF==0 {on=0} on {print $NF}' |
      LC_ALL=C sort)
    imports=$("$objdump" -p "$library" | awk '/DLL Name:/ {print $3}' | LC_ALL=C sort -u | tr '\n' ' ')
    echo "check_exports: $library imports from: $imports"
    for dll in $imports; do
      case "${dll,,}" in
        kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll|ntdll.dll) ;;
        *) echo "check_exports: FAIL: $library needs a non-system DLL: $dll" >&2; exit 1 ;;
      esac
    done
    ;;
  *)
    expected=$(printf '%s\n' $plain _Z8WriteM4AP13velmor_info_t _Z13CustomHasDataPvPKc |
      LC_ALL=C sort)
    actual=$(nm -D --defined-only "$library" | awk '{print $NF}' | LC_ALL=C sort)
    ;;
esac

echo "check_exports: $library exports:"
printf '  %s\n' $actual
if [ "$actual" != "$expected" ]; then
  echo "check_exports: FAIL: the exports differ from the expected twelve:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
echo "check_exports: OK ($(echo "$actual" | wc -l) exports)"
