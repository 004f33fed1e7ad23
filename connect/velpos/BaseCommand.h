#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velpos
{

// A printer command being built: the bytes to send, appended in order. Every appending call
// returns the command, so calls chain.
class BaseCommand
{
public:
    virtual BaseCommand& Put(uint8_t byte);
    // Nothing when data is null or length is 0.
    virtual BaseCommand& Put(const void* data, size_t length);
    // The bytes last first.
    virtual BaseCommand& ReversePut(const void* data, size_t length);
    // The text's bytes, with its terminating NUL when withNul is set.
    virtual BaseCommand& PutText(const std::string& text, bool withNul);
    // The bytes of hex text (FromHex).
    virtual BaseCommand& PutHex(const std::string& hex);
    // Every byte of the file, untranslated; nothing when it cannot be opened.
    virtual BaseCommand& File(const std::string& path);

    std::vector<uint8_t> Dump() const { return data; }
    void Clear() { data.clear(); }

    std::vector<uint8_t> data;
};

} // namespace velpos
