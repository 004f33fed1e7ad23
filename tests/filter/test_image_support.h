// Shared helpers of the page image and tattoo tests.
#pragma once

#include "filter/CxImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace imagetest {

using Rows = std::vector<std::vector<uint8_t>>;

// 8-bit gray page from rows of levels, one byte per dot as the raster brings it.
inline void makeGray(CxImage& img, const Rows& rows)
{
    const uint32_t w = static_cast<uint32_t>(rows[0].size());
    std::vector<uint8_t> buf;
    for (const auto& r : rows)
        buf.insert(buf.end(), r.begin(), r.end());
    ASSERT_TRUE(img.CreateFromArray(buf.data(), w, static_cast<uint32_t>(rows.size()), 8, w, false));
}

// Every level 0..255 once, in order.
inline std::vector<uint8_t> levelRamp()
{
    std::vector<uint8_t> ramp(256);
    for (int i = 0; i < 256; i++)
        ramp[i] = static_cast<uint8_t>(i);
    return ramp;
}

inline uint64_t fnv1a(const std::vector<uint8_t>& bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    return h;
}

// A mid-tone page of 128 x 96 dots, where a changed weight or rounding
// anywhere soon moves a dot.
constexpr int kMidToneWidth = 128;
constexpr int kMidToneHeight = 96;

inline std::vector<uint8_t> midTonePage()
{
    std::vector<uint8_t> px(kMidToneWidth * kMidToneHeight);
    for (int y = 0; y < kMidToneHeight; y++)
        for (int x = 0; x < kMidToneWidth; x++)
            px[y * kMidToneWidth + x] =
                static_cast<uint8_t>((60 + (x * 37 + y * 91 + ((x * y) % 13) * 7) % 140 + (x * y) / 40) % 256);
    return px;
}

} // namespace imagetest
