/*
 * Turns a Label into a one-bit grayscale PNG in memory and then writes it out in one go. The dots
 * are packed eight to a byte, each row behind a filter byte, and compressed whole by zlib into a
 * single IDAT chunk. That chunk is framed by the signature and the IHDR and IEND chunks, each
 * sized and checksummed by chunk().
 */
#include "png.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tspl
{

namespace
{

// PNG stores every integer big-endian, most significant byte first.
void put32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// A chunk holds its data length, four type letters, the data, then a CRC-32. start marks where the
// type begins, so the CRC covers type and data but not the length field.
void chunk(std::vector<uint8_t>& out, const char type[5], const std::vector<uint8_t>& data)
{
    put32(out, uint32_t(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + start, uInt(out.size() - start));
    put32(out, uint32_t(crc));
}

} // namespace

bool writePng(const std::string& path, const Label& label, std::string& error)
{
    // Rows are padded to whole bytes: a 203-dot row takes (203 + 7) / 8 = 26 bytes.
    const size_t rowBytes = (size_t(label.width) + 7) / 8;
    // Gray level 0 is black and 1 white at one bit per pixel, so a black dot is a 0 bit.
    std::vector<uint8_t> raw;
    raw.reserve((rowBytes + 1) * size_t(label.height));
    for (int y = 0; y < label.height; ++y) {
        raw.push_back(0); // filter type: none
        const uint8_t* dots = label.dots.data() + size_t(y) * size_t(label.width);
        for (size_t b = 0; b < rowBytes; ++b) {
            // Each byte starts all white, and each black dot clears its bit, with the left-most
            // dot in 0x80. Padding bits past the width stay white.
            uint8_t byte = 0xFF;
            for (int k = 0; k < 8; ++k) {
                const size_t x = b * 8 + size_t(k);
                if (x < size_t(label.width) && dots[x])
                    byte &= uint8_t(~(0x80 >> k));
            }
            raw.push_back(byte);
        }
    }
    // compressBound gives zlib's worst-case output size, so compress2 has room for any input. The
    // buffer is trimmed to the real size afterwards.
    std::vector<uint8_t> zipped(compressBound(uLong(raw.size())));
    uLongf zippedSize = uLongf(zipped.size());
    if (compress2(zipped.data(), &zippedSize, raw.data(), uLong(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
        error = "cannot compress the image";
        return false;
    }
    zipped.resize(zippedSize);

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put32(ihdr, uint32_t(label.width));
    put32(ihdr, uint32_t(label.height));
    ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0}); // depth 1, grayscale, deflate, adaptive filters, no interlace
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", zipped);
    chunk(png, "IEND", {});

    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose is checked as well as fwrite, because buffered bytes reach the file only on close.
    if (std::fclose(f) != 0 || !written) {
        error = path + ": write failed";
        return false;
    }
    return true;
}

} // namespace tspl
