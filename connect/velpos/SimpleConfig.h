#pragma once

#include <map>
#include <string>

namespace velpos
{

// Options given as text, such as "port=9100,timeout=7000".
class SimpleConfig
{
public:
    // Adds every item of text (split at itemSeparator) that holds keyValueSeparator with a
    // non-empty key and value, both trimmed; a later item with the same key wins.
    void Parse(const std::string& text, const std::string& keyValueSeparator,
               const std::string& itemSeparator);
    // The value of key read as a decimal number (leading blanks, a sign, digits up to the
    // first other character; 0 when there are none); def when the key is missing.
    int GetInt(const std::string& key, int def) const;

    std::map<std::string, std::string> values;
};

} // namespace velpos
