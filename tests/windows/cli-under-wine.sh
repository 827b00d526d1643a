#!/usr/bin/env bash
# quarnel-cli.exe under Wine against the Linux modem simulator on a pseudo-terminal
# that Wine knows as COM1: detect, read-config, write-config with a RAD number and
# backup, restore after a download cut short, and firmware; configurations read back
# byte-equal to what the Linux quarnel-cli reads from the same modem.
#
#   cli-under-wine.sh WINDOWS_BUILD LINUX_BUILD
# And with no PC-card driver on the system, the PC-card port reports that no card is
# there, as the Linux program does without its driver; a modem that stays silent on a
# real serial device (/dev/ttyS0 where the machine has one) is told as on Linux.
set -euo pipefail

WIN_BUILD=$(cd "$1" && pwd)
LINUX_BUILD=$(cd "$2" && pwd)
CLI_EXE=$WIN_BUILD/bin/quarnel-cli.exe
LINUX_CLI=$LINUX_BUILD/tools/cli/quarnel-cli
MODEMSIM=$LINUX_BUILD/tools/modemsim/quarnel-modemsim
DATA=$LINUX_BUILD/data

source "$(dirname "${BASH_SOURCE[0]}")/wine-common.sh"

# Installation folders for the two front ends: boot images, the sample data file, firmware.
for dir in install linux; do
    mkdir -p "$T/$dir"
    for f in BOOTSER.RAM DSYSTSER.RAM BOOTPCM.RAM DSYSTPCM.RAM FIRMWARE.FLA sample.rcf; do
        cp "$DATA/$f" "$T/$dir/"
    done
done
WIN_T="Z:${T//\//\\}"

# Every front-end run meets a modem just switched on, as a modem is after a download
# (the program asks for a power cycle); its memory stays in state.bin from one start
# to the next.
start_modem() {
    start_sim --state "$T/state.bin" "$@"
}

# quarnel-cli.exe with the Windows installation folder; status in $rc, output in out/err.
wcli() {
    wcli_on COM1 "$@"
}

# wcli_on PORT STEPS...: the same on another port.
wcli_on() {
    rc=0
    local port=$1
    shift
    timeout 600 wine "$CLI_EXE" --install "$WIN_T\\install" --port "$port" "$@" >"$T/out" 2>"$T/err" || rc=$?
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
start_modem
wcli detect
expect_rc 0 detect
expect_text "model: 60 family: RKx (code 0x3C01)" out.txt
expect_text "serial number: 012/34/567890" out.txt

echo "== detect and read-config with a modem that sends and judges at the line rate"
# The boot loader's start command goes out at 38400 and the line changes to 19200 right
# after it: the change has to wait until the command has left the line.
start_modem --pace
wcli read-config "$WIN_T\\paced.rcf"
expect_rc 0 "read-config from a paced modem"

echo "== read-config, then the Linux front end reads the same modem"
start_modem
wcli read-config "$WIN_T\\before-win.rcf"
expect_rc 0 "read-config"
start_modem
lcli read-config "$T/before-linux.rcf"
expect_rc 0 "Linux read-config"
cmp "$T/before-win.rcf" "$T/before-linux.rcf" || fail "the configurations read differ"

echo "== write-config with a RAD number and backup"
start_modem
wcli --json --rad 2345678 write-config "$WIN_T\\install\\sample.rcf" read-config "$WIN_T\\after-win.rcf"
expect_rc 0 "write-config"
expect_text '"step":"write-config"' out.txt
expect_text '"rad":2345678' out.txt
expect_text '"backup_left":false' out.txt
[ ! -e "$T/install/backup.rcf" ] || fail "backup.rcf left after a good download"
start_modem
lcli --json read-config "$T/after-linux.rcf"
expect_rc 0 "Linux read-config after the download"
expect_text '"rad":2345678' out.txt
cmp "$T/after-win.rcf" "$T/after-linux.rcf" || fail "the configurations read after the download differ"
cmp -s "$T/before-win.rcf" "$T/after-win.rcf" && fail "the download changed nothing"

echo "== a download cut short leaves backup.rcf; restore writes it back"
start_modem --power-loss-after-bytes 600 --power-loss-mode silent
wcli --rad 3456789 write-config "$WIN_T\\install\\sample.rcf"
[ "$rc" != 0 ] || fail "the download into a modem that went silent succeeded"
[ -e "$T/install/backup.rcf" ] || fail "no backup.rcf after the failed download"
start_modem
wcli --json restore read-config "$WIN_T\\restored-win.rcf"
expect_rc 0 "restore"
expect_text '"step":"restore"' out.txt
[ ! -e "$T/install/backup.rcf" ] || fail "backup.rcf left after the restore"
start_modem
lcli read-config "$T/restored-linux.rcf"
expect_rc 0 "Linux read-config after the restore"
cmp "$T/restored-win.rcf" "$T/restored-linux.rcf" || fail "the configurations read after the restore differ"
cmp "$T/after-win.rcf" "$T/restored-win.rcf" || fail "the restore did not bring back the configuration"

echo "== firmware"
start_modem
wcli --json firmware "$WIN_T\\install\\FIRMWARE.FLA"
expect_rc 0 "firmware"
expect_text '"step":"firmware"' out.txt
expect_text "\"bytes\":$(stat -c %s "$T/install/FIRMWARE.FLA")" out.txt

echo '== a port above COM9: COM12 and \\.\COM12'
# Windows numbers each new USB adapter anew: the command line takes the port by any
# number the system gives it.
for port in COM12 '\\.\COM12'; do
    start_modem
    wine reg add 'HKLM\Software\Wine\Ports' /v COM12 /d "$(readlink "$T/tty")" /f >/dev/null 2>&1
    wine reg delete 'HKLM\Software\Wine\Ports' /v COM1 /f >/dev/null 2>&1
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    wcli_on "$port" detect
    expect_rc 0 "detect on $port"
    expect_text "model: 60 family: RKx (code 0x3C01)" out.txt
done
# The port list is the system's own (HARDWARE\DEVICEMAP\SERIALCOMM), read without
# opening any port.
rc=0
timeout 120 wine "$CLI_EXE" ports >"$T/out" 2>"$T/err" || rc=$?
tr -d '\r' <"$T/out" >"$T/out.txt"
expect_rc 0 ports
grep -qE '^COM12 +\\\\\.\\COM12 +\(default\) +free$' "$T/out.txt" || { cat "$T/out.txt" >&2; fail "ports lists no COM12"; }
wine reg delete 'HKLM\Software\Wine\Ports' /v COM12 /f >/dev/null 2>&1

echo "== Java code: the header comes from this run, never from a stale C:\\Temp\\JarFile.bin"
# Earlier versions put the header into C:\Temp, a folder of every user kept between
# runs; a stale read-only one there with other bytes must never reach sector 31.
stale_dir=$WINEPREFIX/drive_c/Temp
mkdir -p "$stale_dir"
chmod u+w "$stale_dir/JarFile.bin" 2>/dev/null || true
printf '\x10\x00\x00\x1e\xff\xff' >"$stale_dir/JarFile.bin"
chmod a-w "$stale_dir/JarFile.bin"
head -c 196613 /dev/urandom >"$T/install/App.jar" # three sectors and five bytes
start_sim --mode rsxfirmware --model RSM70 --rsx-flash-out "$T/rsx-flash.bin"
wcli java "$WIN_T\\install\\App.jar"
expect_rc 0 "java"
stop_sim
header=$(od -An -tx1 -j $((0x1F0000)) -N 6 "$T/rsx-flash.bin" | tr -d ' \n')
[ "$header" = 100000130004 ] || fail "sector 31 holds $header, not the header of this Java code"
cmp <(od -An -tx1 -j $((0x100000)) -N 196613 "$T/rsx-flash.bin") <(od -An -tx1 "$T/install/App.jar") >/dev/null ||
    fail "the Java code in the flash is not the file's"
[ "$(od -An -tx1 "$stale_dir/JarFile.bin" | tr -d ' \n')" = 1000001effff ] || fail "the stale header file was changed"
ls "$WINEPREFIX"/drive_c/users/*/AppData/Local/Temp/ 2>/dev/null | grep -q '^quarnel-' &&
    fail "the header's private folder was left behind"
chmod u+w "$stale_dir/JarFile.bin"
rm -f "$stale_dir/JarFile.bin"

echo "== the PC-card port with no driver"
stop_sim
wcli --port PC-Card detect
expect_rc 3 "PC-Card without a driver"
expect_text "The Wireless PC Card could not be opened!" err.txt
expect_text "No Wireless PC card is found." err.txt

echo "== a silent modem on a real serial device"
# On a pseudo-terminal Wine's waits for comm events return at once; on a real
# serial device they block as on Windows, until an event comes or the wait is
# ended. With nothing attached (a modem switched off) the detection has to end
# with the texts, the exit status and in about the time of the Linux program on
# the same device. QUARNEL_TEST_REAL_TTY names another device; "none" skips.
REAL_TTY=${QUARNEL_TEST_REAL_TTY:-/dev/ttyS0}
if [ "$REAL_TTY" != none ] && [ -c "$REAL_TTY" ] && [ -r "$REAL_TTY" ] && [ -w "$REAL_TTY" ] &&
    stty -F "$REAL_TTY" >/dev/null 2>&1; then
    # One such check at a time on this machine (others may run the same checks).
    exec 9>"${TMPDIR:-/tmp}/quarnel-real-tty.lock"
    flock -w 300 9 || fail "$REAL_TTY stayed taken by another check"
    # The Linux program first: a Wine server that has just let the device go may
    # leave it hung up for the next program for a moment.
    t0=$(date +%s%N)
    rc=0
    QUARNEL_COM1=$REAL_TTY QUARNEL_REGISTRY=$T/registry.ini timeout 600 "$LINUX_CLI" --install "$T/linux" \
        --port COM1 detect >"$T/out.txt" 2>"$T/err-linux.txt" || rc=$?
    lms=$(( ($(date +%s%N) - t0) / 1000000 ))
    lrc=$rc
    wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$REAL_TTY" /f >/dev/null 2>&1
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    t0=$(date +%s%N)
    rc=0
    timeout 120 wine "$CLI_EXE" --install "$WIN_T\\install" --port COM1 detect >"$T/out" 2>"$T/err" || rc=$?
    tr -d '\r' <"$T/err" >"$T/err-win.txt"
    wms=$(( ($(date +%s%N) - t0) / 1000000 ))
    wrc=$rc
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    echo "   $REAL_TTY: Windows program exit $wrc in $wms ms, Linux program exit $lrc in $lms ms"
    [ "$wrc" = 3 ] || { cat "$T/err-win.txt" >&2; fail "detect on a silent $REAL_TTY: exit $wrc, expected 3"; }
    [ "$lrc" = 3 ] || { cat "$T/err-linux.txt" >&2; fail "Linux detect on a silent $REAL_TTY: exit $lrc, expected 3"; }
    diff "$T/err-win.txt" "$T/err-linux.txt" >&2 || fail "the two programs tell a silent modem differently"
    expect_text "The radio modem could not be opened!" err-win.txt
    expect_text "No radio modem was found on the selected COM port." err-win.txt
    # Wine's own start-up (a second or two) on top of the same detection.
    [ "$wms" -le $((lms + 5000)) ] || fail "the Windows program took $wms ms, the Linux one $lms ms"
    [ "$lms" -ge 10000 ] || fail "the Linux program gave up after $lms ms, before its probes were through"
    exec 9>&-
else
    echo "   skipped: no real serial device here ($REAL_TTY missing, not accessible or without a UART)"
fi

echo "quarnel-cli.exe under Wine: all steps passed"
