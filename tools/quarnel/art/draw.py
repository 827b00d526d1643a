#!/usr/bin/env python3
"""Draws the program's pictures: the program icon (quarnel.ico), the connected and
disconnected modem icons and the maker logo (XPM, and BMP for the Windows program's resources). Run it in this folder to make
the files again; the build only copies them."""
import math
import struct

def canvas(w, h, fill=None):
    return [[fill] * w for _ in range(h)]

def rect(c, x0, y0, x1, y1, col):
    for y in range(max(0, y0), min(len(c), y1 + 1)):
        for x in range(max(0, x0), min(len(c[0]), x1 + 1)):
            c[y][x] = col

def frame(c, x0, y0, x1, y1, col):
    rect(c, x0, y0, x1, y0, col); rect(c, x0, y1, x1, y1, col)
    rect(c, x0, y0, x0, y1, col); rect(c, x1, y0, x1, y1, col)

def disc(c, cx, cy, r, col):
    for y in range(len(c)):
        for x in range(len(c[0])):
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                c[y][x] = col

def arc(c, cx, cy, r, a0, a1, col, width=1.0):
    for y in range(len(c)):
        for x in range(len(c[0])):
            d = math.hypot(x - cx, y - cy)
            if abs(d - r) <= width / 2:
                a = math.degrees(math.atan2(cy - y, x - cx))
                if a0 <= a <= a1:
                    c[y][x] = col

def line(c, x0, y0, x1, y1, col):
    n = max(abs(x1 - x0), abs(y1 - y0)) + 1
    for i in range(n):
        x = round(x0 + (x1 - x0) * i / max(1, n - 1)); y = round(y0 + (y1 - y0) * i / max(1, n - 1))
        if 0 <= y < len(c) and 0 <= x < len(c[0]):
            c[y][x] = col

COLOURS = {
    'k': '#202020', 'g': '#9A9A9A', 'l': '#D4D4D4', 'w': '#FFFFFF', 'd': '#5A5A5A',
    'G': '#10A030', 'R': '#D02020', 'B': '#1F4E9A', 'b': '#5B8BD6', 'y': '#F2C230',
}

def write_xpm(path, name, c):
    keys = sorted({p for row in c for p in row if p} )
    lines = ['/* XPM */', 'static const char *%s[] = {' % name,
             '"%d %d %d 1",' % (len(c[0]), len(c), len(keys) + 1), '"  c None",']
    lines += ['"%s c %s",' % (k, COLOURS[k]) for k in keys]
    rows = ['"%s"' % ''.join(p or ' ' for p in row) for row in c]
    lines.append(',\n'.join(rows))
    lines.append('};')
    open(path, 'w').write('\n'.join(lines) + '\n')

def modem(connected):
    c = canvas(32, 32)
    # antenna
    rect(c, 23, 3, 24, 14, 'd')
    disc(c, 23.5, 3, 1.6, 'k')
    # body
    rect(c, 3, 14, 28, 25, 'g'); frame(c, 3, 14, 28, 25, 'k')
    rect(c, 4, 15, 27, 16, 'l')
    rect(c, 5, 26, 8, 27, 'k'); rect(c, 23, 26, 26, 27, 'k')
    # lamps
    for i, x in enumerate((7, 11, 15)):
        col = ('G' if connected else ('R' if i == 0 else 'd'))
        rect(c, x, 20, x + 2, 21, col)
    if connected:
        arc(c, 23.5, 3, 5, -40, 40, 'G', 1.3); arc(c, 23.5, 3, 8, -40, 40, 'G', 1.3)
        arc(c, 23.5, 3, 5, 140, 220, 'G', 1.3)
    else:
        for d in range(-1, 1):
            line(c, 4 + d, 2, 13 + d, 11, 'R'); line(c, 13 + d, 2, 4 + d, 11, 'R')
    return c

def logo():
    c = canvas(64, 40)
    rect(c, 1, 1, 62, 38, 'B'); frame(c, 0, 0, 63, 39, 'k')
    # a stylised H between two sets of waves
    rect(c, 25, 9, 28, 30, 'w'); rect(c, 35, 9, 38, 30, 'w'); rect(c, 29, 18, 34, 21, 'w')
    for r in (6, 10):
        arc(c, 21, 19.5, r, 120, 180, 'y', 1.6); arc(c, 21, 19.5, r, -180, -120, 'y', 1.6)
        arc(c, 42, 19.5, r, -60, 60, 'y', 1.6)
    return c

def icon():
    c = canvas(32, 32)
    disc(c, 15.5, 15.5, 15.2, 'B'); disc(c, 15.5, 15.5, 13.5, 'b')
    # mast and waves
    rect(c, 15, 12, 16, 26, 'w'); line(c, 11, 26, 15, 12, 'w'); line(c, 20, 26, 16, 12, 'w')
    disc(c, 15.5, 10.5, 2, 'y')
    for r in (5, 8):
        arc(c, 15.5, 10.5, r, -45, 45, 'y', 1.4); arc(c, 15.5, 10.5, r, 135, 225, 'y', 1.4)
        arc(c, 15.5, 10.5, r, -225, -135, 'y', 1.4)
    return c

def write_ico(path, c):
    h, w = len(c), len(c[0])
    def rgba(p):
        if not p: return (0, 0, 0, 0)
        v = COLOURS[p]
        return (int(v[5:7], 16), int(v[3:5], 16), int(v[1:3], 16), 255)  # BGRA
    xor = b''.join(bytes(rgba(c[y][x])) for y in reversed(range(h)) for x in range(w))
    row = ((w + 31) // 32) * 4
    andmask = b''
    for y in reversed(range(h)):
        bits = bytearray(row)
        for x in range(w):
            if not c[y][x]: bits[x // 8] |= 0x80 >> (x % 8)
        andmask += bytes(bits)
    dib = struct.pack('<IiiHHIIiiII', 40, w, h * 2, 1, 32, 0, len(xor) + len(andmask), 0, 0, 0, 0) + xor + andmask
    header = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', w, h, 0, 0, 1, 32, len(dib), 22)
    open(path, 'wb').write(header + dib)


def write_bmp(path, c):
    """An 8-bit BMP with a colour table for the Windows program's resources; the
    transparent pixels are the 3-D face grey (192, 192, 192), which the program
    loads as the system's face colour."""
    h, w = len(c), len(c[0])
    keys = sorted({p for row in c for p in row if p})
    table = [(192, 192, 192)] + [(int(COLOURS[k][1:3], 16), int(COLOURS[k][3:5], 16), int(COLOURS[k][5:7], 16))
                                 for k in keys]
    index = {k: i + 1 for i, k in enumerate(keys)}
    stride = (w + 3) // 4 * 4
    pixels = b''.join(bytes(index.get(c[y][x], 0) for x in range(w)) + bytes(stride - w)
                      for y in reversed(range(h)))
    palette = b''.join(bytes((b, g, r, 0)) for r, g, b in table)
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, 8, 0, len(pixels), 0, 0, len(table), 0)
    offset = 14 + len(info) + len(palette)
    header = struct.pack('<2sIHHI', b'BM', offset + len(pixels), 0, 0, offset)
    open(path, 'wb').write(header + info + palette + pixels)

write_xpm('modem-connected.xpm', 'modem_connected', modem(True))
write_xpm('modem-disconnected.xpm', 'modem_disconnected', modem(False))
write_xpm('hadrel-logo.xpm', 'hadrel_logo', logo())
write_ico('quarnel.ico', icon())
write_bmp('modem-connected.bmp', modem(True))
write_bmp('modem-disconnected.bmp', modem(False))
write_bmp('hadrel-logo.bmp', logo())
