# Shared by the checks that run our Windows programs under Wine (sourced, after
# MODEMSIM names the Linux simulator): a temporary folder $T removed at the end, the
# Wine prefix, the simulator on a pseudo-terminal that Wine knows as COM1, and a
# DLL's export table.
#
# WINEPREFIX names a prefix of our own (scripts/windows makes one per run); without
# it a fresh one is made in $T. COM1 is mapped through the registry
# (HKLM\Software\Wine\Ports), and Wine's server restarted so that the next program
# sees the mapping: Wine rewrites its own COM links from /dev/ttyS* at start-up.

T=$(mktemp -d)
SIM_PID=

stop_sim() {
    if [ -n "$SIM_PID" ]; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
        SIM_PID=
    fi
}

cleanup() {
    stop_sim
    [ -z "$XVFB_PID" ] || stop_x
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

# start_sim [SIMULATOR OPTIONS...]: a new simulator on a new pseudo-terminal
# ($T/tty), made COM1.
start_sim() {
    stop_sim
    rm -f "$T/tty"
    "$MODEMSIM" --link "$T/tty" "$@" >"$T/sim.log" 2>&1 &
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

# start_x: an X server for the windows: $QUARNEL_WINDOW_DISPLAY when given, else a
# private Xvfb (stop_x ends it); Wine draws the frames itself (no window manager).
XVFB_PID=
start_x() {
    if [ -n "${QUARNEL_WINDOW_DISPLAY:-}" ]; then
        export DISPLAY=$QUARNEL_WINDOW_DISPLAY
    else
        unset DISPLAY
        for n in $(seq 91 120); do
            [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
            Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$T/xvfb.log" 2>&1 &
            XVFB_PID=$!
            for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
            export DISPLAY=":$n"
            break
        done
    fi
    [ -n "${DISPLAY:-}" ] || fail "no X server for the window"
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
}
stop_x() {
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
        XVFB_PID=
    fi
}

# dll_exports FILE: the names a DLL exports, one a line, sorted.
dll_exports() {
    x86_64-w64-mingw32-objdump -p "$1" |
        awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^[ \t]*\[/ {print $NF} on && /^$/ {on = 0}' |
        sort
}

# dll_imports FILE: the DLLs a program or DLL loads, one a line.
dll_imports() {
    x86_64-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ {print $3}'
}
