#!/usr/bin/env bash
# quarnel-cli.exe under Wine against the Linux modem simulator on a pseudo-terminal
# that Wine knows as COM1: detect, read-config, write-config with a RAD number and
# backup, restore after a download cut short, and firmware; configurations read back
# byte-equal to what the Linux quarnel-cli reads from the same modem.
#
#   cli-under-wine.sh WINDOWS_BUILD LINUX_BUILD
#
# WINEPREFIX names a prefix of our own (scripts/windows makes one per run); without
# it a fresh one is made in the temporary folder. COM1 is mapped through the
# registry (HKLM\Software\Wine\Ports), and Wine's server restarted so that the next
# program sees the mapping.
set -euo pipefail

WIN_BUILD=$(cd "$1" && pwd)
LINUX_BUILD=$(cd "$2" && pwd)
CLI_EXE=$WIN_BUILD/bin/quarnel-cli.exe
LINUX_CLI=$LINUX_BUILD/tools/cli/quarnel-cli
MODEMSIM=$LINUX_BUILD/tools/modemsim/quarnel-modemsim
DATA=$LINUX_BUILD/data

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

# Installation folders for the two front ends: boot images, the sample data file, firmware.
for dir in install linux; do
    mkdir -p "$T/$dir"
    for f in BOOTSER.RAM DSYSTSER.RAM BOOTPCM.RAM DSYSTPCM.RAM FIRMWARE.FLA sample.rcf; do
        cp "$DATA/$f" "$T/$dir/"
    done
done
WIN_T="Z:${T//\//\\}"

# Starts the simulator on a new pseudo-terminal and makes it COM1. Its memory stays in
# state.bin from one start to the next; every front-end run meets a modem just
# switched on, as a modem is after a download (the program asks for a power cycle).
start_sim() {
    stop_sim
    rm -f "$T/tty"
    "$MODEMSIM" --link "$T/tty" --state "$T/state.bin" "$@" >"$T/sim.log" 2>&1 &
    SIM_PID=$!
    for _ in $(seq 100); do
        [ -L "$T/tty" ] && break
        sleep 0.1
    done
    [ -L "$T/tty" ] || fail "the simulator made no line"
    wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$(readlink "$T/tty")" /f >/dev/null 2>&1
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
}

stop_sim() {
    if [ -n "$SIM_PID" ]; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
        SIM_PID=
    fi
}

# quarnel-cli.exe with the Windows installation folder; status in $rc, output in out/err.
wcli() {
    rc=0
    timeout 600 wine "$CLI_EXE" --install "$WIN_T\\install" --port COM1 "$@" >"$T/out" 2>"$T/err" || rc=$?
    tr -d '\r' <"$T/out" >"$T/out.txt"
    tr -d '\r' <"$T/err" >"$T/err.txt"
}

lcli() {
    rc=0
    QUARNEL_COM1=$T/tty QUARNEL_REGISTRY=$T/registry.ini timeout 600 "$LINUX_CLI" --install "$T/linux" \
        --port COM1 "$@" >"$T/out.txt" 2>"$T/err.txt" || rc=$?
}

expect_rc() {
    [ "$rc" = "$1" ] || { cat "$T/err.txt" >&2; fail "$2: exit $rc, expected $1"; }
}

expect_text() {
    grep -qF -- "$1" "$T/$2" || { cat "$T/$2" >&2; fail "'$1' not in $2"; }
}

echo "== detect"
start_sim
wcli detect
expect_rc 0 detect
expect_text "model: 60 family: RKx (code 0x3C01)" out.txt
expect_text "serial number: 012/34/567890" out.txt

echo "== read-config, then the Linux front end reads the same modem"
start_sim
wcli read-config "$WIN_T\\before-win.rcf"
expect_rc 0 "read-config"
start_sim
lcli read-config "$T/before-linux.rcf"
expect_rc 0 "Linux read-config"
cmp "$T/before-win.rcf" "$T/before-linux.rcf" || fail "the configurations read differ"

echo "== write-config with a RAD number and backup"
start_sim
wcli --json --rad 2345678 write-config "$WIN_T\\install\\sample.rcf" read-config "$WIN_T\\after-win.rcf"
expect_rc 0 "write-config"
expect_text '"step":"write-config"' out.txt
expect_text '"rad":2345678' out.txt
expect_text '"backup_left":false' out.txt
[ ! -e "$T/install/backup.rcf" ] || fail "backup.rcf left after a good download"
start_sim
lcli --json read-config "$T/after-linux.rcf"
expect_rc 0 "Linux read-config after the download"
expect_text '"rad":2345678' out.txt
cmp "$T/after-win.rcf" "$T/after-linux.rcf" || fail "the configurations read after the download differ"
cmp -s "$T/before-win.rcf" "$T/after-win.rcf" && fail "the download changed nothing"

echo "== a download cut short leaves backup.rcf; restore writes it back"
start_sim --power-loss-after-bytes 600 --power-loss-mode silent
wcli --rad 3456789 write-config "$WIN_T\\install\\sample.rcf"
[ "$rc" != 0 ] || fail "the download into a modem that went silent succeeded"
[ -e "$T/install/backup.rcf" ] || fail "no backup.rcf after the failed download"
start_sim
wcli --json restore read-config "$WIN_T\\restored-win.rcf"
expect_rc 0 "restore"
expect_text '"step":"restore"' out.txt
[ ! -e "$T/install/backup.rcf" ] || fail "backup.rcf left after the restore"
start_sim
lcli read-config "$T/restored-linux.rcf"
expect_rc 0 "Linux read-config after the restore"
cmp "$T/restored-win.rcf" "$T/restored-linux.rcf" || fail "the configurations read after the restore differ"
cmp "$T/after-win.rcf" "$T/restored-win.rcf" || fail "the restore did not bring back the configuration"

echo "== firmware"
start_sim
wcli --json firmware "$WIN_T\\install\\FIRMWARE.FLA"
expect_rc 0 "firmware"
expect_text '"step":"firmware"' out.txt
expect_text "\"bytes\":$(stat -c %s "$T/install/FIRMWARE.FLA")" out.txt

echo "quarnel-cli.exe under Wine: all steps passed"
