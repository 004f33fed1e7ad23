// The filter's fixed paths: the trace file in /tmp and the page dumps in the CUPS temporary
// folder. Each run sees folders of the test's own there (a private mount namespace).
#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>

#include "tests/filter/filter_harness.h"

using namespace filtertest;

namespace {

// The label PPD from the test data folder that every job here runs with.
const std::string kLabelPpd = std::string(FILTER_TEST_DATA) + "/label.ppd";

// Reads four bytes at `at` as a little-endian number, shifting in the highest byte first. For
// example, bytes 0x36 0x04 0x00 0x00 give 0x436, that is 1078.
uint32_t le32(const std::string& bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The two-byte form of le32, low byte first.
uint16_t le16(const std::string& bytes, size_t at)
{
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

class FixedPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Sandbox::isolation().tmp)
            GTEST_SKIP() << "no private mount namespace here";
    }
    // The dump tests also need a CUPS temporary folder on this machine to cover.
    static bool noSpool() { return !Sandbox::isolation().spool; }
    Sandbox box;
    std::string raster = box.path("job.ras");
    // tmpDir() is what the job sees as /tmp, so this is the filter's fixed trace name there.
    std::string trace = box.tmpDir() + "/xxxxx.log";
};

TEST_F(FixedPaths, TraceFileHoldsTheLastPageOnly)
{
    // Pages of 10 x 2 and 812 x 3 are sent; the file holds only the second page's line, so each
    // page rewrites it rather than appending.
    writeRaster(raster, {grayPage(10, 2, 0), grayPage(812, 3, 255)});
    const RunResult r = box.runJob("", kLabelPpd, raster);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(trace), "cupsWidth:812, cupsHeight:3, cupsBytesPerLine:812, cupsBitsPerPixel:8\n");
    struct stat st;
    // lstat rather than stat, so a link left at the name would fail S_ISREG.
    ASSERT_EQ(lstat(trace.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FixedPaths, TraceLinkIsNotFollowedAndJobGoesOn)
{
    writeRaster(raster, {grayPage(10, 2, 0)});
    const RunResult plain = box.runJob("", kLabelPpd, raster);
    // The first run left a trace file; it is removed so the link can take its name.
    ASSERT_EQ(remove(trace.c_str()), 0);
    writeFile(box.tmpDir() + "/victim", "precious");
    // The target is spelled as the job sees it, /tmp/victim, the same file written through
    // tmpDir() above.
    ASSERT_EQ(symlink("/tmp/victim", trace.c_str()), 0);
    const RunResult r = box.runJob("", kLabelPpd, raster);
    EXPECT_EQ(r.status, 0) << r.err;
    // Output equal to the plain run shows that refusing the trace file changes nothing in the
    // printer data.
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(readFile(box.tmpDir() + "/victim"), "precious");
}

TEST_F(FixedPaths, DumpsAreNumberedAcrossThePages)
{
    if (noSpool())
        GTEST_SKIP() << "no CUPS temporary folder here";
    writeRaster(raster, {grayPage(10, 2, 0), grayPage(10, 2, 255)});
    const RunResult r = box.runJob("", kLabelPpd, raster);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> names = listDir(box.spoolDir());
    // Two pages give four dumps, an original and a processed one for each page.
    ASSERT_EQ(names.size(), 4u);
    const std::string stamp = "20[0-9]{2}-[0-9]{1,2}-[0-9]{1,2}_[0-9]{1,2}_[0-9]{1,2}_[0-9]{1,2}";
    int seen = 0;
    for (const std::string& name : names) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, std::regex("(origin|dithered)_" + stamp + "_([0-9]+)\\.bmp"))) << name;
        // Indices run 0 to 3 across the whole job: even ones are originals, odd ones processed.
        // Each index sets one bit, so 0xF means all four appeared.
        const int index = std::stoi(m[2]);
        EXPECT_EQ(m[1], index % 2 == 0 ? "origin" : "dithered") << name;
        seen |= 1 << index;
    }
    EXPECT_EQ(seen, 0xF) << "dumps 0 to 3";
}

TEST_F(FixedPaths, EightBitDumpsOfOriginalAndProcessedPage)
{
    if (noSpool())
        GTEST_SKIP() << "no CUPS temporary folder here";
    // A 5 x 2 page with rows 1,200,3,200,5 and 6,7,8,9,250.
    RasterPage page{pageHeader(5, 2), {1, 200, 3, 200, 5, 6, 7, 8, 9, 250}};
    writeRaster(raster, {page});
    const RunResult r = box.runJob("", kLabelPpd, raster);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string origin;
    std::string dithered;
    for (const std::string& name : listDir(box.spoolDir()))
        (name.rfind("origin_", 0) == 0 ? origin : dithered) = readFile(box.spoolDir() + "/" + name);
    struct Dump {
        const std::string& bytes;
        std::string rows; // bottom row first, each filled to 8 bytes
    } dumps[] = {
        {origin, std::string("\x06\x07\x08\x09\xFA\0\0\0\x01\xC8\x03\xC8\x05\0\0\0", 16)},
        // Threshold output: 0 dark, 1 light.
        {dithered, std::string("\0\0\0\0\x01\0\0\0\0\x01\0\x01\0\0\0\0", 16)},
    };
    for (const Dump& d : dumps) {
        // 1094 is 1078 bytes of headers and palette plus two 5-pixel rows, each padded to 8 bytes,
        // 16 bytes in all.
        ASSERT_EQ(d.bytes.size(), 1094u);
        EXPECT_EQ(d.bytes.substr(0, 2), "BM");
        EXPECT_EQ(le32(d.bytes, 2), 1094u);
        EXPECT_EQ(le32(d.bytes, 6), 0u);
        // Pixel data starts after a 14-byte file header, a 40-byte info header and 256 four-byte
        // palette entries, that is 1078.
        EXPECT_EQ(le32(d.bytes, 10), 1078u);
        EXPECT_EQ(le32(d.bytes, 14), 40u);
        EXPECT_EQ(le32(d.bytes, 18), 5u);
        // A positive height of 2 stores rows bottom first, which is why both expected row strings
        // begin with the page's second row.
        EXPECT_EQ(le32(d.bytes, 22), 2u);
        EXPECT_EQ(le16(d.bytes, 26), 1u);
        EXPECT_EQ(le16(d.bytes, 28), 8u);
        // No compression; then an image size of 16, zero resolution and 256 palette colours, all
        // used.
        EXPECT_EQ(le32(d.bytes, 30), 0u);
        EXPECT_EQ(le32(d.bytes, 34), 16u);
        EXPECT_EQ(le32(d.bytes, 38), 0u);
        EXPECT_EQ(le32(d.bytes, 42), 0u);
        EXPECT_EQ(le32(d.bytes, 46), 256u);
        EXPECT_EQ(le32(d.bytes, 50), 256u);
        // Samples the palette at 0, 85, 170 and 255; each entry is gray, with its three colour
        // bytes equal and a zero fourth byte.
        for (int i = 0; i < 256; i += 85) {
            const std::string entry = d.bytes.substr(54 + 4 * i, 4);
            EXPECT_EQ(entry, std::string({char(i), char(i), char(i), '\0'})) << i;
        }
        EXPECT_EQ(d.bytes.substr(1078), d.rows);
    }
}

TEST_F(FixedPaths, MissingDumpFolderLogsAndPagesStillPrint)
{
    if (noSpool())
        GTEST_SKIP() << "no CUPS temporary folder here";
    writeRaster(raster, {grayPage(10, 2, 0), grayPage(10, 2, 0)});
    const RunResult plain = box.runJob("", kLabelPpd, raster);
    // The second run uses box.run with plain job arguments and the flag set. The checks below
    // require every dump open to fail there, while the output still matches the plain run.
    const RunResult r = box.run({"1", "user", "title", "1", ""}, kLabelPpd, raster, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    std::vector<std::string> failures;
    // Only lines that begin with the function name count, so these failure lines carry no level
    // prefix.
    for (const std::string& line : splitLines(r.err)) {
        if (line.rfind("MorelPrinter::saveImage:", 0) == 0)
            failures.push_back(line);
    }
    ASSERT_EQ(failures.size(), 4u) << r.err;
    // The four failures come in dump order, origin then dithered for each page, numbered 0 to 3
    // like the dumps that would have been written.
    const char* kinds[] = {"origin", "dithered", "origin", "dithered"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::regex_match(failures[i],
                                     std::regex(std::string("MorelPrinter::saveImage: unable to open the file "
                                                            "/var/spool/cups/tmp/") +
                                                kinds[i] + "_[0-9_-]+_" + std::to_string(i) + "\\.bmp")))
            << failures[i];
    }
}

} // namespace
