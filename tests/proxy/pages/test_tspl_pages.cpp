// The page scanner: the filter's own jobs in every split, with the printer's decoder as the
// reference for where their pages begin; BITMAP data and heads that look like pages; streams
// that are not the filter's; the resume offset.
#include "proxy/TsplPages.h"

#include "tests/support/NumberedPages.h"
#include "tests/support/TempFolder.h"
#include "tools/tspl/decoder.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>

using namespace std::string_literals;

namespace
{

namespace numbered = veltest::numbered;

// A temporary folder, removed with all it holds.
class Folder : public veltest::TempFolder
{
public:
    Folder() : veltest::TempFolder("veltsplpages") {}
};

// How a job reaches the scanner: whole (maxPiece SIZE_MAX), byte by byte (1), or in pieces of 0
// to maxPiece bytes, their lengths drawn from seed.
struct Split
{
    const char* name;
    size_t maxPiece;
    unsigned seed;
};
const Split kSplits[] = {
    {"whole", SIZE_MAX, 0},
    {"byte by byte", 1, 0},
    {"pieces of up to 7 bytes", 7, 1},
    {"pieces of up to 300 bytes", 300, 2},
    {"pieces of up to 70000 bytes", 70000, 3},
};

TsplPageScanner scanInPieces(const std::string& job, const Split& split)
{
    TsplPageScanner scanner;
    std::mt19937 random(split.seed);
    for (size_t done = 0; done < job.size();) {
        size_t piece = split.maxPiece;
        if (split.maxPiece > 1 && split.maxPiece < SIZE_MAX)
            piece = std::uniform_int_distribution<size_t>(0, split.maxPiece)(random);
        piece = std::min(piece, job.size() - done);
        scanner.feed(job.data() + done, piece);
        done += piece;
    }
    return scanner;
}

// What the printer's decoder makes of a job: where its SIZE lines are, and its bitmaps.
struct Commands : tspl::Listener
{
    std::vector<int64_t> sizeLines;
    int bitmaps = 0, base64Bitmaps = 0;
    void command(uint64_t offset, const std::string& text) override
    {
        if (text.rfind("SIZE ", 0) == 0)
            sizeLines.push_back(int64_t(offset));
        if (text.rfind("BITMAP ", 0) == 0) {
            ++bitmaps;
            base64Bitmaps += text.find("<Base64 ") != std::string::npos;
        }
    }
};

std::string zlibBase64(const std::string& rows)
{
    uLongf length = compressBound(uLong(rows.size()));
    std::string zipped(length, '\0');
    compress(reinterpret_cast<Bytef*>(&zipped[0]), &length, reinterpret_cast<const Bytef*>(rows.data()),
             uLong(rows.size()));
    zipped.resize(length);
    return numbered::base64(zipped);
}

TEST(TsplPageScanner, FindsEveryPageOfTheFiltersJobsInAnySplit)
{
    constexpr int kPages = 5;
    Folder folder;
    const std::string raster = folder / "pages.ras";
    ASSERT_TRUE(numbered::writeRaster(raster, kPages));
    const struct
    {
        const char* name;
        const char* options;
        bool base64;
    } jobs[] = {{"zlib", "ZIP=True", true}, {"raw", "ZIP=False", false}};
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.name);
        const numbered::FilterResult filtered =
            numbered::runFilter(FILTER_EXE, PPD_DIR "/LV-730QF.ppd", raster, folder / job.name, job.options);
        ASSERT_TRUE(filtered.ok) << filtered.log;

        Commands reference;
        tspl::Decoder decoder(reference);
        ASSERT_TRUE(decoder.feed(filtered.tspl) && decoder.finish()) << decoder.errorMessage();
        ASSERT_EQ(decoder.labels(), kPages);
        ASSERT_EQ(reference.sizeLines.size(), size_t(kPages));
        EXPECT_EQ(reference.base64Bitmaps, job.base64 ? reference.bitmaps : 0);

        for (const Split& split : kSplits) {
            SCOPED_TRACE(split.name);
            const TsplPageScanner scanner = scanInPieces(filtered.tspl, split);
            EXPECT_TRUE(scanner.intact());
            EXPECT_EQ(scanner.pageStarts(), reference.sizeLines);
            EXPECT_EQ(scanner.bytesFed(), int64_t(filtered.tspl.size()));
        }
    }
}

// Raw BITMAP data that hold SIZE and BITMAP lines, pages of several bitmaps, LF-only line ends
// and a head of any bytes: only the pages' own SIZE lines count, wherever the job is cut.
TEST(TsplPageScanner, CountsNoSizeLineInsideBitmapDataOrTheHead)
{
    std::string job = "\x1b@\0\xff SIZE 9 mm, 9 mm\r\n"s + "SIZ\r\n" + std::string(64, '\n');
    std::vector<int64_t> pages;

    pages.push_back(int64_t(job.size()));
    const std::string raw = "\nSIZE 1 mm, 1 mm\r\nBITMAP 0,0,1,1,0,\r\n\0\xff\r\nSIZE "s;
    job += "SIZE 101.6 mm, 152.4 mm\r\nGAP 3.0 mm, 0.0 mm\r\nREFERENCE 0,0\r\nDIRECTION 0,0\r\n"
           "SPEED 4\r\nDENSITY 8\r\nCLS\r\n";
    job += "BITMAP 0,0," + std::to_string(raw.size()) + ",1,0," + raw + "\r\n";
    job += "BITMAP 16,0,4,8,6," + zlibBase64(std::string(32, '\x0f')) + "\r\nPRINT 1,1\r\n";

    // Data that end like a line, and a bitmap of no data.
    pages.push_back(int64_t(job.size()));
    job += "SIZE 50.8 mm, 25.4 mm\r\nCLS\r\nBITMAP 8,8,7,1,0,SIZE \r\n\r\nBITMAP 0,0,0,5,0,\r\nPRINT 1,2\r\n";

    pages.push_back(int64_t(job.size()));
    job += "SIZE 50.8 mm, 25.4 mm\nBITMAP 0,0,1,1,6," + zlibBase64("\x55") + "\nPRINT 1,1\n";

    for (const Split& split : kSplits) {
        SCOPED_TRACE(split.name);
        const TsplPageScanner scanner = scanInPieces(job, split);
        EXPECT_TRUE(scanner.intact());
        EXPECT_EQ(scanner.pageStarts(), pages);
    }
    for (size_t cut = 0; cut <= job.size(); ++cut) {
        TsplPageScanner scanner;
        scanner.feed(job.data(), cut);
        scanner.feed(job.data() + cut, job.size() - cut);
        ASSERT_TRUE(scanner.intact()) << "cut at " << cut;
        ASSERT_EQ(scanner.pageStarts(), pages) << "cut at " << cut;
    }
}

// A job that leaves the filter's form is no longer scanned: the page after the fault is not
// counted, the pages before it are.
TEST(TsplPageScanner, StopsWhereTheJobLeavesTheFiltersForm)
{
    const std::string head(64, '\n');
    const std::string page = "SIZE 101.6 mm, 152.4 mm\r\nCLS\r\n";
    const struct
    {
        const char* name;
        std::string fault;
        bool inHead;
    } cases[] = {
        {"a field that is no number", "BITMAP 0,x,1,1,0,", false},
        {"a field of eleven digits", "BITMAP 00000000000,0,1,1,0,", false},
        {"rows wider than any label", "BITMAP 0,0,4097,1,0,", false},
        {"an unknown mode", "BITMAP 0,0,1,1,3,", false},
        {"a head that ends its line", "BITMAP 0,0,1,1,0", false},
        {"raw data not followed by a line end", "BITMAP 0,0,1,1,0,AB", false},
        {"Base64 data longer than the bitmap can need", "BITMAP 0,0,1,1,6," + std::string(300, 'A'), false},
        {"a control byte in a command line", "PRINT 1,1\x01", false},
        {"a CR inside a command line", "PRINT 1\r,1", false},
        {"a line too long for a command", std::string(5000, 'A'), false},
        {"a line too long in the head", std::string(5000, '\x01'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = c.inHead ? head + c.fault + "\r\n" + page + "PRINT 1,1\r\n"
                                         : head + page + c.fault + "\r\n" + page + "PRINT 1,1\r\n";
        const std::vector<int64_t> before = c.inHead ? std::vector<int64_t>{} : std::vector<int64_t>{64};
        for (const Split& split : {kSplits[0], kSplits[1]}) {
            SCOPED_TRACE(split.name);
            const TsplPageScanner scanner = scanInPieces(job, split);
            EXPECT_FALSE(scanner.intact());
            EXPECT_EQ(scanner.pageStarts(), before);
            EXPECT_EQ(scanner.bytesFed(), int64_t(job.size()));
        }
    }
}

// Streams a bridge may carry that are not the filter's: no page starts, so they go again whole.
TEST(TsplPageScanner, FindsNoPagesInOtherStreams)
{
    Folder folder;
    const std::string rasterFile = folder / "pages.ras";
    ASSERT_TRUE(numbered::writeRaster(rasterFile, 2));
    std::ifstream in(rasterFile, std::ios::binary);
    const std::string raster((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(raster.empty());
    std::mt19937 random(7);
    std::string blob(1 << 20, '\0');
    for (char& c : blob)
        c = char(random());

    const std::pair<const char*, std::string> streams[] = {
        {"PDF", numbered::pdf(3)}, {"CUPS raster", raster}, {"random bytes", blob}};
    for (const auto& stream : streams) {
        SCOPED_TRACE(stream.first);
        for (const Split& split : {kSplits[0], kSplits[3]}) {
            SCOPED_TRACE(split.name);
            const TsplPageScanner scanner = scanInPieces(stream.second, split);
            EXPECT_EQ(scanner.pageStarts(), std::vector<int64_t>{});
            EXPECT_EQ(resumeOffset(scanner.pageStarts(), int64_t(stream.second.size()) / 2), 0);
        }
    }
}

TEST(ResumeOffset, IsTheLastPageStartAtOrBeforeTheFirstUntakenByte)
{
    const std::vector<int64_t> starts = {64, 1000, 5000};
    const struct
    {
        std::vector<int64_t> pages;
        int64_t firstUntaken;
        int64_t resume;
    } cases[] = {
        // No pages: the whole job.
        {{}, 0, 0},
        {{}, 700, 0},
        // In the head.
        {starts, 0, 0},
        {starts, 63, 0},
        // At a page start: that page.
        {starts, 64, 64},
        {starts, 1000, 1000},
        // Inside a page, the last one too, and past the end.
        {starts, 65, 64},
        {starts, 4999, 1000},
        {starts, 5001, 5000},
        {starts, INT64_MAX, 5000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resumeOffset(c.pages, c.firstUntaken), c.resume)
            << c.pages.size() << " pages, first untaken byte " << c.firstUntaken;
}

} // namespace
