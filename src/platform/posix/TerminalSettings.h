#pragma once
// The terminal settings a port puts on its device for a line setting. Kept apart so
// that the port layer's tests can check them directly: a pseudo-terminal keeps only
// the rate, so parity, character size and stop bits never show end to end.
#include "platform/CommPort.h"

#include <termios.h>

namespace platform::detail {

// Turns t (the device's current settings) into the raw line for s: character size,
// parity (odd, even, mark, space), stop bits, receiver on, line errors marked, one
// byte per read. customRate is set when the rate is not in the terminal's table; t
// then carries 38400 until the exact rate is set. False, t unchanged, for a setting
// the port refuses.
bool TerminalSettingsFor(const LineSettings& s, termios& t, bool& customRate);

} // namespace platform::detail
