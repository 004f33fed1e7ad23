// libFuzzer target over one whole filter job, run in process.
//
// Input: byte 0 picks the PPD (255: none), then the job's option text up to the first
// zero byte, then the raster stream, which goes to a temporary file handed to the
// filter as its file argument.
// The same layout is read by the regression test that replays saved inputs.
#include "bench/fuzz/fuzz_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The filter's main, renamed when filter/main.cpp is compiled for this target.
int rastertomoreltspl2_main(int argc, char* argv[]);

namespace {

struct Harness {
    std::vector<std::string> ppds;
    std::string rasterPath;
    int rasterFd = -1;
};

Harness& harness()
{
    static Harness h = [] {
        Harness made;
        made.ppds = velfuzz::ppdList(VEL_SOURCE_DIR);
        const char* tmp = std::getenv("TMPDIR");
        std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vel-fuzz-raster-XXXXXX";
        made.rasterFd = mkstemp(path.data());
        if (made.rasterFd < 0) {
            perror("vel-fuzz: mkstemp");
            abort();
        }
        made.rasterPath = path;
        return made;
    }();
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Harness& h = harness();
    const velfuzz::Job job = velfuzz::splitInput(data, size, h.ppds.size());

    if (ftruncate(h.rasterFd, 0) != 0 ||
        pwrite(h.rasterFd, job.raster.data(), job.raster.size(), 0) != static_cast<ssize_t>(job.raster.size()))
        abort();
    if (job.ppd < h.ppds.size())
        setenv("PPD", h.ppds[job.ppd].c_str(), 1);
    else
        unsetenv("PPD");

    std::string options = job.options;
    char program[] = "rastertomoreltspl2", id[] = "1", user[] = "fuzz", title[] = "job", copies[] = "1";
    char* argv[] = {program, id, user, title, copies, options.data(), h.rasterPath.data(), nullptr};
    const int status = rastertomoreltspl2_main(7, argv);
    if (status != 0 && status != 1)
        abort();  // the filter only ever ends with 0 or 1
    return 0;
}
