#!/usr/bin/env bash
# The Windows program's window under Wine on an X server of its own (Xvfb): its
# controls, dialogs and start-up, then whole workflows through the window against
# the Linux modem simulator on a pseudo-terminal that Wine knows as COM1, each case
# meeting a modem just switched on. Between the cases the Linux command line reads
# the modem back: the configuration the window downloaded is byte-equal to the one
# the Linux front end downloads into a second modem, and the restore of backup.rcf
# brings back exactly what the modem held before the failed download. Screenshots
# (BMP) go to the Linux build's screenshots/windows, beside the Qt window's. Every
# caption is measured against its control with Wine's fallback font (the prefix
# without MS Sans Serif and Tahoma) and with the system's fonts, at 96 and 144 DPI.
#
#   window-under-wine.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail

WIN_BUILD=$(cd "$1" && pwd)
LINUX_BUILD=$(cd "$2" && pwd)
TEST_EXE=$WIN_BUILD/bin/test_windows_window.exe
LINUX_CLI=$LINUX_BUILD/tools/cli/quarnel-cli
MODEMSIM=$LINUX_BUILD/tools/modemsim/quarnel-modemsim
DATA=$LINUX_BUILD/data

source "$(dirname "${BASH_SOURCE[0]}")/wine-common.sh"

# An X server for the windows: the one given, else a private Xvfb.
start_x

# set_dpi N: the screen's DPI for the next programs.
set_dpi() {
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f >/dev/null 2>&1
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
}

mkdir -p "$T/install" "$T/linux" "$T/reference"
for f in BOOTSER.RAM DSYSTSER.RAM FIRMWARE.FLA sample.rcf; do
    cp "$DATA/$f" "$T/install/"
    cp "$DATA/$f" "$T/linux/"
done
WIN_T="Z:${T//\//\\}"
SHOTS=$LINUX_BUILD/screenshots/windows
mkdir -p "$SHOTS"
export QUARNEL_SCREENSHOT_DIR="Z:${SHOTS//\//\\}"

# test_windows_window.exe with a gtest filter; its output shown on failure.
wtest() {
    local rc=0
    timeout 600 wine "$TEST_EXE" --gtest_filter="$1" >"$T/test.log" 2>&1 || rc=$?
    tr -d '\r' <"$T/test.log" | grep -E '^\[  (PASSED|FAILED) ' || true
    if [ "$rc" != 0 ] || ! grep -q '\[  PASSED  \]' "$T/test.log"; then
        tr -d '\r' <"$T/test.log" >&2
        fail "$1"
    fi
}

lcli() {
    rc=0
    QUARNEL_COM1=$T/tty QUARNEL_REGISTRY=$T/registry.ini timeout 600 "$LINUX_CLI" --install "$T/linux" \
        --port COM1 "$@" >"$T/out.txt" 2>"$T/err.txt" || rc=$?
    [ "$rc" = 0 ] || { cat "$T/err.txt" >&2; fail "Linux quarnel-cli $*"; }
}

echo "== every caption fits with Wine's fallback font, at 96 and 144 DPI"
if [ -z "$(find "$WINEPREFIX/drive_c/windows/Fonts" -iname 'tahoma*' -o -iname 'ms_sans_serif*' 2>/dev/null)" ]; then
    for dpi in 144 96; do
        set_dpi $dpi
        QUARNEL_EXPECT_DPI=$dpi QUARNEL_CAPTION_SHOTS=fallback-$dpi wtest 'WindowWin32Test.EveryCaptionFits'
    done
else
    echo "(the prefix has the system's fonts already: the fallback font is not tried)"
fi

# The system's fonts of a Windows machine (MS Sans Serif, Tahoma for "MS Shell Dlg",
# and Marlett for the title bar's buttons): Debian's Wine keeps them outside the
# prefix, where it does not look.
if [ -d /usr/share/wine/fonts ]; then
    cp -n /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
fi
set_dpi 144
QUARNEL_EXPECT_DPI=144 QUARNEL_CAPTION_SHOTS=fonts-144 wtest 'WindowWin32Test.EveryCaptionFits'
set_dpi 96

echo "== the window, its dialogs and the start-up"
QUARNEL_EXPECT_DPI=96 QUARNEL_CAPTION_SHOTS=fonts-96 wtest 'WindowWin32Test.*:EntryWin32Test.*'

echo "== quarnel.exe: started from its folder, a second start, the close"
wine reg add 'HKCU\Software\Hadrel\Quarnel\2.0' /v path /d "$WIN_T\\install\\" /f >/dev/null 2>&1
(cd "$WIN_BUILD/bin" && exec timeout 120 wine quarnel.exe >"$T/program.log" 2>&1) &
PROGRAM_PID=$!
QUARNEL_RUNNING_PROGRAM="Z:${WIN_BUILD//\//\\}\\bin\\quarnel.exe" \
    wtest 'RunningProgramTest.*'
wait "$PROGRAM_PID" || fail "quarnel.exe did not end cleanly after its window closed"

export QUARNEL_WINDOW_INSTALL="$WIN_T\\install"
modem() { start_sim --state "$T/state.bin" "$@"; }

echo "== a configuration with a RAD number through the window"
modem
wtest 'WindowWorkflowWin32Test.ConfigurationWithARadNumber'
modem
lcli --json read-config "$T/after-window.rcf"
grep -qF '"rad":2345678' "$T/out.txt" || fail "the modem does not hold the RAD number typed in the window"
# The same download by the Linux front end into a second modem.
start_sim --state "$T/reference/state.bin"
lcli --rad 2345678 write-config "$T/linux/sample.rcf"
start_sim --state "$T/reference/state.bin"
lcli read-config "$T/after-linux.rcf"
cmp "$T/after-window.rcf" "$T/after-linux.rcf" || fail "the window's download differs from the command line's"

echo "== firmware through the window"
modem
wtest 'WindowWorkflowWin32Test.Firmware'
stop_sim
grep -Eq '[1-9][0-9]* erases' "$T/sim.log" || fail "the modem's flash was not erased for the firmware"
modem
lcli --json read-config "$T/after-firmware.rcf"
grep -qF '"rad":3456789' "$T/out.txt" || fail "the RAD number typed for the firmware is not in the modem"

echo "== a failed download leaves backup.rcf; the restore through the window brings the old configuration back"
modem
lcli read-config "$T/before-failure.rcf"
modem --power-loss-after-bytes 600 --power-loss-mode silent
wtest 'WindowWorkflowWin32Test.AFailedDownloadLeavesTheBackup'
[ -e "$T/install/backup.rcf" ] || fail "no backup.rcf after the failed download"
modem
wtest 'WindowWorkflowWin32Test.TheBackupRestoresTheModem'
modem
lcli read-config "$T/restored.rcf"
cmp "$T/before-failure.rcf" "$T/restored.rcf" || fail "the restore did not bring back the configuration"

ls "$SHOTS"
echo "the window under Wine: all steps passed"
