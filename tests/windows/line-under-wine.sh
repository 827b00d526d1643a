#!/usr/bin/env bash
# The production line of quarnel-cli.exe under Wine: two Linux simulators on
# pseudo-terminals that Wine knows as COM1 and COM12, three modems in all (the one on
# COM1 is taken away once it is done and the next put on in its place). Each modem
# gets its own RAD number from the range, the journal records each reservation and
# its finish, and the report has a row for each.
#
#   line-under-wine.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail

WIN_BUILD=$(cd "$1" && pwd)
LINUX_BUILD=$(cd "$2" && pwd)
MODEMSIM=$LINUX_BUILD/tools/modemsim/quarnel-modemsim
source "$(dirname "${BASH_SOURCE[0]}")/wine-common.sh"

SIMS=()
stop_sims() {
    for pid in "${SIMS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    SIMS=()
}
trap 'stop_sims; cleanup' EXIT

mkdir -p "$T/install"
for f in BOOTSER.RAM DSYSTSER.RAM FIRMWARE.FLA sample.rcf; do
    cp "$LINUX_BUILD/data/$f" "$T/install/"
done
win() { echo "Z:${1//\//\\}"; }

"$MODEMSIM" --link "$T/port1" --erase-ms 200 --serial 12/34/100001 --model RKM60 \
    --next-modem serial=12/34/100002,model=RLM60 </dev/null >"$T/sim1.log" 2>&1 &
SIMS+=($!)
"$MODEMSIM" --link "$T/port2" --erase-ms 200 --serial 12/34/100003 --model RLM70 </dev/null >"$T/sim2.log" 2>&1 &
SIMS+=($!)
for n in 1 2; do
    for _ in $(seq 100); do
        [ -L "$T/port$n" ] && break
        sleep 0.1
    done
    [ -L "$T/port$n" ] || fail "simulator $n made no line"
done
# The second port is numbered above COM9, as Windows numbers a new USB adapter.
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$(readlink "$T/port1")" /f >/dev/null 2>&1
wine reg add 'HKLM\Software\Wine\Ports' /v COM12 /d "$(readlink "$T/port2")" /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true

echo "== quarnel-cli.exe line: three modems through COM1 and COM12"
folder=$T/line
timeout 600 wine "$WIN_BUILD/bin/quarnel-cli.exe" line --new-batch wine --ports COM1,COM12 --data "$(win "$T/install/sample.rcf")" \
    --rad-range 1234500-1234599 --folder "$(win "$folder")" --install "$(win "$T/install")" --modems 3 --quiet \
    >"$T/out" 2>"$T/err" &
line_pid=$!
swapped=0
while kill -0 "$line_pid" 2>/dev/null; do
    if [ "$swapped" = 0 ] && grep -q '"port":"COM1"' "$folder/report.jsonl" 2>/dev/null; then
        kill -HUP "${SIMS[0]}" # the first modem on COM1 is done: the next one is put on
        swapped=1
    fi
    sleep 0.2
done
rc=0
wait "$line_pid" || rc=$?
[ "$rc" = 0 ] || { cat "$T/err" "$folder"/ports/*/worker.log >&2 || true; fail "the line: exit $rc"; }

echo "== the report and the journal"
report=$folder/report.jsonl
[ "$(wc -l <"$report")" = 3 ] || { cat "$report" >&2; fail "the report has not three rows"; }
for serial in 012/34/100001 012/34/100002 012/34/100003; do
    grep -F "\"serial_number\":\"$serial\"" "$report" | grep -q '"result":"done"' ||
        { cat "$report" >&2; fail "no row done for $serial"; }
done
rads=$(grep -o '"new_rad":[0-9]*' "$report" | cut -d: -f2 | sort -u)
[ "$(echo "$rads" | wc -l)" = 3 ] || fail "the RAD numbers given are not three different ones: $(echo $rads)"
for r in $rads; do
    [ "$r" -ge 1234500 ] && [ "$r" -le 1234599 ] || fail "RAD number $r is not from the range"
    journal=$folder/rad-journal
    grep -q "\"op\":\"reserve\".*\"rad\":$r" "$journal" || fail "the journal has no reservation of $r"
    grep -q "\"op\":\"finish\".*\"rad\":$r" "$journal" || fail "the journal has no finish of $r"
done
[ "$(wc -l <"$folder/report.csv")" = 4 ] || { cat "$folder/report.csv" >&2; fail "the CSV report has not three rows"; }
echo "== Ctrl-Break in the line's console while a worker writes its modem"
# The workers run without the line's console: the break reaches only the line,
# which stops at its safe point (the modem in hand finished and recorded), and the
# worker is never ended in the middle of writing it.
stop_sims
"$MODEMSIM" --link "$T/port3" --erase-ms 1500 --serial 12/34/100004 --model RKM60 </dev/null >"$T/sim3.log" 2>&1 &
SIMS+=($!)
for _ in $(seq 100); do
    [ -L "$T/port3" ] && break
    sleep 0.1
done
[ -L "$T/port3" ] || fail "simulator 3 made no line"
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$(readlink "$T/port3")" /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
broken=$T/broken
rc=0
timeout 300 wine "$WIN_BUILD/bin/console_break.exe" "$(win "$broken/ports/01-COM1/worker.log")" " writing " \
    "$WIN_BUILD/bin/quarnel-cli.exe" line --new-batch wine-break --ports COM1 --data "$(win "$T/install/sample.rcf")" \
    --rad-range 1234600-1234699 --folder "$(win "$broken")" --install "$(win "$T/install")" --modems 1 --quiet \
    >"$T/out" 2>"$T/err" || rc=$?
if grep -q "Ctrl-Break not sent" "$T/err"; then
    # Wine (8.0 here) gives a program started from a shell, and one that makes its
    # own console without a window, a console that takes no control events.
    echo "   skipped: this Wine delivers no CTRL_BREAK_EVENT ($(tr -d '\r' <"$T/err" | grep 'not sent'))"
else
    [ "$rc" = 0 ] || { cat "$T/err" "$broken"/ports/*/worker.log >&2 || true; fail "the line after Ctrl-Break: exit $rc"; }
    grep -F '"serial_number":"012/34/100004"' "$broken/report.jsonl" | grep -q '"result":"done"' ||
        { cat "$broken/report.jsonl" >&2; fail "the modem written during Ctrl-Break is not done"; }
fi

echo "the production line under Wine: passed"
