// The printer object: its setters, the page processing, the BMP dump format and helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/TsplPrinter.h"
#include "tests/filter/filter_harness.h"

namespace {

// Gives the tests the dump path and the images the pipeline keeps to itself.
class OpenPrinter : public TsplPrinter {
public:
    // Copies the pattern into imagePath_, bounded by that buffer's size; saveImage later fills in
    // its printf fields, ending with page_index, as the dump test shows.
    void setImagePath(const std::string& pattern) { morelStrCpy(imagePath_, pattern.c_str(), sizeof imagePath_); }
    // Exposes the image that PageProcess keeps after processing, so tests can read its dots.
    CxImage& work() { return cximage; }
};

// A new printer starts with these defaults and writes to a single output stream, stdout.
TEST(MorelPrinter, ConstructorValues)
{
    OpenPrinter p;
    EXPECT_EQ(p.getPrintSpeed(), 7);
    EXPECT_EQ(p.getPrintDensity(), 8);
    EXPECT_EQ(p.getBrightness(), 0);
    EXPECT_EQ(p.getHalftoneType(), DITHER_NONE);
    EXPECT_FALSE(p.isNegativePrint());
    EXPECT_FALSE(p.isMirrorPrint());
    EXPECT_EQ(p.getZipped(), 0);
    ASSERT_EQ(p.getOutputStreams().size(), 1u);
    EXPECT_EQ(p.getOutputStreams()[0], stdout);
}

TEST(MorelPrinter, SettersClampTheirRanges)
{
    OpenPrinter p;
    // Each pair is input and expected value: brightness and contrast are clamped to -100..100, so
    // 150 reads back as 100 and -150 as -100.
    const std::pair<int, int> levels[] = {{150, 100}, {-150, -100}, {50, 50}, {100, 100}, {-100, -100}};
    for (const auto& c : levels) {
        p.setBrightness(c.first);
        EXPECT_EQ(p.getBrightness(), c.second) << c.first;
        p.setContrast(c.first);
        EXPECT_EQ(p.getContrast(), c.second) << c.first;
    }
    // Speed is parsed from text and only the leading number counts, so 15ips gives 15. Text with
    // no number, or any value below 1, gives 1, and anything above 15 gives 15.
    const std::pair<const char*, int> speeds[] = {{"4", 4}, {"0", 1}, {"-2", 1}, {"16", 15}, {"abc", 1}, {"15ips", 15}};
    for (const auto& c : speeds) {
        p.setPrintSpeed(c.first);
        EXPECT_EQ(p.getPrintSpeed(), c.second) << c.first;
    }
    // Density is clamped to 0..15.
    const std::pair<int, int> densities[] = {{-1, 0}, {16, 15}, {8, 8}};
    for (const auto& c : densities) {
        p.setPrintDensity(c.first);
        EXPECT_EQ(p.getPrintDensity(), c.second) << c.first;
    }
}

// The expected size is the larger of two: twice bytesPerLine times height, or height rows of 4
// bytes. For 1 by 100000 that is 400000 against 200000; for 5 by 7 it is 70 against 28.
TEST(MorelPrinter, ResultBufferHoldsRowsOfBothLayouts)
{
    struct Case {
        size_t bytesPerLine, height, width, size;
    } cases[] = {
        {10, 2, 10, 40},         // twice the page
        {1, 100000, 1, 400000},  // processed rows of 4 bytes outgrow twice the page
        {2, 3, 2, 12},
        {5, 7, 5, 70},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MorelPrinter::resultBufferSize(c.bytesPerLine, c.height, c.width), c.size) << c.width;
}

struct ProcessCase {
    const char* name;
    bool negative;
    bool mirror;
    std::vector<uint8_t> result; // 2 rows of the effective width 4; the fill bytes are not checked
    uint8_t firstDot;            // the processed page's first dot: 0 dark, 1 light
};

TEST(MorelPrinter, PageProcessFillsResultAndSetsProcessedImage)
{
    // A 3 by 2 gray page: row 0 is 0, 0, 200 and row 1 is 200, 200, 0. Without halftoning, 0
    // becomes 0 and 200 becomes 255 in the result.
    const std::vector<uint8_t> page = {0, 0, 200, 200, 200, 0};
    // Mirroring reverses each row before thresholding: row 0 becomes 200, 0, 0, giving 255, 0, 0,
    // and row 1 becomes 0, 200, 200.
    const ProcessCase cases[] = {
        {"threshold", false, false, {0, 0, 255, 255, 255, 0}, 0},
        {"mirrored", false, true, {255, 0, 0, 0, 255, 255}, 1},
        // The negative page has its levels swapped and is complemented again while copied out.
        {"negative", true, false, {0, 0, 255, 255, 255, 0}, 1},
    };
    for (const ProcessCase& c : cases) {
        OpenPrinter p;
        p.setNegativePrint(c.negative);
        p.setMirrorPrint(c.mirror);
        std::vector<uint8_t> pixels = page;
        // The 0x77 fill keeps any byte that PageProcess leaves untouched recognisable.
        std::vector<uint8_t> result(MorelPrinter::resultBufferSize(3, 2, 3), 0x77);
        // Captures and drops what PageProcess writes to stderr.
        testing::internal::CaptureStderr();
        const int length = p.PageProcess(DITHER_NONE, pixels.data(), 3, 3, 2, result.data());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(length, 8) << c.name;
        // Bytes 3 and 7 are the rows' fill bytes and are left out.
        const std::vector<uint8_t> visible = {result[0], result[1], result[2], result[4], result[5], result[6]};
        EXPECT_EQ(visible, c.result) << c.name;
        // In the mirrored and negative cases the kept image differs from the result bytes, so its
        // first dot is checked separately.
        EXPECT_EQ(p.work().GetPixelIndex(0, 0), c.firstDot) << c.name;
    }
}

TEST(MorelPrinter, OneBitDumpFormat)
{
    filtertest::Sandbox box;
    OpenPrinter p;
    p.setImagePath(box.path("dump_%d-%d-%d_%d_%d_%d_%ld.bmp"));
    // page_index is a global that the dump name uses and saveImage advances; it is reset at the
    // end so other tests start from 0.
    page_index = 7;
    // Row 1 is eight 9s and then 0, 9. It packs to 0x00, then 0x80 for dot 8 plus 0x3F for the six
    // bits past dot 9, which makes 0xBF.
    const std::vector<uint8_t> pixels = {0, 0, 0, 0, 0, 0, 0, 0, 0, 9, /* row 1 */ 9, 9, 9, 9, 9, 9, 9, 9, 0, 9};
    p.saveImage(pixels.data(), 10, 2, 10, 1);
    EXPECT_EQ(page_index, 8);
    std::string bytes;
    // The rest of the name is not fixed by the test, so the file is found by its prefix and its
    // _7.bmp ending.
    for (const std::string& name : filtertest::listDir(box.dir())) {
        if (name.rfind("dump_", 0) == 0 && name.size() > 6 && name.substr(name.size() - 6) == "_7.bmp")
            bytes = filtertest::readFile(box.path(name));
    }
    // A 14-byte file header and a 40-byte info header end at 54, and a two-entry palette adds 8 to
    // reach the data offset 62. Two rows of 10 one-bit dots, each padded to 4 bytes, add 8 more,
    // for 70.
    ASSERT_EQ(bytes.size(), 70u);
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    // These are standard BMP header fields: file size at 2, data offset at 10, bits per pixel at
    // 28, image size at 34, and colours used at 46, where 0 means the full palette.
    EXPECT_EQ(static_cast<unsigned char>(bytes[2]), 70);
    EXPECT_EQ(static_cast<unsigned char>(bytes[10]), 62);
    EXPECT_EQ(static_cast<unsigned char>(bytes[28]), 1);
    EXPECT_EQ(static_cast<unsigned char>(bytes[34]), 8); // image size: 2 rows of 4 bytes
    EXPECT_EQ(static_cast<unsigned char>(bytes[46]), 0);
    // Palette entry 0 is black and entry 1 is white.
    EXPECT_EQ(bytes.substr(54, 8), std::string("\0\0\0\0\xFF\xFF\xFF\0", 8));
    // Bottom row first; a bit is set for a 0 byte, and after the last dot.
    EXPECT_EQ(bytes.substr(62), std::string("\x00\xBF\x00\x00\xFF\xBF\x00\x00", 8));
    page_index = 0;
}

// When the dump cannot be created, saveImage reports the fully expanded name on stderr and still
// advances page_index.
TEST(MorelPrinter, DumpThatCannotBeOpenedIsReported)
{
    OpenPrinter p;
    p.setImagePath("/nonexistent-folder/x_%d-%d-%d_%d_%d_%d_%ld.bmp");
    page_index = 0;
    const uint8_t pixels[4] = {};
    testing::internal::CaptureStderr();
    p.saveImage(pixels, 2, 2, 2, 8);
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the start of the message and the end of the name are checked, because the fields in
    // between are not fixed here.
    EXPECT_EQ(err.rfind("MorelPrinter::saveImage: unable to open the file /nonexistent-folder/x_", 0), 0u) << err;
    EXPECT_EQ(err.substr(err.size() - 7), "_0.bmp\n");
    EXPECT_EQ(page_index, 1);
    page_index = 0;
}

// Each row is packed into bits in place, first dot in the top bit, with a nonzero byte giving a
// set bit; the return value is the packed byte count.
TEST(MorelPrinter, GrayToMonoPacksInPlace)
{
    // skip drops that many dots from the right of each row. A skip of 2 leaves 8 dots, one byte
    // per row. A skip of 20, not below the width of 10, leaves rows whole.
    struct Case {
        unsigned long skip;
        int count;
        std::vector<uint8_t> packed;
    } cases[] = {
        {0, 4, {0xAA, 0xC0, 0x01, 0x00}},
        {2, 2, {0xAA, 0x01}},
        {20, 4, {0xAA, 0xC0, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        // Row 0 packs to 0xAA 0xC0. Row 1, whose only nonzero dot is dot 7, packs to 0x01 0x00.
        std::vector<uint8_t> buffer = {1, 0, 1, 0, 1, 0, 1, 0, 1, 1, /* row 1 */ 0, 0, 0, 0, 0, 0, 0, 5, 0, 0};
        OpenPrinter p;
        p.setSkipRightPixels(c.skip);
        testing::internal::CaptureStderr();
        EXPECT_EQ(p.GrayToMono(10, 2, buffer.data()), c.count) << c.skip;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.count), c.packed) << c.skip;
    }
}

TEST(MorelPrinter, AntiWrinkleFrameOnTattooCanvas)
{
    OpenPrinter p;
    CxImage image;
    std::vector<uint8_t> gray(100 * 100, 0);
    ASSERT_TRUE(image.CreateFromArray(gray.data(), 100, 100, 8, 100, false));
    testing::internal::CaptureStderr();
    // Without a page header the call only logs and returns.
    p.EnableAntiWrink(image);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DEBUG:EnableAntiWrink: Image or pageHdr_ is not valid, returning.\n");

    // A zeroed header named Tattoo_A6, combined with anti-wrinkle level 1, selects the framed
    // canvas.
    cups_page_header2_t header = {};
    snprintf(header.cupsPageSizeName, sizeof header.cupsPageSizeName, "Tattoo_A6");
    p.setPageHeader(&header);
    p.setAntiWrinkle(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.EnableAntiWrink(image), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // 300 dpi: 1 mm lines of 12 dots; canvas 1181 + 24 by 1394 + 24 dots.
    EXPECT_TRUE(filtertest::hasLine(log, "DEBUG:EnableAntiWrink: AntiWrinkle level: 1, line_v: 12 points, line_h: 12 points."))
        << log;
    EXPECT_TRUE(filtertest::hasLine(log, "DEBUG:EnableAntiWrink: Page size is Tattoo_A6, CanvasWidth: 1205, CanvasHeight: 1418"))
        << log;
    // The page is centred on the canvas, and each side gets half the difference rounded down:
    // (1205 - 100) / 2 = 552 and (1418 - 100) / 2 = 659.
    EXPECT_EQ(image.GetWidth(), 100u + 2 * 552);
    EXPECT_EQ(image.GetHeight(), 100u + 2 * 659);
    // The corner dot lies in the frame.
    EXPECT_EQ(image.GetPixelIndex(0, 0), 255);
    EXPECT_EQ(image.GetPixelIndex(600, 700), 0) << "the page itself is unchanged";
}

} // namespace
