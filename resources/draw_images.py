#!/usr/bin/python3
"""Draws the program's images into resources/Images/ (run it again after changing a drawing):

    /usr/bin/python3 resources/draw_images.py

Needs Pillow (Debian package python3-pil) and the DejaVu fonts (fonts-dejavu-core). Everything is
drawn at four times its size and scaled down, for smooth edges."""

import math
import os

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "Images")
FONT_DIR = "/usr/share/fonts/truetype/dejavu"
SS = 4  # supersampling factor

BLUE = (0, 122, 255, 255)
DARK = (52, 58, 64, 255)
GREY = (134, 142, 150, 255)
LIGHT = (222, 226, 230, 255)
WHITE = (255, 255, 255, 255)
RED = (220, 53, 69, 255)
GREEN = (40, 167, 69, 255)
PAPER = (250, 248, 240, 255)


def font(size, bold=True):
    name = "DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


class Canvas:
    """A square or rectangular RGBA drawing at SS times the final size."""

    def __init__(self, width, height=None, background=(0, 0, 0, 0)):
        self.w, self.h = width, height or width
        self.img = Image.new("RGBA", (self.w * SS, self.h * SS), background)
        self.d = ImageDraw.Draw(self.img)

    def s(self, *values):
        return [v * SS for v in values]

    def rrect(self, x0, y0, x1, y1, r, fill=None, outline=None, width=1):
        self.d.rounded_rectangle(self.s(x0, y0, x1, y1), radius=r * SS, fill=fill, outline=outline,
                                 width=int(width * SS))

    def rect(self, x0, y0, x1, y1, fill=None, outline=None, width=1):
        self.d.rectangle(self.s(x0, y0, x1, y1), fill=fill, outline=outline, width=int(width * SS))

    def ellipse(self, x0, y0, x1, y1, fill=None, outline=None, width=1):
        self.d.ellipse(self.s(x0, y0, x1, y1), fill=fill, outline=outline, width=int(width * SS))

    def line(self, points, fill, width):
        self.d.line([v * SS for p in points for v in p], fill=fill, width=int(width * SS), joint="curve")
        r = width * SS / 2
        for x, y in (points[0], points[-1]):
            self.d.ellipse((x * SS - r, y * SS - r, x * SS + r, y * SS + r), fill=fill)

    def arc(self, box, start, end, fill, width):
        self.d.arc(self.s(*box), start, end, fill=fill, width=int(width * SS))

    def polygon(self, points, fill):
        self.d.polygon([v * SS for p in points for v in p], fill=fill)

    def text(self, cx, cy, text, size, fill, bold=True, max_width=None):
        f = font(size * SS, bold)
        box = self.d.textbbox((0, 0), text, font=f)
        tw = box[2] - box[0]
        while max_width and tw > max_width * SS and size > 4:
            size -= 0.5
            f = font(int(size * SS), bold)
            box = self.d.textbbox((0, 0), text, font=f)
            tw = box[2] - box[0]
        th = box[3] - box[1]
        self.d.text((cx * SS - tw / 2 - box[0], cy * SS - th / 2 - box[1]), text, font=f, fill=fill)

    def final(self):
        return self.img.resize((self.w, self.h), Image.LANCZOS)

    def save(self, name):
        self.final().save(os.path.join(OUT, name), optimize=True)


def label_printer(name, model, body, accent):
    """A desktop thermal label printer seen from the front, a label coming out, the model on it."""
    c = Canvas(256)
    c.ellipse(24, 214, 232, 238, fill=(0, 0, 0, 40))  # shadow
    c.rrect(28, 96, 228, 222, 22, fill=body)  # housing
    c.rrect(36, 60, 220, 128, 30, fill=tuple(min(255, v + 25) for v in body[:3]) + (255,))  # lid
    c.rrect(36, 60, 220, 128, 30, outline=(0, 0, 0, 60), width=2)
    c.rect(60, 118, 196, 126, fill=(20, 20, 20, 255))  # paper slot
    c.rect(72, 14, 184, 124, fill=PAPER)  # the label coming out
    c.rect(72, 14, 184, 124, outline=(0, 0, 0, 70), width=1.5)
    x = 84  # barcode
    for i, w in enumerate([3, 1, 2, 1, 3, 2, 1, 1, 3, 1, 2, 3, 1, 2, 1, 3, 2, 1, 2, 1, 3, 1]):
        if i % 2 == 0:
            c.rect(x, 24, x + w, 48, fill=(20, 20, 20, 255))
        x += w + 1.5
    c.rect(84, 56, 172, 60, fill=GREY)
    c.rect(84, 66, 150, 70, fill=GREY)
    c.rrect(44, 150, 212, 200, 10, fill=WHITE)  # name plate
    c.text(128, 175, model, 26, DARK, max_width=160)
    c.ellipse(190, 106, 204, 120, fill=accent)  # power light
    c.rect(28, 140, 228, 144, fill=(0, 0, 0, 40))
    c.save(name)


def refresh_arrow():
    """A circular arrow turning clockwise."""
    c = Canvas(64)
    cx, cy, r = 32, 32, 19
    c.arc((cx - r - 3, cy - r - 3, cx + r + 3, cy + r + 3), 60, 320, BLUE, 6.5)
    a = math.radians(320)
    ex, ey = cx + (r + 3 - 3.25) * math.cos(a), cy + (r + 3 - 3.25) * math.sin(a)
    tx, ty = -math.sin(a), math.cos(a)  # direction of travel (clockwise, y down)
    nx, ny = math.cos(a), math.sin(a)  # outwards
    c.polygon([(ex + 12 * tx, ey + 12 * ty), (ex + 10 * nx - 2 * tx, ey + 10 * ny - 2 * ty),
               (ex - 10 * nx - 2 * tx, ey - 10 * ny - 2 * ty)], BLUE)
    c.save("refresh_arrow.png")


def bluetooth():
    c = Canvas(128)
    c.rrect(8, 8, 120, 120, 28, fill=BLUE)
    pts = [(46, 42), (80, 76), (64, 92), (64, 28), (80, 44), (46, 78)]
    c.line(pts, WHITE, 8)
    c.save("bluetooth.png")


def wifi_icon(size=128, color=BLUE, background=None, bars=3):
    c = Canvas(size, background=background or (0, 0, 0, 0))
    k = size / 128
    cx, cy = 64 * k, 96 * k
    for i in range(bars):
        r = (26 + 22 * i) * k
        c.arc((cx - r, cy - r, cx + r, cy + r), 225, 315, color, 11 * k)
    c.ellipse(cx - 9 * k, cy - 9 * k, cx + 9 * k, cy + 9 * k, fill=color)
    return c


def wifi():
    wifi_icon().save("wifi.png")


def macos_printer():
    """A small printer with a gear: the system's printer and Bluetooth settings."""
    c = Canvas(64)
    c.rect(18, 8, 46, 24, fill=WHITE, outline=GREY, width=2)
    c.rrect(6, 20, 58, 46, 6, fill=DARK)
    c.rect(18, 38, 46, 56, fill=WHITE, outline=GREY, width=2)
    c.rect(22, 44, 42, 46, fill=GREY)
    c.rect(22, 49, 36, 51, fill=GREY)
    c.ellipse(48, 26, 53, 31, fill=GREEN)
    # gear
    gx, gy = 48, 48
    for i in range(8):
        a = math.radians(i * 45)
        c.line([(gx, gy), (gx + 12 * math.cos(a), gy + 12 * math.sin(a))], BLUE, 5)
    c.ellipse(gx - 9, gy - 9, gx + 9, gy + 9, fill=BLUE)
    c.ellipse(gx - 4, gy - 4, gx + 4, gy + 4, fill=WHITE)
    c.save("macos-printer.png")


def faq_icon():
    c = Canvas(128)
    c.ellipse(8, 8, 120, 120, fill=GREY)
    c.text(64, 66, "?", 76, WHITE)
    c.save("FAQ-icon.png")


def velproxyprint():
    """The menu-bar icon: a label printer with a small Bluetooth badge."""
    c = Canvas(64)
    c.rect(20, 4, 44, 24, fill=PAPER, outline=DARK, width=2)
    c.rrect(6, 20, 58, 52, 8, fill=DARK)
    c.rect(16, 28, 48, 31, fill=(20, 20, 20, 255))
    c.ellipse(36, 34, 62, 60, fill=BLUE)
    c.line([(44, 41), (54, 50), (49, 55), (49, 39), (54, 44), (44, 53)], WHITE, 2.4)
    c.save("velproxyprint.png")


def bad():
    c = Canvas(64)
    c.ellipse(4, 4, 60, 60, fill=RED)
    c.line([(20, 20), (44, 44)], WHITE, 7)
    c.line([(44, 20), (20, 44)], WHITE, 7)
    c.save("bad.png")


def trash():
    c = Canvas(64)
    c.rrect(10, 12, 54, 18, 2, fill=GREY)
    c.rect(26, 6, 38, 12, fill=GREY)
    c.polygon([(14, 20), (50, 20), (46, 58), (18, 58)], GREY)
    for x in (24, 32, 40):
        c.line([(x, 26), (x, 52)], WHITE, 3)
    c.save("trash.png")


def scan_animation():
    """wifi02.gif: the scan animation, waves growing one after another above a dot."""
    frames = []
    background = (246, 247, 249, 255)
    for n in range(5):
        c = wifi_icon(140, BLUE, background, bars=0)
        k = 140 / 128
        cx, cy = 64 * k, 96 * k
        for i in range(3):
            r = (26 + 22 * i) * k
            color = BLUE if i < n else LIGHT
            c.arc((cx - r, cy - r, cx + r, cy + r), 225, 315, color, 11 * k)
        c.ellipse(cx - 9 * k, cy - 9 * k, cx + 9 * k, cy + 9 * k, fill=BLUE)
        frames.append(c.final().convert("RGB").convert("P", palette=Image.ADAPTIVE, colors=64))
    frames[0].save(os.path.join(OUT, "wifi02.gif"), save_all=True, append_images=frames[1:],
                   duration=[300, 300, 300, 300, 500], loop=0, optimize=False)


def main():
    os.makedirs(OUT, exist_ok=True)
    label_printer("LV-730QF.png", "LV-730QF", (72, 80, 92, 255), GREEN)
    label_printer("LV-850MK.png", "LV-850MK", (36, 92, 140, 255), GREEN)
    refresh_arrow()
    bluetooth()
    wifi()
    macos_printer()
    faq_icon()
    velproxyprint()
    bad()
    trash()
    scan_animation()


if __name__ == "__main__":
    main()
