// Shared free functions of the filter: names, texts, halftone table, blank rows, trace file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/filter/filter_harness.h"
#include "filter/morel_common.h"

namespace {

struct BasenameCase {
    const char* path;
    const char* expected;
};

// The separator is whichever of '/' and '\\' comes last, so mixed paths such as "a\\b/c" give "c".
// A trailing separator gives the empty string, and a null path gives back null rather than a
// string.
TEST(FilterCommon, BasenameTakesPartAfterRightmostSeparator)
{
    const BasenameCase cases[] = {
        {"/usr/lib/cups/filter/rastertomoreltspl2", "rastertomoreltspl2"},
        {"/a/b\\c", "c"},
        {"a\\b/c", "c"},
        {"C:\\x\\y.exe", "y.exe"},
        {"plain", "plain"},
        {"/trailing/", ""},
        {"", ""},
    };
    for (const BasenameCase& c : cases)
        EXPECT_STREQ(morelPathGetBasename(c.path), c.expected) << c.path;
    EXPECT_EQ(morelPathGetBasename(nullptr), nullptr);
}

// A 60-character source copied into a 41-byte field keeps 40 characters plus the terminator. The
// field is first filled with 'x', so a missing terminator would show up as extra characters in the
// comparison.
TEST(FilterCommon, StrCpyKeepsAtMostSizeMinusOneCharacters)
{
    const std::string sixty(60, 'k');
    char field[41];
    memset(field, 'x', sizeof field);
    morelStrCpy(field, sixty.c_str(), sizeof field);
    EXPECT_EQ(std::string(field), std::string(40, 'k'));

    char padded[8];
    memset(padded, 'x', sizeof padded);
    morelStrCpy(padded, "ab", sizeof padded);
    // Every byte after "ab" starts as 'x', so each one reading '\0' shows that the copy zeroes the
    // whole rest of the field, not only the byte after the text.
    for (size_t i = 2; i < sizeof padded; ++i)
        EXPECT_EQ(padded[i], '\0') << "byte " << i << " not cleared";
    EXPECT_STREQ(padded, "ab");
}

struct HalftoneCase {
    const char* name;
    int type;
};

// The names select the method one place further down the classic list; that is intended.
TEST(FilterCommon, HalftoneNamesMapToTableIndexCaseSensitively)
{
    // Only exact, case-sensitive names map to their index 0 to 9. A wrong case, a trailing space,
    // a truncated name or the empty string all fall back to 0, as does a null pointer at the end.
    const HalftoneCase cases[] = {
        {"None", 0},   {"FloydSteinberg", 1}, {"Ordered", 2},       {"Burkes", 3},    {"Stucki", 4},
        {"JarvisJudiceNinke", 5}, {"Sierra", 6}, {"StevensonArce", 7}, {"Tattoo", 8}, {"Tattoo_X8", 9},
        {"tattoo", 0}, {"", 0},               {"Tattoo_X", 0},      {"None ", 0},     {"FLOYDSTEINBERG", 0},
    };
    for (const HalftoneCase& c : cases)
        EXPECT_EQ(morelHalftoneTypeFromStr(c.name), c.type) << c.name;
    EXPECT_EQ(morelHalftoneTypeFromStr(nullptr), 0);
}

// Values on either side of the table, 10 and -1, come back as "None" rather than indexing outside
// it.
TEST(FilterCommon, HalftoneTypeToStrFallsBackToNone)
{
    EXPECT_STREQ(morelHalftoneTypeToStr(DITHER_TATTOO), "Tattoo");
    EXPECT_STREQ(morelHalftoneTypeToStr(DITHER_TATTOO_X8), "Tattoo_X8");
    EXPECT_STREQ(morelHalftoneTypeToStr(DITHER_NONE), "None");
    EXPECT_STREQ(morelHalftoneTypeToStr(static_cast<DitherType>(10)), "None");
    EXPECT_STREQ(morelHalftoneTypeToStr(static_cast<DitherType>(-1)), "None");
}

// Levels 0 and 1 share the DEBUG prefix, and any level above 4 gets INVALID. The formatted message
// follows the colon with no space and gets one line feed.
TEST(FilterCommon, LogLineIsLevelTextMessageAndLineFeed)
{
    struct Case {
        int level;
        const char* expected;
    } cases[] = {{0, "DEBUG:x=5\n"}, {1, "DEBUG:x=5\n"}, {2, "WARN:x=5\n"},
                 {3, "ERROR:x=5\n"}, {4, "CRIT:x=5\n"},  {5, "INVALID:x=5\n"}};
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        morelLogCommon(c.level, "x=%d", 5);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << c.level;
    }
    // A message that already ends in a line feed still gets one appended, so the output ends in
    // two.
    testing::internal::CaptureStderr();
    morelLogCommon(0, "PAGE: %d %d\n", 1, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "DEBUG:PAGE: 1 2\n\n");
}

struct BlankCase {
    std::vector<std::string> rows; // '0' = zero byte, anything else nonzero
    size_t skip;
    // front is the number of leading rows holding only zero bytes. Judging by the cases, back is
    // one past the last row holding a nonzero byte, and 0 when every row is blank.
    size_t front;
    size_t back;
};

TEST(FilterCommon, BlankLineCounters)
{
    // Trace of the fourth case: skip 1 drops the last byte of each row, leaving "00", "00", "10".
    // That gives two leading blank rows, and the last nonblank row is index 2, so back is 3.
    const BlankCase cases[] = {
        {{"000", "010", "000"}, 0, 1, 2},
        {{"000", "000", "000"}, 0, 3, 0},
        {{"100", "000", "001"}, 0, 0, 3},
        // The skipped right-hand bytes do not count...
        {{"001", "000", "100"}, 1, 2, 3},
        {{"001", "001", "001"}, 1, 3, 0},
        // ...unless the skip exceeds the row, which then counts whole.
        {{"001", "000", "000"}, 4, 0, 1},
        {{}, 0, 0, 0},
    };
    for (const BlankCase& c : cases) {
        // With no rows, length is 0 and the row count is 0, so both counters must return 0.
        const size_t length = c.rows.empty() ? 0 : c.rows[0].size();
        const size_t stride = length + 2; // stride bytes beyond the row must not be looked at
        // Every byte outside the rows, two per stride plus one at the end, holds 0xEE. Any read
        // past length would make a blank row look nonblank and change the counts.
        std::vector<unsigned char> pixels(c.rows.size() * stride + 1, 0xEE);
        for (size_t r = 0; r < c.rows.size(); ++r) {
            for (size_t i = 0; i < length; ++i)
                pixels[r * stride + i] = c.rows[r][i] == '0' ? 0 : 7;
        }
        EXPECT_EQ(morelImageCountBlankLinesFromFront(pixels.data(), length, c.rows.size(), c.skip, stride), c.front);
        EXPECT_EQ(morelImageCountBlankLinesFromBack(pixels.data(), length, c.rows.size(), c.skip, stride), c.back);
    }
}

// The trace file lives at a fixed name in a world-writable folder: it must never be
// reached through a link, nor be a file of someone else.
class TraceFile : public ::testing::Test {
protected:
    // box is declared before trace, so trace's default initializer calls box.path on an already
    // constructed sandbox; members initialise in declaration order.
    filtertest::Sandbox box;
    std::string trace = box.path("trace.log");
    // An 812 x 1218 page header gives exactly `line`, which every successful write must leave as
    // the file's whole content.
    cups_page_header2_t header = filtertest::pageHeader(812, 1218);
    const std::string line = "cupsWidth:812, cupsHeight:1218, cupsBytesPerLine:812, cupsBitsPerPixel:8\n";
};

TEST_F(TraceFile, CreatedPrivateWithThePageLine)
{
    ASSERT_TRUE(morelWriteTraceFile(trace.c_str(), header));
    EXPECT_EQ(filtertest::readFile(trace), line);
    struct stat st;
    ASSERT_EQ(stat(trace.c_str(), &st), 0);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceFile, OwnRegularFileIsEmptiedAndRewritten)
{
    // The 500 old bytes are longer than the new line, so an exact match shows the file was
    // truncated, not overwritten in place.
    filtertest::writeFile(trace, std::string(500, 'z'));
    ASSERT_TRUE(morelWriteTraceFile(trace.c_str(), header));
    EXPECT_EQ(filtertest::readFile(trace), line);
}

TEST_F(TraceFile, SymlinkIsNotFollowed)
{
    const std::string victim = box.path("victim");
    filtertest::writeFile(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), trace.c_str()), 0);
    EXPECT_FALSE(morelWriteTraceFile(trace.c_str(), header));
    EXPECT_EQ(filtertest::readFile(victim), "keep");

    const std::string dangling = box.path("dangling");
    // The link points at a name that does not exist; the access check below shows nothing was
    // created through it.
    ASSERT_EQ(symlink(box.path("would-be-created").c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(morelWriteTraceFile(dangling.c_str(), header));
    EXPECT_NE(access(box.path("would-be-created").c_str(), F_OK), 0);
}

TEST_F(TraceFile, HardLinkedFileIsLeftAlone)
{
    const std::string other = box.path("other");
    filtertest::writeFile(other, "keep");
    // A second hard link makes the trace name a regular file of the test user that is shared with
    // `other`. The write must refuse it and leave the shared content as it was.
    ASSERT_EQ(link(other.c_str(), trace.c_str()), 0);
    EXPECT_FALSE(morelWriteTraceFile(trace.c_str(), header));
    EXPECT_EQ(filtertest::readFile(other), "keep");
}

TEST_F(TraceFile, FifoDoesNotBlock)
{
    // Opening a FIFO for writing with no reader waits indefinitely, so this test returning at all
    // shows the call does not block, and it must still report failure.
    ASSERT_EQ(mkfifo(trace.c_str(), 0600), 0);
    EXPECT_FALSE(morelWriteTraceFile(trace.c_str(), header));
}

TEST_F(TraceFile, FileOfAnotherUserIsLeftAlone)
{
    // Giving the file to a different owner needs chown rights, hence the skip; uid and gid 65534
    // differ from the root ids running the test.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    filtertest::writeFile(trace, "theirs");
    ASSERT_EQ(chown(trace.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(morelWriteTraceFile(trace.c_str(), header));
    EXPECT_EQ(filtertest::readFile(trace), "theirs");
}

} // namespace
