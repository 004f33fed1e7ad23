// vel-rastergen: writes benchmark pages as a CUPS raster file (8-bit W for our
// filter, or the thresholded 1-bit K form for rastertolabel), optionally a PGM
// of the first page for the Pillow comparison.
#include "bench/pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage(const char *program) {
    std::fprintf(stderr,
                 "Usage: %s [--kind label|photo|blank|noise] [--dpi N] [--size WxH] [--pages N]\n"
                 "          [--one-bit] [--compressed] [--pgm FILE] OUTPUT.ras\n"
                 "Pages are 4x6 in at the resolution unless --size gives the dots.\n",
                 program);
}

bool parseInt(const char *text, int lo, int hi, int &value) {
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < lo || v > hi) return false;
    value = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    velbench::PageKind kind = velbench::PageKind::Label;
    velbench::RasterOptions options;
    int pages = 1, width = 0, height = 0;
    std::string pgm, output;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last falls through to the final branch and prints
        // usage, since it starts with '-'.
        const bool hasValue = i + 1 < argc;
        if (arg == "--kind" && hasValue) {
            if (!velbench::pageKindFromName(argv[++i], kind)) return usage(argv[0]), 2;
        } else if (arg == "--dpi" && hasValue) {
            if (!parseInt(argv[++i], 50, 2400, options.dpi)) return usage(argv[0]), 2;
        } else if (arg == "--size" && hasValue) {
            // Accepts "812x1218"; text after the height is ignored.
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 1 || height < 1 || width > 100000 ||
                height > 100000)
                return usage(argv[0]), 2;
        } else if (arg == "--pages" && hasValue) {
            if (!parseInt(argv[++i], 1, 100000, pages)) return usage(argv[0]), 2;
        } else if (arg == "--one-bit") {
            options.oneBit = true;
        } else if (arg == "--compressed") {
            options.compressed = true;
        } else if (arg == "--pgm" && hasValue) {
            pgm = argv[++i];
        } else if (output.empty() && arg[0] != '-') {
            output = arg;
        } else {
            return usage(argv[0]), 2;
        }
    }
    if (output.empty()) return usage(argv[0]), 2;
    // Without --size the page is 4x6 in: 812x1218 at 203 dpi.
    if (!width) {
        width = 4 * options.dpi;
        height = 6 * options.dpi;
    }

    std::vector<velbench::GrayPage> job;
    job.reserve(pages);
    // Seeds 1..pages make each page differ while each run repeats the last.
    for (int p = 0; p < pages; ++p) job.push_back(velbench::makePage(kind, width, height, static_cast<uint32_t>(p + 1)));

    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", argv[0], output.c_str(), std::strerror(errno));
        return 1;
    }
    const bool written = velbench::writeRaster(fd, job, options);
    // The descriptor is closed whatever the write did, and a failed close also counts as a write
    // failure.
    if (close(fd) != 0 || !written) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], output.c_str());
        return 1;
    }
    // Only the first page is written as PGM, after the raster succeeded.
    if (!pgm.empty() && !velbench::writePgm(pgm, job.front())) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], pgm.c_str());
        return 1;
    }
    return 0;
}
