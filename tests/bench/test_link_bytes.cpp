// Bytes on the Bluetooth link: the compressed bitmap of a thresholded shipping label
// must stay small and carry exactly the raw bitmap.
#include "tests/filter/filter_harness.h"
#include "tests/bench/filter_run.h"
#include "bench/pages.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace {

using namespace velbenchtest;

// The data of the only BITMAP command, and its width in bytes, height and mode.
struct Bitmap {
    // A mode of -1 means no BITMAP command was parsed. wb and height then stay 0 and data stays
    // empty.
    int wb = 0, height = 0, mode = -1;
    std::string data;
};

Bitmap firstBitmap(const std::string& out)
{
    Bitmap b;
    // %n stores how many characters were consumed up to and including the last comma, where the
    // data begins. %n does not count toward sscanf's result, so 5 means all five numbers were
    // read.
    const size_t at = out.find("BITMAP ");
    int x, y, head = 0;
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "BITMAP %d,%d,%d,%d,%d,%n", &x, &y, &b.wb, &b.height, &b.mode, &head) != 5)
        return b;
    const size_t start = at + static_cast<size_t>(head);
    // Mode 0 data is raw and may itself hold CR or LF bytes, so its length is wb*height. For
    // example, 102*1218 gives 124236 bytes. Any other mode is text up to the next CR LF; with
    // none, find gives npos and substr takes the rest of the output.
    const size_t length = b.mode == 0 ? static_cast<size_t>(b.wb) * b.height : out.find("\r\n", start) - start;
    b.data = out.substr(start, length);
    return b;
}

std::string inflate(const std::string& zipped, size_t expected)
{
    // The buffer has one byte more than expected. A result longer by exactly one byte still
    // inflates and then fails the comparison. Anything longer makes uncompress fail, and the empty
    // string fails it too.
    std::string out(expected + 1, '\0');
    uLongf length = static_cast<uLongf>(out.size());
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(zipped.data()),
                   static_cast<uLong>(zipped.size())) != Z_OK)
        return {};
    // uncompress has replaced length with the number of bytes actually produced.
    out.resize(length);
    return out;
}

TEST(LinkBytes, ZippedShippingLabelIsAtMostEightPercentOfItsRawBitmap)
{
    const std::string reason = isolatePageDumps();
    if (!reason.empty())
        GTEST_SKIP() << "the filter's page dumps would reach the machine's spool folder (" << reason << ")";
    char pattern[] = "/tmp/vel-link-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;

    const velbench::GrayPage page = velbench::makePage(velbench::PageKind::Label, 812, 1218, 1);
    const fs::path raster = dir / "label.ras";
    {
        // The raster goes through a descriptor because writeRaster takes one. The block closes it
        // before the filter reads the file.
        const int fd = open(raster.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(velbench::writeRaster(fd, {page}, velbench::RasterOptions{}));
        close(fd);
    }
    const FilterRun raw = runFilter(FILTER_EXE, BENCH_PPD, "HalftoneType=None ZIP=False", raster, dir);
    const FilterRun zip = runFilter(FILTER_EXE, BENCH_PPD, "HalftoneType=None ZIP=True", raster, dir);
    // The folder is removed before the asserts, so a failing assert leaves nothing behind.
    fs::remove_all(dir);
    ASSERT_EQ(checkOrderlyEnd(raw), "");
    ASSERT_EQ(checkOrderlyEnd(zip), "");
    ASSERT_EQ(raw.exitCode, 0);
    ASSERT_EQ(zip.exitCode, 0);

    const Bitmap plain = firstBitmap(raw.out), packed = firstBitmap(zip.out);
    ASSERT_EQ(plain.mode, 0);
    ASSERT_EQ(packed.mode, 6);
    // 812 pixels round up to 102 bytes per row.
    ASSERT_EQ(plain.wb, (812 + 7) / 8);
    ASSERT_EQ(plain.height, 1218);
    ASSERT_EQ(plain.data.size(), static_cast<size_t>(plain.wb) * plain.height);

    // The threshold keeps levels above 128 as paper: a set bit is a printed dot.
    const std::vector<uint8_t> expected = velbench::packThresholded(page);
    // Each row is compared except its last byte. 812 = 101*8 + 4, so that byte ends in 4 padding
    // bits whose value is not checked.
    for (int y = 0; y < plain.height; ++y) {
        ASSERT_EQ(std::memcmp(plain.data.data() + static_cast<size_t>(y) * plain.wb,
                              expected.data() + static_cast<size_t>(y) * plain.wb, plain.wb - 1),
                  0)
            << "row " << y;
    }
    // Mode 6 carries a zlib stream in Base64. Decoding and inflating it must give the raw bitmap
    // byte for byte.
    EXPECT_EQ(inflate(filtertest::decodeBase64(packed.data), plain.data.size()), plain.data);
    // This is 8 percent in integers: with 124236 raw bytes the packed text may have at most 9938
    // Base64 characters.
    EXPECT_LE(packed.data.size() * 100, plain.data.size() * 8)
        << packed.data.size() << " Base64 characters for " << plain.data.size() << " raw bytes";
}

} // namespace
