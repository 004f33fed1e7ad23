// Print settings read from the PPD with the job's options marked in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "filter/morel_common.h"
#include "filter/morel_settings.h"

namespace {

// The directory of test PPDs, supplied by the build.
const std::string kData = FILTER_TEST_DATA;

// One parse result: the settings record plus everything written to stderr during parsing.
struct Parsed {
    Settings s;
    std::string log;
};

// Points PPD at a file under kData, or removes the variable when the name is empty. It then runs
// parseSettings on the job options and returns the record and the log.
Parsed parse(const std::string& ppd, const char* options)
{
    if (ppd.empty())
        unsetenv("PPD");
    else
        setenv("PPD", (kData + "/" + ppd).c_str(), 1);
    Parsed p;
    memset(&p.s, 0x5A, sizeof p.s); // the record must come back fully zeroed first
    // 12345 is a sentinel, so each test can see whether parseSettings rewrote the global offsets.
    offsetX = 12345;
    offsetY = 12345;
    testing::internal::CaptureStderr();
    parseSettings(&p.s, options);
    p.log = testing::internal::GetCapturedStderr();
    // PPD is removed again so that the next test does not inherit this file.
    unsetenv("PPD");
    return p;
}

TEST(FilterSettings, NoPpdGivesEmptyRecord)
{
    // Without a PPD, PageOffsetY=3 has no effect, because a job's Y offset is read only together
    // with PageOffsetX.
    const Parsed p = parse("", "PageOffsetY=3");
    Settings zero;
    memset(&zero, 0, sizeof zero);
    // Every byte of the 0x5A fill from parse must have been cleared.
    EXPECT_EQ(memcmp(&p.s, &zero, sizeof zero), 0);
    EXPECT_EQ(offsetX, 0);
    EXPECT_EQ(offsetY, 0);
    EXPECT_NE(p.log.find("DEBUG:PageSizeName: \n"), std::string::npos);
    EXPECT_NE(p.log.find("DEBUG:settings->pageHeight:0.000000\n"), std::string::npos);
}

TEST(FilterSettings, PpdDefaults)
{
    const Parsed p = parse("label.ppd", "");
    EXPECT_STREQ(p.s.PageSize, "w288h432");
    EXPECT_FLOAT_EQ(p.s.pageWidth, 101.6064f);
    EXPECT_FLOAT_EQ(p.s.pageHeight, 152.4096f);
    EXPECT_STREQ(p.s.Resolution, "203dpi");
    EXPECT_STREQ(p.s.MediaMethod, "Direct");
    EXPECT_STREQ(p.s.PaperType, "LabelGaps");
    EXPECT_EQ(p.s.GapsHeight, 3);
    EXPECT_STREQ(p.s.PostAction, "TearOff");
    EXPECT_STREQ(p.s.Occurrence, "Job");
    EXPECT_STREQ(p.s.Origin, "Normal");
    EXPECT_EQ(p.s.MirrorImage, 0);
    EXPECT_EQ(p.s.NegativeImage, 0);
    EXPECT_EQ(p.s.ZippedImage, 0);
    EXPECT_EQ(p.s.halftoneType, 0);
    EXPECT_STREQ(p.s.PrintSpeed, "4");
    EXPECT_EQ(p.s.Darkness, 8);
    EXPECT_EQ(p.s.Brightness, 0);
    EXPECT_EQ(p.s.ForceRotation, 0);
    EXPECT_STREQ(p.s.FilterOutputFile, "");
    EXPECT_EQ(offsetX, 0);
    EXPECT_EQ(offsetY, 0);
    // The log is compared whole, so the order and format of every debug line are tested.
    const std::string expectedLog = "DEBUG:PageSizeName: w288h432\n"
                                    "DEBUG:Custom Size: (288.000000,432.000000,0.000000,0.000000,288.000000,432.000000)\n"
                                    "DEBUG:Set page size: width 101.606400 mm, height 152.409607 mm\n"
                                    "DEBUG:settings->Resolution:203dpi\n"
                                    "DEBUG:settings->MediaMethod:Direct\n"
                                    "DEBUG:settings->PaperType:LabelGaps\n"
                                    "DEBUG:settings->GapsHeight:3\n"
                                    "DEBUG:settings->PostAction:TearOff\n"
                                    "DEBUG:settings->Occurrence:Job\n"
                                    "DEBUG:settings->Origin:Normal\n"
                                    "DEBUG:settings->MirrorImage:0\n"
                                    "DEBUG:settings->NegativeImage:0\n"
                                    "DEBUG:settings->ZippedImage:0\n"
                                    "DEBUG:settings->PrintSpeed:4\n"
                                    "DEBUG:settings->Darkness:8\n"
                                    "DEBUG:settings->halftoneType:0\n"
                                    "DEBUG:settings->DirectBuffer:0\n"
                                    "DEBUG:settings->StoredGraphics:0\n"
                                    "DEBUG:settings->OptionDisplayUnit:0\n"
                                    "DEBUG:settings->PageSize:w288h432\n"
                                    "DEBUG:settings->pageWidth:101.606400\n"
                                    "DEBUG:settings->pageHeight:152.409607\n";
    EXPECT_EQ(p.log, expectedLog);
}

// A job option string, the int field of Settings it should set, and the value expected there.
struct ChoiceCase {
    const char* options;
    int Settings::*field;
    int expected;
};

TEST(FilterSettings, JobOptionsOverrideChoices)
{
    // 255 reads back as -1 and 256 as 0, so the value is cut to 8 bits and read as signed. On is
    // neither true nor yes and gives 0. NoSuchOption shows that an unknown option does not stop
    // the options after it.
    const ChoiceCase cases[] = {
        // Flags: true/yes in any case are on, false/no off, other keywords by their 8-bit value.
        {"MirrorImage=TRUE", &Settings::MirrorImage, 1},
        {"MirrorImage=False", &Settings::MirrorImage, 0},
        {"MirrorImage=On", &Settings::MirrorImage, 0},
        {"MirrorImage=1", &Settings::MirrorImage, 1},
        {"MirrorImage=255", &Settings::MirrorImage, -1},
        {"MirrorImage=256", &Settings::MirrorImage, 0},
        {"NegativeImage=True", &Settings::NegativeImage, 1},
        {"ZIP=True", &Settings::ZippedImage, 1},
        {"ZIP=yes", &Settings::ZippedImage, 1},
        {"HalftoneType=Tattoo", &Settings::halftoneType, 8},
        {"HalftoneType=Tattoo_X8", &Settings::halftoneType, 9},
        {"HalftoneType=StevensonArce", &Settings::halftoneType, 7},
        {"HalftoneType=FloydSteinberg", &Settings::halftoneType, 1},
        {"Darkness=-1", &Settings::Darkness, -1},
        {"Darkness=31", &Settings::Darkness, 31},
        {"Brightness=150", &Settings::Brightness, 150},
        {"Brightness=-20", &Settings::Brightness, -20},
        {"GapsHeight=0", &Settings::GapsHeight, 0},
        {"ForceRotation=1", &Settings::ForceRotation, 1},
        // Unknown options and choices leave the PPD's defaults.
        {"HalftoneType=Bogus", &Settings::halftoneType, 0},
        {"Darkness=17", &Settings::Darkness, 8},
        {"NoSuchOption=1 Darkness=30", &Settings::Darkness, 30},
        {"garbage", &Settings::Darkness, 8},
    };
    for (const ChoiceCase& c : cases) {
        const Parsed p = parse("label.ppd", c.options);
        // Reading through a member pointer lets one loop cover every field.
        EXPECT_EQ(p.s.*(c.field), c.expected) << c.options;
    }
}

TEST(FilterSettings, TextChoicesAndPageSize)
{
    // Text choices are stored as given, even a speed of 2.5. w144h72 halves each side of w288h432,
    // and its sizes in millimetres are half the defaults.
    Parsed p = parse("label.ppd", "PageSize=w144h72 PaperType=LabelMark Origin=Rotation180 PrintSpeed=2.5 "
                                  "MediaMethod=Transfer PostAction=PartialCut Resolution=300dpi");
    EXPECT_STREQ(p.s.PageSize, "w144h72");
    EXPECT_FLOAT_EQ(p.s.pageWidth, 50.8032f);
    EXPECT_FLOAT_EQ(p.s.pageHeight, 25.4016f);
    EXPECT_STREQ(p.s.PaperType, "LabelMark");
    EXPECT_STREQ(p.s.Origin, "Rotation180");
    EXPECT_STREQ(p.s.PrintSpeed, "2.5");
    EXPECT_STREQ(p.s.MediaMethod, "Transfer");
    EXPECT_STREQ(p.s.PostAction, "PartialCut");
    EXPECT_STREQ(p.s.Resolution, "300dpi");
}

TEST(FilterSettings, PpdWithoutPaperDimensionGivesNoPageSize)
{
    // nodimension.ppd names a page size but gives no dimensions for it, so width and height stay
    // 0.
    const Parsed p = parse("nodimension.ppd", "");
    EXPECT_STREQ(p.s.PageSize, "w288h432");
    EXPECT_EQ(p.s.pageWidth, 0.0f);
    EXPECT_EQ(p.s.pageHeight, 0.0f);
}

struct OffsetCase {
    const char* ppd;
    const char* options;
    int x;
    int y;
};

TEST(FilterSettings, OffsetsComeFromJobOnlyWithPageOffsetX)
{
    // Offsets are the job value times 8, 12 or 24 dots at 203, 300 and 600 dpi, rounded half away
    // from zero. So 0.0625 * 8 = 0.5 gives 1 and -1.5 gives -2. The job's Y counts only with X
    // present; otherwise offsets300.ppd's own offsets apply, giving y 24. Values that do not
    // parse, and 1e300, give 0.
    const OffsetCase cases[] = {
        {"offsets300.ppd", "PageOffsetX=Custom.2.5", 30, 0},
        {"offsets300.ppd", "PageOffsetX=Custom.2.5 PageOffsetY=1", 30, 12},
        {"offsets300.ppd", "PageOffsetY=1", 0, 24},
        {"offsets300.ppd", "", 0, 24},
        {"label.ppd", "PageOffsetX=Custom.2.5", 20, 0},
        {"label.ppd", "PageOffsetX=0.0625", 1, 0},
        {"label.ppd", "PageOffsetX=-0.0625", -1, 0},
        {"label.ppd", "PageOffsetX=0.1875 PageOffsetY=-0.1875", 2, -2},
        {"label.ppd", "Resolution=600dpi PageOffsetX=1", 24, 0},
        {"label.ppd", "PageOffsetX=Custom.abc", 0, 0},
        {"label.ppd", "PageOffsetX=1e300", 0, 0},
        {"label.ppd", "PageOffsetX=Custom.1.5", 12, 0},
        {"", "PageOffsetX=2 PageOffsetY=3", 16, 24},
    };
    for (const OffsetCase& c : cases) {
        parse(c.ppd, c.options);
        EXPECT_EQ(offsetX, c.x) << c.ppd << " " << c.options;
        EXPECT_EQ(offsetY, c.y) << c.ppd << " " << c.options;
    }
}

TEST(FilterSettings, OffsetHelpers)
{
    // found starts true so that each miss can be seen to clear it.
    bool found = true;
    // The value after the key's = is read with the Custom. prefix stripped, here -1.25.
    EXPECT_DOUBLE_EQ(getCustomValueFromArgs("a=1 PageOffsetX=Custom.-1.25 b=2", "PageOffsetX", &found), -1.25);
    EXPECT_TRUE(found);
    EXPECT_DOUBLE_EQ(getCustomValueFromArgs("XPageOffsetX=4", "PageOffsetX", &found), 4.0);
    EXPECT_TRUE(found) << "a plain substring search";
    EXPECT_DOUBLE_EQ(getCustomValueFromArgs("PageOffsetY=4", "PageOffsetX", &found), 0.0);
    EXPECT_FALSE(found);
    found = true;
    // found is set to true again so that the null case can be seen to clear it.
    EXPECT_DOUBLE_EQ(getCustomValueFromArgs(nullptr, "PageOffsetX", &found), 0.0);
    EXPECT_FALSE(found);
    // A null PPD yields 0.
    EXPECT_DOUBLE_EQ(getCustomRealValueFromPPD(nullptr, "PageOffsetX", "Custom."), 0.0);
}

TEST(FilterSettings, RecordFileNameFromAttributeAndTime)
{
    struct tm t = {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 31;
    t.tm_hour = 9;
    t.tm_min = 30;
    t.tm_sec = 5;
    char name[MOREL_OUTPUT_FILE_SIZE];
    // The name is the prefix, a dash, the time as year, month, day, hour, minute and second, then
    // .bin.
    morelFormatRecordFileName(name, "/tmp/rec", t);
    EXPECT_STREQ(name, "/tmp/rec-20240131093005.bin");
    morelFormatRecordFileName(name, "", t);
    EXPECT_STREQ(name, "-20240131093005.bin");
    // A 300-character prefix fills the buffer: the result stops at 255 characters, with no room
    // left for the time or the suffix.
    const std::string longPrefix(300, 'p');
    morelFormatRecordFileName(name, longPrefix.c_str(), t);
    EXPECT_EQ(std::string(name), std::string(255, 'p'));

    // With RecordPrinterCommands set, the name is built from a rec prefix and the current time, so
    // only its length and its two ends are checked.
    const Parsed p = parse("label.ppd", "RecordPrinterCommands=1");
    const std::string file = p.s.FilterOutputFile;
    ASSERT_EQ(file.size(), strlen("rec-20240131093005.bin")) << file;
    EXPECT_EQ(file.substr(0, 4), "rec-");
    EXPECT_EQ(file.substr(file.size() - 4), ".bin");
    // Without the option, no file name is set.
    EXPECT_STREQ(parse("label.ppd", "").s.FilterOutputFile, "");
}

TEST(FilterSettings, PpdAccessorsAcceptNoPpd)
{
    // Given no PPD, each accessor returns its default, and the choice lookup returns null.
    EXPECT_EQ(morelPpdGetChoice(nullptr, "PageSize"), nullptr);
    EXPECT_STREQ(morelPpdGetChoiceAsStrDefault(nullptr, "PageSize", "dflt"), "dflt");
    EXPECT_EQ(morelPpdGetChoiceAsIntDefault(nullptr, "Darkness", 7), 7);
    EXPECT_EQ(morelPpdGetChoiceAsBoolDefault(nullptr, "ZIP", 1), 1);
    EXPECT_STREQ(morelPpdGetAttrAsStrDefault(nullptr, "morelFilterOutputFile", nullptr, "d"), "d");
    EXPECT_DOUBLE_EQ(morelPpdGetAttrAsFloatDefault(nullptr, "x", nullptr, 2.5), 2.5);
}

} // namespace
