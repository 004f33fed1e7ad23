// IPv4 addresses as numbers, first dotted number in the most significant byte.
#pragma once

#include <cstdint>
#include <string>

namespace velpos
{

// The address of dotted text: exactly four pieces between dots (empty pieces dropped), each
// a decimal number of which only the low 8 bits count; 0 for anything else.
uint32_t toIPAddress(const std::string& text);

std::string toIPString(uint32_t address);
std::string toIPString(const uint8_t bytes[4]);

struct IPAddress
{
    // 0 for a null or empty text.
    explicit IPAddress(const char* text);

    // The address with every bit outside mask set.
    uint32_t BroadcastAddress(uint32_t mask) const;
    std::string BroadcastAddressString(uint32_t mask) const;

    uint32_t value = 0;
};

} // namespace velpos
