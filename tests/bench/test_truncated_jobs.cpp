// A small two-page job cut at every offset: the filter must end in order each time and
// print exactly the pages that arrived whole, never a part of one.
#include "tests/bench/filter_run.h"
#include "bench/pages.h"

#include <gtest/gtest.h>

namespace {

using namespace velbenchtest;

constexpr size_t kSyncBytes = 4;      // "RaS3"
constexpr size_t kHeaderBytes = 1796; // a version-2 page header
constexpr int kWidth = 12, kHeight = 5, kPages = 2;
constexpr size_t kOffsetsPerCase = 256;

const std::string& wholeJob()
{
    static const std::string job = [] {
        std::vector<velbench::GrayPage> pages;
        for (int p = 0; p < kPages; ++p)
            pages.push_back(velbench::makePage(velbench::PageKind::Photo, kWidth, kHeight, static_cast<uint32_t>(p + 1)));
        char path[] = "/tmp/vel-trunc-job-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0 || !velbench::writeRaster(fd, pages, velbench::RasterOptions{}))
            return std::string();
        close(fd);
        std::string bytes = readFile(path);
        unlink(path);
        return bytes;
    }();
    return job;
}

// Pages whose header and pixels lie wholly within the first `length` bytes.
int pagesWithin(size_t length)
{
    const size_t pageBytes = kHeaderBytes + static_cast<size_t>(kWidth) * kHeight;
    if (length < kSyncBytes)
        return 0;
    return static_cast<int>(std::min<size_t>((length - kSyncBytes) / pageBytes, kPages));
}

int countLabels(const std::string& out)
{
    int labels = 0;
    for (size_t at = out.find("\r\nPRINT "); at != std::string::npos; at = out.find("\r\nPRINT ", at + 1))
        ++labels;
    return labels;
}

class TruncatedJob : public ::testing::TestWithParam<size_t> {};

TEST_P(TruncatedJob, PrintsOnlyTheWholePages)
{
    const std::string reason = isolatePageDumps();
    if (!reason.empty())
        GTEST_SKIP() << "the filter's page dumps would reach the machine's spool folder (" << reason << ")";
    const std::string& job = wholeJob();
    ASSERT_EQ(job.size(), kSyncBytes + kPages * (kHeaderBytes + static_cast<size_t>(kWidth) * kHeight));
    char pattern[] = "/tmp/vel-trunc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const size_t first = GetParam();
    const size_t last = std::min(job.size(), first + kOffsetsPerCase - 1);
    // One filter for the case's cuts, each run as if just started.
    FilterServer filter(FILTER_EXE, BENCH_PPD, "HalftoneType=Stucki", dir / "cut.ras", dir);
    for (size_t length = first; length <= last; ++length) {
        writeFile(dir / "cut.ras", job.data(), length);
        const FilterRun run = filter.run();
        if (length == first) {
            // A run of the program started afresh ends the same way.
            const FilterRun started = runFilter(FILTER_EXE, BENCH_PPD, "HalftoneType=Stucki", dir / "cut.ras", dir);
            EXPECT_EQ(checkOrderlyEnd(started), "") << "cut after " << length << " bytes";
            EXPECT_EQ(started.exitCode, run.exitCode) << "cut after " << length << " bytes";
            EXPECT_EQ(started.out, run.out) << "cut after " << length << " bytes";
        }
        const std::string problem = checkOrderlyEnd(run);
        if (!problem.empty()) {
            ADD_FAILURE() << "cut after " << length << " bytes: " << problem;
            break;
        }
        const int expected = pagesWithin(length);
        if (countLabels(run.out) != expected) {
            ADD_FAILURE() << "cut after " << length << " bytes: " << countLabels(run.out) << " labels, expected "
                          << expected;
            break;
        }
        // A page whose header arrived but whose pixels did not is an error, never a quiet end.
        const size_t pageBytes = kHeaderBytes + static_cast<size_t>(kWidth) * kHeight;
        const size_t intoNext = length >= kSyncBytes ? length - kSyncBytes - expected * pageBytes : 0;
        if (expected < kPages && intoNext >= kHeaderBytes && run.exitCode != 1) {
            ADD_FAILURE() << "cut inside the pixels of page " << expected + 1 << " after " << length
                          << " bytes ended with status " << run.exitCode;
            break;
        }
    }
    fs::remove_all(dir);
}

std::vector<size_t> caseStarts()
{
    std::vector<size_t> starts;
    const size_t whole = kSyncBytes + kPages * (kHeaderBytes + static_cast<size_t>(kWidth) * kHeight);
    for (size_t first = 0; first <= whole; first += kOffsetsPerCase)
        starts.push_back(first);
    return starts;
}

INSTANTIATE_TEST_SUITE_P(EveryOffset, TruncatedJob, ::testing::ValuesIn(caseStarts()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return "from_" + std::to_string(info.param);
                         });

} // namespace
