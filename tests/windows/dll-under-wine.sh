#!/usr/bin/env bash
# quarnel_binprotocol.dll under Wine: it exports exactly the functions of its
# header, undecorated; a C program built against the header and the import library
# loads it and stores a configuration into the Linux simulator in RSx configuration
# download mode, on a pseudo-terminal that Wine knows as COM1.
#
#   dll-under-wine.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail

WIN_BUILD=$(cd "$1" && pwd)
LINUX_BUILD=$(cd "$2" && pwd)
MODEMSIM=$LINUX_BUILD/tools/modemsim/quarnel-modemsim
T=$(mktemp -d)
SIM_PID=
cleanup() {
    [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
export WINEDEBUG=-all
if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX=$T/wine
    wine wineboot -i >/dev/null 2>&1
fi
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

echo "== the DLL's exports"
exports=$(x86_64-w64-mingw32-objdump -p "$WIN_BUILD/bin/quarnel_binprotocol.dll" |
    awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^[ \t]*\[/ {print $NF} on && /^$/ {on = 0}' | sort)
expected=$(printf '%s\n' ChangeBaudFlash CheckModemMode Close Download ExitFactoryMode FlashErase FlashProgram \
    FlashReadJar Open ReadRad ReadSwInfo SetWindowHandle StoreBinConfig | sort)
[ "$exports" = "$expected" ] || fail "exports: $(echo $exports)"
deps=$(x86_64-w64-mingw32-objdump -p "$WIN_BUILD/bin/binprotocol_client.exe" | awk '/DLL Name:/ {print $3}')
echo "$deps" | grep -qx quarnel_binprotocol.dll || fail "the client does not import the DLL"
for d in $deps; do
    case "$d" in
    quarnel_binprotocol.dll | KERNEL32.dll | msvcrt.dll | USER32.dll | ADVAPI32.dll | comdlg32.dll) ;;
    *) fail "the client needs $d" ;;
    esac
done

echo "== a configuration stored through the DLL"
"$MODEMSIM" --mode rsxconfig --rad 5551234 --link "$T/tty" >"$T/sim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do
    [ -L "$T/tty" ] && break
    sleep 0.1
done
[ -L "$T/tty" ] || fail "the simulator made no line"
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$(readlink "$T/tty")" /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
head -c 3000 /dev/urandom >"$T/volume.bin"
rc=0
timeout 120 wine "$WIN_BUILD/bin/binprotocol_client.exe" 1 "Z:${T//\//\\}\\volume.bin" 5551234 >"$T/out" 2>&1 || rc=$?
cat "$T/out"
[ "$rc" = 0 ] || fail "the C client: exit $rc"
grep -q "stored 3000 bytes into the modem with RAD 5551234" "$T/out" || fail "no store reported"
echo "quarnel_binprotocol.dll under Wine: passed"
