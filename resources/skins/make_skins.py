#!/usr/bin/env python3
"""Draws Telvaro's skins: every picture and config.ini of a skin folder, from the shapes below.

Usage: make_skins.py OUTDIR SKIN...   (SKIN: Daylight, Graphite, or Probe, a test skin in which
every element is one solid colour of its own, listed in probe_colours.txt)

Only the Python standard library: pictures are drawn with signed distances (antialiased by
coverage), written as uncompressed RGBA TIFF and as GIF (LZW) for the animated ones.
"""
import math
import os
import struct
import sys

# ---------------------------------------------------------------------------------------------
# Canvas


class Canvas:
    def __init__(self, w, h, fill=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [list(fill) for _ in range(w * h)]

    def blend(self, x, y, col, cov):
        if cov <= 0:
            return
        a = col[3] * min(cov, 1.0)
        p = self.px[y * self.w + x]
        out_a = a + p[3] * (1 - a)
        if out_a <= 0:
            return
        for i in range(3):
            p[i] = (col[i] * a + p[i] * p[3] * (1 - a)) / out_a
        p[3] = out_a

    def shape(self, bbox, dist, paint):
        """dist(x, y) -> signed distance (negative inside); paint(x, y) -> RGBA."""
        x0, y0, x1, y1 = bbox
        for y in range(max(0, int(y0) - 1), min(self.h, int(math.ceil(y1)) + 1)):
            for x in range(max(0, int(x0) - 1), min(self.w, int(math.ceil(x1)) + 1)):
                d = dist(x + 0.5, y + 0.5)
                cov = 0.5 - d
                if cov > 0:
                    self.blend(x, y, paint(x + 0.5, y + 0.5), cov)

    def rgba_bytes(self):
        out = bytearray()
        for p in self.px:
            out += bytes(max(0, min(255, int(round(c * 255)))) for c in p)
        return bytes(out)


def rrect_dist(x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def d(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        outside = math.hypot(max(qx, 0), max(qy, 0))
        return outside + min(max(qx, qy), 0) - r
    return d


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    l2 = dx * dx + dy * dy
    t = 0 if l2 == 0 else max(0, min(1, ((px - ax) * dx + (py - ay) * dy) / l2))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def solid(col):
    return lambda x, y: col


def vgrad(y0, y1, c0, c1):
    def paint(x, y):
        t = max(0, min(1, (y - y0) / max(1, y1 - y0)))
        return tuple(c0[i] + (c1[i] - c0[i]) * t for i in range(4))
    return paint


def rrect(cv, x0, y0, x1, y1, r, paint):
    if isinstance(paint, tuple):
        paint = solid(paint)
    cv.shape((x0, y0, x1, y1), rrect_dist(x0, y0, x1, y1, r), paint)


def circle(cv, cx, cy, r, col):
    cv.shape((cx - r, cy - r, cx + r, cy + r), lambda x, y: math.hypot(x - cx, y - cy) - r,
             solid(col))


def strokes(cv, polylines, width, col):
    segs = []
    for pl in polylines:
        for i in range(len(pl) - 1):
            segs.append((pl[i][0], pl[i][1], pl[i + 1][0], pl[i + 1][1]))
    if not segs:
        return
    xs = [s[0] for s in segs] + [s[2] for s in segs]
    ys = [s[1] for s in segs] + [s[3] for s in segs]
    hw = width / 2
    bbox = (min(xs) - hw, min(ys) - hw, max(xs) + hw, max(ys) + hw)

    def d(x, y):
        return min(seg_dist(x, y, *s) for s in segs) - hw
    cv.shape(bbox, d, solid(col))


def arc(cx, cy, rx, ry, a0, a1, n=20):
    """Points of an arc; angles in degrees, 0 = right, counter-clockwise on screen."""
    return [(cx + rx * math.cos(math.radians(a0 + (a1 - a0) * i / n)),
             cy - ry * math.sin(math.radians(a0 + (a1 - a0) * i / n))) for i in range(n + 1)]

# ---------------------------------------------------------------------------------------------
# Glyphs: strokes in a box 0.6 wide and 1.0 high, origin top left.


def glyph(ch):
    if ch == '0':
        return [arc(0.3, 0.5, 0.28, 0.48, 0, 360, 32)]
    if ch == '1':
        return [[(0.12, 0.22), (0.36, 0.02), (0.36, 1.0)]]
    if ch == '2':
        return [arc(0.3, 0.28, 0.26, 0.26, 160, -30, 16) + [(0.04, 1.0), (0.58, 1.0)]]
    if ch == '3':
        return [arc(0.29, 0.26, 0.24, 0.24, 155, -90, 16),
                arc(0.29, 0.73, 0.27, 0.27, 90, -160, 18)]
    if ch == '4':
        return [[(0.46, 1.0), (0.46, 0.0), (0.02, 0.7), (0.6, 0.7)]]
    if ch == '5':
        return [[(0.54, 0.02), (0.1, 0.02), (0.06, 0.45)] +
                arc(0.3, 0.67, 0.27, 0.31, 140, -155, 20)]
    if ch == '6':
        return [arc(0.31, 0.69, 0.27, 0.29, 0, 360, 28),
                [(0.05, 0.66), (0.18, 0.28), (0.42, 0.0)]]
    if ch == '7':
        return [[(0.02, 0.02), (0.58, 0.02), (0.22, 1.0)]]
    if ch == '8':
        return [arc(0.3, 0.25, 0.22, 0.23, 0, 360, 24), arc(0.3, 0.73, 0.27, 0.27, 0, 360, 28)]
    if ch == '9':
        return [arc(0.29, 0.31, 0.27, 0.29, 0, 360, 28),
                [(0.55, 0.34), (0.42, 0.72), (0.18, 1.0)]]
    if ch == '*':
        return [[(0.3, 0.2), (0.3, 0.8)], [(0.04, 0.35), (0.56, 0.65)],
                [(0.04, 0.65), (0.56, 0.35)]]
    if ch == '#':
        return [[(0.22, 0.05), (0.16, 0.95)], [(0.46, 0.05), (0.4, 0.95)],
                [(0.02, 0.34), (0.6, 0.34)], [(0.0, 0.66), (0.58, 0.66)]]
    raise ValueError(ch)


def text(cv, s, cx, cy, height, width, col):
    """Draws the glyphs of s centred on (cx, cy), each `height` tall, strokes `width` wide."""
    adv = height * 0.6 + height * 0.22
    total = adv * len(s) - height * 0.22
    x = cx - total / 2
    for ch in s:
        pls = [[(x + px * height, cy - height / 2 + py * height) for px, py in pl]
               for pl in glyph(ch)]
        strokes(cv, pls, width, col)
        x += adv

# ---------------------------------------------------------------------------------------------
# Icons, drawn in a square of side s centred on (cx, cy)


def icon(cv, name, cx, cy, s, col, w):
    def P(u, v):
        return (cx + (u - 0.5) * s, cy + (v - 0.5) * s)

    def pl(*uv):
        return [P(u, v) for u, v in uv]
    if name in ('call', 'hang_up'):
        # A handset: an arch with a pad at each end; lying down for hanging up, lifted and
        # turned for calling.
        turn = math.radians(-45 if name == 'call' else 0)

        def R(pts):
            out = []
            for x, y in pts:
                dx, dy = x - cx, y - cy
                out.append((cx + dx * math.cos(turn) - dy * math.sin(turn),
                            cy + dx * math.sin(turn) + dy * math.cos(turn)))
            return out
        arch = arc(cx, cy + s * 0.28, s * 0.42, s * 0.36, 165, 15, 16)
        strokes(cv, [R(arch)], s * 0.17, col)
        pads = [[P(0.06, 0.54), P(0.13, 0.74)], [P(0.94, 0.54), P(0.87, 0.74)]]
        strokes(cv, [R(pl) for pl in pads], s * 0.26, col)
    elif name == 'clear':
        strokes(cv, [pl((0.05, 0.5), (0.3, 0.2), (0.95, 0.2), (0.95, 0.8), (0.3, 0.8),
                        (0.05, 0.5))], w, col)
        strokes(cv, [pl((0.48, 0.36), (0.76, 0.64)), pl((0.76, 0.36), (0.48, 0.64))], w, col)
    elif name == 'adresbook':
        circle(cv, *P(0.5, 0.32), s * 0.17, col)
        strokes(cv, [arc(cx, cy + s * 0.42, s * 0.32, s * 0.32, 180, 0, 14)], w, col)
    elif name == 'lastcalls':
        strokes(cv, [arc(cx, cy, s * 0.42, s * 0.42, 0, 360, 28)], w, col)
        strokes(cv, [pl((0.5, 0.22), (0.5, 0.5), (0.7, 0.62))], w, col)
    elif name == 'mc':
        strokes(cv, [pl((0.85, 0.15), (0.2, 0.8)), pl((0.2, 0.42), (0.2, 0.8), (0.58, 0.8))], w,
                col)
    elif name in ('mute', 'mute_on'):
        # A microphone; its on picture, shown while muted, is struck through in red.
        strokes(cv, [pl((0.4, 0.15), (0.4, 0.48)), pl((0.6, 0.15), (0.6, 0.48))], w * 1.6, col)
        strokes(cv, [arc(cx, cy - s * 0.02, s * 0.24, s * 0.3, 180, 360, 12),
                     pl((0.5, 0.78), (0.5, 0.92))], w, col)
        if name == 'mute_on':
            strokes(cv, [pl((0.1, 0.1), (0.9, 0.9))], w * 1.5, rgb('#e0262d'))
    elif name == 'search':
        strokes(cv, [arc(cx - s * 0.08, cy - s * 0.08, s * 0.28, s * 0.28, 0, 360, 24)], w, col)
        strokes(cv, [pl((0.62, 0.62), (0.88, 0.88))], w * 1.2, col)
    elif name == 'numbers':
        strokes(cv, [pl((0.4, 0.1), (0.32, 0.9)), pl((0.68, 0.1), (0.6, 0.9)),
                     pl((0.15, 0.35), (0.88, 0.35)), pl((0.12, 0.65), (0.85, 0.65))], w, col)
    elif name == 'bonjour':
        dots = [P(0.5, 0.18), P(0.16, 0.8), P(0.84, 0.8)]
        strokes(cv, [dots + [dots[0]]], w * 0.8, col)
        for x, y in dots:
            circle(cv, x, y, s * 0.13, col)
    elif name == 'menu':
        for v in (0.25, 0.5, 0.75):
            strokes(cv, [pl((0.15, v), (0.85, v))], w, col)
    elif name == 'min':
        strokes(cv, [pl((0.25, 0.5), (0.75, 0.5))], w, col)
    elif name == 'close':
        strokes(cv, [pl((0.28, 0.28), (0.72, 0.72)), pl((0.72, 0.28), (0.28, 0.72))], w, col)
    else:
        raise ValueError(name)

# ---------------------------------------------------------------------------------------------
# Writers


def write_tiff(path, cv):
    data = cv.rgba_bytes()
    w, h = cv.w, cv.h
    tags = []  # (tag, type, count, value or offset)
    n = 11
    ifd_off = 8
    extra_off = ifd_off + 2 + n * 12 + 4
    bps_off = extra_off
    strip_off = bps_off + 8
    tags = [
        (256, 3, 1, w), (257, 3, 1, h), (258, 3, 4, bps_off), (259, 3, 1, 1), (262, 3, 1, 2),
        (273, 4, 1, strip_off), (277, 3, 1, 4), (278, 3, 1, h), (279, 4, 1, len(data)),
        (284, 3, 1, 1), (338, 3, 1, 2),
    ]
    out = bytearray(b'II*\x00' + struct.pack('<I', ifd_off))
    out += struct.pack('<H', n)
    for tag, typ, count, value in tags:
        if typ == 3 and count == 1:
            out += struct.pack('<HHIHH', tag, typ, count, value, 0)
        else:
            out += struct.pack('<HHII', tag, typ, count, value)
    out += struct.pack('<I', 0)
    out += struct.pack('<4H', 8, 8, 8, 8)
    out += data
    with open(path, 'wb') as f:
        f.write(out)


def lzw(indices, min_size):
    clear, end = 1 << min_size, (1 << min_size) + 1
    out = bytearray()
    bits = nbits = 0
    size = min_size + 1

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    table = {}
    nxt = end + 1
    emit(clear)
    prefix = None
    for k in indices:
        if prefix is None:
            prefix = k
            continue
        key = (prefix, k)
        if key in table:
            prefix = table[key]
            continue
        emit(prefix)
        if nxt < 4096:
            table[key] = nxt
            nxt += 1
            if nxt > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear)
            table = {}
            nxt = end + 1
            size = min_size + 1
        prefix = k
    if prefix is not None:
        emit(prefix)
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def write_gif(path, frames, delay_cs):
    """Opaque frames (Canvas) of one size; loops for ever when there are several."""
    w, h = frames[0].w, frames[0].h
    pix = []
    for f in frames:
        pix.append([tuple(max(0, min(255, int(round(c * 255)))) for c in p[:3]) for p in f.px])
    shift = 0
    while True:
        colours = {}
        for fp in pix:
            for c in fp:
                q = tuple((v >> shift) << shift for v in c)
                colours.setdefault(q, len(colours))
        if len(colours) <= 256:
            break
        shift += 1
    palette = list(colours)
    bits = max(1, (len(palette) - 1).bit_length())
    palette += [(0, 0, 0)] * ((1 << bits) - len(palette))
    out = bytearray(b'GIF89a' + struct.pack('<HHBBB', w, h, 0x80 | (bits - 1), 0, 0))
    for c in palette:
        out += bytes(c)
    if len(frames) > 1:
        out += b'\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00'
    min_size = max(2, bits)
    for fp in pix:
        out += b'\x21\xf9\x04' + struct.pack('<BHBB', 0x04, delay_cs, 0, 0)
        out += b'\x2c' + struct.pack('<HHHHB', 0, 0, w, h, 0)
        idx = [colours[tuple((v >> shift) << shift for v in c)] for c in fp]
        data = lzw(idx, min_size)
        out.append(min_size)
        for i in range(0, len(data), 255):
            chunk = data[i:i + 255]
            out.append(len(chunk))
            out += chunk
        out.append(0)
    out.append(0x3B)
    with open(path, 'wb') as f:
        f.write(out)

# ---------------------------------------------------------------------------------------------
# Layout, in picture pixels from the top left; config.ini gets it from the bottom left.


W, H = 300, 560
DISPLAY = (16, 40, 284, 196)
KEYS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '0', '#']
KEY_PREFIX = {'*': 'ButtonAster', '#': 'ButtonHash'}
KEY_FILE = {'*': 'aster', '#': 'hash'}
KEY_W, KEY_H = 80, 44
# Every function button of the main window has its place.
FUNCS = [('ButtonAddressBook', 'adresbook'), ('ButtonLastCalls', 'lastcalls'),
         ('ButtonMissCalls', 'mc'), ('ButtonMute', 'mute'), ('ButtonSearch', 'search'),
         ('ButtonNumbers', 'numbers'), ('ButtonBonjour', 'bonjour'), ('ButtonMenu', 'menu')]
FUNC_W, FUNC_H = 29, 30
LINE_W, LINE_H = 46, 26


def key_pos(i):
    return 22 + (i % 3) * (KEY_W + 8), 294 + (i // 3) * (KEY_H + 8)


def func_pos(i):
    return 22 + i * (FUNC_W + 3), 252


def line_pos(line):
    return 22 + (line - 1) * (LINE_W + 9), 212


CALL = (22, 504, 100, 44)
CLEAR = (130, 504, 40, 44)
HANGUP = (178, 504, 100, 44)
MIN = (244, 12, 18, 18)
CLOSE = (266, 12, 18, 18)
# Text fields: (prefix, x, y, width, height, font size, role)
TEXTS = [
    ('StatusText', 28, 48, 196, 18, 10.0, 'status'),
    ('Status1Text', 28, 72, 244, 20, 14.0, 'main'),
    ('Status2Text', 28, 94, 144, 18, 11.0, 'dim'),
    ('SaldoText', 174, 96, 98, 16, 10.0, 'dim'),
    ('DialText', 28, 116, 244, 30, 21.0, 'main'),
    ('IntNrText', 28, 150, 150, 16, 10.0, 'dim'),
    ('SIPMsgText', 28, 170, 170, 16, 10.0, 'dim'),
    ('CodecText', 200, 150, 72, 16, 10.0, 'dim'),
    ('TimeText', 200, 170, 72, 16, 10.0, 'main'),
]
ANIMS = [('LogAnim', 'loging', 226, 48, 46, 16), ('RingAnim', 'ring', 226, 48, 46, 16)]


class Style:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def rgb(hexstr, a=1.0):
    v = int(hexstr.lstrip('#'), 16)
    return ((v >> 16) / 255, ((v >> 8) & 255) / 255, (v & 255) / 255, a)


STYLES = {
    'Daylight': Style(
        body0=rgb('#fbfcfd'), body1=rgb('#e4e8ee'), edge=rgb('#b9c1cc'),
        display0=rgb('#eaf2f8'), display1=rgb('#dbe7f1'), display_edge=rgb('#aebfcf'),
        key=rgb('#ffffff'), key_edge=rgb('#cfd6df'), key_over=rgb('#e2e8f0'),
        digit=rgb('#1d2733'), func=rgb('#f0f3f7'), func_over=rgb('#dfe5ec'),
        func_ink=rgb('#3a4756'), call=rgb('#25a55a'), call_over=rgb('#1c8a4a'),
        hang=rgb('#df3f46'), hang_over=rgb('#bb2f36'), white=rgb('#ffffff'),
        text_main=(0.08, 0.12, 0.18), text_dim=(0.25, 0.32, 0.42), text_status=(0.08, 0.12, 0.18),
        led_off=rgb('#c5ccd6'), active=rgb('#25a55a'), held=rgb('#e69a1c'), ring=rgb('#2f7de1'),
        selected=rgb('#2f7de1'), navi=rgb('#8a96a6'), navi_over=rgb('#4b5868'),
        close_over=rgb('#df3f46')),
    'Graphite': Style(
        body0=rgb('#363c44'), body1=rgb('#1d2126'), edge=rgb('#0c0e11'),
        # A lit screen in the dark body: the window's black, red and green status texts stay
        # legible on it.
        display0=rgb('#dde9ed'), display1=rgb('#c4d5db'), display_edge=rgb('#0a0c0f'),
        key=rgb('#3b424b'), key_edge=rgb('#2a2f36'), key_over=rgb('#4f5863'),
        digit=rgb('#f2f4f7'), func=rgb('#2e343b'), func_over=rgb('#434b55'),
        func_ink=rgb('#c9d1da'), call=rgb('#2bb865'), call_over=rgb('#22994f'),
        hang=rgb('#e5484d'), hang_over=rgb('#c1363b'), white=rgb('#ffffff'),
        text_main=(0.05, 0.09, 0.13), text_dim=(0.2, 0.28, 0.34), text_status=(0.05, 0.09, 0.13),
        led_off=rgb('#4a525c'), active=rgb('#35d07a'), held=rgb('#f0a92e'), ring=rgb('#1f6fd1'),
        selected=rgb('#4ca3ff'), navi=rgb('#7d8793'), navi_over=rgb('#d5dbe2'),
        close_over=rgb('#e5484d')),
}


def conf_y(y, h):
    return H - y - h


def button(w, h, fill, edge, radius):
    cv = Canvas(w, h)
    rrect(cv, 0, 0, w, h, radius, edge)
    rrect(cv, 1, 1, w - 1, h - 1, radius - 1, fill)
    return cv


def draw_window(st):
    cv = Canvas(W, H)
    # A soft edge shadow inside the picture, then the body.
    rrect(cv, 2, 4, W - 2, H, 24, (0, 0, 0, 0.18))
    rrect(cv, 0, 0, W - 2, H - 3, 24, st.edge)
    rrect(cv, 1, 1, W - 3, H - 4, 23, vgrad(0, H, st.body0, st.body1))
    x0, y0, x1, y1 = DISPLAY
    rrect(cv, x0, y0, x1, y1, 12, st.display_edge)
    rrect(cv, x0 + 1, y0 + 1, x1 - 1, y1 - 1, 11, vgrad(y0, y1, st.display0, st.display1))
    return cv


def key_picture(st, ch, over):
    cv = button(KEY_W, KEY_H, st.key_over if over else st.key, st.key_edge, 10)
    size = 20 if ch not in '*#' else 18
    text(cv, ch, KEY_W / 2, KEY_H / 2, size, 2.6, st.digit)
    return cv


def func_picture(st, name, over):
    cv = button(FUNC_W, FUNC_H, st.func_over if over else st.func, st.key_edge, 8)
    # The mute button's alternate picture is its on picture.
    glyph = 'mute_on' if name == 'mute' and over else name
    icon(cv, glyph, FUNC_W / 2, FUNC_H / 2, 18, st.func_ink, 2.0)
    return cv


def big_picture(st, name, w, h, over):
    if name == 'call':
        fill, ink = (st.call_over if over else st.call), st.white
    elif name == 'hang_up':
        fill, ink = (st.hang_over if over else st.hang), st.white
    else:
        fill, ink = (st.func_over if over else st.func), st.func_ink
    cv = button(w, h, fill, st.key_edge if name == 'clear' else fill, 12)
    icon(cv, name, w / 2, h / 2 + (2 if name == 'hang_up' else 0), 28 if name != 'clear' else 20,
         ink, 2.4)
    return cv


def navi_picture(st, name, state):
    cv = Canvas(MIN[2], MIN[3])
    r = MIN[2] / 2
    if state == 'off':
        circle(cv, r, r, r - 0.5, st.led_off)
        ink = st.navi_over
    else:
        fill = st.close_over if name == 'close' else st.held
        if state == 'on':
            fill = tuple(c * 0.8 for c in fill[:3]) + (1.0,)
        circle(cv, r, r, r - 0.5, fill)
        ink = st.white
    icon(cv, name, r, r, MIN[2], ink, 1.8)
    return cv


def line_picture(st, line, state, pressed, frame=0):
    """state: 1 off, 2 active, 3 held, 4 ringing, 5 calling, 6 selected."""
    colour = {1: st.led_off, 2: st.active, 3: st.held, 4: st.ring, 5: st.active, 6: st.selected}
    led = colour[state]
    fill = st.key_over if pressed else st.key
    edge = st.key_edge
    if state == 6:
        edge = st.selected
    if state in (4, 5) and frame == 1:
        led = st.led_off if state == 5 else st.active
    cv = Canvas(LINE_W, LINE_H, (0, 0, 0, 0))
    if state in (4, 5):
        # GIF frames are opaque: drawn on the body colour behind them.
        cv = Canvas(LINE_W, LINE_H, st.body0[:3] + (1.0,))
        y = line_pos(1)[1]
        cv2 = vgrad(0, H, st.body0, st.body1)
        for i, p in enumerate(cv.px):
            p[:] = list(cv2(0, y + i // LINE_W))
    rrect(cv, 0, 0, LINE_W, LINE_H, 8, edge)
    rrect(cv, 1.5 if state == 6 else 1, 1.5 if state == 6 else 1, LINE_W - (1.5 if state == 6
          else 1), LINE_H - (1.5 if state == 6 else 1), 7, fill)
    circle(cv, 11, LINE_H / 2, 4.5, led)
    text(cv, str(line), 31, LINE_H / 2, 13, 2.0, st.digit)
    return cv


def anim_frames(st, name):
    w, h = 46, 16
    frames = []
    for f in range(4 if name == 'loging' else 2):
        cv = Canvas(w, h)
        bg = vgrad(DISPLAY[1], DISPLAY[3], st.display0, st.display1)
        for i, p in enumerate(cv.px):
            p[:] = list(bg(0, 48 + i // w))
        ink = st.text_dim + (1.0,)
        if name == 'loging':
            for i in range(3):
                on = i < f
                circle(cv, 9 + i * 14, h / 2, 4 if on else 3,
                       st.ring if on else ink[:3] + (0.45,))
        else:
            icon(cv, 'call', 12, h / 2 + 1, 14, st.ring, 1.8)
            if f == 0:
                for k, r in enumerate((6, 10)):
                    strokes(cv, [arc(24, h / 2, r, r, -50, 50, 8)], 1.6, st.ring)
        frames.append(cv)
    return frames


def make_skin(outdir, name):
    st = STYLES[name]
    d = os.path.join(outdir, name)
    os.makedirs(os.path.join(d, 'lines'), exist_ok=True)
    write_tiff(os.path.join(d, 'window.tif'), draw_window(st))
    # The display panel is part of window.tif; the second picture is left clear.
    write_tiff(os.path.join(d, 'window2.tif'), Canvas(4, 4))
    conf = []

    def place(prefix, x, y, w, h, sized=False):
        conf.append('[%s]\nx = %d\ny = %d\n' % (prefix, x, conf_y(y, h)))
        if sized:
            conf.append('width = %d\nheight = %d\n' % (w, h))

    for i, ch in enumerate(KEYS):
        base = KEY_FILE.get(ch, ch)
        write_tiff(os.path.join(d, base + '_out.tif'), key_picture(st, ch, False))
        write_tiff(os.path.join(d, base + '_over.tif'), key_picture(st, ch, True))
        place(KEY_PREFIX.get(ch, 'Button' + ch), *key_pos(i), KEY_W, KEY_H)
    for i, (prefix, base) in enumerate(FUNCS):
        write_tiff(os.path.join(d, base + '_out.tif'), func_picture(st, base, False))
        write_tiff(os.path.join(d, base + '_over.tif'), func_picture(st, base, True))
        place(prefix, *func_pos(i), FUNC_W, FUNC_H)
    for prefix, base, (x, y, w, h) in (('ButtonCall', 'call', CALL), ('ButtonClear', 'clear', CLEAR),
                                       ('ButtonHangup', 'hang_up', HANGUP)):
        write_tiff(os.path.join(d, base + '_out.tif'), big_picture(st, base, w, h, False))
        write_tiff(os.path.join(d, base + '_over.tif'), big_picture(st, base, w, h, True))
        place(prefix, x, y, w, h)
    for prefix, base, (x, y, w, h) in (('ButtonMin', 'min', MIN), ('ButtonClose', 'close', CLOSE)):
        for state in ('off', 'over', 'on'):
            write_tiff(os.path.join(d, '%s_%s.tif' % (base, state)), navi_picture(st, base, state))
        place(prefix, x, y, w, h)
    for line in range(1, 6):
        for s in range(1, 7):
            stem = os.path.join(d, 'lines', 'L%dS%d' % (line, s))
            if s in (4, 5):
                write_gif(stem + '.gif', [line_picture(st, line, s, False, f) for f in (0, 1)], 50)
            else:
                write_tiff(stem + '.tif', line_picture(st, line, s, False))
                write_tiff(stem + 'x.tif', line_picture(st, line, s, True))
        place('ButtonLine%d' % line, *line_pos(line), LINE_W, LINE_H)
    for prefix, x, y, w, h, size, role in TEXTS:
        place(prefix, x, y, w, h, sized=True)
        col = {'main': st.text_main, 'dim': st.text_dim, 'status': st.text_status}[role]
        conf.append('red = %.3f\ngreen = %.3f\nblue = %.3f\nalpha = 1.0\n' % col)
        conf.append('font = DejaVu Sans\nfontsize = %.1f\n' % size)
    for prefix, base, x, y, w, h in ANIMS:
        write_gif(os.path.join(d, base + '.gif'), anim_frames(st, base), 40)
        place(prefix, x, y, w, h, sized=True)
    with open(os.path.join(d, 'config.ini'), 'w') as f:
        f.write('# Telvaro skin "%s", drawn by make_skins.py\n' % name)
        f.write('\n'.join(conf))


# ---------------------------------------------------------------------------------------------
# The probe skin: every element one solid colour, listed in probe_colours.txt.


def make_probe(outdir):
    d = os.path.join(outdir, 'Probe')
    os.makedirs(os.path.join(d, 'lines'), exist_ok=True)
    pw, ph = 200, 300
    cv = Canvas(pw, ph, (0.5, 0.5, 0.5, 1.0))
    # The top-right corner is clear: outside the window's shape.
    for y in range(40):
        for x in range(pw - 40, pw):
            cv.px[y * pw + x] = [0, 0, 0, 0]
    write_tiff(os.path.join(d, 'window.tif'), cv)
    write_tiff(os.path.join(d, 'window2.tif'), Canvas(10, 10, (0.25, 0.75, 0.5, 1.0)))
    colours = ['window 128 128 128', 'window2 64 191 128']
    n = [0]

    # Distinct colours on a grid, none near the body's grey or the second picture's green.
    levels = (35, 80, 125, 170, 215)
    grid_colours = [(r, g, b) for r in levels for g in levels for b in levels
                    if sum(abs(v - 128) for v in (r, g, b)) > 60 and
                    sum(abs(v - w) for v, w in zip((r, g, b), (64, 191, 128))) > 60]

    def next_colour():
        n[0] += 1
        return grid_colours[(n[0] * 47) % len(grid_colours)]

    def picture(path, w, h, col, gif=False):
        c = Canvas(w, h, tuple(v / 255 for v in col) + (1.0,))
        if gif:
            write_gif(path, [c], 50)
        else:
            write_tiff(path, c)

    conf = []
    sz = 16
    grid = {}
    for i, prefix in enumerate(
            ['Button%d' % k for k in range(1, 10)] + ['Button0', 'ButtonAster', 'ButtonHash',
                                                       'ButtonClear', 'ButtonCall', 'ButtonHangup',
                                                       'ButtonAddressBook', 'ButtonMenu',
                                                       'ButtonLastCalls', 'ButtonMute',
                                                       'ButtonMissCalls', 'ButtonMin',
                                                       'ButtonClose']):
        grid[prefix] = (8 + (i % 8) * 22, 8 + (i // 8) * 22)
    files = {'Button0': '0', 'ButtonAster': 'aster', 'ButtonHash': 'hash', 'ButtonClear': 'clear',
             'ButtonCall': 'call', 'ButtonHangup': 'hang_up', 'ButtonAddressBook': 'adresbook',
             'ButtonMenu': 'menu', 'ButtonLastCalls': 'lastcalls', 'ButtonMute': 'mute',
             'ButtonMissCalls': 'mc'}
    for prefix, (x, y) in grid.items():
        conf.append('[%s]\nx = %d\ny = %d\n' % (prefix, x, y))
        if prefix in ('ButtonMin', 'ButtonClose'):
            base = 'min' if prefix == 'ButtonMin' else 'close'
            for state in ('off', 'over', 'on'):
                col = next_colour()
                picture(os.path.join(d, '%s_%s.tif' % (base, state)), sz, sz, col)
                colours.append('%s_%s %d %d %d' % (base, state, *col))
            continue
        base = files.get(prefix, prefix[-1])
        for kind in ('out', 'over'):
            col = next_colour()
            picture(os.path.join(d, '%s_%s.tif' % (base, kind)), sz, sz, col)
            colours.append('%s_%s %d %d %d' % (base, kind, *col))
    for line in range(1, 6):
        conf.append('[ButtonLine%d]\nx = %d\ny = %d\n' % (line, 8 + (line - 1) * 30, 80))
        for s in range(1, 7):
            col = next_colour()
            stem = os.path.join(d, 'lines', 'L%dS%d' % (line, s))
            picture(stem + ('.gif' if s in (4, 5) else '.tif'), 24, 12, col, gif=s in (4, 5))
            colours.append('L%dS%d %d %d %d' % (line, s, *col))
            if s not in (4, 5):
                col = next_colour()
                picture(stem + 'x.tif', 24, 12, col)
                colours.append('L%dS%dx %d %d %d' % (line, s, *col))
    # Text fields: decimals on purpose, so a comma locale would get them wrong.
    for i, prefix in enumerate(['DialText', 'StatusText', 'Status1Text', 'Status2Text',
                                'CodecText', 'IntNrText', 'TimeText', 'SIPMsgText']):
        r, g, b = next_colour()
        conf.append('[%s]\nx = %d\ny = %d\nwidth = 90\nheight = 22\n' %
                    (prefix, 8 + (i % 2) * 95, 110 + (i // 2) * 26))
        conf.append('red = %.4f\ngreen = %.4f\nblue = %.4f\nalpha = 1.0\nfontsize = 15.5\n'
                    'font = DejaVu Sans Mono\n' % (r / 255, g / 255, b / 255))
        colours.append('%s %d %d %d' % (prefix, r, g, b))
    for prefix, base, y in (('LogAnim', 'loging', 230), ('RingAnim', 'ring', 250)):
        col = next_colour()
        picture(os.path.join(d, base + '.gif'), 30, 10, col, gif=True)
        conf.append('[%s]\nx = 20\ny = %d\nwidth = 0\nheight = 0\n' % (prefix, y))
        colours.append('%s %d %d %d' % (base, *col))
    with open(os.path.join(d, 'config.ini'), 'w') as f:
        f.write('\n'.join(conf))
    with open(os.path.join(d, 'probe_colours.txt'), 'w') as f:
        f.write('\n'.join(colours) + '\n')


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    outdir = sys.argv[1]
    for name in sys.argv[2:]:
        if name == 'Probe':
            make_probe(outdir)
        elif name in STYLES:
            make_skin(outdir, name)
        else:
            sys.exit('unknown skin ' + name)


if __name__ == '__main__':
    main()
