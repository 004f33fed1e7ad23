// End-to-end runs of the built filter on raster files written with libcupsimage.
#include <gtest/gtest.h>

#include <cstddef>
#include <regex>
#include <thread>

#include <sys/socket.h>

#include <zlib.h>

#include "tests/filter/filter_harness.h"

using namespace filtertest;

namespace {

const std::string kData = FILTER_TEST_DATA;
const std::string kLabelPpd = kData + "/label.ppd";

// Setup lines of label.ppd's defaults for a page of the given SIZE text.
std::string defaultSetup(const std::string& size)
{
    return "SIZE " + size + "\r\n" + "GAP 3.0 mm, 0.0 mm\r\n" + "REFERENCE 0,0\r\n" + "DIRECTION 0,0\r\n" +
           "SPEED 4\r\n" + "DENSITY 8\r\n" + "SET RIBBON OFF\r\n" + "OFFSET 0.0 mm\r\n" +
           "SET TEAR ON\r\nSET PEEL OFF\r\nSET CUTTER OFF\r\n";
}

std::string rawBitmap(int widthBytes, int height, const std::string& data, int copies = 1)
{
    return "BITMAP 0,0," + std::to_string(widthBytes) + "," + std::to_string(height) + ",0," + data + "\r\n" +
           "PRINT 1," + std::to_string(copies) + "\r\n";
}

// 10 x 2 dots at 203 dpi: SIZE 1.3 mm, 0.3 mm.
const std::string kTinySetup = defaultSetup("1.3 mm, 0.3 mm");
const std::string kTinyDark = rawBitmap(2, 2, std::string(4, '\xFF'));

std::vector<std::string> errorLines(const std::string& err)
{
    std::vector<std::string> lines;
    for (const std::string& l : splitLines(err)) {
        if (l.rfind("ERROR", 0) == 0 || l.rfind("CRIT:", 0) == 0)
            lines.push_back(l);
    }
    return lines;
}

struct OptionBitmap {
    const char* options;
    std::string data;
};

class FilterJob : public ::testing::Test {
protected:
    // Runs the one-page raster once per option text; each job is exact down to its bitmap.
    void expectBitmaps(const std::vector<OptionBitmap>& cases, const std::string& setup, int widthBytes, int height)
    {
        for (const OptionBitmap& c : cases) {
            const RunResult r = box.runJob(c.options, kLabelPpd, raster);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, jobPreamble() + setup + "CLS\r\n" + rawBitmap(widthBytes, height, c.data)) << c.options;
        }
    }

    Sandbox box;
    std::string raster = box.path("job.ras");
};

TEST_F(FilterJob, TinyBlackPageGivesExactJob)
{
    writeRaster(raster, {grayPage(10, 2, 0)});
    const RunResult r = box.runJob("", kLabelPpd, raster);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, jobPreamble() + kTinySetup + "CLS\r\n" + kTinyDark);
    EXPECT_TRUE(errorLines(r.err).empty()) << r.err;
}

// cupsd reads the filter's stderr line by line from a pipe: each line should come in one
// write. On a packet socket every write arrives as a packet of its own.
TEST_F(FilterJob, EachLogLineIsOneWrite)
{
    writeRaster(raster, {grayPage(10, 2, 0), grayPage(10, 2, 0x80)});
    const RunResult piped = box.runJob("", kLabelPpd, raster);
    ASSERT_EQ(piped.status, 0) << piped.err;

    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    std::vector<std::string> writes;
    std::thread reader([&] {
        char packet[65536];
        ssize_t got;
        while ((got = recv(ends[0], packet, sizeof packet, 0)) > 0)
            writes.emplace_back(packet, static_cast<size_t>(got));
    });
    Sandbox other; // its own dump folder: no dump of the first run is in the way
    const std::string otherRaster = other.path("job.ras");
    writeRaster(otherRaster, {grayPage(10, 2, 0), grayPage(10, 2, 0x80)});
    const RunResult r = other.runJobErrTo("", kLabelPpd, otherRaster, ends[1]);
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, piped.out);

    std::string joined;
    for (const std::string& w : writes) {
        joined += w;
        EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1) << w;
        EXPECT_EQ(w.back(), '\n') << w;
    }
    // Buffer addresses differ from run to run.
    const std::regex address("address: (0x)?[0-9a-f]+");
    EXPECT_EQ(std::regex_replace(joined, address, "address: X"), std::regex_replace(piped.err, address, "address: X"))
        << "the lines and their order are those of a run into a pipe";
    EXPECT_GE(writes.size(), 30u);
}

TEST_F(FilterJob, RasterFromStandardInputWithFiveArguments)
{
    writeRaster(raster, {grayPage(10, 2, 0)});
    const RunResult r = box.run({"1", "user", "title", "1", ""}, kLabelPpd, raster);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, jobPreamble() + kTinySetup + "CLS\r\n" + kTinyDark);
}

TEST_F(FilterJob, ClsOnFirstPageOnlyAndCopiesPerPage)
{
    writeRaster(raster, {grayPage(10, 2, 0), grayPage(8, 1, 255, 203, 3), grayPage(10, 2, 0, 203, 2)});
    const RunResult r = box.runJob("", kLabelPpd, raster);
    EXPECT_EQ(r.status, 0) << r.err;
    // 8 x 1 dots: 1.0 mm x 0.1 mm; all light, so every bit is 0.
    EXPECT_EQ(r.out, jobPreamble() + kTinySetup + "CLS\r\n" + kTinyDark + defaultSetup("1.0 mm, 0.1 mm") +
                         rawBitmap(1, 1, std::string(1, '\0'), 3) + kTinySetup +
                         rawBitmap(2, 2, std::string(4, '\xFF'), 2));
}

TEST_F(FilterJob, PageSizeComesFromRasterHeader)
{
    writeRaster(raster, {grayPage(812, 1218, 255)});
    const RunResult r = box.runJob("PageSize=w144h72", kLabelPpd, raster);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string expectedHead = jobPreamble() + defaultSetup("101.6 mm, 152.4 mm") + "CLS\r\n" + "BITMAP 0,0,102,1218,0,";
    EXPECT_EQ(r.out.substr(0, expectedHead.size()), expectedHead);
    EXPECT_EQ(r.out.size(), expectedHead.size() + 102 * 1218 + strlen("\r\nPRINT 1,1\r\n"));
    EXPECT_TRUE(hasLine(r.err, "DEBUG:pageWidth: 101.599998,pageHeight: 152.399994")) << r.err;
}

TEST_F(FilterJob, OptionTextsGiveSetupLines)
{
    writeRaster(raster, {grayPage(10, 2, 0)});
    const struct {
        const char* options;
        std::string setup;
    } cases[] = {
        {"PaperType=LabelMark GapsHeight=2 Origin=Rotation180 PrintSpeed=Normal Darkness=31 MediaMethod=Transfer "
         "PostAction=PartialCut",
         "SIZE 1.3 mm, 0.3 mm\r\nBLINE 2.0 mm, 0.0 mm\r\nREFERENCE 0,0\r\nDIRECTION 1,0\r\nSET RIBBON ON\r\n"
         "OFFSET 0.0 mm\r\nSET TEAR OFF\r\nSET PEEL OFF\r\nSET CUTTER ON\r\n"},
        // Unknown options and choices keep the PPD's defaults.
        {"Bogus=1 HalftoneType=Nope Darkness=99 PaperType=Glossy PageSize=Huge PostAction stray=", kTinySetup},
    };
    for (const auto& c : cases) {
        const RunResult r = box.runJob(c.options, kLabelPpd, raster);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, jobPreamble() + c.setup + "CLS\r\n" + kTinyDark) << c.options;
    }
}

TEST_F(FilterJob, ZippedBitmapInflatesToRawBitmap)
{
    // 12 x 3 dots, columns alternately dark and light: rows 0xAA 0xAF (4 pad bits set).
    RasterPage page{pageHeader(12, 3), {}};
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 12; ++x)
            page.pixels.push_back(x % 2 == 0 ? 0 : 255);
    }
    writeRaster(raster, {page});
    const RunResult r = box.runJob("ZIP=True", kLabelPpd, raster);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = jobPreamble() + defaultSetup("1.5 mm, 0.4 mm") + "CLS\r\nBITMAP 0,0,2,3,6,";
    const std::string tail = "\r\nPRINT 1,1\r\n";
    ASSERT_GT(r.out.size(), head.size() + tail.size());
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    ASSERT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    const std::string text = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
    const std::string stream = decodeBase64(text);
    unsigned char raw[64];
    uLongf length = sizeof raw;
    ASSERT_EQ(uncompress(raw, &length, reinterpret_cast<const Bytef*>(stream.data()), stream.size()), Z_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), length), "\xAA\xAF\xAA\xAF\xAA\xAF");
}

TEST_F(FilterJob, MirrorNegativeAndBrightness)
{
    // 10 x 1 dots: three dark dots on the left, then light; pad bits are the last 6 of byte 2.
    RasterPage page{pageHeader(10, 1), {0, 0, 0, 255, 255, 255, 255, 255, 255, 255}};
    writeRaster(raster, {page});
    expectBitmaps({{"", std::string("\xE0\x3F", 2)},
                   {"MirrorImage=TRUE", std::string("\x01\xFF", 2)},
                   {"MirrorImage=On", std::string("\xE0\x3F", 2)},
                   {"NegativeImage=True", std::string("\x1F\xFF", 2)},
                   {"NegativeImage=True MirrorImage=1", std::string("\xFE\x3F", 2)}},
                  defaultSetup("1.3 mm, 0.1 mm"), 2, 1);

    // Brightness moves the levels by 5 per step before the threshold at 128.
    RasterPage levels{pageHeader(8, 1), {0, 100, 110, 128, 129, 150, 200, 255}};
    writeRaster(raster, {levels});
    expectBitmaps({{"", "\xF0"},                               // 0, 100, 110, 128 dark
                   {"Brightness=10", "\x80"},                  // +50: only 0 -> 50 stays dark
                   {"Brightness=150", std::string(1, '\0')},   // clamped to 100: +500 makes all light
                   {"Brightness=-20", "\xFE"}},                // -100: only 255 -> 155 stays light
                  defaultSetup("1.0 mm, 0.1 mm"), 1, 1);
}

TEST_F(FilterJob, PageOffsetsShiftTheBitmap)
{
    // 8 x 2 light page with one dark dot at (0, 0); 0.25 mm at 203 dpi (8 dots per mm) is 2 dots.
    RasterPage page{pageHeader(8, 2), std::vector<uint8_t>(16, 255)};
    page.pixels[0] = 0;
    writeRaster(raster, {page});
    expectBitmaps({{"", std::string("\x80\x00", 2)},
                   // The uncovered columns and rows stay 0 and so become 1 bits.
                   {"PageOffsetX=0.25", std::string("\xE0\xC0", 2)},
                   {"PageOffsetX=0 PageOffsetY=Custom.0.125", std::string("\xFF\x80", 2)},
                   {"PageOffsetY=0.125", std::string("\x80\x00", 2)}},
                  defaultSetup("1.0 mm, 0.3 mm"), 1, 2);
}

TEST_F(FilterJob, RecordFileGetsTheSameBytes)
{
    writeRaster(raster, {grayPage(10, 2, 0), grayPage(10, 2, 255)});
    const RunResult r = box.runJob("RecordPrinterCommands=1", kLabelPpd, raster);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string recordName;
    for (const std::string& name : listDir(box.dir())) {
        if (std::regex_match(name, std::regex("rec-20[0-9]{12}\\.bin")))
            recordName = name;
    }
    ASSERT_FALSE(recordName.empty()) << "no record file in the working directory";
    EXPECT_TRUE(hasLine(r.err, "DEBUG:Filter data output to: " + recordName)) << r.err;
    EXPECT_EQ(readFile(box.path(recordName)), r.out);
    EXPECT_EQ(r.out.substr(0, 64), jobPreamble());
}

TEST_F(FilterJob, RecordFileThatCannotBeOpenedIsLeftOut)
{
    std::string ppd = readFile(kLabelPpd);
    const std::string attr = "*morelFilterOutputFile: \"rec\"";
    ppd.replace(ppd.find(attr), attr.size(), "*morelFilterOutputFile: \"" + box.path("missing/rec") + "\"");
    writeFile(box.path("record.ppd"), ppd);
    writeRaster(raster, {grayPage(10, 2, 0)});
    const RunResult r = box.runJob("RecordPrinterCommands=1", box.path("record.ppd"), raster);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, jobPreamble() + kTinySetup + "CLS\r\n" + kTinyDark);
    EXPECT_NE(r.err.find("DEBUG:Filter data output to: " + box.path("missing/rec-")), std::string::npos) << r.err;
}

TEST_F(FilterJob, UsageWithFewerThanFiveJobArguments)
{
    const std::string usage = "rastertomoreltspl2 v3.13.32\n\nUsage:\n\n"
                              "    rastertomoreltspl2 job_id user title copyies options [file]\n\n";
    const std::vector<std::vector<std::string>> argLists = {
        {}, {"1"}, {"1", "user"}, {"1", "user", "title"}, {"1", "user", "title", "1"}};
    for (const auto& args : argLists) {
        const RunResult r = box.run(args, kLabelPpd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(FilterJob, RasterFileThatCannotBeOpened)
{
    const RunResult r = box.run({"1", "user", "title", "1", "", box.path("no-such.ras")}, kLabelPpd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ERROR: Unable to open raster file - ");
    EXPECT_EQ(r.out, "");
}

TEST_F(FilterJob, NoPaperSizeEndsBeforeOutput)
{
    writeRaster(raster, {grayPage(10, 2, 0)});
    const std::string ppds[] = {"", kData + "/nodimension.ppd", box.path("absent.ppd")};
    for (const std::string& ppd : ppds) {
        const RunResult r = box.runJob("", ppd, raster);
        EXPECT_EQ(r.status, 1) << ppd;
        EXPECT_EQ(r.out, "") << ppd;
        const std::string last = "ERROR: Paper size must not less than 1.0 : (0.000000, 0.000000)\n";
        ASSERT_GE(r.err.size(), last.size()) << ppd;
        EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << ppd;
    }
}

struct StreamCase {
    const char* name;
    std::vector<RasterPage> pages;
    cups_mode_t mode;
    long cutBytes;       // bytes cut from the end of the file
    int status;
    int printedPages;    // leading tiny dark pages that print in full
    bool setupOfNextPage; // the failing page's setup lines are out already
    const char* error;   // expected start of the only error line, or empty
};

TEST_F(FilterJob, BadStreams)
{
    const RasterPage good = grayPage(10, 2, 0);
    RasterPage bpp1{pageHeader(10, 2), std::vector<uint8_t>(4, 0)};
    bpp1.header.cupsBitsPerPixel = 1;
    bpp1.header.cupsBitsPerColor = 1;
    bpp1.header.cupsBytesPerLine = 2;
    RasterPage bpp16{pageHeader(10, 2), std::vector<uint8_t>(40, 0)};
    bpp16.header.cupsBitsPerPixel = 16;
    bpp16.header.cupsBitsPerColor = 16;
    bpp16.header.cupsBytesPerLine = 20;
    RasterPage noBytes{pageHeader(10, 2), {}};
    noBytes.header.cupsBytesPerLine = 0;
    RasterPage huge{pageHeader(65536, 40000), {}};
    RasterPage tall{pageHeader(1, 0), {}};
    tall.header.cupsHeight = 0x80000000u;
    RasterPage narrowRows{pageHeader(10, 2), std::vector<uint8_t>(10, 0)};
    narrowRows.header.cupsBytesPerLine = 5;
    RasterPage noResolution = grayPage(10, 2, 0);
    noResolution.header.HWResolution[0] = 0;

    const StreamCase cases[] = {
        {"no pages", {}, CUPS_RASTER_WRITE, 0, 0, 0, false, ""},
        {"truncated header", {good}, CUPS_RASTER_WRITE, 20 + 1000, 0, 0, false, ""},
        {"truncated page", {good}, CUPS_RASTER_WRITE, 5, 1, 0, true, "ERROR:Truncated raster page 1"},
        {"page without pixels", {good, grayPage(10, 2, 0)}, CUPS_RASTER_WRITE, 20, 1, 1, true,
         "ERROR:Truncated raster page 2"},
        {"1 bit after good pages", {good, good, bpp1}, CUPS_RASTER_WRITE, 0, 1, 2, false,
         "ERROR:Unsupported bits per pixel : 1 ! Requires 8 bits per pixel!"},
        {"16 bits after good pages", {good, good, bpp16}, CUPS_RASTER_WRITE, 0, 1, 2, false,
         "ERROR:Unsupported bits per pixel : 16 ! Requires 8 bits per pixel!"},
        {"no bytes per line after good pages", {good, good, noBytes}, CUPS_RASTER_WRITE_COMPRESSED, 0, 0, 2, false,
         ""},
        {"more than 2^31 bytes", {good, huge}, CUPS_RASTER_WRITE, 0, 1, 1, false, "ERROR:Page too large"},
        {"2^31 rows", {tall}, CUPS_RASTER_WRITE, 0, 1, 0, false, "ERROR:Page too large"},
        {"rows narrower than the page", {narrowRows}, CUPS_RASTER_WRITE, 0, 1, 0, false,
         "ERROR:Invalid page header"},
        {"no resolution", {noResolution}, CUPS_RASTER_WRITE, 0, 1, 0, false, "ERROR:Invalid page header"},
    };
    for (const StreamCase& c : cases) {
        writeRaster(raster, c.pages, c.mode);
        if (c.cutBytes > 0) {
            struct stat st;
            ASSERT_EQ(stat(raster.c_str(), &st), 0);
            ASSERT_EQ(truncate(raster.c_str(), st.st_size > c.cutBytes ? st.st_size - c.cutBytes : 4), 0);
        }
        const RunResult r = box.runJob("", kLabelPpd, raster);
        EXPECT_FALSE(r.timedOut) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        std::string expected = jobPreamble();
        for (int i = 0; i < c.printedPages; ++i)
            expected += kTinySetup + (i == 0 ? "CLS\r\n" : "") + kTinyDark;
        if (c.setupOfNextPage)
            expected += kTinySetup + (c.printedPages == 0 ? "CLS\r\n" : "");
        EXPECT_EQ(r.out, expected) << c.name;
        const std::vector<std::string> errors = errorLines(r.err);
        if (c.error[0] == '\0') {
            EXPECT_TRUE(errors.empty()) << c.name << "\n" << r.err;
        } else {
            ASSERT_EQ(errors.size(), 1u) << c.name << "\n" << r.err;
            EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << c.name << ": " << errors[0];
        }
    }
}

TEST_F(FilterJob, PageOneDotWideAndVeryTall)
{
    // Processed rows of such a page are 4 bytes, four times the page's own rows.
    RasterPage page{pageHeader(1, 100000), std::vector<uint8_t>(100000, 255)};
    // 5 in long at this vertical resolution, so that it fits the PPD's longest medium.
    page.header.HWResolution[1] = 20000;
    for (size_t y = 0; y < page.pixels.size(); y += 2)
        page.pixels[y] = 0;
    writeRaster(raster, {page});
    for (const char* halftone : {"None", "Tattoo"}) {
        const RunResult r = box.runJob(std::string("HalftoneType=") + halftone, kLabelPpd, raster);
        EXPECT_EQ(r.status, 0) << halftone << r.err;
        const std::string head = "BITMAP 0,0,1,100000,0,";
        const size_t at = r.out.find(head);
        ASSERT_NE(at, std::string::npos) << halftone;
        const std::string data = r.out.substr(at + head.size(), 100000);
        if (std::string(halftone) == "None") {
            for (size_t y = 0; y < 4; ++y)
                EXPECT_EQ(static_cast<unsigned char>(data[y]), y % 2 == 0 ? 0xFF : 0x7F) << y;
        }
        EXPECT_EQ(r.out.substr(at + head.size() + 100000), "\r\nPRINT 1,1\r\n") << halftone;
    }
}

// Enum fields of the header carry whatever 32-bit value the stream holds.
TEST_F(FilterJob, HeaderEnumFieldsOutOfRangeAreLoggedAsNumbers)
{
    // libcups writes no such header, so the value goes into the written stream's header bytes.
    // (A page whose colour order is out of range is refused, see test_filter_hostile.cpp.)
    writeRaster(raster, {grayPage(10, 2, 0)});
    const uint32_t space = 4000000000u;
    const int fd = open(raster.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const off_t sync = 4;
    EXPECT_EQ(pwrite(fd, &space, 4, sync + offsetof(cups_page_header2_t, cupsColorSpace)), 4);
    close(fd);
    const RunResult r = box.runJob("", kLabelPpd, raster);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, jobPreamble() + kTinySetup + "CLS\r\n" + kTinyDark);
    EXPECT_TRUE(hasLine(r.err, "DEBUG:header.cupsColorSpace:-294967296")) << r.err;
}

// The largest page the filter takes, claimed by a header without its pixels.
TEST_F(FilterJob, LargestPageWithoutPixelsFails)
{
    RasterPage page{pageHeader(46340, 46340), {}};
    writeRaster(raster, {page});
    const RunResult r = box.runJob("", kLabelPpd, raster);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.find("BITMAP"), std::string::npos);
    EXPECT_EQ(r.out.find("PRINT"), std::string::npos);
}

// A page that cannot be made into an image gets no bitmap and no PRINT; the job goes on,
// and then ends with status 1.
TEST_F(FilterJob, PageThatCannotBeProcessedIsSkipped)
{
    RasterPage empty{pageHeader(0, 2), std::vector<uint8_t>(20, 0)};
    empty.header.cupsBytesPerLine = 10;
    writeRaster(raster, {empty, grayPage(10, 2, 0)});
    const RunResult r = box.runJob("", kLabelPpd, raster);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, jobPreamble() + defaultSetup("0.0 mm, 0.3 mm") + "CLS\r\n" + kTinySetup + kTinyDark);
    EXPECT_EQ(errorLines(r.err), (std::vector<std::string>{"CRIT:cximage.CreateFromArray with grey failed!",
                                                           "ERROR:printImage: pimage is NULL, unable to print the image"}));
}

TEST_F(FilterJob, PageProcessLogLinesOnTheTattooPath)
{
    writeRaster(raster, {grayPage(10, 2, 0)});
    const RunResult r = box.runJob("HalftoneType=Tattoo Brightness=10 MirrorImage=TRUE NegativeImage=True", kLabelPpd,
                                   raster);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (const std::string& line : splitLines(r.err)) {
        if (line.rfind("DEBUG:PageProcess:", 0) == 0)
            lines.push_back(line);
    }
    const std::vector<std::string> expected = {
        "DEBUG:PageProcess: WQ dithering is enabled",
        "DEBUG:PageProcess: Successfully created CxImage from array with stride 10",
        "DEBUG:PageProcess: Adjusted brightness to 50 and contrast to 0",
        "DEBUG:PageProcess: Mirrored the image",
        "DEBUG:PageProcess: Copied pixels to the output buffer for WQ dithering, with stride 10, EffWidth 12",
        "DEBUG:PageProcess: Applied WQ dithering with stride 12, width 10",
        "DEBUG:PageProcess: Successfully created a new CxImage from WQ dithered data",
        "DEBUG:PageProcess: negativePrint_ 1",
        "DEBUG:PageProcess: Inverting the image for negative print",
        "DEBUG:PageProcess: Filled the output buffer with processed pixels, length: 24",
    };
    EXPECT_EQ(lines, expected);
}

// A job's standard error as the log function writes it, for one tiny page.
TEST_F(FilterJob, LogLinesOfOneJob)
{
    writeRaster(raster, {grayPage(10, 2, 0)});
    const RunResult r = box.runJob("", kLabelPpd, raster);
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> expected = {
        "DEBUG:PageSizeName: w288h432",
        "DEBUG:Custom Size: (288.000000,432.000000,0.000000,0.000000,288.000000,432.000000)",
        "DEBUG:Set page size: width 101.606400 mm, height 152.409607 mm",
        "DEBUG:settings->Resolution:203dpi",
        "DEBUG:settings->MediaMethod:Direct",
        "DEBUG:settings->PaperType:LabelGaps",
        "DEBUG:settings->GapsHeight:3",
        "DEBUG:settings->PostAction:TearOff",
        "DEBUG:settings->Occurrence:Job",
        "DEBUG:settings->Origin:Normal",
        "DEBUG:settings->MirrorImage:0",
        "DEBUG:settings->NegativeImage:0",
        "DEBUG:settings->ZippedImage:0",
        "DEBUG:settings->PrintSpeed:4",
        "DEBUG:settings->Darkness:8",
        "DEBUG:settings->halftoneType:0",
        "DEBUG:settings->DirectBuffer:0",
        "DEBUG:settings->StoredGraphics:0",
        "DEBUG:settings->OptionDisplayUnit:0",
        "DEBUG:settings->PageSize:w288h432",
        "DEBUG:settings->pageWidth:101.606400",
        "DEBUG:settings->pageHeight:152.409607",
        "DEBUG:pageWidth: 1.251232,pageHeight: 0.250246",
        "DEBUG:PAGE: 1 1",
        "",
        "DEBUG:header.HWResolution[0]:203",
        "",
        "DEBUG:header.HWResolution[1]:203",
        "DEBUG:header.cupsWidth:10",
        "DEBUG:header.cupsHeight:2",
        "DEBUG:header.cupsMediaType:0",
        "DEBUG:header.cupsBitsPerColor:8",
        "DEBUG:header.cupsBitsPerPixel:8",
        "DEBUG:header.cupsBytesPerLine:10",
        "DEBUG:header.cupsColorOrder:0",
        "DEBUG:header.cupsColorSpace:0",
        "DEBUG:header.cupsCompression:0",
        "DEBUG:header.cupsRowCount:0",
        "DEBUG:header.cupsRowFeed:0",
        "DEBUG:header.cupsRowStep:0",
        "DEBUG:printImage: Start processing image, input width: 10, height: 2, bytes per line: 10",
        "DEBUG:printImage: Saving original image, file path will be generated based on time",
        "DEBUG:printImage: Memory for processing result allocated successfully, size: 20 bytes",
        "DEBUG:PageProcess: WQ dithering is disabled",
        "DEBUG:PageProcess: Successfully created CxImage from array with stride 10",
        "DEBUG:PageProcess: Applied default dithering and increased bit depth",
        "DEBUG:PageProcess: negativePrint_ 0",
        "DEBUG:PageProcess: Filled the output buffer with processed pixels, length: 24",
        "~DEBUG:printImage: Processed image information - pointer address: [0-9]+, width: 10, height: 2, "
        "bytes per line: 10, number of top blank lines: 0, number of bottom blank lines: 0, adjusted height: 2",
        "DEBUG:printImage: Saving processed image, file path will be generated based on time",
        "DEBUG:printImage: Starting to print the processed image",
        "~DEBUG:printImage: Freed the memory for processing result, address: 0x[0-9a-f]+",
        "DEBUG:printImage: Image processing completed",
    };
    std::vector<std::string> actual;
    for (const std::string& line : splitLines(r.err)) {
        if (line.rfind("MorelPrinter::saveImage:", 0) != 0 || !Sandbox::isolation().spool)
            actual.push_back(line);
    }
    ASSERT_EQ(actual.size(), expected.size()) << r.err;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i][0] == '~')
            EXPECT_TRUE(std::regex_match(actual[i], std::regex(expected[i].substr(1)))) << actual[i];
        else
            EXPECT_EQ(actual[i], expected[i]);
    }
}

} // namespace
