// Writes a recording tool at build time: the blueutil beside the link tests, which records each
// run in the file that an environment variable names (nothing when it is unset) and hands the
// run on to a command.
//   write_recording_tool <path> <variable> <command>
#include "tests/support/RecordingTool.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: write_recording_tool <path> <variable> <command>\n");
        return 2;
    }
    const std::string script = veltest::recordingScript("\"${" + std::string(argv[2]) + "}\"",
                                                        "exec " + veltest::shellQuoted(argv[3]) + " \"$@\"");
    if (!veltest::writeRecordingTool(argv[1], script)) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
