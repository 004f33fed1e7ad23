// Distinct labels for tests that count what a printer printed: jobs of numbered pages (a PDF,
// CUPS raster, or TSPL as the filter sends it), runs of the filter and of cupsfilter that turn
// them into TSPL without touching the machine's fixed folders, and the readers that turn
// printersim's label PNGs back into page numbers.
//
//   veltest::numbered::writePdf(dir + "/job.pdf", 30);             // pages 1 to 30
//   ... print it, through the bridge, into printersim --out OUT ...
//   EXPECT_EQ(veltest::numbered::readLabels(OUT), veltest::numbered::pageRange(1, 30));
//
// The readers may run while printersim writes: it puts each label file in place whole.
//
// A page is 4 x 6 in (the PPDs' default medium) and carries its number as two rows of 17 thick
// cells, each black or white: the upper row is 1 1 0, the number's 12 bits (the most significant
// first), 0 1; the lower row is its complement. Every cell is checked, so a page that is blank,
// black, negative, turned or mirrored, or a label of another size, reads as no number rather
// than as a wrong one. The cells are wide and sampled in their middle, so every halftone and
// the PNG keep them; offsets (PageOffsetX, PageOffsetY), Rotation180 and NegativeImage do not.
// The PDF also shows "Page N" in words, for a person looking at a label.
#pragma once

#include "tests/support/PrivateCups.h"

#include <QImage>
#include <QString>

#include <cups/raster.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltest
{
namespace numbered
{

constexpr int kMaxPage = 4095;                        // 12 bits
constexpr double kPageWidth = 288, kPageHeight = 432; // points
constexpr int kCells = 17;
constexpr double kCellWidth = 14, kLeft = 25; // points; the rows span 25 to 263
constexpr double kUpperRow[2] = {250, 330};   // bottom and top, points from the page's foot
constexpr double kLowerRow[2] = {150, 230};

// The upper row's cells, left to right; true is black.
inline std::vector<bool> upperRow(int page)
{
    std::vector<bool> cells = {true, true, false};
    for (int bit = 11; bit >= 0; --bit)
        cells.push_back(((page >> bit) & 1) != 0);
    cells.push_back(false);
    cells.push_back(true);
    return cells;
}

// The black rectangles of a page, in points from its bottom left: x0, y0, x1, y1.
struct Box
{
    double x0, y0, x1, y1;
};
inline std::vector<Box> blackBoxes(int page)
{
    std::vector<Box> boxes;
    const std::vector<bool> upper = upperRow(page);
    for (int i = 0; i < kCells; ++i) {
        const double x0 = kLeft + i * kCellWidth, x1 = x0 + kCellWidth;
        const double* row = upper[size_t(i)] ? kUpperRow : kLowerRow;
        boxes.push_back({x0, row[0], x1, row[1]});
    }
    return boxes;
}

// first, first + 1, ..., last.
inline std::vector<int> pageRange(int first, int last)
{
    std::vector<int> pages;
    for (int p = first; p <= last; ++p)
        pages.push_back(p);
    return pages;
}

// A PDF of `pages` pages numbered from `first` (hand-made, with a correct cross-reference table).
inline std::string pdf(int pages, int first = 1)
{
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                                        "/Encoding /WinAnsiEncoding >>"};
    std::string kids;
    for (int n = 0; n < pages; ++n) {
        const int page = first + n;
        const size_t object = objects.size() + 1;
        kids += std::to_string(object) + " 0 R ";
        std::string content = "0 0 0 rg\n";
        for (const Box& b : blackBoxes(page)) {
            char line[96];
            std::snprintf(line, sizeof line, "%.2f %.2f %.2f %.2f re f\n", b.x0, b.y0, b.x1 - b.x0,
                          b.y1 - b.y0);
            content += line;
        }
        content += "BT /F1 40 Tf 30 60 Td (Page " + std::to_string(page) + ") Tj ET\n";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] "
                          "/Resources << /Font << /F1 3 0 R >> >> /Contents "
                          + std::to_string(object + 1) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content
                          + "endstream");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    std::string text = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(text.size());
        text += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = text.size();
    text += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        text += line;
    }
    text += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
            + std::to_string(xref) + "\n%%EOF\n";
    return text;
}

inline bool writePdf(const std::string& path, int pages, int first = 1)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << pdf(pages, first);
    return static_cast<bool>(out);
}

// A page's dots, row 0 on top; true is black.
inline std::vector<bool> pageDots(int page, int dpi, int& width, int& height)
{
    width = int(kPageWidth / 72 * dpi + 0.5);
    height = int(kPageHeight / 72 * dpi + 0.5);
    std::vector<bool> dots(size_t(width) * size_t(height), false);
    auto dot = [dpi](double points) { return int(points / 72 * dpi + 0.5); };
    for (const Box& b : blackBoxes(page))
        for (int y = dot(kPageHeight - b.y1); y < dot(kPageHeight - b.y0); ++y)
            for (int x = dot(b.x0); x < dot(b.x1); ++x)
                dots[size_t(y) * size_t(width) + size_t(x)] = true;
    return dots;
}

// CUPS raster pages as the PPDs ask CUPS for them (8-bit K, 0 paper, 255 black), written with
// libcupsimage (compressed); the filter reads it on its standard input or as its sixth argument.
inline bool writeRaster(const std::string& path, int pages, int first = 1, int dpi = 203)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE_COMPRESSED);
    bool ok = raster != nullptr;
    for (int n = 0; ok && n < pages; ++n) {
        int width = 0, height = 0;
        const std::vector<bool> dots = pageDots(first + n, dpi, width, height);
        cups_page_header2_t h{};
        h.HWResolution[0] = h.HWResolution[1] = unsigned(dpi);
        h.PageSize[0] = unsigned(kPageWidth);
        h.PageSize[1] = unsigned(kPageHeight);
        h.ImagingBoundingBox[2] = unsigned(kPageWidth);
        h.ImagingBoundingBox[3] = unsigned(kPageHeight);
        h.cupsPageSize[0] = float(kPageWidth);
        h.cupsPageSize[1] = float(kPageHeight);
        h.cupsWidth = unsigned(width);
        h.cupsHeight = unsigned(height);
        h.cupsBitsPerColor = 8;
        h.cupsBitsPerPixel = 8;
        h.cupsBytesPerLine = unsigned(width);
        h.cupsColorOrder = CUPS_ORDER_CHUNKED;
        h.cupsColorSpace = CUPS_CSPACE_K;
        h.cupsNumColors = 1;
        h.NumCopies = 1;
        std::vector<unsigned char> pixels(dots.size());
        for (size_t i = 0; i < dots.size(); ++i)
            pixels[i] = dots[i] ? 255 : 0;
        ok = cupsRasterWriteHeader2(raster, &h)
             && cupsRasterWritePixels(raster, pixels.data(), unsigned(pixels.size())) == pixels.size();
    }
    if (raster)
        cupsRasterClose(raster);
    return ::close(fd) == 0 && ok;
}

inline std::string base64(const std::string& in)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = unsigned(uint8_t(in[i])) << 16;
        if (i + 1 < in.size())
            v |= unsigned(uint8_t(in[i + 1])) << 8;
        if (i + 2 < in.size())
            v |= uint8_t(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// TSPL of the pages in the form the filter sends with the PPD's defaults (64 line feeds, the
// set-up lines, one zlib BITMAP and one PRINT per page), made here without the filter: a job
// for a printer or a bridge without CUPS. About 1 KB a page.
inline std::string tsplJob(int pages, int first = 1, int dpi = 203)
{
    char size[64];
    std::snprintf(size, sizeof size, "SIZE %.1f mm, %.1f mm\r\n", kPageWidth / 72 * 25.4,
                  kPageHeight / 72 * 25.4);
    std::string job(64, '\n');
    for (int n = 0; n < pages; ++n) {
        int width = 0, height = 0;
        const std::vector<bool> dots = pageDots(first + n, dpi, width, height);
        const int rowBytes = (width + 7) / 8;
        // TSPL bitmaps: a 0 bit prints black, a 1 bit leaves the paper white.
        std::string rows(size_t(rowBytes) * size_t(height), '\xFF');
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (dots[size_t(y) * size_t(width) + size_t(x)])
                    rows[size_t(y) * size_t(rowBytes) + size_t(x / 8)] &= char(~(0x80 >> (x % 8)));
        uLongf zipped = compressBound(uLong(rows.size()));
        std::string z(zipped, '\0');
        compress2(reinterpret_cast<Bytef*>(&z[0]), &zipped, reinterpret_cast<const Bytef*>(rows.data()),
                  uLong(rows.size()), Z_DEFAULT_COMPRESSION);
        z.resize(zipped);
        job += size;
        job += "GAP 3.0 mm, 0.0 mm\r\nREFERENCE 0,0\r\nDIRECTION 0,0\r\nCLS\r\n";
        job += "BITMAP 0,0," + std::to_string(rowBytes) + "," + std::to_string(height) + ",6," + base64(z)
               + "\r\nPRINT 1,1\r\n";
    }
    return job;
}

// The page number a label shows, or -1 (with the reason in why) when it shows none.
inline int readImage(const QImage& image, std::string* why = nullptr)
{
    auto fail = [why](const std::string& reason) {
        if (why)
            *why = reason;
        return -1;
    };
    if (image.isNull())
        return fail("no image");
    const int width = image.width(), height = image.height();
    // A label of the page's shape (2:3), scaled to any resolution.
    if (width < 200 || std::abs(width * kPageHeight - height * kPageWidth) > 0.02 * width * kPageHeight)
        return fail("a label of " + std::to_string(width) + " x " + std::to_string(height)
                    + " dots is not a numbered page");
    const double sx = width / kPageWidth, sy = height / kPageHeight;
    // The share of black dots in the middle of a cell.
    auto black = [&](int cell, const double* row) {
        const double middle = kLeft + (cell + 0.5) * kCellWidth;
        const int x0 = int((middle - 0.3 * kCellWidth) * sx), x1 = int((middle + 0.3 * kCellWidth) * sx);
        const int y0 = int((kPageHeight - row[1] + 20) * sy), y1 = int((kPageHeight - row[0] - 20) * sy);
        // Dot by dot in the image's own format: converting a whole label costs far more.
        long dark = 0, all = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x, ++all)
                dark += qGray(image.pixel(x, y)) < 128;
        return double(dark) / double(all);
    };
    std::vector<bool> upper;
    for (int cell = 0; cell < kCells; ++cell) {
        const double up = black(cell, kUpperRow), low = black(cell, kLowerRow);
        const bool upBlack = up > 0.75, lowBlack = low > 0.75;
        if ((!upBlack && up > 0.25) || (!lowBlack && low > 0.25) || upBlack == lowBlack)
            return fail("cell " + std::to_string(cell) + " is not one black and one white (upper "
                        + std::to_string(int(up * 100)) + " %, lower " + std::to_string(int(low * 100))
                        + " % black)");
        upper.push_back(upBlack);
    }
    int page = 0;
    for (int bit = 0; bit < 12; ++bit)
        page = page * 2 + (upper[size_t(3 + bit)] ? 1 : 0);
    if (upper != upperRow(page))
        return fail(
            "the cells do not start with 1 1 0 and end with 0 1 (a turned, mirrored or negative page)");
    return page;
}

inline int readLabel(const std::string& png, std::string* why = nullptr)
{
    QImage image;
    if (!image.load(QString::fromStdString(png), "PNG")) {
        if (why)
            *why = png + ": not a PNG";
        return -1;
    }
    const int page = readImage(image, why);
    if (page < 0 && why)
        *why = png + ": " + *why;
    return page;
}

// The entries of a folder named PREFIX<number>SUFFIX (so no temporary ".label-001.png.part"),
// in the order of their numbers.
inline std::vector<std::string> numberedEntries(const std::string& dir, const std::string& prefix,
                                                const std::string& suffix)
{
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0
            || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        found.emplace_back(std::stol(digits), entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (const auto& f : found)
        paths.push_back(f.second);
    return paths;
}

// printersim's label files in an --out folder: every job-NNN folder in the order of its number,
// in each its label-NNN.png files in theirs.
inline std::vector<std::vector<std::string>> jobLabelFiles(const std::string& outDir)
{
    std::vector<std::vector<std::string>> jobs;
    for (const std::string& job : numberedEntries(outDir, "job-", ""))
        jobs.push_back(numberedEntries(job, "label-", ".png"));
    return jobs;
}

// The page numbers of every job's labels, one list per job folder (empty for a job that
// printed nothing); -1 for a label that shows no number, the first reason in why.
inline std::vector<std::vector<int>> readJobs(const std::string& outDir, std::string* why = nullptr)
{
    std::vector<std::vector<int>> jobs;
    for (const auto& files : jobLabelFiles(outDir)) {
        jobs.emplace_back();
        for (const std::string& file : files) {
            std::string reason;
            jobs.back().push_back(readLabel(file, &reason));
            if (jobs.back().back() < 0 && why && why->empty())
                *why = reason;
        }
    }
    return jobs;
}

// Every label of an --out folder as page numbers, in the order printed (jobs by number, labels
// by number within a job); -1 for a label that shows no number, the first reason in why.
inline std::vector<int> readLabels(const std::string& outDir, std::string* why = nullptr)
{
    std::vector<int> pages;
    for (const auto& job : readJobs(outDir, why))
        pages.insert(pages.end(), job.begin(), job.end());
    return pages;
}

struct FilterResult
{
    bool ok = false;
    std::string tspl; // what the printer would receive
    std::string log;  // the filter's (or cupsfilter's) messages, and why it failed
};

// What the runs below cover: dumps over the CUPS temporary folder (the filter's page dumps) and
// tmp over /tmp (its trace file), so that a run leaves nothing on the machine; the folders of
// /tmp that hold a path the run needs (tops) are bound back at their places. Made in the parent,
// so that the child allocates nothing between fork and exec.
struct Cover
{
    std::string dumps, tmp;
    std::vector<std::string> tops;
    std::string uidMap, gidMap; // for a user namespace, when not run as root
};

inline Cover coverFor(const std::string& dumps, const std::string& tmp, const std::vector<std::string>& keep)
{
    Cover cover{dumps,
                tmp,
                {},
                std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1\n",
                std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1\n"};
    std::error_code ec;
    for (const std::string& path : keep) {
        const std::string full = std::filesystem::absolute(path, ec).string();
        if (full.compare(0, 5, "/tmp/") != 0)
            continue;
        const std::string top = full.substr(0, full.find('/', 5));
        if (std::find(cover.tops.begin(), cover.tops.end(), top) == cover.tops.end())
            cover.tops.push_back(top);
    }
    return cover;
}

// The child's side: false when the namespace cannot be had, and then the run does not start.
inline bool coverFixedPaths(const Cover& cover)
{
    constexpr size_t kMaxTops = 16;
    if (cover.tops.size() > kMaxTops)
        return false;
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return false;
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        auto put = [](const char* file, const std::string& text) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size());
            if (fd >= 0)
                ::close(fd);
            return ok;
        };
        put("/proc/self/setgroups", "deny");
        if (!put("/proc/self/uid_map", cover.uidMap) || !put("/proc/self/gid_map", cover.gidMap))
            return false;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // Opened in the new namespace (a bind takes no mount of another), before /tmp is covered.
    int fds[kMaxTops];
    for (size_t i = 0; i < cover.tops.size(); ++i)
        if ((fds[i] = ::open(cover.tops[i].c_str(), O_PATH | O_CLOEXEC)) < 0)
            return false;
    struct stat st
    {};
    if (stat("/var/spool/cups/tmp", &st) == 0 && S_ISDIR(st.st_mode)
        && mount(cover.dumps.c_str(), "/var/spool/cups/tmp", nullptr, MS_BIND, nullptr) != 0)
        return false;
    if (mount(cover.tmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0)
        return false;
    for (size_t i = 0; i < cover.tops.size(); ++i) {
        char source[32];
        std::snprintf(source, sizeof source, "/proc/self/fd/%d", fds[i]);
        ::mkdir(cover.tops[i].c_str(), 0755);
        if (mount(source, cover.tops[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return false;
    }
    return true;
}

// Runs argv covered as above, with workDir/dumps and workDir/tmp, made here.
inline FilterResult runCovered(const std::vector<std::string>& argv, std::vector<std::string> env,
                               const std::string& workDir, const std::vector<std::string>& keep)
{
    namespace fs = std::filesystem;
    FilterResult result;
    std::error_code ec;
    const Cover cover = coverFor(workDir + "/dumps", workDir + "/tmp", keep);
    fs::create_directories(cover.dumps, ec);
    fs::create_directories(cover.tmp, ec);
    fs::permissions(cover.tmp, fs::perms::all | fs::perms::sticky_bit, ec);
    ChildOptions child;
    child.env = std::move(env);
    child.deadlineMs = 120000;
    child.searchPath = true;
    child.beforeExec = [&cover] { return coverFixedPaths(cover); };
    const ChildResult r = runChild(argv, child);
    result.ok = r.ok();
    result.tspl = r.out;
    result.log = r.err + r.error;
    if (r.exitCode == 126)
        result.log += "no private mount namespace for the filter's fixed paths\n";
    return result;
}

// Runs the filter on a raster file as CUPS runs it (PPD set, the five job arguments and the
// file), its page dumps in workDir/dumps instead of /var/spool/cups/tmp and its trace file in
// workDir/tmp instead of /tmp. options is the job's option text, such as "HalftoneType=Burkes".
inline FilterResult runFilter(const std::string& filter, const std::string& ppd, const std::string& raster,
                              const std::string& workDir, const std::string& options = "")
{
    return runCovered({filter, "1", "user", "numbered", "1", options, raster},
                      withEnv(currentEnvironment(), "PPD=" + ppd), workDir, {filter, ppd, raster, workDir});
}

// The whole chain of a PDF (or any file CUPS takes) without a scheduler: cupsfilter with the
// PPD's filters from the private scheduler's ServerBin (start it with the filter:
// PrivateCups({FILTER_EXE})), covered as runFilter is, with a work folder in the scheduler's
// folder. args are further cupsfilter arguments ("-o", "name=value").
inline FilterResult cupsfilter(const PrivateCups& cups, const std::string& ppd, const std::string& input,
                               const std::vector<std::string>& args = {})
{
    std::string work = cups.dir() + "/numbered-XXXXXX";
    if (!mkdtemp(&work[0]))
        return {false, "", "mkdtemp in " + cups.dir() + " failed"};
    const std::string conf = cups.serverRoot() + "/cups-files.conf";
    std::vector<std::string> argv{"cupsfilter", "-c", conf, "-p", ppd, "-m", "printer/cupsfilter", "-e"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(input);
    // cupsfilter lives in sbin, which a test's PATH may lack.
    std::vector<std::string> env = currentEnvironment();
    const char* pathVariable = std::getenv("PATH");
    env = withEnv(env, std::string("PATH=") + (pathVariable ? pathVariable : "/usr/bin:/bin")
                           + ":/usr/sbin:/sbin");
    FilterResult result = runCovered(argv, env, work, {cups.dir(), ppd, input});
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
    return result;
}

} // namespace numbered
} // namespace veltest
