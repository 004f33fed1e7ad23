// Minimal PNG writer for printed labels: 1-bit grayscale, black dots black.
#pragma once

#include "decoder.h"

#include <string>

namespace tspl
{

// Writes the label to path; false with a reason in error on failure.
bool writePng(const std::string& path, const Label& label, std::string& error);

} // namespace tspl
