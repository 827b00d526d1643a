#!/usr/bin/env bash
# Our DLLs under Wine. quarnel_binprotocol.dll exports exactly the functions of its
# header, undecorated; a C program built against the header and the import library
# loads it and stores a configuration into the Linux simulator in RSx configuration
# download mode, on a pseudo-terminal that Wine knows as COM1. rpzdrv32.dll exports
# exactly the PIA functions of its header, undecorated, and quarnel-cli.exe loads it
# (what it does without a driver is checked with the command line).
#
#   dll-under-wine.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail

WIN_BUILD=$(cd "$1" && pwd)
LINUX_BUILD=$(cd "$2" && pwd)
MODEMSIM=$LINUX_BUILD/tools/modemsim/quarnel-modemsim
source "$(dirname "${BASH_SOURCE[0]}")/wine-common.sh"

echo "== the DLLs' exports"
exports=$(dll_exports "$WIN_BUILD/bin/quarnel_binprotocol.dll")
expected=$(printf '%s\n' ChangeBaudFlash CheckModemMode Close Download ExitFactoryMode FlashErase FlashProgram \
    FlashReadJar Open ReadRad ReadSwInfo SetWindowHandle StoreBinConfig | sort)
[ "$exports" = "$expected" ] || fail "quarnel_binprotocol.dll exports: $(echo $exports)"
exports=$(dll_exports "$WIN_BUILD/bin/rpzdrv32.dll")
expected=$(printf '%s\n' PIAOpen PIAClose PIAGetConfig PIAGetStatus PIAInit PIARead PIAWrite PIAFlush \
    PIASetCommTimeout PIASetEventCallback PIAResetErrorLevel PIAGetRegisterBits PIAGetRegisterMask \
    PIAMaskRegisterBits PIAUpdateShadow PIACompareShadowBits | sort)
[ "$exports" = "$expected" ] || fail "rpzdrv32.dll exports: $(echo $exports)"
[ -f "$WIN_BUILD/lib/rpzdrv32.lib" ] || fail "no import library rpzdrv32.lib"
dll_imports "$WIN_BUILD/bin/quarnel-cli.exe" | grep -qx rpzdrv32.dll || fail "quarnel-cli.exe does not load rpzdrv32.dll"
deps=$(dll_imports "$WIN_BUILD/bin/binprotocol_client.exe")
echo "$deps" | grep -qx quarnel_binprotocol.dll || fail "the client does not import the DLL"
for d in $deps; do
    case "$d" in
    quarnel_binprotocol.dll | KERNEL32.dll | msvcrt.dll | USER32.dll | ADVAPI32.dll | comdlg32.dll) ;;
    *) fail "the client needs $d" ;;
    esac
done

echo "== a configuration stored through the DLL"
start_sim --mode rsxconfig --rad 5551234
head -c 3000 /dev/urandom >"$T/volume.bin"
rc=0
timeout 120 wine "$WIN_BUILD/bin/binprotocol_client.exe" 1 "Z:${T//\//\\}\\volume.bin" 5551234 >"$T/out" 2>&1 || rc=$?
cat "$T/out"
[ "$rc" = 0 ] || fail "the C client: exit $rc"
grep -q "stored 3000 bytes into the modem with RAD 5551234" "$T/out" || fail "no store reported"
echo "the DLLs under Wine: passed"
