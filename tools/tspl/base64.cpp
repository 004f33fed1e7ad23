/*
 * Decodes standard Base64 strictly, by whole four-character groups. Each character maps to a 6-bit
 * value, four of them pack into 24 bits, and up to three bytes come out per group. The last group
 * alone may end in padding, and the bits it hides must be zero. The first offending character's
 * index is reported so the caller can point at a stream offset.
 */
#include "base64.h"

namespace tspl
{

namespace
{

int sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // -1 marks every character outside the alphabet, "=" included; the caller handles padding
    // before calling this.
    return -1;
}

} // namespace

bool base64Decode(const std::string& text, std::vector<uint8_t>& out, size_t& badIndex)
{
    // Empty text passes with no output.
    out.clear();
    const size_t n = text.size();
    if (n % 4 != 0) {
        // This points at the start of the incomplete last group: a length of 10 gives 8.
        badIndex = n - n % 4;
        return false;
    }
    out.reserve(n / 4 * 3);
    for (size_t i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=' && last && k >= 2) {
                // "=" may only end the text: "xx==" or "xxx=".
                if (k == 2 && text[i + 3] != '=') {
                    badIndex = i + k;
                    return false;
                }
                v[k] = 0;
                ++pad;
                continue;
            }
            // After a "=", any further non-"=" character is forced bad.
            v[k] = pad ? -1 : sextet(c);
            if (v[k] < 0) {
                badIndex = i + k;
                return false;
            }
        }
        const uint32_t triple =
            (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        // Bits hidden under the padding must be zero in canonical Base64.
        if ((pad == 1 && (triple & 0xFF) != 0) || (pad == 2 && (triple & 0xFFFF) != 0)) {
            // This points at the last real character, whose low bits are the ones that are not
            // zero. For "QR==" that is index 1, because 'R' (17) has its low 4 bits set.
            badIndex = i + 3 - pad;
            return false;
        }
        // Two pads yield one byte, one pad yields two, and no pad yields three.
        out.push_back(uint8_t(triple >> 16));
        if (pad < 2)
            out.push_back(uint8_t(triple >> 8));
        if (pad < 1)
            out.push_back(uint8_t(triple));
    }
    return true;
}

} // namespace tspl
