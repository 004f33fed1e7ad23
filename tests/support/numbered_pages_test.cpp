// The numbered-page kit itself: its pages read back as their numbers from printersim's label
// PNGs, made by the kit, by the filter from raster under every halftone, and by CUPS's whole
// chain from the PDF; what is not an upright numbered page reads as none.
#include "tests/support/NumberedPages.h"
#include "tests/support/PrinterSim.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <memory>

namespace
{

namespace numbered = veltest::numbered;

// A temporary folder, removed with all it holds.
class Folder : public veltest::TempFolder
{
public:
    Folder() : veltest::TempFolder("velnumbered") {}
};

// printersim as a TCP printer; each job sent on a link of its own.
class Printer
{
public:
    bool start(const std::string& outDir, int dpi = 203)
    {
        return sim_.start(veltest::PrinterSim::tcp(), outDir, {"--dpi", std::to_string(dpi)})
               && sim_.port() > 0;
    }

    // Sends the job, ends the link and returns the simulator's line that ends the job.
    std::string print(const std::string& job)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(sim_.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        for (size_t done = 0; sent && done < job.size();) {
            const ssize_t n = ::send(fd, job.data() + done, job.size() - done, MSG_NOSIGNAL);
            sent = n > 0;
            done += sent ? size_t(n) : 0;
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        if (!sent)
            return "(not sent)";
        const std::string prefix = "job " + std::to_string(++jobs_) + " ";
        for (;;) {
            const std::string line = sim_.waitLine(prefix, 60000);
            if (line.empty() || line.rfind(prefix + "done", 0) == 0 || line.rfind(prefix + "failed", 0) == 0)
                return line;
        }
    }

    std::string log() { return sim_.log(); }

private:
    veltest::PrinterSim sim_;
    long jobs_ = 0;
};

// A page as the label printersim would write for it, drawn by the test.
QImage pageImage(int page, int dpi = 203)
{
    int width = 0, height = 0;
    const std::vector<bool> dots = numbered::pageDots(page, dpi, width, height);
    QImage image(width, height, QImage::Format_Grayscale8);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.scanLine(y)[x] = dots[size_t(y) * size_t(width) + size_t(x)] ? 0 : 255;
    return image;
}

} // namespace

// The kit's own TSPL: two jobs, at both printers' resolutions, read back job by job.
TEST(NumberedPages, KitJobsReadBackFromTheSimulatorsLabels)
{
    for (int dpi : {203, 300}) {
        SCOPED_TRACE(dpi);
        Folder folder;
        Printer printer;
        ASSERT_TRUE(printer.start(folder / "out", dpi)) << printer.log();
        const std::string first = numbered::tsplJob(30, 1, dpi), second = numbered::tsplJob(3, 4093, dpi);
        EXPECT_LT(first.size(), 30u * 2000u) << "a page is about 1 KB";
        EXPECT_EQ(printer.print(first), "job 1 done: " + std::to_string(first.size()) + " bytes, 30 labels");
        EXPECT_EQ(printer.print(second), "job 2 done: " + std::to_string(second.size()) + " bytes, 3 labels");
        std::string why;
        const std::vector<std::vector<int>> jobs = numbered::readJobs(folder / "out", &why);
        EXPECT_EQ(jobs, (std::vector<std::vector<int>>{numbered::pageRange(1, 30), {4093, 4094, 4095}}))
            << why;
        EXPECT_EQ(numbered::readLabels(folder / "out"), [] {
            std::vector<int> all = numbered::pageRange(1, 30);
            all.insert(all.end(), {4093, 4094, 4095});
            return all;
        }());
        EXPECT_EQ(numbered::readLabel(folder / "out/job-001/label-007.png"), 7);
    }
}

// Any page number reads back at any scale of the page; what is no upright numbered page
// reads as none, with a reason.
TEST(NumberedPages, OnlyAnUprightNumberedPageReads)
{
    for (int page : {0, 1, 2, 1000, 2730, 4095})
        EXPECT_EQ(numbered::readImage(pageImage(page)), page);
    EXPECT_EQ(numbered::readImage(pageImage(77).scaled(406, 609)), 77);
    EXPECT_EQ(numbered::readImage(pageImage(77, 300)), 77);

    QImage white(812, 1218, QImage::Format_Grayscale8), black(812, 1218, QImage::Format_Grayscale8);
    white.fill(255);
    black.fill(0);
    QImage negative = pageImage(77);
    negative.invertPixels();
    struct Case
    {
        const char* what;
        QImage image;
    } cases[] = {
        {"blank", white},
        {"black", black},
        {"negative", negative},
        {"mirrored", pageImage(77).mirrored(true, false)},
        {"upside down", pageImage(77).mirrored(false, true)},
        {"turned", pageImage(77).mirrored(true, true)},
        {"another shape", pageImage(77).scaled(812, 406)},
        {"too small", pageImage(77).scaled(100, 150)},
        {"none", QImage()},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(numbered::readImage(c.image, &why), -1) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    // Every page that can be made reads as no other, turned or mirrored.
    for (int page = 0; page <= numbered::kMaxPage; page += 13) {
        const QImage image = pageImage(page, 100);
        ASSERT_EQ(numbered::readImage(image), page);
        for (const QImage& other :
             {image.mirrored(true, false), image.mirrored(false, true), image.mirrored(true, true)})
            ASSERT_EQ(numbered::readImage(other), -1) << page;
    }
    std::string why;
    EXPECT_EQ(numbered::readLabel("/nonexistent/label-001.png", &why), -1);
    EXPECT_NE(why.find("not a PNG"), std::string::npos) << why;
}

// Jobs and labels go by their numbers, not by their names' order; other entries and the
// simulator's temporary files count for nothing.
TEST(NumberedPages, LabelsAreListedInTheOrderPrinted)
{
    Folder folder;
    const std::string out = folder / "out";
    for (const char* dir : {"job-001", "job-002", "job-010", "job-1000", "jobs", "job-x"})
        std::filesystem::create_directories(out + "/" + dir);
    const std::pair<const char*, int> labels[] = {
        {"job-002/label-001.png", 5},   {"job-010/label-002.png", 8},       {"job-010/label-001.png", 7},
        {"job-010/label-0010.png", 9},  {"job-010/.label-011.png.part", 1}, {"job-010/label-012.png.part", 1},
        {"job-1000/label-001.png", 10}, {"job-x/label-001.png", 1},         {"jobs/label-001.png", 1},
    };
    for (const auto& [name, page] : labels)
        ASSERT_TRUE(pageImage(page, 100).save(QString::fromStdString(out + "/" + name), "PNG")) << name;
    std::ofstream(out + "/network-settings.json") << "{}\n";
    std::ofstream(out + "/job-010/commands.txt") << "CLS\n";
    EXPECT_EQ(numbered::readJobs(out), (std::vector<std::vector<int>>{{}, {5}, {7, 8, 9}, {10}}));
    EXPECT_EQ(numbered::readLabels(out), (std::vector<int>{5, 7, 8, 9, 10}));
    // A label that shows no number is there as -1, with its reason.
    QImage white(406, 609, QImage::Format_Grayscale8);
    white.fill(255);
    ASSERT_TRUE(white.save(QString::fromStdString(out + "/job-002/label-002.png"), "PNG"));
    std::string why;
    EXPECT_EQ(numbered::readLabels(out, &why), (std::vector<int>{5, -1, 7, 8, 9, 10}));
    EXPECT_NE(why.find("job-002/label-002.png: "), std::string::npos) << why;
    EXPECT_TRUE(numbered::readLabels(folder / "missing").empty());
}

// Thirty raster pages through the filter, run directly, at both resolutions: the labels are
// pages 1 to 30, in order. Under every other halftone and without compression, a few pages
// whose bits alternate.
TEST(NumberedPages, ThirtyRasterPagesThroughTheFilter)
{
    Folder folder;
    struct Case
    {
        const char* model;
        int dpi;
        std::string options;
        int first, pages;
    } cases[] = {
        {"LV-730QF", 203, "", 1, 30},
        {"LV-850MK", 300, "", 1, 30},
        {"LV-730QF", 203, "HalftoneType=FloydSteinberg", 2730, 3},
        {"LV-730QF", 203, "HalftoneType=Ordered", 2730, 3},
        {"LV-730QF", 203, "HalftoneType=Burkes", 2730, 3},
        {"LV-730QF", 203, "HalftoneType=Stucki", 2730, 3},
        {"LV-730QF", 203, "HalftoneType=JarvisJudiceNinke", 2730, 3},
        {"LV-730QF", 203, "HalftoneType=Sierra", 2730, 3},
        {"LV-730QF", 203, "HalftoneType=StevensonArce", 2730, 3},
        {"LV-730QF", 203, "HalftoneType=Tattoo", 2730, 3},
        {"LV-730QF", 203, "HalftoneType=Tattoo_X8", 2730, 3},
        {"LV-730QF", 203, "ZIP=False", 1365, 3},
        {"LV-850MK", 300, "HalftoneType=Tattoo", 1365, 3},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + (" " + c.options));
        const std::string name = std::to_string(++run);
        const std::string raster = folder / ("pages-" + name + ".ras");
        ASSERT_TRUE(numbered::writeRaster(raster, c.pages, c.first, c.dpi));
        // A folder for each run: the filter keeps its page dumps there.
        const std::string work = folder / ("filter-" + name);
        const numbered::FilterResult filtered = numbered::runFilter(
            FILTER_EXE, std::string(PPD_DIR) + "/" + c.model + ".ppd", raster, work, c.options);
        ASSERT_TRUE(filtered.ok) << filtered.log;
        // Its dumps went to the run's folder, not to the machine's.
        if (std::filesystem::is_directory("/var/spool/cups/tmp")) {
            EXPECT_FALSE(std::filesystem::is_empty(work + "/dumps"));
        }
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
        Printer printer;
        ASSERT_TRUE(printer.start(folder / ("out-" + name), c.dpi)) << printer.log();
        EXPECT_EQ(printer.print(filtered.tspl), "job 1 done: " + std::to_string(filtered.tspl.size())
                                                    + " bytes, " + std::to_string(c.pages) + " labels");
        std::string why;
        EXPECT_EQ(numbered::readLabels(folder / ("out-" + name), &why),
                  numbered::pageRange(c.first, c.first + c.pages - 1))
            << why;
    }
}

// The PDF through CUPS's whole chain (cupsfilter with the PPD's filters): pages 1 to 30, in
// order; a second job goes on from 31.
TEST(NumberedPages, ThirtyPdfPagesThroughCups)
{
    veltest::PrivateCups cups({FILTER_EXE});
    ASSERT_TRUE(cups.start()) << cups.lastError();
    Folder folder;
    Printer printer;
    ASSERT_TRUE(printer.start(folder / "out")) << printer.log();
    const std::string ppd = std::string(PPD_DIR) + "/LV-730QF.ppd";
    ASSERT_TRUE(numbered::writePdf(folder / "first.pdf", 30));
    ASSERT_TRUE(numbered::writePdf(folder / "second.pdf", 2, 31));
    for (const char* pdf : {"first.pdf", "second.pdf"}) {
        const numbered::FilterResult filtered = numbered::cupsfilter(cups, ppd, folder / pdf);
        ASSERT_TRUE(filtered.ok) << filtered.log;
        EXPECT_NE(printer.print(filtered.tspl).find(" done: "), std::string::npos) << printer.log();
    }
    std::string why;
    EXPECT_EQ(numbered::readJobs(folder / "out", &why),
              (std::vector<std::vector<int>>{numbered::pageRange(1, 30), {31, 32}}))
        << why;
    cups.stop();
}
