/*
 * Draws repeatable synthetic 8-bit gray pages and writes them as CUPS raster streams or PGM files.
 * A small xorshift Rng, seeded from the page number, drives a Canvas that paints clipped
 * rectangles into a GrayPage's pixel buffer. drawLabel composes text, a barcode, a 2-D code and
 * pictures from a layout drawn for 812 dots across and scaled to the page. makePage paints the
 * page white first, so drawing only adds marks on paper. writeRaster emits a header and the pixels
 * for each page, either the 8-bit buffer or the packed 1-bit form that packThresholded makes.
 */
#include "bench/pages.h"

#include <cups/raster.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace velbench {
namespace {

// Small, fixed generator so that every run and machine draws the same pages.
struct Rng {
    uint32_t state;
    // A zero state would stay zero under the shifts and xors, so next() would return 0 forever; a
    // zero seed is replaced.
    explicit Rng(uint32_t seed) : state(seed ? seed : 0x9E3779B9u) {}
    uint32_t next() {
        // The 13/17/5 shift triple is the usual 32-bit xorshift, which visits every nonzero state
        // before repeating.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // Inclusive at both ends and needs hi >= lo; range(2, 9) is 2 + next() % 8.
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }
};

class Canvas {
public:
    // Holds a reference, so the page must outlive the canvas.
    explicit Canvas(GrayPage &page) : p_(page) {}

    void fill(int x0, int y0, int w, int h, uint8_t level) {
        // x1 and y1 come from the unclipped origin before it is clamped, so a rectangle starting
        // off the page loses its hidden part: x0 = -3, w = 10 paints columns 0..6.
        const int x1 = std::min(p_.width, x0 + w), y1 = std::min(p_.height, y0 + h);
        x0 = std::max(0, x0);
        y0 = std::max(0, y0);
        // When the rectangle lies wholly off the page, y1 <= y0 or x1 <= x0 and nothing is
        // written.
        for (int y = y0; y < y1; ++y)
            if (x1 > x0) std::memset(&p_.pixels[static_cast<size_t>(y) * p_.width + x0], level, x1 - x0);
    }

    // The four bars of thickness t lie inside the w x h box, so the outer size stays w x h.
    void frame(int x0, int y0, int w, int h, int t) {
        fill(x0, y0, w, t, 0);
        fill(x0, y0 + h - t, w, t, 0);
        fill(x0, y0, t, h, 0);
        fill(x0 + w - t, y0, t, h, 0);
    }

    // Lines of pseudo-text: words of 5x7 glyphs scaled by `module` dots, in the given level.
    // Returns the y below the last line.
    int text(Rng &rng, int x0, int y0, int maxWidth, int lines, int module, uint8_t level) {
        // Each glyph is 5 modules wide with one blank column, and 7 tall with three blank rows.
        const int advance = 6 * module, lineHeight = 10 * module;
        for (int line = 0; line < lines; ++line) {
            int x = x0;
            // Trims up to a third of maxWidth at random, so lines end unevenly like set text.
            const int lineEnd = x0 + maxWidth - rng.range(0, maxWidth / 3);
            while (x + advance <= lineEnd) {
                const int word = rng.range(2, 9);
                for (int c = 0; c < word && x + advance <= lineEnd; ++c, x += advance)
                    glyph(static_cast<int>(rng.next() % kGlyphs), x, y0 + line * lineHeight, module, level);
                // One blank advance between words.
                x += advance;
            }
        }
        // The height of all lines, however short their text ran.
        return y0 + lines * lineHeight;
    }

    // A 1-D barcode of symbols of 11 modules (three bars, three spaces each), with
    // quiet zones, like Code 128.
    void barcode(Rng &rng, int x0, int y0, int maxWidth, int height, int module) {
        // Leaves a 10-module quiet zone on the left.
        int x = x0 + 10 * module;
        // Leaves room on the right for 13 modules plus the 10-module quiet zone.
        const int end = x0 + maxWidth - 10 * module - 13 * module;
        while (x + 11 * module <= end) {
            int widths[6], left = 11;
            for (int i = 0; i < 5; ++i) {
                widths[i] = std::min(4, std::max(1, rng.range(1, 4)));
                // Keeps enough modules for the elements still to come, one each, so the six widths
                // always sum to 11: rolls of 4 then 4 leave 7 - 4 = 3 < 4, so the second width
                // becomes 1.
                if (left - widths[i] < 5 - i) widths[i] = 1;
                left -= widths[i];
            }
            // By the check above, left is already at least 1 here.
            widths[5] = std::max(1, left);
            for (int i = 0; i < 6; ++i) {
                // Even elements are bars painted black; spaces keep the paper.
                if (i % 2 == 0) fill(x, y0, widths[i] * module, height, 0);
                x += widths[i] * module;
            }
        }
        // Drawn at the x the last whole symbol ended at.
        fill(x, y0, 2 * module, height, 0);  // stop bar
    }

    // A square 2-D code: random modules with three finder squares.
    void matrixCode(Rng &rng, int x0, int y0, int modules, int module) {
        for (int my = 0; my < modules; ++my)
            for (int mx = 0; mx < modules; ++mx)
                if (rng.next() & 1) fill(x0 + mx * module, y0 + my * module, module, module, 0);
        const int f = 7 * module;
        // Finders go top-left, top-right and bottom-left, so modules must be at least 7.
        for (auto [fx, fy] : {std::pair<int, int>{x0, y0}, {x0 + (modules - 7) * module, y0}, {x0, y0 + (modules - 7) * module}}) {
            // Whitened first so random modules under it don't break the 7x7 finder, which is a
            // black ring, a white ring and a 3x3 black core.
            fill(fx, fy, f, f, 255);
            frame(fx, fy, f, f, module);
            fill(fx + 2 * module, fy + 2 * module, 3 * module, 3 * module, 0);
        }
    }

    // A continuous-tone picture with shading and sensor noise.
    void picture(Rng &rng, int x0, int y0, int w, int h) {
        for (int y = std::max(0, y0); y < std::min(p_.height, y0 + h); ++y) {
            uint8_t *row = &p_.pixels[static_cast<size_t>(y) * p_.width];
            // u and v run from 0 to 1 across the rectangle, so the shading stays the same at any
            // size.
            const double v = static_cast<double>(y - y0) / h;
            for (int x = std::max(0, x0); x < std::min(p_.width, x0 + w); ++x) {
                const double u = static_cast<double>(x - x0) / w;
                // The sin*cos product lies in [-1, 1], so this level lies between 60 and 210.
                double level = 60 + 150 * (0.5 + 0.5 * std::sin(6.3 * u + 1.7 * v) * std::cos(4.1 * v));
                const double du = u - 0.62, dv = v - 0.45, r2 = du * du + dv * dv;
                // Inside radius sqrt(0.06), about 0.245, around (0.62, 0.45): 25 at the centre, 55
                // at the rim, tilted up to about ±31 by du + dv.
                if (r2 < 0.06) level = 25 + 500 * r2 + 90 * (du + dv);  // a shaded ball
                // Adds noise from -8 to +8.
                level += static_cast<int>(rng.next() % 17) - 8;
                // The ball and the noise can leave 0..255, so the level is clamped before it is
                // narrowed.
                row[x] = static_cast<uint8_t>(std::clamp(level, 0.0, 255.0));
            }
        }
    }

private:
    static constexpr int kGlyphs = 48;

    // Glyph shapes drawn once from a fixed seed: a few strokes out of the segments
    // of a 5x7 cell (three bars, four half stems, a centre stem, two diagonals).
    static const std::vector<uint8_t> &glyphRows() {
        // A function-local static is built once, on first use, even with several threads.
        static const std::vector<uint8_t> rows = [] {
            // Each segment is seven row masks of 5 bits, where 0x10 is the left column.
            static const uint8_t segments[10][7] = {
                {0x1F, 0, 0, 0, 0, 0, 0},          {0, 0, 0, 0x1F, 0, 0, 0},          {0, 0, 0, 0, 0, 0, 0x1F},
                {0x10, 0x10, 0x10, 0x10, 0, 0, 0}, {0, 0, 0, 0x10, 0x10, 0x10, 0x10}, {0x01, 0x01, 0x01, 0x01, 0, 0, 0},
                {0, 0, 0, 0x01, 0x01, 0x01, 0x01}, {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},
                {0x10, 0x10, 0x08, 0x04, 0x02, 0x01, 0x01}, {0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x10}};
            std::vector<uint8_t> r(kGlyphs * 7, 0);
            // A fixed seed of its own keeps the glyph shapes the same for every page seed.
            Rng g(20240131);
            for (int i = 0; i < kGlyphs; ++i) {
                // From 3 to 6 strokes; a stroke drawn twice adds nothing, since rows are ORed.
                const int strokes = 3 + static_cast<int>(g.next() % 4);
                for (int k = 0; k < strokes; ++k) {
                    const auto &seg = segments[g.next() % 10];
                    for (int y = 0; y < 7; ++y) r[i * 7 + y] |= seg[y];
                }
            }
            return r;
        }();
        return rows;
    }

    void glyph(int index, int x0, int y0, int module, uint8_t level) {
        // index must be below kGlyphs; text draws it as next() % kGlyphs.
        const uint8_t *rows = &glyphRows()[index * 7];
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 5; ++x)
                if (rows[y] & (0x10 >> x)) fill(x0 + x * module, y0 + y * module, module, module, level);
    }

    GrayPage &p_;
};

void drawLabel(GrayPage &page, Rng &rng) {
    Canvas c(page);
    // At 812 dots wide s is 1; at 1624 (4 in at 406 dpi) s is 2.
    const double s = page.width / 812.0;  // layout is drawn for 4 in at 203 dpi and scaled
    // Rounds, but never below 1, so thin rules survive low resolutions: d(4) at s = 0.25 is 1.
    auto d = [s](double v) { return std::max(1, static_cast<int>(std::lround(v * s))); };
    const int margin = d(16), inner = page.width - 2 * margin, line = d(4);
    const int H = page.height;

    c.frame(margin, margin, inner, H - 2 * margin, line);
    // Sender block and logo.
    int y = c.text(rng, margin + d(20), margin + d(20), inner / 2, 4, d(3), 0);
    c.picture(rng, margin + inner - d(270), margin + d(14), d(250), d(150));
    // The sender block ends at least below the logo, which reaches margin + 164.
    y = std::max(y, margin + d(170));
    c.fill(margin, y, inner, line, 0);
    // Recipient in larger type.
    y = c.text(rng, margin + d(30), y + d(24), inner - d(60), 4, d(5), 0);
    c.fill(margin, y + d(10), inner, line, 0);
    // Routing: inverted box with white text, and a 2-D code.
    const int boxY = y + d(30);
    c.fill(margin + d(20), boxY, d(420), d(150), 0);
    // Level 255 gives white text on the black box.
    c.text(rng, margin + d(40), boxY + d(30), d(380), 2, d(6), 255);
    c.matrixCode(rng, margin + inner - d(210), boxY, 29, d(6));
    // Clears the 150-dot box and the 174-dot code (29 x 6).
    y = boxY + d(190);
    c.fill(margin, y, inner, line, 0);
    // Tracking barcode with its digits.
    c.barcode(rng, margin + d(20), y + d(30), inner - d(40), d(220), d(3));
    // The digits start 15 below the 220-high bars that begin at y + 30.
    y = c.text(rng, margin + d(200), y + d(265), inner - d(400), 1, d(3), 0);
    c.fill(margin, y + d(10), inner, line, 0);
    // References and a product picture.
    c.text(rng, margin + d(20), y + d(40), inner / 2, std::max(1, (H - margin - y - d(60)) / d(30)), d(3), 0);
    c.picture(rng, margin + inner / 2 + d(40), y + d(40), inner / 2 - d(70), std::min(d(240), H - margin - y - d(60)));
}

}  // namespace

// Case-sensitive exact match; on false, kind is left as it was.
bool pageKindFromName(const std::string &name, PageKind &kind) {
    static const std::pair<const char *, PageKind> names[] = {
        {"label", PageKind::Label}, {"photo", PageKind::Photo}, {"blank", PageKind::Blank}, {"noise", PageKind::Noise}};
    for (const auto &[text, value] : names)
        if (name == text) {
            kind = value;
            return true;
        }
    return false;
}

GrayPage makePage(PageKind kind, int width, int height, uint32_t seed) {
    GrayPage page;
    page.width = width;
    page.height = height;
    // 255 is paper, so a Blank page stays all white.
    page.pixels.assign(static_cast<size_t>(width) * height, 255);
    // Multiplying spreads neighbouring seeds 1, 2, 3 apart; a product that comes to zero is
    // handled by Rng.
    Rng rng(seed * 2654435761u + 12345u);
    switch (kind) {
    case PageKind::Label: drawLabel(page, rng); break;
    case PageKind::Photo: Canvas(page).picture(rng, 0, 0, width, height); break;
    case PageKind::Blank: break;
    case PageKind::Noise:
        // Takes the top byte of each draw.
        for (auto &b : page.pixels) b = static_cast<uint8_t>(rng.next() >> 24);
        break;
    }
    return page;
}

std::vector<uint8_t> packThresholded(const GrayPage &page) {
    // Rows are padded to whole bytes: 812 dots take 102 bytes, and the last 4 bits stay 0.
    const int wb = (page.width + 7) / 8;
    std::vector<uint8_t> out(static_cast<size_t>(wb) * page.height, 0);
    for (int y = 0; y < page.height; ++y) {
        const uint8_t *src = &page.pixels[static_cast<size_t>(y) * page.width];
        uint8_t *dst = &out[static_cast<size_t>(y) * wb];
        for (int x = 0; x < page.width; ++x)
            if (src[x] <= 128) dst[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    return out;
}

bool writeRaster(int fd, const std::vector<GrayPage> &pages, const RasterOptions &options) {
    // Closes the stream on every return path, including a failure part way through a job.
    std::unique_ptr<cups_raster_t, void (*)(cups_raster_t *)> raster(
        cupsRasterOpen(fd, options.compressed ? CUPS_RASTER_WRITE_COMPRESSED : CUPS_RASTER_WRITE), cupsRasterClose);
    if (!raster) return false;
    for (const GrayPage &page : pages) {
        cups_page_header2_t h;
        // Zeroed so that every field not set below is 0.
        std::memset(&h, 0, sizeof h);
        std::snprintf(h.MediaClass, sizeof h.MediaClass, "%s", "PwgRaster");
        h.HWResolution[0] = h.HWResolution[1] = static_cast<unsigned>(options.dpi);
        // PageSize is in points: 812 dots at 203 dpi give 288, and 1218 give 432.
        h.PageSize[0] = static_cast<unsigned>(std::lround(page.width * 72.0 / options.dpi));
        h.PageSize[1] = static_cast<unsigned>(std::lround(page.height * 72.0 / options.dpi));
        h.ImagingBoundingBox[2] = h.PageSize[0];
        h.ImagingBoundingBox[3] = h.PageSize[1];
        h.NumCopies = 1;
        h.cupsWidth = static_cast<unsigned>(page.width);
        h.cupsHeight = static_cast<unsigned>(page.height);
        h.cupsColorOrder = CUPS_ORDER_CHUNKED;
        h.cupsNumColors = 1;
        // For example, w288h432.
        std::snprintf(h.cupsPageSizeName, sizeof h.cupsPageSizeName, "w%uh%u", h.PageSize[0], h.PageSize[1]);
        // Declared outside the branch so the packed rows live until they are written.
        std::vector<uint8_t> bits;
        if (options.oneBit) {
            h.cupsBitsPerColor = h.cupsBitsPerPixel = 1;
            h.cupsBytesPerLine = static_cast<unsigned>((page.width + 7) / 8);
            h.cupsColorSpace = CUPS_CSPACE_K;
            bits = packThresholded(page);
        } else {
            h.cupsBitsPerColor = h.cupsBitsPerPixel = 8;
            h.cupsBytesPerLine = static_cast<unsigned>(page.width);
            h.cupsColorSpace = CUPS_CSPACE_W;
        }
        const uint8_t *data = options.oneBit ? bits.data() : page.pixels.data();
        const size_t size = static_cast<size_t>(h.cupsBytesPerLine) * h.cupsHeight;
        // Each page's header must go out before its pixels.
        if (!cupsRasterWriteHeader2(raster.get(), &h)) return false;
        // A short count means a write failed.
        if (cupsRasterWritePixels(raster.get(), const_cast<uint8_t *>(data), static_cast<unsigned>(size)) != size)
            return false;
    }
    return true;
}

bool writePgm(const std::string &path, const GrayPage &page) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) return false;
    // Rows are written in the same order and sense as pixels, with 255 as white.
    std::fprintf(f.get(), "P5\n%d %d\n255\n", page.width, page.height);
    return std::fwrite(page.pixels.data(), 1, page.pixels.size(), f.get()) == page.pixels.size();
}

}  // namespace velbench
