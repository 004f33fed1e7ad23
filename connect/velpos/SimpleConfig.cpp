/*
 * Parses option text such as "port=9100,timeout=7000" into a key-to-value map and reads values
 * back as ints, clamped to the int range.
 */
#include "velpos/SimpleConfig.h"

#include "velpos/StringUtil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace velpos
{

void SimpleConfig::Parse(const std::string& text, const std::string& keyValueSeparator,
                         const std::string& itemSeparator)
{
    for (const std::string& item : StringSplit(text, itemSeparator)) {
        // An empty key-value separator matches nothing, so every item is skipped and the map stays
        // as it was.
        const size_t at = keyValueSeparator.empty() ? std::string::npos : item.find(keyValueSeparator);
        if (at == std::string::npos)
            continue;
        const std::string key = StringTrim(item.substr(0, at));
        const std::string value = StringTrim(item.substr(at + keyValueSeparator.size()));
        if (!key.empty() && !value.empty())
            values[key] = value;
    }
}

int SimpleConfig::GetInt(const std::string& key, int def) const
{
    const auto it = values.find(key);
    if (it == values.end())
        return def;
    errno = 0;
    // For example "12ms" reads as 12 and "abc" as 0.
    const long value = std::strtol(it->second.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

} // namespace velpos
