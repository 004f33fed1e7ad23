/*
 * Splits and trims text, turns hex text into bytes and formats bytes as a hex dump; StringTrim
 * scans with isntspace and FromHex reads each digit with Hex2Dec.
 */
#include "velpos/StringUtil.h"

#include <algorithm>
#include <cstdio>

namespace velpos
{

namespace
{
// Caps HexDump at 1 MiB of input, so a huge buffer cannot make an unbounded log string.
constexpr size_t kMaxDump = 1048576;
}

std::vector<std::string> StringSplit(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    if (separator.empty()) {
        if (!text.empty())
            pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    // start passes the end by at most the separator's size, which ends the loop; "a,,b" split at
    // "," gives "a" and "b", the empty middle piece dropped by the end > start test.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + separator.size();
    }
    return pieces;
}

bool isntspace(char c)
{
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r');
}

std::string StringTrim(const std::string& text)
{
    const auto first = std::find_if(text.begin(), text.end(), isntspace);
    if (first == text.end())
        return std::string();
    // base() of the reverse iterator points one past the last non-space character, the half-open
    // end the copy needs.
    const auto last = std::find_if(text.rbegin(), text.rend(), isntspace).base();
    return std::string(first, last);
}

int Hex2Dec(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string FromHex(const std::string& hex)
{
    std::string bytes;
    int value = 0;
    int digits = 0;
    for (const char ch : hex) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Skipped characters do not break a digit pair: "1\tB" still gives the single byte 0x1B.
        if (c < 0x20 || c >= 0x80)
            continue;
        if (c == ' ') {
            // A lone pending digit becomes a byte of its own, so "1B 2 A" gives 0x1B, 0x02 and
            // 0x0A.
            if (digits == 1)
                bytes.push_back(static_cast<char>(value));
            value = digits = 0;
            continue;
        }
        const int digit = Hex2Dec(ch);
        if (digit < 0)
            return bytes;
        value = value * 16 + digit;
        if (++digits == 2) {
            bytes.push_back(static_cast<char>(value));
            value = digits = 0;
        }
    }
    if (digits == 1)
        bytes.push_back(static_cast<char>(value));
    return bytes;
}

std::string HexDump(const void* data, size_t length, int width, bool ascii)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A null data pointer dumps nothing but the leading LF.
    length = bytes ? std::min(length, kMaxDump) : 0;
    const size_t perLine = static_cast<size_t>(std::max(width, 16));
    static const char digits[] = "0123456789ABCDEF";

    std::string text = "\n";
    for (size_t line = 0; line < length; line += perLine) {
        const size_t count = std::min(perLine, length - line);
        if (ascii) {
            char offset[32];
            // For example the line that starts at byte 32 begins with "000020: ".
            std::snprintf(offset, sizeof offset, "%06lX: ", static_cast<unsigned long>(line));
            text += offset;
        }
        for (size_t i = 0; i < count; ++i) {
            text += digits[bytes[line + i] >> 4];
            text += digits[bytes[line + i] & 15];
            text += ' ';
        }
        if (ascii) {
            // Three blanks per missing byte keep the character column of a short last line in line
            // with the full lines above it.
            text.append(3 * (perLine - count), ' ');
            text += " |";
            for (size_t i = 0; i < count; ++i) {
                const unsigned char c = bytes[line + i];
                text += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
            }
            text.append(perLine - count, ' ');
            text += '|';
        }
        text += '\n';
    }
    return text;
}

} // namespace velpos
