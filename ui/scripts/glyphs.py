"""The "pellum" icon font's glyph drawings, as shapes on a 16 x 16 grid (y grows downwards).

Each glyph is a list of contours (lists of points); a contour marked as a hole is cut out of the
shapes around it. fonts.py turns them into TrueType outlines at the code points below.
"""
import math

# name -> code point, in the order of the keyboard drawing's glyph table.
CODE_POINTS = {
    "animation_speed_minus": 0xE900, "animation_speed_plus": 0xE901, "application": 0xE902,
    "arrow_down": 0xE903, "arrow_left": 0xE904, "arrow_right": 0xE905, "arrow_up": 0xE906,
    "back": 0xE907, "backspace": 0xE908, "brightness_minus": 0xE909, "brightness_plus": 0xE90A,
    "caret_down": 0xE90B, "caret_left": 0xE90C, "caret_right": 0xE90D, "caret_up": 0xE90E,
    "close": 0xE90F, "code-fork": 0xE910, "combos": 0xE911, "command_left": 0xE912,
    "command_right": 0xE913, "dictation": 0xE914, "do_not_disturb": 0xE915, "emoji": 0xE916,
    "enlarge": 0xE917, "enter": 0xE918, "facebook": 0xE919, "forward": 0xE91A, "github": 0xE91B,
    "google": 0xE91C, "hue_minus": 0xE91D, "hue_plus": 0xE91E, "layer_color": 0xE91F,
    "layer_hold": 0xE920, "layer_tap": 0xE921, "linux_left": 0xE922, "linux_right": 0xE923,
    "lock": 0xE924, "lower": 0xE925, "mission_control": 0xE926, "mouse_down": 0xE927,
    "mouse_left_click": 0xE928, "mouse_left": 0xE929, "mouse_middle_button": 0xE92A,
    "mouse_right_click": 0xE92B, "mouse_right": 0xE92C, "mouse_up": 0xE92D, "mute": 0xE92E,
    "none": 0xE92F, "option_left": 0xE930, "option_right": 0xE931, "pellum": 0xE932, "pause": 0xE933,
    "pencil": 0xE934, "per_layer_color": 0xE935, "picker": 0xE936, "play": 0xE937, "qmk": 0xE938,
    "raise": 0xE939, "redo": 0xE93A, "saturation_minus": 0xE93B, "saturation_plus": 0xE93C,
    "search": 0xE93D, "settings": 0xE93E, "shift_left": 0xE93F, "shift_right": 0xE940,
    "shrink": 0xE941, "space": 0xE942, "spotlight": 0xE943, "stop": 0xE944, "swap": 0xE945,
    "switch_animation": 0xE946, "toggle_layer_colors": 0xE947, "toggle_lighting": 0xE948,
    "trash-o": 0xE949, "twitter": 0xE94A, "undo": 0xE94B, "volume_minus": 0xE94C,
    "volume_plus": 0xE94D, "windows_left": 0xE94E, "windows_right": 0xE94F,
}

W = 1.4  # stroke width of line drawings


class Shape(list):
    """Contours of (points, is_hole)."""

    def __add__(self, other):
        return Shape(list(self) + list(other))


def poly(points, hole=False):
    return Shape([([tuple(p) for p in points], hole)])


def rect(x0, y0, x1, y1, hole=False):
    return poly([(x0, y0), (x1, y0), (x1, y1), (x0, y1)], hole)


def circle(cx, cy, r, hole=False, steps=24):
    return poly([(cx + r * math.cos(2 * math.pi * i / steps), cy + r * math.sin(2 * math.pi * i / steps)) for i in range(steps)], hole)


def ring(cx, cy, r, w=W):
    return circle(cx, cy, r) + circle(cx, cy, r - w, hole=True)


def seg(x0, y0, x1, y1, w=W):
    dx, dy = x1 - x0, y1 - y0
    length = math.hypot(dx, dy) or 1
    nx, ny = -dy / length * w / 2, dx / length * w / 2
    body = poly([(x0 + nx, y0 + ny), (x1 + nx, y1 + ny), (x1 - nx, y1 - ny), (x0 - nx, y0 - ny)])
    return body + circle(x0, y0, w / 2, steps=12) + circle(x1, y1, w / 2, steps=12)


def path(points, w=W, closed=False):
    pts = list(points) + ([points[0]] if closed else [])
    shape = Shape()
    for a, b in zip(pts, pts[1:]):
        shape += seg(*a, *b, w)
    return shape


def arc(cx, cy, r, start, end, w=W, steps=16):
    angles = [math.radians(start + (end - start) * i / steps) for i in range(steps + 1)]
    return path([(cx + r * math.cos(a), cy + r * math.sin(a)) for a in angles], w)


def frame(x0, y0, x1, y1, w=W):
    return rect(x0, y0, x1, y1) + rect(x0 + w, y0 + w, x1 - w, y1 - w, hole=True)


def triangle(direction, cx, cy, size):
    s = size
    points = {
        "up": [(cx - s, cy + s * 0.6), (cx, cy - s * 0.6), (cx + s, cy + s * 0.6)],
        "down": [(cx - s, cy - s * 0.6), (cx + s, cy - s * 0.6), (cx, cy + s * 0.6)],
        "left": [(cx + s * 0.6, cy - s), (cx + s * 0.6, cy + s), (cx - s * 0.6, cy)],
        "right": [(cx - s * 0.6, cy - s), (cx + s * 0.6, cy), (cx - s * 0.6, cy + s)],
    }[direction]
    return poly(points)


def arrow(x0, y0, x1, y1, w=W, head=3.0):
    angle = math.atan2(y1 - y0, x1 - x0)
    bx, by = x1 - head * 0.8 * math.cos(angle), y1 - head * 0.8 * math.sin(angle)
    nx, ny = -math.sin(angle) * head * 0.7, math.cos(angle) * head * 0.7
    return seg(x0, y0, bx, by, w) + poly([(x1, y1), (bx + nx, by + ny), (bx - nx, by - ny)])


def plus(cx, cy, s=2.2, w=W):
    return seg(cx - s, cy, cx + s, cy, w) + seg(cx, cy - s, cx, cy + s, w)


def minus(cx, cy, s=2.2, w=W):
    return seg(cx - s, cy, cx + s, cy, w)


def with_sign(shape, sign):
    return shape + (plus(13.2, 12.8) if sign == "+" else minus(13.2, 12.8))


def sun(cx, cy, r):
    rays = Shape()
    for i in range(8):
        a = math.pi * i / 4
        rays += seg(cx + (r + 1.2) * math.cos(a), cy + (r + 1.2) * math.sin(a), cx + (r + 2.4) * math.cos(a), cy + (r + 2.4) * math.sin(a), 1.1)
    return circle(cx, cy, r) + rays


def speaker():
    return poly([(1.5, 6), (4.5, 6), (8.5, 2.5), (8.5, 13.5), (4.5, 10), (1.5, 10)])


def layers(offset=0.0):
    top = [(8, 1.5 + offset), (14.5, 5 + offset), (8, 8.5 + offset), (1.5, 5 + offset)]
    return poly(top) + path([(1.5, 8.5 + offset), (8, 12 + offset), (14.5, 8.5 + offset)])


def mouse():
    return path([(4.5, 5), (4.5, 11)]) + path([(11.5, 5), (11.5, 11)]) + arc(8, 5, 3.5, 180, 360) + arc(8, 11, 3.5, 0, 180) + seg(4.5, 6.5, 11.5, 6.5, 1.0)


def droplet(cx, cy):
    return circle(cx, cy + 1.5, 3.5) + poly([(cx - 3.2, cy + 0.6), (cx, cy - 5), (cx + 3.2, cy + 0.6)])


def crescent(cx, cy, r, shift):
    """A moon: the disc of radius r less a disc of radius 0.8 r moved up and right by `shift`."""
    ix, iy, ir = cx + shift, cy - shift, r * 0.8
    facing = math.atan2(cy - iy, cx - ix)
    steps = [facing - math.pi + 2 * math.pi * i / 48 for i in range(49)]
    outer = [(cx + r * math.cos(a), cy + r * math.sin(a)) for a in steps]
    outer = [p for p in outer if math.hypot(p[0] - ix, p[1] - iy) >= ir]
    inner = [(ix + ir * math.cos(a), iy + ir * math.sin(a)) for a in reversed(steps)]
    inner = [p for p in inner if math.hypot(p[0] - cx, p[1] - cy) < r]
    return poly(outer + inner)


def gear(cx, cy):
    teeth = Shape()
    for i in range(8):
        a = math.pi * i / 4
        c, s = math.cos(a), math.sin(a)
        corners = [(-1.1, 4.2), (1.1, 4.2), (1.1, 6.6), (-1.1, 6.6)]
        teeth += poly([(cx + x * c - y * s, cy + x * s + y * c) for x, y in corners])
    return ring(cx, cy, 4.8, 2.4) + teeth


def mirror(shape):
    return Shape([([(16 - x, y) for x, y in points], hole) for points, hole in shape])


def command():
    loops = Shape()
    for cx, cy in ((4, 4), (12, 4), (4, 12), (12, 12)):
        loops += ring(cx, cy, 2.2, 1.2)
    return loops + frame(5.4, 5.4, 10.6, 10.6, 1.2)


def penguin():
    return circle(8, 4.5, 2.8) + circle(8, 10.5, 4.5) + circle(8, 11, 2.6, hole=True) + seg(5, 15, 7, 15, 1.2) + seg(9, 15, 11, 15, 1.2)


def windows():
    return rect(2, 2, 7.6, 7.6) + rect(8.4, 2, 14, 7.6) + rect(2, 8.4, 7.6, 14) + rect(8.4, 8.4, 14, 14)


def shift_outline():
    return path([(8, 1.5), (14.5, 8), (11, 8), (11, 14), (5, 14), (5, 8), (1.5, 8)], closed=True)


def option():
    return path([(1.5, 4.5), (5.5, 4.5), (10.5, 11.5), (14.5, 11.5)]) + seg(9.5, 4.5, 14.5, 4.5)


def curved_arrow(reverse):
    shape = arc(8, 9, 5, 200, 340) + triangle("right", 13.2, 5.2, 2.2)
    return mirror(shape) if reverse else shape


GLYPHS = {
    "animation_speed_minus": with_sign(seg(1.5, 4, 8, 4) + seg(3, 7.5, 10, 7.5) + seg(1.5, 11, 7, 11), "-"),
    "animation_speed_plus": with_sign(seg(1.5, 4, 8, 4) + seg(3, 7.5, 10, 7.5) + seg(1.5, 11, 7, 11), "+"),
    "application": frame(1.5, 2.5, 14.5, 13.5) + rect(1.5, 2.5, 14.5, 5.5),
    "arrow_down": arrow(8, 2, 8, 14.5),
    "arrow_left": arrow(14, 8, 1.5, 8),
    "arrow_right": arrow(2, 8, 14.5, 8),
    "arrow_up": arrow(8, 14, 8, 1.5),
    "back": arrow(14, 8, 2, 8) + seg(14, 4, 14, 12),
    "backspace": path([(5, 3), (14.5, 3), (14.5, 13), (5, 13), (1.5, 8)], closed=True) + seg(8, 6, 12, 10) + seg(12, 6, 8, 10),
    "brightness_minus": with_sign(sun(6.5, 6.5, 2.6), "-"),
    "brightness_plus": with_sign(sun(6.5, 6.5, 2.6), "+"),
    "caret_down": triangle("down", 8, 8, 5),
    "caret_left": triangle("left", 8, 8, 5),
    "caret_right": triangle("right", 8, 8, 5),
    "caret_up": triangle("up", 8, 8, 5),
    "close": seg(3, 3, 13, 13) + seg(13, 3, 3, 13),
    "code-fork": ring(4.5, 3.5, 2) + ring(11.5, 3.5, 2) + ring(8, 12.5, 2) + path([(4.5, 5.5), (4.5, 7.5), (8, 9), (8, 10.5)]) + path([(11.5, 5.5), (11.5, 7.5), (8, 9)]),
    "combos": frame(1.5, 1.5, 10, 10) + frame(6, 6, 14.5, 14.5),
    "command_left": command(),
    "command_right": command(),
    "dictation": circle(8, 4.5, 2.5) + circle(8, 7.5, 2.5) + rect(5.5, 4.5, 10.5, 7.5) + arc(8, 7.5, 4.6, 0, 180) + seg(8, 12.1, 8, 14.5),
    "do_not_disturb": crescent(8, 8, 6, 3),
    "emoji": ring(8, 8, 6.5) + circle(5.8, 6, 1.1) + circle(10.2, 6, 1.1) + arc(8, 8.5, 3.5, 20, 160, 1.2),
    "enlarge": arrow(6, 6, 1.5, 1.5, head=2.6) + arrow(10, 6, 14.5, 1.5, head=2.6) + arrow(6, 10, 1.5, 14.5, head=2.6) + arrow(10, 10, 14.5, 14.5, head=2.6),
    "enter": path([(13.5, 2.5), (13.5, 10)]) + arrow(13.5, 10, 2, 10),
    "facebook": path([(11, 2), (9, 2), (7.5, 3.5), (7.5, 14.5)], 2.0) + seg(4.5, 7, 11, 7, 1.8),
    "forward": arrow(2, 8, 14, 8) + seg(2, 4, 2, 12),
    "github": ring(8, 8, 6.5) + circle(8, 7, 2.8) + seg(6.5, 9, 6.5, 14) + seg(9.5, 9, 9.5, 14) + poly([(5.4, 5.5), (5.6, 3), (7.2, 4.6)]) + poly([(10.6, 5.5), (10.4, 3), (8.8, 4.6)]),
    "google": arc(8, 8, 6, 35, 325, 1.8) + seg(8.5, 8, 14, 8, 1.8),
    "hue_minus": with_sign(ring(6.5, 6.5, 4.5, 1.6) + seg(6.5, 2, 6.5, 11) + seg(2.6, 4.2, 10.4, 8.8) + seg(2.6, 8.8, 10.4, 4.2), "-"),
    "hue_plus": with_sign(ring(6.5, 6.5, 4.5, 1.6) + seg(6.5, 2, 6.5, 11) + seg(2.6, 4.2, 10.4, 8.8) + seg(2.6, 8.8, 10.4, 4.2), "+"),
    "layer_color": layers() + droplet(13, 12),
    "layer_hold": layers() + seg(3, 14.5, 13, 14.5),
    "layer_tap": layers() + circle(8, 14.2, 1.5),
    "linux_left": penguin(),
    "linux_right": penguin(),
    "lock": rect(3, 7.5, 13, 14.5) + arc(8, 7.5, 3.6, 180, 360) + circle(8, 11, 1.1, hole=True),
    "lower": arrow(8, 1.5, 8, 12) + seg(3, 14.5, 13, 14.5),
    "mission_control": rect(1.5, 2, 7.3, 7) + rect(8.7, 2, 14.5, 7) + rect(1.5, 9, 7.3, 14) + rect(8.7, 9, 14.5, 14),
    "mouse_down": mouse() + triangle("down", 8, 14.2, 1.6),
    "mouse_left_click": mouse() + poly([(4.5, 5), (5.2, 2.6), (7.3, 1.6), (7.3, 6.5), (4.5, 6.5)]),
    "mouse_left": mouse() + triangle("left", 1.8, 8, 1.6),
    "mouse_middle_button": mouse() + seg(8, 3, 8, 5, 1.4),
    "mouse_right_click": mouse() + poly([(11.5, 5), (10.8, 2.6), (8.7, 1.6), (8.7, 6.5), (11.5, 6.5)]),
    "mouse_right": mouse() + triangle("right", 14.2, 8, 1.6),
    "mouse_up": mouse() + triangle("up", 8, 1.6, 1.6) + seg(8, 3.5, 8, 5, 1.0),
    "mute": speaker() + seg(10.5, 6, 14.5, 10) + seg(14.5, 6, 10.5, 10),
    "none": ring(8, 8, 6.5) + seg(3.5, 12.5, 12.5, 3.5),
    "option_left": option(),
    "option_right": option(),
    "pellum": path([(4, 14.5), (4, 2), (9, 2)], 2.0) + arc(9, 6, 4, 270, 450, 2.0) + seg(9, 10, 4, 10, 2.0),
    "pause": rect(3.5, 2.5, 6.5, 13.5) + rect(9.5, 2.5, 12.5, 13.5),
    "pencil": poly([(11, 1.8), (14.2, 5), (5.5, 13.7), (2.3, 10.5)]) + poly([(2.3, 10.5), (5.5, 13.7), (1.5, 14.5)]),
    "per_layer_color": layers() + circle(4, 14, 1.3) + circle(8, 14, 1.3) + circle(12, 14, 1.3),
    "picker": seg(3, 13, 10, 6, 1.8) + circle(11.5, 4.5, 2.8) + seg(8, 5, 11, 8, 1.6),
    "play": poly([(4, 2), (13.5, 8), (4, 14)]),
    "qmk": frame(4, 4, 12, 12) + seg(6, 1.5, 6, 4) + seg(10, 1.5, 10, 4) + seg(6, 12, 6, 14.5) + seg(10, 12, 10, 14.5) + seg(1.5, 6, 4, 6) + seg(1.5, 10, 4, 10) + seg(12, 6, 14.5, 6) + seg(12, 10, 14.5, 10),
    "raise": arrow(8, 14.5, 8, 4) + seg(3, 1.5, 13, 1.5),
    "redo": curved_arrow(False),
    "saturation_minus": with_sign(droplet(6.5, 6.5), "-"),
    "saturation_plus": with_sign(droplet(6.5, 6.5), "+"),
    "search": ring(6.5, 6.5, 4.8, 1.6) + seg(10, 10, 14.5, 14.5, 2.0),
    "settings": gear(8, 8),
    "shift_left": shift_outline(),
    "shift_right": shift_outline(),
    "shrink": arrow(1.5, 1.5, 6, 6, head=2.6) + arrow(14.5, 1.5, 10, 6, head=2.6) + arrow(1.5, 14.5, 6, 10, head=2.6) + arrow(14.5, 14.5, 10, 10, head=2.6),
    "space": path([(2, 8.5), (2, 12), (14, 12), (14, 8.5)]),
    "spotlight": mirror(ring(6.5, 6.5, 4.8, 1.6) + seg(10, 10, 14.5, 14.5, 2.0)),
    "stop": rect(3, 3, 13, 13),
    "swap": arrow(2, 5, 14, 5) + arrow(14, 11, 2, 11),
    "switch_animation": ring(8, 8, 6.5) + poly([(6.5, 5), (11, 8), (6.5, 11)]),
    "toggle_layer_colors": layers(-0.5) + ring(5, 14, 1.6, 1.0) + circle(11, 14, 1.6) + seg(5, 12.4, 11, 12.4, 1.0) + seg(5, 15.6, 11, 15.6, 1.0),
    "toggle_lighting": circle(8, 6.5, 4.5) + rect(6, 10.5, 10, 13) + seg(6.5, 14.5, 9.5, 14.5, 1.2),
    "trash-o": seg(2, 3.5, 14, 3.5) + rect(6.5, 1.5, 9.5, 3.5) + path([(3.5, 5.5), (4.5, 14.5), (11.5, 14.5), (12.5, 5.5)]) + seg(6.5, 7, 6.5, 12.5, 1.1) + seg(9.5, 7, 9.5, 12.5, 1.1),
    "twitter": poly([(1.5, 12), (5, 12.5), (9, 11), (12, 7.5), (13, 4.5), (14.8, 3.2), (13.2, 3.3), (12.2, 2.6), (10.2, 2.4), (8.7, 3.6), (8.4, 5.6), (5.5, 5.2), (2.6, 3), (3.2, 6.2), (4.4, 7.6), (3, 7.6), (4.6, 9.8), (6.2, 10.4), (4, 11.7)]),
    "undo": curved_arrow(True),
    "volume_minus": with_sign(speaker(), "-"),
    "volume_plus": with_sign(speaker(), "+"),
    "windows_left": windows(),
    "windows_right": windows(),
}

assert set(GLYPHS) == set(CODE_POINTS), set(GLYPHS) ^ set(CODE_POINTS)
assert len(CODE_POINTS) == 80 and sorted(CODE_POINTS.values()) == list(range(0xE900, 0xE950))
