// Replays every saved fuzz input (the regressions of found faults and the seed corpus of
// valid jobs) through the built filter: each must end in order, never crash or hang.
#include "tests/bench/filter_run.h"
#include "bench/fuzz/fuzz_input.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace velbenchtest;

// Takes the .job files from both the regression and the corpus folder. A missing folder only sets
// the error_code, so it adds no files and throws nothing. The sort gives a fixed test order and
// fixed test names from run to run, because directory_iterator order is unspecified.
std::vector<fs::path> savedInputs()
{
    std::vector<fs::path> files;
    for (const char* dir : {VEL_REGRESS_DIR, VEL_CORPUS_DIR}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir, error)) {
            if (entry.path().extension() == ".job")
                files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Each saved input gets a fresh temporary folder, made in SetUp and removed in TearDown.
class SavedFuzzInput : public ::testing::TestWithParam<fs::path> {
protected:
    void SetUp() override
    {
        // A non-empty reason means the page dumps could not be kept out of the spool folder, so
        // the case is skipped instead of run.
        const std::string reason = isolatePageDumps();
        if (!reason.empty())
            GTEST_SKIP() << "the filter's page dumps would reach the machine's spool folder (" << reason << ")";
        // mkdtemp rewrites the X's in place, so the pattern must be a writable array. If it fails,
        // the assert returns before dir_ is set, and TearDown's empty check then removes nothing.
        char pattern[] = "/tmp/vel-regress-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_P(SavedFuzzInput, EndsInOrder)
{
    const std::string bytes = readFile(GetParam());
    const auto ppds = velfuzz::ppdList(VEL_SOURCE_DIR);
    const velfuzz::Job job =
        velfuzz::splitInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), ppds.size());
    const fs::path raster = dir_ / "job.ras";
    writeFile(raster, job.raster.data(), job.raster.size());
    // The record file a PPD may name lands in the working folder of the filter; keep it in ours.
    const fs::path cwd = fs::current_path();
    // The working folder is changed for the whole process, so it is restored right after the run,
    // before the check and before later cases.
    fs::current_path(dir_);
    const FilterRun run = runFilter(FILTER_EXE, job.ppd < ppds.size() ? ppds[job.ppd] : "", job.options, raster, dir_);
    fs::current_path(cwd);
    // checkOrderlyEnd gives an empty string for an orderly end and a description otherwise. The
    // options are printed so the failure can be reproduced.
    EXPECT_EQ(checkOrderlyEnd(run), "") << "options: " << job.options;
}

// Each name joins the folder name and the file stem with '_'. Any character that is not a letter
// or digit then becomes '_', because gtest names allow only those characters and underscores.
INSTANTIATE_TEST_SUITE_P(Saved, SavedFuzzInput, ::testing::ValuesIn(savedInputs()),
                         [](const ::testing::TestParamInfo<fs::path>& info) {
                             std::string name = info.param.parent_path().filename().string() + "_" +
                                                info.param.stem().string();
                             std::replace_if(name.begin(), name.end(), [](char c) { return !isalnum(c); }, '_');
                             return name;
                         });
// With both folders empty or absent the suite has no parameters, and this keeps gtest from
// reporting that as an error.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SavedFuzzInput);

// The checker itself, on hand-made outputs: it must see a cut bitmap and a lone PRINT.
TEST(JobShape, TellsWholeJobsFromPartialOnes)
{
    // The checker wants this run of line feeds before any command ("missing line feeds" fails),
    // yet it accepts output that is empty or holds only the line feeds.
    const std::string lf(64, '\n');
    // The BITMAP declares 2 bytes across and 1 row in mode 0, so exactly two raw bytes follow its
    // last comma, then CR LF and the PRINT.
    const std::string page = "SIZE 1.0 mm, 1.0 mm\r\nCLS\r\nBITMAP 0,0,2,1,0,\xff\xff\r\nPRINT 1,1\r\n";
    struct Case {
        const char* what;
        std::string out;
        bool whole;
    } cases[] = {
        {"no output", "", true},
        {"only the line feeds", lf, true},
        {"one page", lf + page, true},
        {"two pages", lf + page + page, true},
        {"zipped page", lf + "BITMAP 0,0,1,1,6,eJz7DwABAQEA\r\nPRINT 1,1\r\n", true},
        {"missing line feeds", page, false},
        {"bitmap cut short", lf + "BITMAP 0,0,2,1,0,\xff", false},
        {"bitmap without print", lf + "BITMAP 0,0,2,1,0,\xff\xff\r\n", false},
        {"print without bitmap", lf + "CLS\r\nPRINT 1,1\r\n", false},
        {"command cut short", lf + "SIZE 1.0", false},
    };
    // Whole means an empty message from the checker. On a mismatch the message itself is printed
    // next to the case name.
    for (const auto& c : cases)
        EXPECT_EQ(checkJobShape(c.out).empty(), c.whole) << c.what << ": " << checkJobShape(c.out);
}

} // namespace
