// Synthetic label pages for the benchmarks and the fuzz seeds: 8-bit gray
// (255 = paper, as CUPS delivers it in the W colour space), plus the writers
// that put them into CUPS raster streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velbench {

enum class PageKind { Label, Photo, Blank, Noise };

struct GrayPage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width bytes per row, rows top to bottom
};

// Parses "label", "photo", "blank", "noise"; false for anything else.
bool pageKindFromName(const std::string &name, PageKind &kind);

// Draws a page; the seed varies text and barcode so that the pages of a job differ.
GrayPage makePage(PageKind kind, int width, int height, uint32_t seed = 1);

// The page the filter's threshold makes of it: 1 where the level is 128 or
// darker (a printed dot), 0 elsewhere, packed left-most dot first. This is the
// 1-bit K raster a label driver such as rastertolabel receives.
std::vector<uint8_t> packThresholded(const GrayPage &page);

struct RasterOptions {
    int dpi = 203;
    bool oneBit = false;      // 1-bit K pages instead of 8-bit W
    bool compressed = false;  // CUPS_RASTER_WRITE_COMPRESSED instead of CUPS_RASTER_WRITE
};

// Writes the pages as one CUPS raster stream to the descriptor; false on a write failure.
bool writeRaster(int fd, const std::vector<GrayPage> &pages, const RasterOptions &options);

// Writes a binary PGM (P5) of the page; false on failure.
bool writePgm(const std::string &path, const GrayPage &page);

}  // namespace velbench
