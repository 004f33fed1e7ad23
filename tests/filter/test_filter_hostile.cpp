// The filter against hostile local users and runaway jobs: things planted at the predictable
// names of the page dumps and the record file, a dump folder that fills, a full disk, and
// page headers that claim more than the printer can take.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "filter/MorelPrinter.h"
#include "filter/TsplPrinter.h"
#include "tests/filter/filter_harness.h"

using namespace filtertest;

namespace
{

const std::string kLabelPpd = std::string(FILTER_TEST_DATA) + "/label.ppd";
// The driver's own PPD, used where its custom page sizes are needed.
const std::string kDriverPpd = std::string(DRIVER_DIR) + "/LV-730QF.ppd";

// label.ppd's defaults for a 10 x 2 page at 203 dpi, and that page all dark.
const std::string kTinySetup =
    "SIZE 1.3 mm, 0.3 mm\r\nGAP 3.0 mm, 0.0 mm\r\nREFERENCE 0,0\r\nDIRECTION 0,0\r\n"
    "SPEED 4\r\nDENSITY 8\r\nSET RIBBON OFF\r\nOFFSET 0.0 mm\r\n"
    "SET TEAR ON\r\nSET PEEL OFF\r\nSET CUTTER OFF\r\n";
// The BITMAP for the all-dark 10 x 2 page has 2 bytes per row (10 dots rounded up to 16 bits) and
// 2 rows. Each byte is 0xFF because dark pixels and pad bits are both 1. PRINT then asks for one
// set with the given copies.
std::string tinyDark(int copies = 1)
{
    return "BITMAP 0,0,2,2,0," + std::string(4, '\xFF') + "\r\nPRINT 1," + std::to_string(copies) + "\r\n";
}

// Keeps the lines that begin with ERROR: or CRIT:, the levels these tests count as errors.
std::vector<std::string> errorLines(const std::string& err)
{
    std::vector<std::string> lines;
    for (const std::string& l : splitLines(err)) {
        if (l.rfind("ERROR:", 0) == 0 || l.rfind("CRIT:", 0) == 0)
            lines.push_back(l);
    }
    return lines;
}

struct tm localTime(time_t t)
{
    struct tm tm;
    // localtime_r fills the caller's struct rather than shared static storage.
    localtime_r(&t, &tm);
    return tm;
}

// The dump name the filter uses for a kind ("origin", "dithered") at a second.
std::string dumpName(const std::string& kind, time_t t, int index)
{
    const struct tm tm = localTime(t);
    char name[128];
    // Fields are not zero-padded. For example, 9:05:03 on 31 January 2024 gives
    // origin_2024-1-31_9_5_3_0.bmp for the first origin dump.
    snprintf(name, sizeof name, "%s_%d-%d-%d_%d_%d_%d_%d.bmp", kind.c_str(), tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, index);
    return name;
}

// label.ppd names the record file "rec-<local time>.bin" in the working folder.
std::string recordName(time_t t)
{
    const struct tm tm = localTime(t);
    char name[64];
    // Every field after the year is two digits wide, so that same moment gives
    // rec-20240131090503.bin.
    snprintf(name, sizeof name, "rec-%d%02d%02d%02d%02d%02d.bin", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return name;
}

std::string withSuffix(const std::string& name, int n)
{
    const size_t dot = name.rfind('.');
    // Inserts "-n" before the last dot: withSuffix("a_0.bmp", 1) is "a_0-1.bmp". Every caller
    // passes a name with a dot.
    return name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
}

bool isRegularFile(const std::string& path, mode_t* mode = nullptr)
{
    struct stat st;
    // lstat does not follow links, so a link to a regular file gives false. The returned mode
    // keeps the special bits too, so a 0600 check also rules out setuid, setgid and sticky bits.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (mode)
        *mode = st.st_mode & 07777;
    return true;
}

class Hostile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both a private /tmp and a private CUPS temporary folder are needed, because these tests
        // plant things in the dump folder and read it back.
        if (!Sandbox::isolation().tmp || !Sandbox::isolation().spool)
            GTEST_SKIP() << "no private mount namespace with a CUPS temporary folder here";
    }
    Sandbox box;
    std::string raster = box.path("job.ras");
};

// What is planted at a predictable name, and whether it survives as it was.
enum class Plant
{
    Link,
    DanglingLink,
    Fifo,
    OtherFile
};

struct Planted
{
    Plant kind;
    const char* what;
};

// Each entry pairs a kind with the text shown when its checks fail.
const Planted kPlants[] = {
    {Plant::Link, "a link to a file of the victim"},
    {Plant::DanglingLink, "a link to a name yet to be created"},
    {Plant::Fifo, "a FIFO"},
    {Plant::OtherFile, "a file of another job"},
};

// Puts the thing at path; the victim file, the link target and the planted file hold "precious".
void plant(const Sandbox& box, Plant kind, const std::string& path)
{
    // A failed ASSERT here returns from this helper only; the calling test carries on.
    switch (kind) {
    case Plant::Link:
        // The victim lives in the sandbox folder, outside the dump folder, so clearing the dump
        // folder leaves it in place.
        writeFile(box.path("victim"), "precious");
        ASSERT_EQ(symlink(box.path("victim").c_str(), path.c_str()), 0);
        break;
    case Plant::DanglingLink:
        ASSERT_EQ(symlink(box.path("created-through-link").c_str(), path.c_str()), 0);
        break;
    case Plant::Fifo:
        // Opening this FIFO for writing with no reader would block, which the timedOut checks
        // catch.
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        break;
    case Plant::OtherFile:
        // A regular file of the test user itself, standing where a job's file would go.
        writeFile(path, "precious");
        break;
    }
}

void expectUntouched(const Sandbox& box, Plant kind, const std::string& path, const char* what)
{
    struct stat st;
    // Something must still exist at the planted name; the switch then checks it is still the
    // planted kind with its content.
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << what << ": " << path;
    switch (kind) {
    case Plant::Link:
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << what;
        EXPECT_EQ(readFile(box.path("victim")), "precious") << what;
        break;
    case Plant::DanglingLink:
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << what;
        // The link's target must still be absent, so nothing was created through the link.
        EXPECT_NE(access(box.path("created-through-link").c_str(), F_OK), 0) << what;
        break;
    case Plant::Fifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << what;
        break;
    case Plant::OtherFile:
        EXPECT_EQ(readFile(path), "precious") << what;
        break;
    }
}

// Seconds in which a job started now may name its files.
std::vector<time_t> comingSeconds()
{
    const time_t now = time(nullptr);
    std::vector<time_t> seconds;
    // Seven seconds, from one before now to five after, cover a clock tick before the job starts
    // and a job that runs for a few seconds.
    for (time_t t = now - 1; t <= now + 5; ++t)
        seconds.push_back(t);
    return seconds;
}

TEST_F(Hostile, TakenDumpNamesGetASuffixAndAreLeftAlone)
{
    writeRaster(raster, {grayPage(10, 2, 0)});
    // The plain run, with nothing planted, gives the printer output every planted run must match.
    const RunResult plain = box.runJob("", kLabelPpd, raster);
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (const Planted& p : kPlants) {
        // Dumps left by the previous run and the previous kind's plants are cleared first.
        for (const std::string& name : listDir(box.spoolDir()))
            ASSERT_EQ(remove((box.spoolDir() + "/" + name).c_str()), 0);
        const std::vector<time_t> seconds = comingSeconds();
        for (time_t t : seconds) {
            // For each second, the names of the first page's two dumps, index 0 origin and index 1
            // dithered, which are all a one-page job writes.
            plant(box, p.kind, box.spoolDir() + "/" + dumpName("origin", t, 0));
            plant(box, p.kind, box.spoolDir() + "/" + dumpName("dithered", t, 1));
        }
        const RunResult r = box.runJob("", kLabelPpd, raster);
        // A FIFO opened carelessly would hang the job until the harness gives up.
        EXPECT_FALSE(r.timedOut) << p.what;
        EXPECT_EQ(r.status, 0) << p.what << "\n" << r.err;
        EXPECT_EQ(r.out, plain.out) << p.what;
        int suffixed = 0;
        for (time_t t : seconds) {
            for (const std::string& name : {dumpName("origin", t, 0), dumpName("dithered", t, 1)}) {
                const std::string path = box.spoolDir() + "/" + name;
                expectUntouched(box, p.kind, path, p.what);
                mode_t mode = 0;
                // Only the seconds the job actually ran in have a "-1" file; the other seconds are
                // skipped.
                if (!isRegularFile(withSuffix(path, 1), &mode))
                    continue;
                ++suffixed;
                EXPECT_EQ(mode, 0600u) << p.what;
                // 1102 bytes is 1078 of headers and palette plus two 10-dot rows, each padded to
                // 12 bytes.
                EXPECT_EQ(readFile(withSuffix(path, 1)).size(), 1078u + 12 * 2) << p.what;
                EXPECT_TRUE(hasLine(r.err, "WARN:/var/spool/cups/tmp/" + name
                                               + " is taken, writing /var/spool/cups/tmp/"
                                               + withSuffix(name, 1) + " instead"))
                    << p.what << "\n"
                    << r.err;
            }
        }
        // If the job crosses a second between its two dumps, each lands in a different second, and
        // the total is still 2.
        EXPECT_EQ(suffixed, 2) << p.what << ": one origin and one dithered dump under a new name";
        // Removing the victim lets the next kind start without it.
        remove(box.path("victim").c_str());
    }
}

TEST_F(Hostile, TakenRecordFileNameGetsASuffixAndIsLeftAlone)
{
    writeRaster(raster, {grayPage(10, 2, 0)});
    for (const Planted& p : kPlants) {
        // Record files live in the sandbox's working folder, so old ones are cleared there.
        for (const std::string& name : listDir(box.dir())) {
            if (name.rfind("rec-", 0) == 0) {
                ASSERT_EQ(remove(box.path(name).c_str()), 0);
            }
        }
        const std::vector<time_t> seconds = comingSeconds();
        for (time_t t : seconds)
            plant(box, p.kind, box.path(recordName(t)));
        // With RecordPrinterCommands=1 the printer output also goes to a record file, which is
        // checked below against stdout.
        const RunResult r = box.runJob("RecordPrinterCommands=1", kLabelPpd, raster);
        EXPECT_FALSE(r.timedOut) << p.what;
        EXPECT_EQ(r.status, 0) << p.what << "\n" << r.err;
        // CLS precedes the first page only; the later tests show pages after it without it.
        EXPECT_EQ(r.out, jobPreamble() + kTinySetup + "CLS\r\n" + tinyDark()) << p.what;
        int records = 0;
        for (time_t t : seconds) {
            const std::string name = recordName(t);
            expectUntouched(box, p.kind, box.path(name), p.what);
            mode_t mode = 0;
            if (!isRegularFile(box.path(withSuffix(name, 1)), &mode))
                continue;
            ++records;
            EXPECT_EQ(mode, 0600u) << p.what;
            // The suffixed record file must hold exactly what the job sent to stdout.
            EXPECT_EQ(readFile(box.path(withSuffix(name, 1))), r.out) << p.what;
            EXPECT_TRUE(
                hasLine(r.err, "WARN:" + name + " is taken, writing " + withSuffix(name, 1) + " instead"))
                << p.what << "\n"
                << r.err;
            EXPECT_TRUE(hasLine(r.err, "DEBUG:Filter data output to: " + withSuffix(name, 1))) << r.err;
        }
        // One record file per job, however many seconds were planted.
        EXPECT_EQ(records, 1) << p.what;
        remove(box.path("victim").c_str());
    }
}

// Two jobs in one second name their first dumps and their record files alike.
TEST_F(Hostile, TwoJobsInTheSameSecondKeepTheirOwnFiles)
{
    const std::string second = box.path("second.ras");
    writeRaster(raster, {grayPage(10, 2, 0)});
    writeRaster(second, {grayPage(10, 2, 255)});
    // Up to five tries; the test skips rather than fails when the two jobs never share a second.
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (const std::string& name : listDir(box.spoolDir()))
            remove((box.spoolDir() + "/" + name).c_str());
        for (const std::string& name : listDir(box.dir())) {
            if (name.rfind("rec-", 0) == 0)
                remove(box.path(name).c_str());
        }
        // Started right after a second begins, both jobs are likely to end within it.
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        // Waits for the next second to begin. For example, at 0.3 s past a second the wait is
        // 700000 microseconds.
        usleep(static_cast<useconds_t>(1000000 - tv.tv_usec));
        const RunResult first = box.runJob("RecordPrinterCommands=1", kLabelPpd, raster);
        const RunResult next = box.runJob("RecordPrinterCommands=1", kLabelPpd, second);
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(next.status, 0) << next.err;
        const std::vector<std::string> dumps = listDir(box.spoolDir());
        // listDir returns sorted names. A suffixed dithered dump sorts first, because 'd' comes
        // before 'o' and '-' comes before '.', so it shows the second job met the first job's
        // names.
        if (dumps.size() != 4 || dumps[0].find("-1.bmp") == std::string::npos)
            continue; // the jobs fell into different seconds; try again
        const std::string light = std::string(20, '\0');
        for (const char* kind : {"dithered", "origin"}) {
            std::string mine;
            std::string theirs;
            for (const std::string& name : dumps) {
                if (name.rfind(kind, 0) == 0)
                    (name.find("-1.bmp") != std::string::npos ? theirs : mine) = name;
            }
            ASSERT_FALSE(mine.empty() || theirs.empty()) << kind;
            EXPECT_EQ(theirs, withSuffix(mine, 1));
            // The first job's dark page, the second job's light page (origin: 0 and 255 bytes).
            const std::string a = readFile(box.spoolDir() + "/" + mine);
            const std::string b = readFile(box.spoolDir() + "/" + theirs);
            // Both dumps are 1102 bytes, as for the 10 x 2 pages above.
            ASSERT_EQ(a.size(), 1102u);
            ASSERT_EQ(b.size(), 1102u);
            EXPECT_NE(a.substr(1078), b.substr(1078)) << kind;
            // The dark page's first pixel byte is 0 in both the original and the processed dump.
            EXPECT_EQ(static_cast<unsigned char>(a[1078]), 0) << kind;
        }
        std::vector<std::string> records;
        for (const std::string& name : listDir(box.dir())) {
            if (name.rfind("rec-", 0) == 0)
                records.push_back(name);
        }
        // Sorted, "rec-<time>-1.bin" comes before "rec-<time>.bin".
        ASSERT_EQ(records.size(), 2u);
        // The unsuffixed record holds the first job's output and the suffixed one the second
        // job's, so neither job wrote over the other.
        EXPECT_EQ(records[0], withSuffix(records[1], 1));
        EXPECT_EQ(readFile(box.path(records[1])), first.out);
        EXPECT_EQ(readFile(box.path(records[0])), next.out);
        return;
    }
    // Reached only when all five tries put the jobs in different seconds.
    GTEST_SKIP() << "the two jobs never ran within one second";
}

TEST(DumpNames, WhatCountsAsADump)
{
    const struct
    {
        const char* name;
        bool dump;
    } cases[] = {
        {"origin_2024-1-31_9_30_5_0.bmp", true},   {"dithered_2026-12-16_12_46_37_11.bmp", true},
        {"prnimg_2024-1-31_9_30_5_0.bmp", true},   {"origin_2024-1-31_9_30_5_0-3.bmp", true},
        {"origin_2024-1-31_9_30_5.bmp", false},    {"origin_2024-1-31_9_30_5_0.bmp.bak", false},
        {"origin_2024-1-31_9_30_5_0-.bmp", false}, {"origin_notes.bmp", false},
        {"xorigin_2024-1-31_9_30_5_0.bmp", false}, {"origin_2024-1-31_9_30_5_x.bmp", false},
        {"rec-20240131093005.bin", false},         {"", false},
    };
    // A dump starts with origin, dithered or prnimg, then date, time and a numeric index, an
    // optional "-" with digits, and ends exactly in ".bmp". Anything missing, or extra before or
    // after, is not a dump.
    for (const auto& c : cases)
        EXPECT_EQ(MorelPrinter::isDumpName(c.name), c.dump) << c.name;
}

// A sparse file of the given size with a modification time some hours back.
void oldFile(const std::string& path, off_t size, int hoursAgo)
{
    // O_EXCL makes the open fail rather than reuse a name that already exists.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << path;
    // ftruncate grows the empty file to `size` without writing data, so many 8 MB files cost
    // little space.
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    // Both the access and the modification time are moved back by the same number of hours.
    const struct timeval times[2] = {{time(nullptr) - hoursAgo * 3600, 0},
                                     {time(nullptr) - hoursAgo * 3600, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

TEST_F(Hostile, DumpFolderIsKeptBelowTheCap)
{
    const off_t eightMb = 8 * 1024 * 1024;
    const std::string spool = box.spoolDir() + "/";
    // Ten old dumps of 8 MB: 80 MB, oldest first.
    std::vector<std::string> old;
    for (int i = 0; i < 10; ++i) {
        old.push_back("origin_2020-1-1_0_0_" + std::to_string(i) + "_0.bmp");
        // File i = 0 is the oldest, 100 hours back, and i = 9 the newest, 91 hours back.
        oldFile(spool + old.back(), eightMb, 100 - i);
    }
    // What is not this filter's own dump stays, however old and large.
    oldFile(box.path("big-target"), 4 * eightMb, 200);
    // A dump name on a link whose 32 MB target lies outside the dump folder; both the link and the
    // target must survive.
    ASSERT_EQ(symlink(box.path("big-target").c_str(), (spool + "origin_2019-1-1_0_0_0_0.bmp").c_str()), 0);
    oldFile(spool + "notes_2019-1-1_0_0_0_0.bmp", 4 * eightMb, 200);
    oldFile(spool + "origin_2019-1-1_0_0_0_1.bmp.bak", 4 * eightMb, 200);
    ASSERT_EQ(mkdir((spool + "dithered_2019-1-1_0_0_0_2.bmp").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((spool + "dithered_2019-1-1_0_0_0_3.bmp").c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    // Only root can give a dump-named regular file to another owner, and that file must also
    // survive.
    if (root) {
        oldFile(spool + "origin_2019-1-1_0_0_0_4.bmp", 4 * eightMb, 200);
        ASSERT_EQ(chown((spool + "origin_2019-1-1_0_0_0_4.bmp").c_str(), 65534, 65534), 0);
    }
    const std::vector<std::string> others = {
        "origin_2019-1-1_0_0_0_0.bmp", "notes_2019-1-1_0_0_0_0.bmp", "origin_2019-1-1_0_0_0_1.bmp.bak",
        "dithered_2019-1-1_0_0_0_2.bmp", "dithered_2019-1-1_0_0_0_3.bmp"};

    writeRaster(raster, {grayPage(10, 2, 0)});
    const RunResult r = box.runJob("", kLabelPpd, raster);
    ASSERT_EQ(r.status, 0) << r.err;
    // The job's own two dumps (1102 bytes each) are the newest; then as many 8 MB files as fit.
    const unsigned long long cap = kMorelDumpFolderCap;
    // With the job's own 2204 bytes counted first, 7 of the 8 MB dumps still fit. This puts the
    // cap at no less than 7 x 8 MB + 2204 bytes and below 8 x 8 MB + 2204 bytes.
    const size_t fit = static_cast<size_t>((cap - 2 * 1102) / eightMb);
    ASSERT_EQ(fit, 7u);
    for (size_t i = 0; i < old.size(); ++i)
        EXPECT_EQ(access((spool + old[i]).c_str(), F_OK) == 0, i >= old.size() - fit) << old[i];
    // The three removed files add up to 3 x 8388608 = 25165824 bytes.
    EXPECT_TRUE(hasLine(r.err, "DEBUG:Removed 3 old page dumps (25165824 bytes) from /var/spool/cups/tmp"))
        << r.err;
    for (const std::string& name : others) {
        struct stat st;
        // lstat only checks that the name still exists, so a kept link, directory or FIFO passes.
        EXPECT_EQ(lstat((spool + name).c_str(), &st), 0) << name;
    }
    EXPECT_TRUE(isRegularFile(box.path("big-target")));
    if (root) {
        EXPECT_TRUE(isRegularFile(spool + "origin_2019-1-1_0_0_0_4.bmp"));
    }
    unsigned long long own = 0;
    for (const std::string& name : listDir(box.spoolDir())) {
        struct stat st;
        // The sum uses the cleanup's own tests: dump name, regular file, owned by the effective
        // user. The 32 MB non-dump files would exceed the cap if they were counted.
        if (MorelPrinter::isDumpName(name.c_str()) && lstat((spool + name).c_str(), &st) == 0
            && S_ISREG(st.st_mode) && st.st_uid == geteuid())
            own += static_cast<unsigned long long>(st.st_size);
    }
    EXPECT_LE(own, cap);
}

// Runs a job in a child process in whose mount namespace the sandbox's dump folder is a
// tmpfs of the given size; returns its result (status 125: no such namespace here).
RunResult runOnTinySpool(const Sandbox& box, const std::string& size, const std::string& rasterPath)
{
    Sandbox::isolation(); // probed here, not in the child
    const pid_t pid = fork();
    if (pid == 0) {
        bool inside = false;
        // Root can unshare a mount namespace directly; any other user needs a user namespace
        // first.
        if (geteuid() == 0) {
            inside = unshare(CLONE_NEWNS) == 0;
        } else {
            const uid_t uid = geteuid();
            const gid_t gid = getegid();
            inside = unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
            // Each map sends the caller's own id to itself, for one id only.
            const std::string uidMap = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
            const std::string gidMap = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
            // setgroups must be denied before an unprivileged process may write its gid_map.
            writeFile("/proc/self/setgroups", "deny");
            writeFile("/proc/self/uid_map", uidMap);
            writeFile("/proc/self/gid_map", gidMap);
        }
        // Making "/" private recursively keeps the tmpfs from propagating back to the parent. The
        // tmpfs then covers the dump folder for this child alone.
        if (!inside || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("vel-full", box.spoolDir().c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str())
                   != 0)
            _exit(125);
        // The child shares no memory with the parent, so it writes its results to the sandbox
        // folder, outside the tmpfs. child.left counts the dump folder as the child sees it.
        const RunResult r = box.runJob("", kLabelPpd, rasterPath);
        writeFile(box.path("child.out"), r.out);
        writeFile(box.path("child.err"), r.err);
        writeFile(box.path("child.status"), std::to_string(r.status));
        writeFile(box.path("child.left"), std::to_string(listDir(box.spoolDir()).size()));
        // _exit skips atexit handlers and stdio flushing, so the child does none of the test
        // framework's exit work.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    // A nonzero exit or a signal returns only a status, -1 for a signal, with out and err left
    // empty.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }
    r.out = readFile(box.path("child.out"));
    r.err = readFile(box.path("child.err"));
    r.status = std::atoi(readFile(box.path("child.status")).c_str());
    return r;
}

TEST_F(Hostile, FullDiskIsLoggedAndThePagePrints)
{
    // 100 x 200 dots: 21078-byte dumps, more than the 16 KiB the folder can take.
    writeRaster(raster, {grayPage(100, 200, 0), grayPage(10, 2, 0)});
    const RunResult plain = box.runJob("", kLabelPpd, raster);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Only the dump folder is the 16 KiB tmpfs, so the printer output must still match the plain
    // run.
    const RunResult r = runOnTinySpool(box, "16k", raster);
    if (r.status == 125)
        GTEST_SKIP() << "no private mount namespace for a tmpfs here";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    const std::vector<std::string> errors = errorLines(r.err);
    // Exactly two error lines: the big page's origin dump (index 0) and dithered dump (index 1).
    // The small page's 2204 bytes fit.
    ASSERT_EQ(errors.size(), 2u) << r.err;
    const char* kinds[] = {"origin", "dithered"};
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(
            std::regex_match(errors[i], std::regex(std::string("ERROR:MorelPrinter::saveImage: unable to "
                                                               "write the file /var/spool/cups/tmp/")
                                                   + kinds[i] + "_[0-9_-]+_" + std::to_string(i)
                                                   + "\\.bmp \\(No space left on device\\), it is removed")))
            << errors[i];
    }
    // The cut dumps are gone; the small page's two dumps fitted.
    EXPECT_EQ(readFile(box.path("child.left")), "2");
}

struct SizeCase
{
    const char* what;
    std::string ppd;
    unsigned width;
    unsigned height;
    unsigned dpi;
    // Whether the second page is expected to print, and the job to end with status 0.
    bool prints;
};

TEST_F(Hostile, PagesLargerThanTheLargestMediumAreRefused)
{
    // label.ppd's largest medium is 812 x 1218 dots at 203 dpi, 4 x 6 in, and 1200 x 1800 at 300
    // dpi. For the driver, 306 / 72 x 203 = 862.75, which still allows 863 dots but not 864.
    // Likewise 3600 / 72 x 203 = 10150 rows.
    const SizeCase cases[] = {
        {"4 x 6 in at 203 dpi", kLabelPpd, 812, 1218, 203, true},
        {"one dot wider", kLabelPpd, 813, 1218, 203, false},
        {"one row longer", kLabelPpd, 812, 1219, 203, false},
        {"4 x 6 in at 300 dpi", kLabelPpd, 1200, 1800, 300, true},
        {"one dot wider at 300 dpi", kLabelPpd, 1201, 1800, 300, false},
        // The driver's custom sizes reach 306 x 3600 points.
        {"custom maximum", kDriverPpd, 863, 10150, 203, true},
        {"wider than the custom maximum", kDriverPpd, 864, 100, 203, false},
        {"longer than the custom maximum", kDriverPpd, 100, 10151, 203, false},
    };
    for (const SizeCase& c : cases) {
        // The small first page always prints, so a refused second page shows the refusal is per
        // page and still ends the job with status 1.
        writeRaster(raster, {grayPage(10, 2, 0), grayPage(c.width, c.height, 255, c.dpi)});
        const RunResult r = box.runJob("", c.ppd, raster);
        EXPECT_EQ(r.status, c.prints ? 0 : 1) << c.what << "\n" << r.err;
        // Rows are whole bytes: 812 dots give 102, and 1201 give 151.
        const std::string head =
            "BITMAP 0,0," + std::to_string((c.width + 7) / 8) + "," + std::to_string(c.height) + ",";
        EXPECT_EQ(r.out.find(head) != std::string::npos, c.prints) << c.what;
        if (!c.prints) {
            const std::vector<std::string> errors = errorLines(r.err);
            ASSERT_EQ(errors.size(), 1u) << c.what << "\n" << r.err;
            // rfind at 0 is a prefix test; the line may go on after the dpi.
            EXPECT_EQ(errors[0].rfind("ERROR:Page too large for the printer: " + std::to_string(c.width)
                                          + " x " + std::to_string(c.height) + " dots at "
                                          + std::to_string(c.dpi) + " x " + std::to_string(c.dpi) + " dpi",
                                      0),
                      0u)
                << errors[0];
        }
    }
}

// 46000 x 46000 dots run-length compressed into some 130 KB: refused from its header alone.
TEST_F(Hostile, HugeRunLengthPageIsRefusedBeforeAnything)
{
    const unsigned side = 46000;
    // Expanded, 46000 x 46000 8-bit gray is 2116000000 bytes. Each row of 255 compresses to a few
    // bytes, keeping the file under 200 KiB.
    const cups_page_header2_t header = pageHeader(side, side);
    const int fd = open(raster.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    cups_raster_t* out = cupsRasterOpen(fd, CUPS_RASTER_WRITE_COMPRESSED);
    cups_page_header2_t h = header;
    ASSERT_TRUE(cupsRasterWriteHeader2(out, &h));
    std::vector<uint8_t> row(side, 255);
    for (unsigned y = 0; y < side; ++y)
        ASSERT_EQ(cupsRasterWritePixels(out, row.data(), side), side);
    cupsRasterClose(out);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(raster.c_str(), &st), 0);
    ASSERT_LT(st.st_size, 200 * 1024);

    const RunResult r = box.runJob("", kLabelPpd, raster);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.err;
    // Nothing after the preamble is sent, and the dump folder stays empty, so the page is refused
    // on its header before any setup or dump.
    EXPECT_EQ(r.out, jobPreamble());
    EXPECT_EQ(errorLines(r.err),
              (std::vector<std::string>{"ERROR:Page too large for the printer: 46000 x 46000 dots "
                                        "at 203 x 203 dpi, its largest medium is 812 x 1218 dots"}));
    EXPECT_TRUE(listDir(box.spoolDir()).empty());
}

TEST_F(Hostile, CopyCountsOutsideCupsLimitAreRefused)
{
    const struct
    {
        unsigned copies;
        bool prints;
    } cases[] = {{static_cast<unsigned>(-1), false}, {0, false}, {1, true}, {9999, true}, {10000, false}};
    for (const auto& c : cases) {
        const int copies = static_cast<int>(c.copies);
        // Pages one and three always print, the third with 2 copies; only the middle page carries
        // the tested count.
        writeRaster(raster,
                    {grayPage(10, 2, 0), grayPage(10, 2, 0, 203, c.copies), grayPage(10, 2, 0, 203, 2)});
        const RunResult r = box.runJob("", kLabelPpd, raster);
        EXPECT_EQ(r.status, c.prints ? 0 : 1) << copies << "\n" << r.err;
        // A refused middle page leaves nothing in the output, its setup included.
        const std::string middle = c.prints ? kTinySetup + tinyDark(copies) : "";
        EXPECT_EQ(r.out,
                  jobPreamble() + kTinySetup + "CLS\r\n" + tinyDark() + middle + kTinySetup + tinyDark(2))
            << copies;
        const std::vector<std::string> expected =
            c.prints ? std::vector<std::string>{}
                     : std::vector<std::string>{"ERROR:Copy count " + std::to_string(copies)
                                                + " is outside 1 to 9999, the page is not printed"};
        EXPECT_EQ(errorLines(r.err), expected) << copies;
    }
}

// Pages in any layout but one 8-bit colour, chunky, end the job: their data cannot be read
// as one gray plane, and the next header would be taken from it.
TEST_F(Hostile, PagesNotOneEightBitChunkyColourAreRefused)
{
    struct Layout
    {
        const char* what;
        cups_order_t order;
        cups_cspace_t space;
        unsigned bytesPerLine;
        unsigned planes;
        const char* error;
    } layouts[] = {
        {"planar gray", CUPS_ORDER_PLANAR, CUPS_CSPACE_W, 10, 1, "color order 2, 1 colors of 8 bits"},
        {"planar RGB", CUPS_ORDER_PLANAR, CUPS_CSPACE_RGB, 10, 3, "color order 2, 3 colors of 8 bits"},
        {"banded RGB", CUPS_ORDER_BANDED, CUPS_CSPACE_RGB, 30, 1, "color order 1, 3 colors of 8 bits"},
    };
    // Each layout keeps 10 x 2 dots and 8 bits but changes the order, colour space and bytes per
    // line.
    for (const Layout& l : layouts) {
        RasterPage page = grayPage(10, 2, 0);
        page.header.cupsColorOrder = l.order;
        page.header.cupsColorSpace = l.space;
        page.header.cupsBytesPerLine = l.bytesPerLine;
        // Planar data has one block per plane: planar RGB writes 10 x 2 x 3 = 60 bytes.
        page.pixels.assign(size_t(l.bytesPerLine) * 2 * l.planes, 0);
        writeRaster(raster, {grayPage(10, 2, 0), page, grayPage(10, 2, 0)});
        const RunResult r = box.runJob("", kLabelPpd, raster);
        EXPECT_EQ(r.status, 1) << l.what << "\n" << r.err;
        // The job stops at the refused page, so the third page never prints.
        EXPECT_EQ(r.out, jobPreamble() + kTinySetup + "CLS\r\n" + tinyDark()) << l.what;
        EXPECT_EQ(errorLines(r.err),
                  (std::vector<std::string>{std::string("ERROR:Unsupported page: ") + l.error
                                            + "; requires one 8-bit color, chunky"}))
            << l.what;
    }

    // A colour order out of range, written into the stream's header bytes.
    writeRaster(raster, {grayPage(10, 2, 0)});
    // A raw value for the colour-order field, outside the cups_order_t values.
    const uint32_t order = 1560281088u;
    const int fd = open(raster.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The stream begins with a 4-byte sync word before the page header, hence the 4 added to the
    // field's offset. The value is written in host byte order.
    EXPECT_EQ(pwrite(fd, &order, 4, 4 + offsetof(cups_page_header2_t, cupsColorOrder)), 4);
    close(fd);
    const RunResult r = box.runJob("", kLabelPpd, raster);
    EXPECT_EQ(r.status, 1) << r.err;
    // The only page is refused, so nothing follows the preamble.
    EXPECT_EQ(r.out, jobPreamble());
    EXPECT_EQ(errorLines(r.err),
              (std::vector<std::string>{"ERROR:Unsupported page: color order 1560281088, 1 "
                                        "colors of 8 bits; requires one 8-bit color, chunky"}));
}

// A page that fails in the middle of a job: the pages after it still print, then status 1.
TEST_F(Hostile, FailedPageFailsTheJobAfterTheRemainingPages)
{
    // Width 0 but 10 bytes per line and 20 bytes of data, so the stream stays aligned for the page
    // after it.
    RasterPage empty{pageHeader(0, 2), std::vector<uint8_t>(20, 0)};
    empty.header.cupsBytesPerLine = 10;
    writeRaster(raster, {grayPage(10, 2, 0), empty, grayPage(10, 2, 0, 203, 3)});
    const RunResult r = box.runJob("", kLabelPpd, raster);
    EXPECT_EQ(r.status, 1) << r.err;
    // The failed page still sends its setup, with SIZE 0.0 mm wide, but no bitmap or PRINT. The
    // third page then prints 3 copies, and status 1 reports the failure at the end.
    EXPECT_EQ(r.out, jobPreamble() + kTinySetup + "CLS\r\n" + tinyDark() + "SIZE 0.0 mm, 0.3 mm"
                         + kTinySetup.substr(kTinySetup.find("\r\n")) + kTinySetup + tinyDark(3));
}

// The bitmap writer tells the page driver when a page's bitmap could not be sent.
TEST(PrintFailure, BitmapThatCannotBeSentMarksThePage)
{
    struct Probe : TsplPrinter
    {
        // Exposes the printer's protected failure flag to the test.
        bool failed() const { return printFailed_; }
    } printer;
    FILE* sink = tmpfile();
    ASSERT_NE(sink, nullptr);
    // A single output stream, a temporary file that takes the bitmap.
    printer.getOutputStreams().assign(1, sink);
    // sPrinter points at this printer during the test and is cleared at the end.
    sPrinter = &printer;
    printer.setZipped(1);
    const std::vector<uint8_t> pixels(20, 0);
    // With the normal allocator the bitmap goes out and the flag stays clear.
    printer.doPrintImage(pixels.data(), 10, 2, 10);
    EXPECT_FALSE(printer.failed());
    // An allocator hook that always returns null makes the bitmap unsendable under setZipped(1),
    // and the flag must then be set.
    morelCompressBufferAllocator = [](size_t) -> void* { return nullptr; };
    printer.doPrintImage(pixels.data(), 10, 2, 10);
    EXPECT_TRUE(printer.failed());
    // Restoring malloc and clearing sPrinter keeps later tests in this process from meeting the
    // failing hook or a printer that no longer exists.
    morelCompressBufferAllocator = &malloc;
    sPrinter = nullptr;
    fclose(sink);
}

} // namespace
