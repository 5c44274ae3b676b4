#!/usr/bin/env python3
"""Draws the Windows tray's pictures and writes them as .ico files beside this
script: the tray icons (normal, error) and the images of the three buttons.
Plain Python, no imaging library: every shape is a point test, sampled 4x4 per
pixel for smooth edges. Run it again after changing a picture and commit the
.ico files (the build does not run it)."""
import math
import os
import struct

SIZES_TRAY = (16, 20, 24, 32, 48)
SIZES_BUTTON = (16, 20, 24, 32)
TEAL = (0x00, 0x80, 0x80)
TEAL_DARK = (0x00, 0x55, 0x55)
WHITE = (0xFF, 0xFF, 0xFF)
RED = (0xD0, 0x20, 0x20)
GREEN = (0x1E, 0x90, 0x3C)
STOP_RED = (0xC0, 0x30, 0x30)
GREY = (0x40, 0x40, 0x40)


def disc(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_in, r_out):
    return lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def polygon(points):
    def inside(x, y):
        n, hit = len(points), False
        for i in range(n):
            (xa, ya), (xb, yb) = points[i], points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                hit = not hit
        return hit
    return inside


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


# A picture is a list of (shape, colour) layers in unit coordinates, painted in order.
def tray_layers():
    arrow = polygon([(0.42, 0.18), (0.58, 0.18), (0.58, 0.46), (0.72, 0.46), (0.50, 0.68),
                     (0.28, 0.46), (0.42, 0.46)])
    return [(disc(0.5, 0.5, 0.48), TEAL_DARK), (disc(0.5, 0.5, 0.43), TEAL),
            (arrow, WHITE), (rect(0.26, 0.74, 0.74, 0.82), WHITE)]


def error_layers():
    return tray_layers() + [(disc(0.72, 0.72, 0.28), WHITE), (disc(0.72, 0.72, 0.245), RED),
                            (rect(0.685, 0.55, 0.755, 0.77), WHITE), (disc(0.72, 0.85, 0.045), WHITE)]


def start_layers():
    return [(polygon([(0.22, 0.12), (0.86, 0.5), (0.22, 0.88)]), GREEN)]


def stop_layers():
    return [(rounded_rect(0.18, 0.18, 0.82, 0.82, 0.08), STOP_RED)]


def exit_layers():
    gap = polygon([(0.5, 0.5), (0.2, -0.1), (0.8, -0.1)])
    return [(minus(ring(0.5, 0.54, 0.25, 0.36), gap), GREY), (rounded_rect(0.44, 0.08, 0.56, 0.52, 0.06), GREY)]


def render(layers, size, samples=4):
    pixels = []  # rows top to bottom, (b, g, r, a)
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    x = (px + (sx + 0.5) / samples) / size
                    y = (py + (sy + 0.5) / samples) / size
                    colour = None
                    for shape, c in layers:
                        if shape(x, y):
                            colour = c
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1
            n = samples * samples
            if acc[3] == 0:
                row.append((0, 0, 0, 0))
            else:
                # Straight (not premultiplied) alpha, as icons store it.
                r, g, b = (round(acc[i] / acc[3]) for i in range(3))
                row.append((b, g, r, round(255 * acc[3] / n)))
        pixels.append(row)
    return pixels


def icon_image(pixels):
    size = len(pixels)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b''.join(bytes(p) for row in reversed(pixels) for p in row)
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + colour + bytes(mask)


def write_icon(path, layers, sizes):
    images = [icon_image(render(layers, s)) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(path, 'wb') as f:
        f.write(out + b''.join(images))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    write_icon(os.path.join(here, 'tray-normal.ico'), tray_layers(), SIZES_TRAY)
    write_icon(os.path.join(here, 'tray-error.ico'), error_layers(), SIZES_TRAY)
    write_icon(os.path.join(here, 'button-start.ico'), start_layers(), SIZES_BUTTON)
    write_icon(os.path.join(here, 'button-stop.ico'), stop_layers(), SIZES_BUTTON)
    write_icon(os.path.join(here, 'button-exit.ico'), exit_layers(), SIZES_BUTTON)


if __name__ == '__main__':
    main()
