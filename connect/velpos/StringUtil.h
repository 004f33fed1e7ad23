// Text helpers of the printer library: splitting, trimming, hex text to bytes and the hex
// dump of bytes for the log.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velpos
{

// The pieces of text between occurrences of separator, in order, empty pieces dropped. An
// empty separator gives the text as its one piece (none for an empty text).
std::vector<std::string> StringSplit(const std::string& text, const std::string& separator);

// True when c is not whitespace (space, tab, LF, vertical tab, form feed, CR).
bool isntspace(char c);

// text without leading and trailing whitespace.
std::string StringTrim(const std::string& text);

// The value of one hex digit, -1 for any other character.
int Hex2Dec(char c);

// Bytes from hex text such as "1B 21 52": pairs of digits, or single digits ended by a space
// or the end of the text; control and non-ASCII characters are skipped; the first character
// that is no digit and no space ends the scan.
std::string FromHex(const std::string& hex);

// The bytes as text for the log, starting with LF: two upper-case hex digits and a space per
// byte, width bytes a line (at least 16); with ascii each line also carries its offset and
// its bytes as characters. At most the first 1 MiB is dumped.
std::string HexDump(const void* data, size_t length, int width, bool ascii);

} // namespace velpos
