// Strict Base64 (standard alphabet, "=" padding, no line breaks) for the
// compressed BITMAP form. Kept apart from the filter's coder on purpose: the
// decoder is an independent check of what the filter writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tspl
{

// Decodes text into out. Returns false, with the index of the first bad
// character in badIndex, when the text is not canonical Base64: a length
// that is not a multiple of 4, a character outside the alphabet, padding
// anywhere but in the last two places, or nonzero bits under the padding.
bool base64Decode(const std::string& text, std::vector<uint8_t>& out, size_t& badIndex);

} // namespace tspl
