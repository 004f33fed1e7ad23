// The TSPL decoder on hand-written jobs: setup lines, raw and compressed
// BITMAP, copies, canvas semantics, and the errors a broken job must raise.
#include "tests/tools/common/ToolTest.h"
#include "tools/tspl/base64.h"
#include "tools/tspl/decoder.h"

#include <gtest/gtest.h>

using tooltest::Bytes;
using tooltest::bitmapRaw;
using tooltest::bitmapZip;
using tooltest::hexBytes;

namespace {

// Records everything the decoder reports.
struct Recorder : tspl::Listener {
    std::vector<std::string> commands;
    std::vector<tspl::Label> labels;
    std::vector<uint64_t> queries;
    std::vector<std::string> clips;  // "offset: dots in width x height"
    Bytes recorded;
    void command(uint64_t, const std::string& text) override { commands.push_back(text); }
    void label(const tspl::Label& l) override { labels.push_back(l); }
    void modelQuery(uint64_t offset) override { queries.push_back(offset); }
    void record(const uint8_t* d, size_t n) override { recorded.append(reinterpret_cast<const char*>(d), n); }
    void clipped(uint64_t offset, long dots, int width, int height) override {
        clips.push_back(std::to_string(offset) + ": " + std::to_string(dots) + " in " + std::to_string(width) +
                          " x " + std::to_string(height));
    }
};

// 25.4 dpi: one dot per millimetre, so SIZE gives the canvas in dots directly.
tspl::Options oneDotPerMm() {
    tspl::Options o;
    o.dpi = 25.4;
    return o;
}

struct Decoded {
    Recorder rec;
    bool ok = false;
    std::string error;
    uint64_t errorOffset = 0;
};

void decode(Decoded& d, const Bytes& job, size_t chunk = 0) {
    tspl::Decoder decoder(d.rec, oneDotPerMm());
    if (chunk == 0) chunk = job.size() ? job.size() : 1;
    for (size_t i = 0; i < job.size(); i += chunk) decoder.feed(job.substr(i, chunk));
    d.ok = decoder.finish();
    d.error = decoder.error();
    d.errorOffset = decoder.errorOffset();
}

std::vector<std::string> rowsOf(const tspl::Label& l) {
    std::vector<std::string> rows;
    for (int y = 0; y < l.height; ++y) {
        std::string row;
        for (int x = 0; x < l.width; ++x) row += l.dots[size_t(y * l.width + x)] ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

const Bytes kSetup =
    "SIZE 16.0 mm, 2.0 mm\r\nGAP 3.0 mm, 0.0 mm\r\nREFERENCE 0,0\r\nDIRECTION 0,0\r\nSPEED 4\r\n"
    "DENSITY 8\r\nSET RIBBON OFF\r\nOFFSET 0.0 mm\r\nSET TEAR OFF\r\nSET PEEL OFF\r\nSET CUTTER ON\r\n";

}  // namespace

// Every line form the filter writes is accepted and logged as it stands.
TEST(TsplDecoderSetup, AcceptsTheFilterLineForms) {
    const char* lines[] = {
        "SIZE 101.6 mm, 50.8 mm", "SIZE 4,2", "GAP 3.0 mm, 0.0 mm", "GAP 0, 0", "BLINE 3.0 mm, 0.0 mm",
        "REFERENCE 0,0", "DIRECTION 1,0", "DIRECTION 0", "SPEED 4", "SPEED 2.5", "DENSITY 0", "DENSITY 30",
        "SET RIBBON ON", "SET RIBBON OFF", "OFFSET 0.0 mm", "OFFSET -1.5 mm", "SET TEAR ON", "SET PEEL OFF",
        "SET CUTTER ON", "CLS",
    };
    for (const char* line : lines) {
        Decoded d;
        decode(d, Bytes(line) + "\r\n");
        EXPECT_TRUE(d.ok) << line << ": " << d.error;
        EXPECT_EQ(d.rec.commands, std::vector<std::string>{line});
    }
}

TEST(TsplDecoderSetup, LeadingLineFeedsAreCountedNotCommands) {
    Decoded d;
    decode(d, Bytes(64, '\n') + "CLS\r\n");
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rec.commands, (std::vector<std::string>{"(64 empty lines)", "CLS"}));
}

// A bad line stops the job with an error at the start of that line.
TEST(TsplDecoderErrors, RejectsUnknownAndMalformedLines) {
    struct Case {
        const char* line;
        const char* words;
    } cases[] = {
        {"FEED 10\r\n", "unknown command"},
        {"cls\r\n", "unknown command"},
        {"SET SPEED ON\r\n", "unknown command"},
        {"SIZE 101.6 mm\r\n", "malformed SIZE"},
        {"SIZE 0 mm, 50.8 mm\r\n", "malformed SIZE"},
        {"SIZE 1O1.6 mm, 50.8 mm\r\n", "malformed SIZE"},
        {"GAP 3.0 mm\r\n", "malformed GAP"},
        {"GAP -3.0 mm, 0.0 mm\r\n", "malformed GAP"},
        {"REFERENCE -1,0\r\n", "malformed REFERENCE"},
        {"DIRECTION 2,0\r\n", "malformed DIRECTION"},
        {"SPEED 0\r\n", "malformed SPEED"},
        {"SPEED Normal\r\n", "malformed SPEED"},
        {"DENSITY 31\r\n", "malformed DENSITY"},
        {"DENSITY -1\r\n", "malformed DENSITY"},
        {"SET RIBBON MAYBE\r\n", "malformed SET RIBBON"},
        {"SET CUTTER\r\n", "malformed SET CUTTER"},
        {"OFFSET mm\r\n", "malformed OFFSET"},
        {"CLS 1\r\n", "malformed CLS"},
        {"PRINT 0\r\n", "malformed PRINT"},
        {"PRINT 1,0\r\n", "malformed PRINT"},
        {"PRINT 1,1,1\r\n", "malformed PRINT"},
        {"BITMAP 0,0,2\r\n", "malformed BITMAP"},
        {"CLS\rSPEED 4\r\n", "malformed line"},
        {"   \r\n", "unknown command"},
    };
    const Bytes before = "SIZE 16.0 mm, 2.0 mm\r\nCLS\r\n";
    for (const Case& c : cases) {
        Decoded d;
        decode(d, before + c.line + "PRINT 1,1\r\n");
        EXPECT_FALSE(d.ok) << c.line;
        EXPECT_NE(d.error.find(c.words), std::string::npos) << c.line << " gave: " << d.error;
        if (std::string(c.words) != "malformed line") {
            EXPECT_EQ(d.errorOffset, before.size()) << c.line;
        }
        EXPECT_TRUE(d.rec.labels.empty()) << c.line;
    }
}

TEST(TsplDecoderErrors, PrintWithNothingToPrintIsAnError) {
    Decoded d;
    decode(d, "CLS\r\nPRINT 1,1\r\n");
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.errorOffset, 5u);
}

TEST(TsplDecoderErrors, UnterminatedLastLineIsAnError) {
    Decoded d;
    decode(d, "CLS\r\nPRINT 1,1");
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.errorOffset, 5u);
    EXPECT_NE(d.error.find("unterminated"), std::string::npos);
}

// A page 10 dots wide and 2 rows high: bytes FF FF per row are all white, 00 3F
// make the ten dots black and leave the six pad bits white.
TEST(TsplDecoderBitmap, ZeroBitsAreBlackDots) {
    struct Case {
        const char* name;
        Bytes rows;
        std::vector<std::string> expected;
    } cases[] = {
        {"all white", hexBytes({0xFF, 0xFF, 0xFF, 0xFF}), {"................", "................"}},
        {"ten black", hexBytes({0x00, 0x3F, 0x00, 0x3F}), {"##########......", "##########......"}},
        {"left-most dot in 0x80", hexBytes({0x7F, 0xFF, 0xFF, 0xFE}), {"#...............", "...............#"}},
    };
    for (const Case& c : cases) {
        for (bool zipped : {false, true}) {
            Decoded d;
            decode(d, kSetup + "CLS\r\n" + (zipped ? bitmapZip(0, 0, 2, 2, c.rows) : bitmapRaw(0, 0, 2, 2, c.rows)) +
                          "PRINT 1,1\r\n");
            ASSERT_TRUE(d.ok) << c.name << ": " << d.error;
            ASSERT_EQ(d.rec.labels.size(), 1u) << c.name;
            EXPECT_EQ(rowsOf(d.rec.labels[0]), c.expected) << c.name << (zipped ? " (mode 6)" : " (mode 0)");
        }
    }
}

// Raw data may hold any byte, line ends and command words included.
TEST(TsplDecoderBitmap, RawDataIsCountedNotParsed) {
    const Bytes rows = Bytes("\r\nPRINT 1,1\r\n", 13) + Bytes(3, '\n');  // 16 bytes: 8 x 2
    Decoded d;
    decode(d, "SIZE 64.0 mm, 2.0 mm\r\nCLS\r\n" + bitmapRaw(0, 0, 8, 2, rows) + "PRINT 1,1\r\n");
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.rec.labels.size(), 1u);
    EXPECT_EQ(d.rec.commands.back(), "PRINT 1,1");
    EXPECT_EQ(d.rec.commands[2], "BITMAP 0,0,8,2,0,<16 bytes>");
}

TEST(TsplDecoderBitmap, CompressedFormIsLoggedWithItsSizes) {
    const Bytes rows = hexBytes({0x00, 0x3F, 0x00, 0x3F});
    const Bytes b64 = tooltest::base64(tooltest::zlibCompress(rows));
    Decoded d;
    decode(d, kSetup + "CLS\r\n" + bitmapZip(0, 0, 2, 2, rows) + "PRINT 1,1\r\n");
    ASSERT_TRUE(d.ok) << d.error;
    const std::string expected = "BITMAP 0,0,2,2,6,<Base64 " + std::to_string(b64.size()) + " chars, zlib " +
                                 std::to_string(tooltest::zlibCompress(rows).size()) + " bytes, 4 bytes>";
    EXPECT_EQ(d.rec.commands[d.rec.commands.size() - 2], expected);
}

// The decoder keeps state across chunk borders: the same job in pieces of any
// size gives the same labels.
TEST(TsplDecoderBitmap, ChunkingDoesNotMatter) {
    Bytes rows;
    for (int i = 0; i < 2 * 40; ++i) rows += char(uint8_t(i * 37));
    const Bytes job = Bytes(64, '\n') + "SIZE 16.0 mm, 40.0 mm\r\nCLS\r\n" + bitmapRaw(0, 0, 2, 40, rows) +
                      "PRINT 1,1\r\n" + bitmapZip(0, 0, 2, 40, rows) + "PRINT 1,1\r\n";
    Decoded whole;
    decode(whole, job);
    ASSERT_TRUE(whole.ok) << whole.error;
    ASSERT_EQ(whole.rec.labels.size(), 2u);
    EXPECT_EQ(rowsOf(whole.rec.labels[0]), rowsOf(whole.rec.labels[1]));
    for (size_t chunk : {1, 3, 7, 64, 100}) {
        Decoded d;
        decode(d, job, chunk);
        ASSERT_TRUE(d.ok) << chunk << ": " << d.error;
        ASSERT_EQ(d.rec.labels.size(), 2u) << chunk;
        EXPECT_EQ(rowsOf(d.rec.labels[1]), rowsOf(whole.rec.labels[1])) << chunk;
        EXPECT_EQ(d.rec.commands, whole.rec.commands) << chunk;
    }
}

// Errors inside a BITMAP, each with the byte offset where it shows.
TEST(TsplDecoderErrors, BrokenBitmaps) {
    const Bytes before = "SIZE 16.0 mm, 2.0 mm\r\nCLS\r\n";
    const size_t at = before.size();
    const Bytes head = "BITMAP 0,0,2,2,6,";
    const Bytes rows = hexBytes({0x00, 0x3F, 0x00, 0x3F});
    const Bytes good64 = tooltest::base64(tooltest::zlibCompress(rows));
    Bytes badChar = good64;
    badChar[5] = '*';
    Bytes damaged = tooltest::zlibCompress(rows);
    damaged[3] = char(damaged[3] ^ 0x55);
    struct Case {
        const char* name;
        Bytes tail;
        const char* words;
        size_t offset;
    } cases[] = {
        {"truncated raw data", "BITMAP 0,0,2,2,0," + rows.substr(0, 3), "truncated BITMAP", at + 17 + 3},
        {"truncated head", "BITMAP 0,0,2,", "truncated BITMAP", at},
        {"truncated Base64", head + good64.substr(0, 8), "truncated BITMAP", at + head.size() + 8},
        {"raw data without line end", "BITMAP 0,0,2,2,0," + rows + "PRINT 1,1\r\n", "not followed by a line end",
         at + 17 + 4},
        {"bad Base64 character", head + badChar + "\r\nPRINT 1,1\r\n", "bad Base64", at + head.size() + 5},
        {"Base64 length", head + good64.substr(0, good64.size() - 1) + "\r\nPRINT 1,1\r\n", "multiple of 4",
         at + head.size() + good64.size() - 4},
        {"damaged zlib", head + tooltest::base64(damaged) + "\r\nPRINT 1,1\r\n", "zlib", at + head.size()},
        {"too little data", head + tooltest::base64(tooltest::zlibCompress(rows.substr(0, 3))) + "\r\nPRINT 1,1\r\n",
         "3 of 4 bytes", at + head.size()},
        {"too much data", head + tooltest::base64(tooltest::zlibCompress(rows + rows)) + "\r\nPRINT 1,1\r\n",
         "more than", at + head.size()},
        {"stray bytes after zlib", head + tooltest::base64(tooltest::zlibCompress(rows) + "xyz") + "\r\nPRINT 1,1\r\n",
         "stray", at + head.size()},
        {"raw data in a zipped head", head + rows + "\r\nPRINT 1,1\r\n", "Base64", at + head.size()},
        {"unknown mode", "BITMAP 0,0,2,2,3," + rows + "\r\nPRINT 1,1\r\n", "mode 3", at},
        {"negative position", "BITMAP -1,0,2,2,0," + rows + "\r\nPRINT 1,1\r\n", "malformed BITMAP head", at},
        {"larger than any label", "BITMAP 0,0,4096,32768,0,", "too large", at},
        // No zlib stream of one byte needs more Base64 than its compressBound does.
        {"endless Base64", "BITMAP 0,0,1,1,6," + Bytes(100, 'A') + "\r\n", "longer than",
         at + 17 + (compressBound(1) + 2) / 3 * 4},
        {"endless line", Bytes(5000, 'A'), "longer than", at},
    };
    // The offsets stay the same however the stream is cut into pieces.
    for (size_t chunk : {0, 1, 5}) {
        for (const Case& c : cases) {
            Decoded d;
            decode(d, before + c.tail, chunk);
            EXPECT_FALSE(d.ok) << c.name;
            EXPECT_NE(d.error.find(c.words), std::string::npos) << c.name << " gave: " << d.error;
            EXPECT_EQ(d.errorOffset, c.offset) << c.name << " in pieces of " << chunk << ": " << d.error;
            EXPECT_TRUE(d.rec.labels.empty()) << c.name;
            EXPECT_EQ(d.rec.recorded, before + c.tail) << c.name << " in pieces of " << chunk;
        }
    }
}

TEST(TsplDecoderPrint, CopiesGiveIdenticalLabels) {
    struct Case {
        const char* print;
        size_t labels;
    } cases[] = {{"PRINT 3", 3}, {"PRINT 1,1", 1}, {"PRINT 1,4", 4}, {"PRINT 2,3", 6}};
    for (const Case& c : cases) {
        Decoded d;
        decode(d, kSetup + "CLS\r\n" + bitmapRaw(0, 0, 2, 2, hexBytes({0x0F, 0xFF, 0xFF, 0xF0})) + c.print + "\r\n");
        ASSERT_TRUE(d.ok) << c.print << ": " << d.error;
        ASSERT_EQ(d.rec.labels.size(), c.labels) << c.print;
        for (const auto& l : d.rec.labels) EXPECT_EQ(rowsOf(l), rowsOf(d.rec.labels[0]));
        EXPECT_EQ(rowsOf(d.rec.labels[0]), (std::vector<std::string>{"####............", "............####"}));
    }
}

// The canvas keeps what was drawn until CLS: a second bitmap without CLS
// draws over the first; with CLS only the second one remains.
TEST(TsplDecoderCanvas, ClsClearsAndBitmapOverwritesItsArea) {
    const Bytes first = bitmapRaw(0, 0, 2, 2, hexBytes({0x00, 0x00, 0x00, 0x00}));
    const Bytes second = bitmapRaw(8, 1, 1, 1, hexBytes({0xF0}));
    struct Case {
        const char* name;
        Bytes between;
        std::vector<std::string> expected;
    } cases[] = {
        {"without CLS", "", {"################", "########....####"}},
        {"with CLS", "CLS\r\n", {"................", "............####"}},
        {"SIZE again keeps the canvas", "SIZE 16.0 mm, 2.0 mm\r\n", {"################", "########....####"}},
    };
    for (const Case& c : cases) {
        Decoded d;
        decode(d, kSetup + "CLS\r\n" + first + "PRINT 1,1\r\n" + c.between + second + "PRINT 1,1\r\n");
        ASSERT_TRUE(d.ok) << c.name << ": " << d.error;
        ASSERT_EQ(d.rec.labels.size(), 2u) << c.name;
        EXPECT_EQ(rowsOf(d.rec.labels[0]), (std::vector<std::string>{"################", "################"}));
        EXPECT_EQ(rowsOf(d.rec.labels[1]), c.expected) << c.name;
    }
}

TEST(TsplDecoderCanvas, BitmapOutsideTheLabelIsClippedAndReported) {
    Decoded d;
    decode(d, "SIZE 12.0 mm, 1.0 mm\r\nCLS\r\n" + bitmapRaw(0, 0, 2, 2, hexBytes({0x00, 0x00, 0x00, 0x00})) +
                  "PRINT 1,1\r\n");
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.rec.labels.size(), 1u);
    EXPECT_EQ(rowsOf(d.rec.labels[0]), std::vector<std::string>{"############"});
    EXPECT_EQ(d.rec.commands[2], "BITMAP 0,0,2,2,0,<4 bytes> (20 black dots outside the label)");
    EXPECT_EQ(d.rec.clips, std::vector<std::string>{"27: 20 in 12 x 1"});
}

TEST(TsplDecoderCanvas, SizeInMillimetresAtTheDefaultResolution) {
    Recorder rec;
    tspl::Decoder decoder(rec);  // 203 dpi
    decoder.feed(Bytes("SIZE 101.6 mm, 152.4 mm\r\nCLS\r\nPRINT 1,1\r\n"));
    ASSERT_TRUE(decoder.finish()) << decoder.errorMessage();
    ASSERT_EQ(rec.labels.size(), 1u);
    EXPECT_EQ(rec.labels[0].width, 812);
    EXPECT_EQ(rec.labels[0].height, 1218);
    EXPECT_EQ(rec.labels[0].black(), 0);
}

// DIRECTION 1 prints the canvas turned by 180 degrees; its second value
// mirrors it; REFERENCE moves the origin of what is drawn.
TEST(TsplDecoderCanvas, DirectionAndReference) {
    const Bytes dot = bitmapRaw(0, 0, 1, 1, hexBytes({0x3F}));  // two black dots at the left
    struct Case {
        const char* lines;
        std::vector<std::string> expected;
    } cases[] = {
        {"DIRECTION 0,0\r\n", {"##......", "........"}},
        {"DIRECTION 1,0\r\n", {"........", "......##"}},
        {"DIRECTION 0,1\r\n", {"......##", "........"}},
        {"REFERENCE 3,1\r\n", {"........", "...##..."}},
    };
    for (const Case& c : cases) {
        Decoded d;
        decode(d, "SIZE 8.0 mm, 2.0 mm\r\n" + Bytes(c.lines) + "CLS\r\n" + dot + "PRINT 1,1\r\n");
        ASSERT_TRUE(d.ok) << c.lines << d.error;
        ASSERT_EQ(d.rec.labels.size(), 1u);
        EXPECT_EQ(rowsOf(d.rec.labels[0]), c.expected) << c.lines;
    }
}

// The model query is reported, not recorded; every other byte is recorded.
TEST(TsplDecoderQuery, QueryIsReportedAndLeftOutOfTheRecord) {
    const Bytes query = tspl::kModelQuery;
    ASSERT_EQ(query.size(), 56u);
    const Bytes job = Bytes(3, '\n') + "SIZE 8.0 mm, 2.0 mm\r\nCLS\r\n";
    Decoded d;
    decode(d, query + job + query + "PRINT 1,1\r\n", 5);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rec.queries, (std::vector<uint64_t>{0, 56 + job.size()}));
    EXPECT_EQ(d.rec.recorded, job + "PRINT 1,1\r\n");
}

TEST(TsplDecoderQuery, EveryByteIsRecordedEvenAfterAnError) {
    const Bytes job = "SIZE 8.0 mm, 2.0 mm\r\nBOGUS\r\n" + Bytes("\x00\x01\xff rest", 8);
    Decoded d;
    decode(d, job, 4);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.rec.recorded, job);
}

TEST(TsplBase64, StrictDecoding) {
    struct Case {
        const char* text;
        bool ok;
        Bytes bytes;
        size_t bad;
    } cases[] = {
        {"", true, "", 0},         {"Zg==", true, "f", 0},    {"Zm8=", true, "fo", 0},
        {"Zm9v", true, "foo", 0},  {"+/+/", true, "\xfb\xff\xbf", 0},
        {"Zg=", false, "", 0},     {"Zg=A", false, "", 2},    {"Z===", false, "", 1},
        {"Zh==", false, "", 1},    {"Zm9=", false, "", 2},    {"Zg==Zm9v", false, "", 2},
        {"Zm-v", false, "", 2},    {"Zm9v\n", false, "", 4},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        size_t bad = 99;
        EXPECT_EQ(tspl::base64Decode(c.text, out, bad), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(Bytes(out.begin(), out.end()), c.bytes) << c.text;
        else
            EXPECT_EQ(bad, c.bad) << c.text;
    }
}

// The largest label is 8.5 x 50 in: at 25.4 dpi 216 x 1270 dots. Nothing
// larger is taken, so a tiny job cannot make the canvas huge.
TEST(TsplDecoderLimits, RefusesLabelsNoPrinterTakes) {
    struct Case {
        Bytes job;
        const char* words;  // nullptr: decodes
    } cases[] = {
        {"SIZE 215.9 mm, 1270.0 mm\r\n", nullptr},
        {"SIZE 8.5, 50\r\n", nullptr},
        {"SIZE 4100 mm, 10 mm\r\n", "a label of 4100.0 mm x 10.0 mm is larger than a label printer takes"},
        {"SIZE 10 mm, 4100 mm\r\n", "larger than a label printer takes (at most 215.9 mm x 1270.0 mm)"},
        {"SIZE 8.6, 1\r\n", "larger than a label printer takes"},
        {"SIZE 999999999999 mm, 1 mm\r\n", "larger than a label printer takes"},
        {"BITMAP 0,0,27,1,0," + Bytes(27, '\xff') + "\r\n", nullptr},
        {"BITMAP 0,0,28,1,0,", "BITMAP of 224 x 1 dots is too large for any label (at most 216 x 1270 dots)"},
        {"BITMAP 0,0,1,1271,6,", "too large for any label"},
    };
    for (const Case& c : cases) {
        Decoded d;
        decode(d, c.job);
        EXPECT_EQ(d.ok, c.words == nullptr) << c.job.substr(0, 30) << ": " << d.error;
        if (c.words) {
            EXPECT_NE(d.error.find(c.words), std::string::npos) << d.error;
        }
    }
}

// Without SIZE the canvas grows to hold a bitmap, up to the largest label; a
// bitmap beyond it is reported and grows nothing.
TEST(TsplDecoderLimits, BitmapBeyondTheLargestLabelGrowsNothing) {
    const Bytes black = hexBytes({0x00});
    Decoded d;
    decode(d, "CLS\r\n" + bitmapRaw(0, 0, 1, 1, black) + bitmapRaw(30000, 0, 1, 1, black) +
                  bitmapRaw(210, 1269, 1, 2, black + black) + "REFERENCE 0,2000\r\n" + bitmapRaw(0, 0, 1, 1, black) +
                  "PRINT 1\r\n");
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.rec.labels.size(), 1u);
    // 216 x 1270 dots at most: the bitmap 8 wide at 210,1269 keeps 6 columns
    // of its first row; those at x 30000 and (by REFERENCE) y 2000 lie wholly outside.
    EXPECT_EQ(d.rec.labels[0].width, 216);
    EXPECT_EQ(d.rec.labels[0].height, 1270);
    EXPECT_EQ(d.rec.labels[0].black(), 8 + 6);
    EXPECT_EQ(d.rec.clips.size(), 3u);
}

TEST(TsplDecoderLimits, SizeWithoutAResolutionIsRefused) {
    Recorder rec;
    tspl::Options options;
    options.dpi = 0;
    tspl::Decoder decoder(rec, options);
    decoder.feed(Bytes("SIZE 101.6 mm, 152.4 mm\r\nCLS\r\nPRINT 1,1\r\n"));
    EXPECT_FALSE(decoder.finish());
    EXPECT_EQ(decoder.errorOffset(), 0u);
    EXPECT_NE(decoder.error().find("needs the printer resolution"), std::string::npos) << decoder.error();
    EXPECT_TRUE(rec.labels.empty());
}
