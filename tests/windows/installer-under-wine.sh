#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own: a silent
# installation puts the programs, the DLLs they load, the boot images and the samples
# into Program Files, the copies the program loads into the user's folder, the
# setting "path" naming that folder, the Start-menu entry and the uninstall entry.
# The installed quarnel-cli.exe, started from Program Files without --install, takes
# the folder from "path": it detects the simulated modem on COM1, and a download cut
# short leaves backup.rcf there. The silent uninstaller removes what was installed
# and leaves the user's files; a second installation keeps them, and once the
# folder holds nothing of the user's the uninstaller removes it and its setting.
#
#   installer-under-wine.sh WINDOWS_BUILD LINUX_BUILD INSTALLER
set -euo pipefail

WIN_BUILD=$(cd "$1" && pwd)
LINUX_BUILD=$(cd "$2" && pwd)
INSTALLER=$3
MODEMSIM=$LINUX_BUILD/tools/modemsim/quarnel-modemsim
DATA=$WIN_BUILD/data
[ -f "$INSTALLER" ] || { echo "FAILED: no installer $INSTALLER (is makensis installed?)" >&2; exit 1; }

# A prefix of our own: the installation writes into the user's settings and folders,
# which the other checks must not see.
unset WINEPREFIX
# No menu entries of the Linux desktop for the shortcuts the installer makes.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winemenubuilder.exe=d"
source "$(dirname "${BASH_SOURCE[0]}")/wine-common.sh"
trap 'wineserver -k 2>/dev/null || true; cleanup' EXIT

SETTINGS='HKCU\Software\Hadrel\Quarnel\2.0'
UNINSTALL='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quarnel'
PROGRAM_DIR=$WINEPREFIX/drive_c/Program\ Files/Quarnel
MENU_DIR=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Quarnel
USER_FILES=(BOOTSER.RAM DSYSTSER.RAM BOOTPCM.RAM DSYSTPCM.RAM FIRMWARE.FLA sample.rcf)

# reg_value KEY NAME: the value's text, empty when the key or value is missing.
reg_value() {
    wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# run_silent PROGRAM: a Windows program with /S; Wine's server is waited for, as the
# uninstaller hands over to a copy of itself and ends at once.
run_silent() {
    wine "$1" /S || fail "$1 /S: exit $?"
    wineserver -w
}

echo "== silent installation"
run_silent "$INSTALLER"
programs=(quarnel-cli.exe quarnel_binprotocol.dll rpzdrv32.dll quarnel.ico uninstall.exe)
[ -e "$WIN_BUILD/bin/quarnel.exe" ] && programs+=(quarnel.exe)
for f in "${programs[@]}"; do
    [ -f "$PROGRAM_DIR/$f" ] || fail "$f not in Program Files"
done
for f in BOOTSER.RAM DSYSTSER.RAM BOOTPCM.RAM DSYSTPCM.RAM; do
    cmp -s "$DATA/$f" "$PROGRAM_DIR/images/$f" || fail "images/$f not installed"
done
for f in FIRMWARE.FLA sample.rcf; do
    cmp -s "$DATA/$f" "$PROGRAM_DIR/samples/$f" || fail "samples/$f not installed"
done
# Every DLL a program loads is beside it or one of the system's.
for f in "$PROGRAM_DIR"/*.exe "$PROGRAM_DIR"/*.dll; do
    [ "$(basename "$f")" = uninstall.exe ] && continue
    for dll in $(dll_imports "$f"); do
        found=$(find "$PROGRAM_DIR" "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$dll" | head -n 1)
        [ -n "$found" ] || fail "$(basename "$f") loads $dll, which is neither installed nor the system's"
    done
done

echo "== the setting \"path\", the user's folder, the Start menu, the uninstall entry"
path=$(reg_value "$SETTINGS" path)
[[ "$path" == *'\AppData\Local\Quarnel\' ]] || fail "\"path\" is '$path', not the user's Quarnel folder"
user_dir=$(wine winepath -u "$path" 2>/dev/null | tr -d '\r')
for f in "${USER_FILES[@]}"; do
    cmp -s "$DATA/$f" "$user_dir/$f" || fail "$f not copied into the user's folder"
done
lnk="$MENU_DIR/Quarnel command line.lnk"
[ -f "$lnk" ] || fail "no Start-menu entry"
strings -el "$lnk" | grep -qx 'C:\\Program Files\\Quarnel' || fail "the entry does not start in the program's folder"
if [ -e "$WIN_BUILD/bin/quarnel.exe" ]; then
    [ -f "$MENU_DIR/Quarnel.lnk" ] || fail "no Start-menu entry for the window"
    strings -el "$MENU_DIR/Quarnel.lnk" | grep -qx 'C:\\Program Files\\Quarnel' ||
        fail "the window's entry does not start in the program's folder"
fi
[ "$(reg_value "$UNINSTALL" UninstallString)" = '"C:\Program Files\Quarnel\uninstall.exe"' ] ||
    fail "no uninstall entry"

echo "== the installed quarnel-cli.exe: detect, and a download cut short leaves backup.rcf in the user's folder"
start_sim --power-loss-after-bytes 600 --power-loss-mode silent
rc=0
(cd "$T" && timeout 300 wine 'C:\Program Files\Quarnel\quarnel-cli.exe' --port COM1 --rad 3456789 \
    detect write-config "${path}sample.rcf") >"$T/out" 2>"$T/err" || rc=$?
stop_sim
tr -d '\r' <"$T/out" >"$T/out.txt"
grep -qF "model: 60 family: RKx (code 0x3C01)" "$T/out.txt" || { cat "$T/out.txt" "$T/err" >&2; fail "no modem detected"; }
[ "$rc" != 0 ] || fail "the download into a modem that went silent succeeded"
[ -f "$user_dir/backup.rcf" ] || { cat "$T/err" >&2; fail "no backup.rcf in the user's folder"; }
cp "$user_dir/backup.rcf" "$T/backup.rcf"

echo "== silent uninstallation: the program goes, the user's files stay"
# Two boot images the user replaced (one byte changed: the last of an odd-sized file,
# and one in the middle) are the user's, not ours.
printf '\x5a' | dd of="$user_dir/BOOTPCM.RAM" bs=1 seek=$(($(stat -c %s "$user_dir/BOOTPCM.RAM") - 1)) \
    conv=notrunc status=none
printf '\x5a' | dd of="$user_dir/DSYSTSER.RAM" bs=1 seek=$(($(stat -c %s "$user_dir/DSYSTSER.RAM") / 2)) \
    conv=notrunc status=none
cmp -s "$DATA/BOOTPCM.RAM" "$user_dir/BOOTPCM.RAM" && fail "the changed boot image still equals ours"
run_silent 'C:\Program Files\Quarnel\uninstall.exe'
[ ! -e "$PROGRAM_DIR" ] || fail "Program Files\\Quarnel left: $(ls -R "$PROGRAM_DIR")"
[ ! -e "$MENU_DIR" ] || fail "the Start-menu entry left"
[ -z "$(reg_value "$UNINSTALL" UninstallString)" ] || fail "the uninstall entry left"
left=$(cd "$user_dir" && ls | sort | tr '\n' ' ')
[ "$left" = "BOOTPCM.RAM DSYSTSER.RAM backup.rcf " ] || fail "the user's folder holds '$left'"
cmp -s "$T/backup.rcf" "$user_dir/backup.rcf" || fail "backup.rcf changed"
[ "$(reg_value "$SETTINGS" path)" = "$path" ] || fail "\"path\" removed while the folder holds the user's files"

echo "== a second installation keeps the user's files; the user's folder goes once it holds nothing of the user's"
run_silent "$INSTALLER"
cmp -s "$T/backup.rcf" "$user_dir/backup.rcf" || fail "backup.rcf changed by the installation"
cmp -s "$DATA/BOOTPCM.RAM" "$user_dir/BOOTPCM.RAM" && fail "the user's boot image was overwritten"
cmp -s "$DATA/BOOTSER.RAM" "$user_dir/BOOTSER.RAM" || fail "BOOTSER.RAM not copied again"
rm "$user_dir/backup.rcf" "$user_dir/BOOTPCM.RAM" "$user_dir/DSYSTSER.RAM"
run_silent 'C:\Program Files\Quarnel\uninstall.exe'
[ ! -e "$PROGRAM_DIR" ] || fail "Program Files\\Quarnel left after the second uninstallation"
[ ! -e "$user_dir" ] || fail "the user's folder left, holding '$(ls "$user_dir")'"
wine reg query 'HKCU\Software\Hadrel' >/dev/null 2>&1 && fail "the settings key left"

echo "the installer under Wine: all steps passed"
