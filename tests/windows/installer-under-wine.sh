#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own: a silent
# installation puts the programs, the DLLs they load, the boot images and the samples
# into Program Files, the Start-menu entries and the uninstall entry, and nothing
# into the user's settings or folders. The first start of the installed programs
# sets the user up: quarnel-cli.exe, started from Program Files for a user whose
# folder lies under a name outside the prefix's code page (C:\users\Łukasz), makes
# %LOCALAPPDATA%\Quarnel\ with copies of the images and samples and sets "path"; it
# detects the simulated modem on COM1, and a download cut short leaves backup.rcf
# there. With the settings and the folder deleted, the window quarnel.exe does the
# same (on a private Xvfb). The installer refuses to run while a program of ours
# runs. The silent uninstaller removes what was installed and leaves the users'
# folders and settings; after an upgrade the program refreshes the copies it made
# that the user left as they were, and keeps the user's own files.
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
# Wine's code page for this locale is the Western European one, which lacks the
# letter Ł; file names reach Linux in UTF-8.
export LANG=C.UTF-8 LC_ALL=
UNINSTALL='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quarnel'
PROGRAM_DIR=$WINEPREFIX/drive_c/Program\ Files/Quarnel
MENU_DIR=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Quarnel
USER_FILES=(BOOTSER.RAM DSYSTSER.RAM BOOTPCM.RAM DSYSTPCM.RAM FIRMWARE.FLA sample.rcf)

# reg_value KEY NAME: the value's text, empty when the key or value is missing.
reg_value() {
    wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
        sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# reg_text KEY NAME: the value's text exactly (reg query's output passes through the
# console's code page; an export is UTF-16).
reg_text() {
    rm -f "$T/export.reg"
    wine reg export "$1" 'Z:'"${T//\//\\}"'\export.reg' /y >/dev/null 2>&1 || return 0
    iconv -f UTF-16LE -t UTF-8 "$T/export.reg" | tr -d '\r' | sed -n "s/^\"$2\"=\"\(.*\)\"\$/\1/p" | sed 's/\\\\/\\/g'
}
# run_silent PROGRAM: a Windows program with /S; Wine's server is waited for, as the
# uninstaller hands over to a copy of itself and ends at once.
run_silent() {
    wine "$1" /S || fail "$1 /S: exit $?"
    wineserver -w
}

echo "== silent installation"
run_silent "$INSTALLER"
programs=(quarnel-cli.exe quarnel_binprotocol.dll rpzdrv32.dll quarnel.ico quarnel-datafile.schema.json uninstall.exe)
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

echo "== nothing of the user's written by the installer; the Start menu, the uninstall entry"
[ -z "$(reg_value "$SETTINGS" path)" ] || fail "the installer wrote \"path\" into the installing user's settings"
[ ! -e "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Quarnel/BOOTSER.RAM" ] ||
    fail "the installer copied the images into the installing user's folder"
[ -f "$MENU_DIR/Quarnel installation folder.lnk" ] || fail "no Start-menu entry for the installation folder"
strings -el "$MENU_DIR/Quarnel installation folder.lnk" | grep -qF '%LOCALAPPDATA%\Quarnel' ||
    fail "the folder entry does not open the user's Quarnel folder"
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

echo "== first start of the installed quarnel-cli.exe for a user named outside the code page"
# The user's local application data under C:\users\Łukasz (the prefix's own user
# folders keep the machine's user name; Wine sets %LOCALAPPDATA% from the session's
# volatile environment, which the server forgets when it restarts).
LUKASZ_APPDATA='C:\users\Łukasz\AppData\Local'
mkdir -p "$WINEPREFIX/drive_c/users/Łukasz/AppData/Local"
as_lukasz() {
    wine reg add 'HKCU\Volatile Environment' /v LOCALAPPDATA /d "$LUKASZ_APPDATA" /f >/dev/null 2>&1
}
start_sim --power-loss-after-bytes 600 --power-loss-mode silent
as_lukasz
rc=0
(cd "$T" && timeout 300 wine 'C:\Program Files\Quarnel\quarnel-cli.exe' \
    --port COM1 --rad 3456789 detect write-config 'C:\Program Files\Quarnel\samples\sample.rcf') \
    >"$T/out" 2>"$T/err" || rc=$?
stop_sim
path=$(reg_text "$SETTINGS" path)
[ "$path" = "$LUKASZ_APPDATA\\Quarnel\\" ] || { cat "$T/err" >&2; fail "\"path\" is '$path' after the first start"; }
user_dir="$WINEPREFIX/drive_c/users/Łukasz/AppData/Local/Quarnel"
for f in "${USER_FILES[@]}"; do
    cmp -s "$DATA/$f" "$user_dir/$f" || fail "$f not copied into the user's folder on the first start"
done
tr -d '\r' <"$T/out" >"$T/out.txt"
grep -qF "model: 60 family: RKx (code 0x3C01)" "$T/out.txt" || { cat "$T/out.txt" "$T/err" >&2; fail "no modem detected"; }
[ "$rc" != 0 ] || fail "the download into a modem that went silent succeeded"
[ -f "$user_dir/backup.rcf" ] || { cat "$T/err" >&2; fail "no backup.rcf in the user's folder"; }
cp "$user_dir/backup.rcf" "$T/backup.rcf"

if [ -e "$WIN_BUILD/bin/quarnel.exe" ]; then
    echo "== first start of the installed window: the settings and the user's folder deleted"
    wine reg delete 'HKCU\Software\Hadrel' /f >/dev/null 2>&1
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    own_dir="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Quarnel"
    rm -rf "$own_dir"
    start_x
    (cd "$PROGRAM_DIR" && exec timeout 120 wine quarnel.exe >"$T/program.log" 2>&1) &
    PROGRAM_PID=$!
    for _ in $(seq 600); do [ -n "$(reg_value "$SETTINGS" path)" ] && break; sleep 0.1; done
    # While it runs, the installer refuses (the program holds its mutex).
    rc=0
    wine "$INSTALLER" /S || rc=$?
    [ "$rc" != 0 ] || fail "the installer ran while quarnel.exe was running"
    [ -f "$PROGRAM_DIR/quarnel.exe" ] || fail "the refused installation changed the program's folder"
    # The window comes up (no "Error reading registry values"); a second start and the close.
    QUARNEL_RUNNING_PROGRAM='C:\Program Files\Quarnel\quarnel.exe' \
        timeout 120 wine "$WIN_BUILD/bin/test_windows_window.exe" --gtest_filter='RunningProgramTest.*' \
        >"$T/running.log" 2>&1 || { tr -d '\r' <"$T/running.log" >&2; fail "the installed window on its first start"; }
    wait "$PROGRAM_PID" || fail "quarnel.exe did not end cleanly"
    stop_x
    [[ "$(reg_value "$SETTINGS" path)" == *'\AppData\Local\Quarnel\' ]] || fail "the window set no \"path\""
    for f in "${USER_FILES[@]}"; do
        cmp -s "$DATA/$f" "$own_dir/$f" || fail "$f not copied by the window's first start"
    done
    # Back to the first user's settings for the steps below.
    wine reg add "$SETTINGS" /v path /d "$LUKASZ_APPDATA\\Quarnel\\" /f >/dev/null 2>&1
fi

echo "== silent uninstallation: the program goes, the users' folders and settings stay"
# A boot image the user replaced by the maker's (one byte changed).
printf '\x5a' | dd of="$user_dir/BOOTPCM.RAM" bs=1 seek=$(($(stat -c %s "$user_dir/BOOTPCM.RAM") - 1)) \
    conv=notrunc status=none
before=$(cd "$user_dir" && ls | sort | tr '\n' ' ')
run_silent 'C:\Program Files\Quarnel\uninstall.exe'
[ ! -e "$PROGRAM_DIR" ] || fail "Program Files\\Quarnel left: $(ls -R "$PROGRAM_DIR")"
[ ! -e "$MENU_DIR" ] || fail "the Start-menu entry left"
[ -z "$(reg_value "$UNINSTALL" UninstallString)" ] || fail "the uninstall entry left"
left=$(cd "$user_dir" && ls | sort | tr '\n' ' ')
[ "$left" = "$before" ] || fail "the user's folder held '$before', now '$left'"
cmp -s "$T/backup.rcf" "$user_dir/backup.rcf" || fail "backup.rcf changed"
[ "$(reg_text "$SETTINGS" path)" = "$path" ] || fail "\"path\" removed by the uninstaller"

echo "== an upgrade: the copies as the program made them take the new bytes, the user's files stay"
run_silent "$INSTALLER"
# The new version's boot images (one byte more), as its installer puts them in place.
user_bootpcm=$(sha256sum <"$user_dir/BOOTPCM.RAM")
for f in BOOTSER.RAM BOOTPCM.RAM; do
    printf '\x01' >>"$PROGRAM_DIR/images/$f"
done
start_sim
as_lukasz
(cd "$T" && timeout 300 wine 'C:\Program Files\Quarnel\quarnel-cli.exe' \
    --port COM1 detect) >"$T/out" 2>"$T/err" || { cat "$T/err" >&2; fail "the command line after the reinstallation"; }
stop_sim
cmp -s "$T/backup.rcf" "$user_dir/backup.rcf" || fail "backup.rcf changed by the installation"
cmp -s "$PROGRAM_DIR/images/BOOTSER.RAM" "$user_dir/BOOTSER.RAM" || fail "the unchanged copy of BOOTSER.RAM was not refreshed"
[ "$(sha256sum <"$user_dir/BOOTPCM.RAM")" = "$user_bootpcm" ] || fail "the user's boot image was overwritten"
cmp -s "$DATA/DSYSTSER.RAM" "$user_dir/DSYSTSER.RAM" || fail "a copy the upgrade did not change was touched"
run_silent 'C:\Program Files\Quarnel\uninstall.exe'
[ ! -e "$PROGRAM_DIR" ] || fail "Program Files\\Quarnel left after the second uninstallation"

echo "the installer under Wine: all steps passed"
