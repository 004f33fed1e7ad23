// The layout of a fuzz input (shared by the fuzz target, the seed writer and the
// regression test that replays saved inputs through the built filter).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velfuzz {

constexpr uint8_t kNoPpd = 255;

struct Job {
    size_t ppd = 0;       // index into the PPD list; the list size means no PPD
    std::string options;  // the job's option text (fifth argument)
    std::vector<uint8_t> raster;
};

// Byte 0 picks the PPD (255: none, else modulo the list), the option text runs to the
// first zero byte, the rest is raster.
inline Job splitInput(const uint8_t* data, size_t size, size_t ppdCount)
{
    Job job;
    if (size == 0) {
        job.ppd = ppdCount;
        return job;
    }
    job.ppd = (data[0] == kNoPpd || ppdCount == 0) ? ppdCount : data[0] % ppdCount;
    const uint8_t* begin = data + 1;
    const uint8_t* end = data + size;
    const uint8_t* zero = std::find(begin, end, uint8_t{0});
    job.options.assign(begin, zero);
    if (zero != end)
        job.raster.assign(zero + 1, end);
    return job;
}

inline std::vector<uint8_t> joinInput(uint8_t ppd, const std::string& options, const std::vector<uint8_t>& raster)
{
    std::vector<uint8_t> out;
    out.push_back(ppd);
    out.insert(out.end(), options.begin(), options.end());
    out.push_back(0);
    out.insert(out.end(), raster.begin(), raster.end());
    return out;
}

// The PPDs a fuzz input can pick, in a fixed order: the benchmark queue's PPD first,
// then the driver's, then the filter tests' own (sorted), whichever exist.
inline std::vector<std::string> ppdList(const std::string& sourceDir)
{
    namespace fs = std::filesystem;
    std::vector<std::string> list;
    for (const char* fixed : {"/bench/data/bench-label.ppd", "/driver/LV-730QF.ppd", "/driver/LV-850MK.ppd"}) {
        if (fs::exists(sourceDir + fixed))
            list.push_back(sourceDir + fixed);
    }
    std::vector<std::string> tests;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(sourceDir + "/tests/filter/data", error)) {
        if (entry.path().extension() == ".ppd")
            tests.push_back(entry.path().string());
    }
    std::sort(tests.begin(), tests.end());
    list.insert(list.end(), tests.begin(), tests.end());
    return list;
}

} // namespace velfuzz
