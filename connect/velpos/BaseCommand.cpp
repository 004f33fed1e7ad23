#include "velpos/BaseCommand.h"

#include "velpos/StringUtil.h"

#include <fstream>
#include <iterator>

namespace velpos
{

BaseCommand& BaseCommand::Put(uint8_t byte)
{
    data.push_back(byte);
    return *this;
}

BaseCommand& BaseCommand::Put(const void* bytes, size_t length)
{
    if (bytes && length) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        data.insert(data.end(), p, p + length);
    }
    return *this;
}

BaseCommand& BaseCommand::ReversePut(const void* bytes, size_t length)
{
    if (bytes && length) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        for (size_t i = length; i > 0; --i)
            data.push_back(p[i - 1]);
    }
    return *this;
}

BaseCommand& BaseCommand::PutText(const std::string& text, bool withNul)
{
    return Put(text.c_str(), text.size() + (withNul ? 1 : 0));
}

BaseCommand& BaseCommand::PutHex(const std::string& hex)
{
    return PutText(FromHex(hex), false);
}

BaseCommand& BaseCommand::File(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (file)
        data.insert(data.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return *this;
}

} // namespace velpos
