#include "velpos/IPAddress.h"

#include "velpos/StringUtil.h"

#include <cstdio>
#include <cstdlib>

namespace velpos
{

uint32_t toIPAddress(const std::string& text)
{
    const std::vector<std::string> pieces = StringSplit(text, ".");
    if (pieces.size() != 4)
        return 0;
    uint32_t address = 0;
    for (const std::string& piece : pieces)
        address = (address << 8) | (static_cast<uint32_t>(std::strtol(piece.c_str(), nullptr, 10)) & 0xFF);
    return address;
}

std::string toIPString(uint32_t address)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                              static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    return toIPString(bytes);
}

std::string toIPString(const uint8_t bytes[4])
{
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

IPAddress::IPAddress(const char* text) : value(text && *text ? toIPAddress(text) : 0) {}

uint32_t IPAddress::BroadcastAddress(uint32_t mask) const
{
    return value | ~mask;
}

std::string IPAddress::BroadcastAddressString(uint32_t mask) const
{
    return toIPString(BroadcastAddress(mask));
}

} // namespace velpos
