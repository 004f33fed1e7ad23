// tspldecode: decodes a TSPL job file as a label printer would and writes the
// printed labels as PNG files plus a command log into a folder.
#include "decoder.h"
#include "jobfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

int usage()
{
    std::fprintf(stderr, "Usage: tspldecode [--dpi N] JOBFILE OUTDIR\n"
                         "Decodes the TSPL job in JOBFILE (\"-\" for standard input) and writes each\n"
                         "printed label as OUTDIR/label-001.png, label-002.png ... and the command log\n"
                         "as OUTDIR/commands.txt. N is the printer resolution in dots per inch (203).\n"
                         "Exit status 0 when the job decodes cleanly, 1 on a decoding or file error.\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    tspl::Options options;
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--dpi") == 0) {
        char* end = nullptr;
        if (i + 1 >= argc)
            return usage();
        options.dpi = std::strtod(argv[i + 1], &end);
        if (!end || *end || !(options.dpi >= 50 && options.dpi <= 2400))
            return usage();
        i += 2;
    }
    if (argc - i != 2)
        return usage();
    const std::string input = argv[i];
    const std::string outdir = argv[i + 1];

    FILE* in = input == "-" ? stdin : std::fopen(input.c_str(), "rb");
    if (!in) {
        std::fprintf(stderr, "tspldecode: %s: %s\n", input.c_str(), std::strerror(errno));
        return 1;
    }
    tspl::JobFiles files(outdir, false);
    std::string error;
    if (!files.open(error)) {
        std::fprintf(stderr, "tspldecode: %s\n", error.c_str());
        return 1;
    }
    tspl::Decoder decoder(files, options);
    unsigned char buffer[65536];
    size_t n = 0;
    bool readError = false;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        decoder.feed(buffer, n);
    if (std::ferror(in))
        readError = true;
    if (in != stdin)
        std::fclose(in);
    int status = 0;
    if (readError) {
        std::fprintf(stderr, "tspldecode: %s: read error\n", input.c_str());
        status = 1;
    } else if (!decoder.finish()) {
        files.note("error: " + decoder.errorMessage());
        std::fprintf(stderr, "tspldecode: %s: %s\n", input.c_str(), decoder.errorMessage().c_str());
        status = 1;
    }
    files.close();
    if (!files.ioError().empty()) {
        std::fprintf(stderr, "tspldecode: %s\n", files.ioError().c_str());
        status = 1;
    }
    for (const std::string& line : files.summary(decoder))
        std::printf("%s\n", line.c_str());
    return status;
}
