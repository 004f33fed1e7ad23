// Finds the stand-ins for macOS command-line tools that ship with the program.
#pragma once

#include <string>

namespace veltools {

// The stand-in folder that belongs to the executable in exeDir: "../platform/macos-tools"
// in the build tree (exeDir is build/app), "../macos-tools" in the install layout
// (exeDir is lib/velproxyprint/MacOS). Empty when neither exists.
std::string standInToolDir(const std::string& exeDir);

// Puts that folder first on PATH, once, so the program's unchanged tool names reach the
// stand-ins. The folder holds only tools Linux lacks, so no real tool is shadowed.
// Returns the folder, or an empty text when PATH was left unchanged.
std::string prependStandInTools(const std::string& exeDir);

// The folder of the running executable (from /proc/self/exe).
std::string executableDir();

} // namespace veltools
