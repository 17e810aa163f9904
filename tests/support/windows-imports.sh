#!/usr/bin/env bash
# Checks that a Windows program imports system DLLs only, so that it runs as one file: no
# libstdc++, libgcc, winpthread or library DLL beside it.
#   windows-imports.sh OBJDUMP PROGRAM.exe
set -euo pipefail
system='^(kernel32|user32|gdi32|shell32|ole32|advapi32|crypt32|bcrypt|ws2_32|winhttp|winspool\.drv|msvcrt|ntdll)(\.dll)?$'
imports=$("$1" -p "$2" | sed -n 's/^\s*DLL Name: //p')
[[ -n $imports ]] || { echo "$2: no imports read" >&2; exit 1; }
foreign=$(tr '[:upper:]' '[:lower:]' <<<"$imports" | grep -Ev "$system" || true)
if [[ -n $foreign ]]; then
  echo "$2 imports DLLs that Windows does not ship: ${foreign//$'\n'/ }" >&2
  exit 1
fi
echo "$2 imports: ${imports//$'\n'/ }"
