// TSPL command writers, the page setup sequence, the BITMAP writer and the Base64 coder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "filter/TsplPrinter.h"
#include "tests/filter/filter_harness.h"
#include "filter/morel_common.h"
#include "filter/morel_settings.h"

namespace {

// A printer whose only output stream is a temporary file; published as the job's printer.
class Tspl : public ::testing::Test {
protected:
    // Runs before each test. The printer writes only into a fresh temporary file, and the global
    // printer pointer and offsetX/offsetY are reset because doPrintImage reads those offsets;
    // RawBitmapPacking sets them per case.
    void SetUp() override
    {
        sink_ = tmpfile();
        ASSERT_NE(sink_, nullptr);
        // Clearing first matters: every stream in the list gets every byte, so a stream left over
        // from earlier would receive this test's output too.
        printer.getOutputStreams().clear();
        printer.getOutputStreams().push_back(sink_);
        sPrinter = &printer;
        offsetX = 0;
        offsetY = 0;
    }
    // Undoes every global the tests change, including the compression allocator that one test
    // swaps for an always-failing one, so later tests start from malloc again.
    void TearDown() override
    {
        sPrinter = nullptr;
        offsetX = 0;
        offsetY = 0;
        morelCompressBufferAllocator = &malloc;
        fclose(sink_);
    }
    // Everything written since the last call.
    std::string output()
    {
        // Flush the stdio buffer first, or bytes still held in memory would be missing from the
        // read.
        fflush(sink_);
        std::string bytes;
        rewind(sink_);
        int c;
        while ((c = fgetc(sink_)) != EOF)
            bytes.push_back(static_cast<char>(c));
        // Rewinding and truncating to zero make the next write start at offset 0, so each call
        // returns only what was written since the previous call. A failed truncate is reported,
        // but the bytes read are still returned.
        rewind(sink_);
        if (ftruncate(fileno(sink_), 0) != 0)
            ADD_FAILURE() << "cannot empty the sink";
        return bytes;
    }

    TsplPrinter printer;

private:
    FILE* sink_ = nullptr;
};

// One setGap call: the gap in millimetres, the paper type, the bytes expected on the stream and
// the text expected on stderr. An empty string means nothing is written there.
struct GapCase {
    float gap;
    const char* paperType;
    const char* out;
    const char* log;
};

TEST_F(Tspl, GapLineFollowsPaperType)
{
    // The table shows the order of the checks. Types starting with Normal are skipped even with a
    // gap of 0. A gap of 0, or one as small as 0.000001, writes "GAP 0, 0" before an unknown type
    // is reported. LabelMark writes BLINE where LabelGaps writes GAP, and Continue writes "GAP 0,
    // 0" whatever the gap. Matching is case-sensitive, and a gap of 3 prints as "3.0 mm".
    const GapCase cases[] = {
        {3, "LabelGaps", "GAP 3.0 mm, 0.0 mm\r\n", ""},
        {3, "LabelMark", "BLINE 3.0 mm, 0.0 mm\r\n", ""},
        {0, "LabelGaps", "GAP 0, 0\r\n", ""},
        {0.000001f, "LabelMark", "GAP 0, 0\r\n", ""},
        {3, "Continue", "GAP 0, 0\r\n", ""},
        {3, "Normal", "", "DEBUG:Skip the GAP cmd by Normal paper type\n"},
        {0, "NormalLabelGaps", "", "DEBUG:Skip the GAP cmd by Normal paper type\n"},
        {3, "", "", "DEBUG:Unknown paper type: !\n"},
        {3, "Plain", "", "DEBUG:Unknown paper type: Plain!\n"},
        // A gap of 0 writes the plain gap line before the paper type is looked at.
        {0, "Plain", "GAP 0, 0\r\n", ""},
        {2, "labelgaps", "", "DEBUG:Unknown paper type: labelgaps!\n"},
    };
    // Stderr is captured per case so each log line is matched against its own call, and output()
    // empties the sink between cases.
    for (const GapCase& c : cases) {
        testing::internal::CaptureStderr();
        setGap(c.gap, 0, c.paperType);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.paperType;
        EXPECT_EQ(output(), c.out) << c.paperType << " " << c.gap;
    }
}

struct TextCase {
    const char* text;
    const char* out;
};

TEST_F(Tspl, PostActionLines)
{
    // Each known action writes all three SET lines, with at most one of them ON. TearOffCut turns
    // on only the tear bar, PartialCut turns on the cutter, and Normal and None turn everything
    // off. Stack, the empty string and lowercase cut write nothing at all.
    const TextCase cases[] = {
        {"Normal", "SET TEAR OFF\r\nSET PEEL OFF\r\nSET CUTTER OFF\r\n"},
        {"None", "SET TEAR OFF\r\nSET PEEL OFF\r\nSET CUTTER OFF\r\n"},
        {"TearOff", "SET TEAR ON\r\nSET PEEL OFF\r\nSET CUTTER OFF\r\n"},
        {"PeelOff", "SET TEAR OFF\r\nSET PEEL ON\r\nSET CUTTER OFF\r\n"},
        {"Cut", "SET TEAR OFF\r\nSET PEEL OFF\r\nSET CUTTER ON\r\n"},
        {"PartialCut", "SET TEAR OFF\r\nSET PEEL OFF\r\nSET CUTTER ON\r\n"},
        {"TearOffCut", "SET TEAR ON\r\nSET PEEL OFF\r\nSET CUTTER OFF\r\n"},
        {"Stack", ""},
        {"", ""},
        {"cut", ""},
    };
    for (const TextCase& c : cases) {
        setPostAction(c.text);
        EXPECT_EQ(output(), c.out) << c.text;
    }
}

TEST_F(Tspl, RibbonLine)
{
    // Direct and DirectTransfer turn the ribbon off, and Transfer and ThermalTransfer turn it on.
    // The empty string and lowercase direct write nothing, so the match is case-sensitive.
    const TextCase cases[] = {
        {"Direct", "SET RIBBON OFF\r\n"},   {"DirectTransfer", "SET RIBBON OFF\r\n"},
        {"Transfer", "SET RIBBON ON\r\n"},  {"ThermalTransfer", "SET RIBBON ON\r\n"},
        {"", ""},                           {"direct", ""},
    };
    for (const TextCase& c : cases) {
        setRibbon(c.text);
        EXPECT_EQ(output(), c.out) << c.text;
    }
}

TEST_F(Tspl, DirectionLine)
{
    // XRotation180Y still gives the rotated line, so the match is not on the whole string.
    // Anything else, including lowercase and empty text, falls back to DIRECTION 0,0.
    const TextCase cases[] = {
        {"Rotation180", "DIRECTION 1,0\r\n"},
        {"XRotation180Y", "DIRECTION 1,0\r\n"},
        {"Normal", "DIRECTION 0,0\r\n"},
        {"rotation180", "DIRECTION 0,0\r\n"},
        {"", "DIRECTION 0,0\r\n"},
    };
    for (const TextCase& c : cases) {
        // The mirror flag is tried both ways and must not change the line for any origin.
        for (int mirror : {0, 1}) {
            setDirection(c.text, mirror);
            EXPECT_EQ(output(), c.out) << c.text << " mirror " << mirror;
        }
    }
}

struct SpeedCase {
    const char* speed;
    int darkness;
    const char* out;
};

TEST_F(Tspl, SpeedAndDensityLines)
{
    // When SPEED is written, the speed text is copied as given, so 0.5ips keeps its suffix.
    // Normal, 4Normal, 0, 1e-16 and -3 drop the SPEED line but still write DENSITY. The empty
    // speed with darkness 31 and Fast with -1 write nothing at all.
    const SpeedCase cases[] = {
        {"4", 0, "SPEED 4\r\nDENSITY 0\r\n"},
        {"2.5", 30, "SPEED 2.5\r\nDENSITY 30\r\n"},
        {"0.5ips", 8, "SPEED 0.5ips\r\nDENSITY 8\r\n"},
        {"Normal", 8, "DENSITY 8\r\n"},
        {"4Normal", 8, "DENSITY 8\r\n"},
        {"0", 8, "DENSITY 8\r\n"},
        {"1e-16", 8, "DENSITY 8\r\n"},
        {"", 31, ""},
        {"Fast", -1, ""},
        {"-3", 5, "DENSITY 5\r\n"},
    };
    for (const SpeedCase& c : cases) {
        setSpeedAndDensity(c.speed, c.darkness);
        EXPECT_EQ(output(), c.out) << c.speed << " " << c.darkness;
    }
}

TEST_F(Tspl, FixedCommandLines)
{
    // setSize prints each size with one decimal, so 101.6064 by 152.4096 mm comes out as 101.6 by
    // 152.4.
    setSize(101.6f, 50.8f);
    EXPECT_EQ(output(), "SIZE 101.6 mm, 50.8 mm\r\n");
    setSize(101.6064f, 152.4096f);
    EXPECT_EQ(output(), "SIZE 101.6 mm, 152.4 mm\r\n");
    setReference();
    EXPECT_EQ(output(), "REFERENCE 0,0\r\n");
    setOffset(0);
    EXPECT_EQ(output(), "OFFSET 0.0 mm\r\n");
    setCls();
    EXPECT_EQ(output(), "CLS\r\n");
    setPrint(1, 3);
    EXPECT_EQ(output(), "PRINT 1,3\r\n");
    // Only the head of the BITMAP command is written, ending in a comma; the packed dots are
    // expected straight after it, as in RawBitmapPacking.
    setBitmapCmdHead(0, 0, 2, 2, 6);
    EXPECT_EQ(output(), "BITMAP 0,0,2,2,6,");
    Settings settings = {};
    // With a zeroed Settings, endPage closes the bitmap data with CRLF and then writes PRINT 1,1.
    endPage(settings);
    EXPECT_EQ(output(), "\r\nPRINT 1,1\r\n");
}

TEST_F(Tspl, EveryStreamGetsTheSameBytes)
{
    // A second stream checks that every print call writes the same bytes, in the same order, to
    // all streams in the printer's list.
    FILE* second = tmpfile();
    ASSERT_NE(second, nullptr);
    printer.getOutputStreams().push_back(second);
    setPrint(1, 2);
    printer.printByte(0x0A);
    printer.printStr("ab");
    // It returns 4 with two streams attached, so the count is the length of the formatted text
    // "x-42" once, not a sum over streams.
    EXPECT_EQ(printer.printFormat("%s-%d", "x", 42), 4);
    fflush(second);
    rewind(second);
    char copy[64] = {};
    const size_t n = fread(copy, 1, sizeof copy, second);
    fclose(second);
    // Dropped from the list right after closing, so TearDown and later calls never write into the
    // closed stream.
    printer.getOutputStreams().pop_back();
    const std::string expected = "PRINT 1,2\r\n\nabx-42";
    EXPECT_EQ(output(), expected);
    EXPECT_EQ(std::string(copy, n), expected);
}

TEST_F(Tspl, JobSetupWritesCommandsInOrder)
{
    Settings s = {};
    s.pageWidth = 50.8f;
    s.pageHeight = 25.4f;
    snprintf(s.PaperType, sizeof s.PaperType, "LabelMark");
    s.GapsHeight = 2;
    snprintf(s.Origin, sizeof s.Origin, "Rotation180");
    snprintf(s.PrintSpeed, sizeof s.PrintSpeed, "3");
    s.Darkness = 12;
    snprintf(s.MediaMethod, sizeof s.MediaMethod, "Transfer");
    snprintf(s.PostAction, sizeof s.PostAction, "PeelOff");
    // jobSetup writes SIZE, the gap line, REFERENCE, DIRECTION, SPEED and DENSITY, RIBBON, OFFSET
    // and the post-action lines in that fixed order, each formed as in the single-command tests
    // above.
    jobSetup(s);
    EXPECT_EQ(output(), "SIZE 50.8 mm, 25.4 mm\r\nBLINE 2.0 mm, 0.0 mm\r\nREFERENCE 0,0\r\nDIRECTION 1,0\r\n"
                        "SPEED 3\r\nDENSITY 12\r\nSET RIBBON ON\r\nOFFSET 0.0 mm\r\n"
                        "SET TEAR OFF\r\nSET PEEL ON\r\nSET CUTTER OFF\r\n");

    // The zeroed record of a job without PPD: a gap of 0 still writes the plain gap line.
    Settings empty = {};
    // The log is captured and discarded; only the stream bytes are checked. Empty MediaMethod and
    // PostAction write no lines, and an empty speed drops SPEED while darkness 0 still writes
    // DENSITY 0.
    testing::internal::CaptureStderr();
    jobSetup(empty);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(output(), "SIZE 0.0 mm, 0.0 mm\r\nGAP 0, 0\r\nREFERENCE 0,0\r\nDIRECTION 0,0\r\nDENSITY 0\r\nOFFSET 0.0 mm\r\n");
}

// One raw bitmap case: width and height in dots, bytes per source row (which may exceed the
// width), one byte per dot, the offsets set through offsetX/offsetY, and the packed bytes expected
// between the head and the CRLF.
struct BitmapCase {
    const char* name;
    size_t width;
    size_t height;
    size_t bytesPerLine;
    std::vector<uint8_t> pixels; // 0 = a printed dot
    int offX;
    int offY;
    std::string data;
};

TEST_F(Tspl, RawBitmapPacking)
{
    // An 8 by 2 checkerboard: row 0 starts dark and row 1 starts light.
    const std::vector<uint8_t> checker8x2 = {0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0};
    // Packing turns a dark dot (0) into bit 1 and every other value used here (1, 9, 200, 255)
    // into bit 0, most significant bit first, and sets the unused bits of a row's last byte to 1.
    // For example, row {0, 9, 0} gives 101 plus five pad ones, which is 0xBF.
    const BitmapCase cases[] = {
        {"all dark", 10, 2, 10, std::vector<uint8_t>(20, 0), 0, 0, "\xFF\xFF\xFF\xFF"},
        {"all light, pad bits 1", 10, 2, 10, std::vector<uint8_t>(20, 255), 0, 0, std::string("\x00\x3F\x00\x3F", 4)},
        {"checker", 8, 2, 8, checker8x2, 0, 0, "\xAA\x55"},
        {"shift right", 8, 2, 8, checker8x2, 1, 0, "\xD5\xAA"},
        {"shift left", 8, 2, 8, checker8x2, -1, 0, "\x55\xAB"},
        {"shift down", 8, 2, 8, checker8x2, 0, 1, "\xFF\xAA"},
        {"shift up", 8, 2, 8, checker8x2, 0, -1, "\x55\xFF"},
        {"shifted out", 3, 1, 3, std::vector<uint8_t>(3, 255), 5, 0, "\xFF"},
        {"row stride beyond width", 3, 2, 4, {0, 9, 0, 0, 9, 0, 9, 9}, 0, 0, "\xBF\x5F"},
        {"one dot wide", 1, 3, 1, {0, 200, 0}, 0, 0, "\xFF\x7F\xFF"},
    };
    // The offsets go through createOffsetImage, whose uncovered dots are 0 and so print dark.
    // Checker row 0 moved right by one reads 0, 0, 1, 0, 1, 0, 1, 0, which packs to 11010101, or
    // 0xD5.
    for (const BitmapCase& c : cases) {
        offsetX = c.offX;
        offsetY = c.offY;
        // The arguments are the dots, bytes per line, height and width, in that order.
        printer.doPrintImage(c.pixels.data(), c.bytesPerLine, c.height, c.width);
        // The head gives the width in bytes, rounded up: (10 + 7) / 8 = 2 for a 10-dot row. The
        // trailing 0 is the raw mode, against 6 in the zipped test.
        const std::string head = "BITMAP 0,0," + std::to_string((c.width + 7) / 8) + "," + std::to_string(c.height) +
                                 ",0,";
        EXPECT_EQ(output(), head + c.data + "\r\nPRINT 1,1\r\n") << c.name;
    }
}

TEST_F(Tspl, PrintTakesCopiesFromPageHeader)
{
    // Copies come from NumCopies in the page header: 3 here gives PRINT 1,3, where the tests
    // without a header get PRINT 1,1. Eight zero dots pack to the single dark byte 0xFF.
    cups_page_header2_t header = {};
    header.NumCopies = 3;
    printer.setPageHeader(&header);
    const uint8_t pixels[8] = {};
    printer.doPrintImage(pixels, 8, 1, 8);
    EXPECT_EQ(output(), "BITMAP 0,0,1,1,0,\xFF\r\nPRINT 1,3\r\n");
}

TEST_F(Tspl, OffsetImageCopiesOnlyCoveredPart)
{
    // A 3 by 2 page with stride 3. Positive offsets move it right and down, and every byte the
    // moved page does not cover is 0, so a shift by the full width (3) or height (2) leaves only
    // zeros. With -1, -1, row 0 takes row 1 moved left, {5, 6, 0}, and row 1 is all zero.
    const std::vector<uint8_t> page = {1, 2, 3, 4, 5, 6};
    struct Case {
        int offX;
        int offY;
        std::vector<uint8_t> expected;
    } cases[] = {
        {0, 0, {1, 2, 3, 4, 5, 6}}, {1, 0, {0, 1, 2, 0, 4, 5}}, {-2, 0, {3, 0, 0, 6, 0, 0}},
        {0, 1, {0, 0, 0, 1, 2, 3}}, {-1, -1, {5, 6, 0, 0, 0, 0}}, {3, 0, {0, 0, 0, 0, 0, 0}},
        {0, -2, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        unsigned char* shifted = printer.createOffsetImage(page.data(), 3, 2, 3, c.offX, c.offY);
        ASSERT_NE(shifted, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(shifted, shifted + 6), c.expected) << c.offX << "," << c.offY;
        // The result is a new[] array owned by the caller.
        delete[] shifted;
    }
}

// Inflates into a buffer 16 bytes larger than expected, so a slightly longer result still shows up
// in the mismatch. Any uncompress failure, including a result too large for the buffer, returns a
// marker string that makes the comparison fail readably.
std::string inflate(const std::string& stream, size_t expectedSize)
{
    std::vector<Bytef> out(expectedSize + 16);
    uLongf length = out.size();
    if (uncompress(out.data(), &length, reinterpret_cast<const Bytef*>(stream.data()), stream.size()) != Z_OK)
        return "<not a zlib stream>";
    return std::string(reinterpret_cast<char*>(out.data()), length);
}

TEST_F(Tspl, ZippedBitmapIsZlibInBase64)
{
    // Zipped mode sends the packed rows through zlib and then Base64, and marks the BITMAP head
    // with mode 6.
    printer.setZipped(1);
    const std::vector<uint8_t> light(20, 255);
    testing::internal::CaptureStderr();
    printer.doPrintImage(light.data(), 10, 2, 10);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string out = output();
    const std::string head = "BITMAP 0,0,2,2,6,";
    const std::string tail = "\r\nPRINT 1,1\r\n";
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
    // The prefix and suffix are checked before slicing, so a short output fails here instead of
    // making substr throw.
    ASSERT_GE(out.size(), head.size() + tail.size());
    ASSERT_EQ(out.substr(out.size() - tail.size()), tail);
    const std::string text = out.substr(head.size(), out.size() - head.size() - tail.size());
    // Padded Base64: the length is a multiple of 4, and only the standard alphabet and '=' appear.
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const std::string stream = filtertest::decodeBase64(text);
    // In a zlib header, the low four bits of the first byte give the compression method, and 8 is
    // deflate.
    EXPECT_EQ(static_cast<unsigned char>(stream[0]) & 0x0F, 8) << "zlib header with deflate";
    // Inflated, the stream gives the same 4 packed bytes as the raw all-light case: two rows of 2
    // bytes each, with pad bits 1.
    EXPECT_EQ(inflate(stream, 4), std::string("\x00\x3F\x00\x3F", 4));
    // The log shows the buffer sized by compressBound for the 4 packed bytes, then the real
    // compressed size, then the Base64 length.
    EXPECT_NE(log.find("DEBUG:Zipped buffer size: " + std::to_string(compressBound(4)) + "\n"), std::string::npos);
    EXPECT_NE(log.find("DEBUG:Zipped buffer size: " + std::to_string(stream.size()) + "\n"), std::string::npos);
    EXPECT_NE(log.find("DEBUG:Base64 buffer size: " + std::to_string(text.size()) + "\n"), std::string::npos);
}

// Replaces the compression buffer allocator; every request fails.
void* failingAllocator(size_t)
{
    return nullptr;
}

TEST_F(Tspl, NoPrintWithoutItsBitmapWhenCompressionBuffersFail)
{
    printer.setZipped(1);
    morelCompressBufferAllocator = &failingAllocator;
    const std::vector<uint8_t> dark(20, 0);
    testing::internal::CaptureStderr();
    printer.doPrintImage(dark.data(), 10, 2, 10);
    const std::string log = testing::internal::GetCapturedStderr();
    // When the buffers cannot be had, neither the BITMAP head nor PRINT is written, and an ERROR
    // line goes to stderr.
    EXPECT_EQ(output(), "");
    EXPECT_NE(log.find("ERROR:"), std::string::npos) << log;

    // The raw mode does not need those buffers.
    printer.setZipped(0);
    // The failing allocator is still installed here; TearDown puts malloc back.
    printer.doPrintImage(dark.data(), 10, 2, 10);
    EXPECT_EQ(output(), "BITMAP 0,0,2,2,0,\xFF\xFF\xFF\xFF\r\nPRINT 1,1\r\n");
}

TEST(Base64, EncodeKnownVectors)
{
    // The last two vectors reach both ends of the alphabet: every 6-bit group of FB EF BE is 62
    // ('+'), and every group of FF FF FF is 63 ('/').
    const TextCase cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xEF\xBE", "++++"},
        {"\xFF\xFF\xFF", "////"},
    };
    for (const TextCase& c : cases) {
        const std::string input = c.text;
        // Room for the padded text plus a terminator, pre-filled with 'x' so that STREQ proves the
        // encoder writes the NUL itself; the return value excludes it. For "foob": 4 * ((4 + 2) /
        // 3) + 1 = 9 bytes for "Zm9vYg==".
        std::vector<char> out(4 * ((input.size() + 2) / 3) + 1, 'x');
        const unsigned n =
            base64_encode(reinterpret_cast<const unsigned char*>(input.data()), static_cast<unsigned>(input.size()),
                          out.data());
        EXPECT_EQ(n, strlen(c.out));
        EXPECT_STREQ(out.data(), c.out);
    }
}

TEST(Base64, DecodeRules)
{
    // Decoding returns the byte count, and padding lowers it: Zg== gives 1. A length that is not a
    // multiple of 4, a character outside the alphabet, or empty input all give 0.
    struct Case {
        const char* text;
        unsigned count;
        const char* bytes;
    } cases[] = {
        {"Zm9vYmFy", 6, "foobar"}, {"Zg==", 1, "f"}, {"Zm8=", 2, "fo"}, {"Zm9vY", 0, ""},
        {"Zm9*", 0, ""},           {"", 0, ""},      {"////", 3, "\xFF\xFF\xFF"},
    };
    for (const Case& c : cases) {
        // 16 bytes is more than any case decodes into.
        unsigned char out[16] = {};
        const unsigned n = base64_decode(c.text, static_cast<unsigned>(strlen(c.text)), out);
        EXPECT_EQ(n, c.count) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), std::string(c.bytes, c.count)) << c.text;
    }
}

} // namespace
