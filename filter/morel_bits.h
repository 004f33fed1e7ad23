// Byte-at-a-time helpers for the one-bit rows of the filter: dots are packed with the
// first dot in the top bit, while vector compares give lane masks with the first lane in
// bit 0.
#pragma once

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The low byte with its bit order reversed.
inline uint8_t morelReverseBits(unsigned byte)
{
    static const auto table = [] {
        std::array<uint8_t, 256> t{};
        for (int b = 0; b < 256; b++)
            for (int k = 0; k < 8; k++)
                if (b & (1 << k))
                    t[b] = static_cast<uint8_t>(t[b] | (0x80 >> k));
        return t;
    }();
    return table[byte & 0xFF];
}
