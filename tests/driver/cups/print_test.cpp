// Whole print path: a PDF goes through a private CUPS scheduler (or cupsfilter) with our PPD
// and filter to a printer on 127.0.0.1; the bytes it receives must be a valid TSPL job whose
// decoded label shows the PDF.
#include "tests/driver/cups/PrintCheck.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using printcheck::inset;
using printcheck::Label;
using printcheck::TestPage;
using veltest::runProgram;

constexpr int kJobTimeoutMs = 60000;

struct Model {
    const char* name;
    int dpi;
};
const Model kLV730{"LV-730QF", 203};
const Model kLV850{"LV-850MK", 300};

std::string ppdFile(const Model& m) { return std::string(PPD_DIR) + "/" + m.name + ".ppd"; }

// The commands of one page with the PPD's defaults, for a page of the given size in dots.
std::vector<std::string> defaultPage(const std::string& size, int widthBytes, int height, bool first) {
    std::vector<std::string> c{size,           "GAP 3.0 mm, 0.0 mm", "REFERENCE 0,0", "DIRECTION 0,0",
                               "SPEED 4",      "DENSITY 8",          "SET RIBBON OFF", "OFFSET 0.0 mm",
                               "SET TEAR ON",  "SET PEEL OFF",       "SET CUTTER OFF"};
    if (first) c.push_back("CLS");
    c.push_back("BITMAP 0,0," + std::to_string(widthBytes) + "," + std::to_string(height) + ",6");
    c.push_back("PRINT 1,1");
    return c;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// The decoded label shows the test page: a black box, text, paper white elsewhere.
void expectTestPage(const Label& label, int dpi, int dx = 0) {
    ASSERT_TRUE(label.valid());
    EXPECT_EQ(4 * dpi, label.width());
    EXPECT_EQ(6 * dpi, label.height());
    EXPECT_GT(label.black(inset(TestPage::box, 2), dx), 0.99) << "the box is not black";
    const double text = label.black(TestPage::text, dx);
    EXPECT_GT(text, 0.08) << "no text";
    EXPECT_LT(text, 0.8) << "text area is solid";
    for (const auto& paper : TestPage::paper)
        EXPECT_LT(label.black(paper, dx), 0.01) << "paper at " << paper.x0 << "," << paper.y0 << " is not white";
}

class ThroughCups : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string templ = (std::filesystem::temp_directory_path() / "vel-print-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(templ.data())) << std::strerror(errno);
        s_work = templ;
        s_pdf = s_work + "/test-page.pdf";
        ASSERT_TRUE(printcheck::writeTestPdf(s_pdf));
        // Under ctest every case runs as a test of its own, all on the one scheduler of a
        // fixture (SHARED_CUPSD); each case has queues of its own names.
        s_cups = std::make_unique<veltest::PrivateCups>(std::vector<std::string>{FILTER_EXE});
        ASSERT_TRUE(s_cups->shared().start()) << s_cups->lastError();
        // The driver's files as the package mirrors them, so that the program's own
        // "lpadmin -m <driver folder><model>.ppd" finds them.
        for (const Model& m : {kLV730, kLV850})
            ASSERT_TRUE(s_cups->installModel(ppdFile(m), DRIVER_PATH)) << s_cups->lastError();
    }
    static void TearDownTestSuite() {
        s_cups.reset();
        std::error_code ec;
        if (!std::getenv("VEL_KEEP_CUPS_DIR")) std::filesystem::remove_all(s_work, ec);
    }
    void SetUp() override {
        ASSERT_TRUE(s_cups && s_cups->running()) << "no private cupsd";
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "---- cupsd error_log (tail) ----\n" << s_cups->errorLogTail() << "\n";
        for (const auto& queue : m_queues) runProgram({"lpadmin", "-x", queue}, 30000);
    }

    // A queue for the model whose device is the receiver.
    void addQueue(const std::string& queue, const Model& model, const printcheck::JobReceiver& printer) {
        m_queues.push_back(queue);
        const auto r = runProgram({"lpadmin", "-p", queue, "-E", "-v", printer.uri(), "-m",
                                   std::string(DRIVER_PATH) + model.name + ".ppd"},
                                  30000);
        ASSERT_TRUE(r.ok()) << r.error << r.output;
        cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(), nullptr);
        ASSERT_NE(nullptr, dest) << cupsLastErrorString();
        const char* makeModel = cupsGetOption("printer-make-and-model", dest->num_options, dest->options);
        ASSERT_NE(nullptr, makeModel);
        EXPECT_EQ(0u, std::string(makeModel).rfind(model.name, 0)) << makeModel;
        cupsFreeDests(1, dest);
    }

    // Prints the test PDF with lp and waits until the job has completed.
    void print(const std::string& queue, const std::vector<std::string>& lpOptions) {
        std::vector<std::string> argv{"lp", "-d", queue};
        argv.insert(argv.end(), lpOptions.begin(), lpOptions.end());
        argv.push_back(s_pdf);
        const auto r = runProgram(argv, 30000);
        ASSERT_TRUE(r.ok()) << r.error << r.output;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.output, m, std::regex("request id is \\S+-(\\d+)"))) << r.output;
        waitCompleted(queue, std::stoi(m[1]));
    }

    void waitCompleted(const std::string& queue, int id) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kJobTimeoutMs);
        ipp_jstate_t state = IPP_JSTATE_PENDING;
        while (std::chrono::steady_clock::now() < deadline) {
            cups_job_t* jobs = nullptr;
            const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
            for (int i = 0; i < n; ++i)
                if (jobs[i].id == id) state = jobs[i].state;
            cupsFreeJobs(n, jobs);
            if (state == IPP_JSTATE_COMPLETED) return;
            ASSERT_LT(state, IPP_JSTATE_STOPPED) << "job " << id << " ended in state " << state;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "job " << id << " did not complete within " << kJobTimeoutMs << " ms (state " << state << ")";
    }

    // Prints on a fresh queue and returns the one job its printer received.
    // queueDefaults are "-o name=value" settings of the queue itself (written into its PPD).
    std::string printOne(const std::string& queue, const Model& model, const std::vector<std::string>& options,
                         const std::vector<std::string>& queueDefaults = {}) {
        printcheck::JobReceiver printer;
        EXPECT_GT(printer.port(), 0);
        addQueue(queue, model, printer);
        if (HasFatalFailure()) return {};
        if (!queueDefaults.empty()) {
            std::vector<std::string> argv{"lpadmin", "-p", queue};
            argv.insert(argv.end(), queueDefaults.begin(), queueDefaults.end());
            const auto r = runProgram(argv, 30000);
            EXPECT_TRUE(r.ok()) << r.error << r.output;
        }
        print(queue, options);
        if (HasFatalFailure()) return {};
        EXPECT_TRUE(printer.waitJobs(1, kJobTimeoutMs)) << "the printer received nothing";
        const auto jobs = printer.jobs();
        EXPECT_EQ(1u, jobs.size());
        return jobs.empty() ? std::string() : jobs.front();
    }

    // The whole chain without a scheduler: cupsfilter with the PPD's filters, the filter from
    // the private ServerBin. Returns what the printer would receive (empty on failure).
    std::string cupsfilter(const Model& model, const std::string& pdf, const std::vector<std::string>& options) {
        const std::string out = s_work + "/cupsfilter-" + std::to_string(++s_runs) + ".bin";
        // stdout to a file: cupsfilter writes its diagnostics to stderr. It runs the filters
        // itself, so it runs as the scheduler does: its own folder over /var/spool/cups/tmp.
        std::vector<std::string> argv{"bash", veltest::PrivateCups::script(), "run", s_cups->dir(),
                                      "sh", "-c", "out=$1; shift; exec cupsfilter \"$@\" >\"$out\"", "cupsfilter", out,
                                      "-c", s_cups->serverRoot() + "/cups-files.conf", "-p", ppdFile(model),
                                      "-m", "printer/cupsfilter", "-e"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(pdf);
        const auto r = runProgram(argv, kJobTimeoutMs);
        EXPECT_TRUE(r.ok()) << r.error << r.output;
        return r.ok() ? veltest::readTextFile(out) : std::string();
    }

    printcheck::Decoded decode(const std::string& job, const std::string& name, int dpi) {
        return printcheck::decodeJob(TSPLDECODE_EXE, job, s_work + "/" + name, dpi);
    }

    std::vector<std::string> m_queues;  // removed after the case
    static std::unique_ptr<veltest::PrivateCups> s_cups;
    static std::string s_work;
    static std::string s_pdf;
    static int s_runs;
};

std::unique_ptr<veltest::PrivateCups> ThroughCups::s_cups;
std::string ThroughCups::s_work;
std::string ThroughCups::s_pdf;
int ThroughCups::s_runs = 0;

TEST_F(ThroughCups, PrintsThePdfAsOneTsplLabel) {
    struct Case {
        Model model;
        const char* queue;
        int widthBytes, height;
    } cases[] = {{kLV730, "lv730", 102, 1218}, {kLV850, "lv850", 150, 1800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.name);
        const std::string job = printOne(c.queue, c.model, {});
        ASSERT_FALSE(job.empty());
        const auto read = printcheck::readJob(job);
        ASSERT_EQ("", read.error);
        EXPECT_EQ(64u, read.leadingLineFeeds);
        EXPECT_EQ(joined(defaultPage("SIZE 101.6 mm, 152.4 mm", c.widthBytes, c.height, true)),
                  joined(read.commands));

        const auto decoded = decode(job, c.queue, c.model.dpi);
        ASSERT_EQ("", decoded.error);
        ASSERT_EQ(1u, decoded.labels.size());
        expectTestPage(Label(decoded.labels[0], c.model.dpi), c.model.dpi);
    }
}

// Job options reach the filter through CUPS and change the setup commands.
TEST_F(ThroughCups, JobOptionsChangeTheSetupCommands) {
    struct Case {
        const char* queue;
        std::vector<std::string> options;
        std::vector<std::string> commands;
    } cases[] = {
        {"opts-a",
         {"-o", "PaperType=LabelMark", "-o", "GapsHeight=2", "-o", "Origin=Rotation180", "-o", "Darkness=12",
          "-o", "PrintSpeed=Normal", "-o", "PostAction=Cut", "-o", "MediaMethod=ThermalTransfer", "-o", "ZIP=False"},
         {"SIZE 101.6 mm, 152.4 mm", "BLINE 2.0 mm, 0.0 mm", "REFERENCE 0,0", "DIRECTION 1,0", "DENSITY 12",
          "SET RIBBON ON", "OFFSET 0.0 mm", "SET TEAR OFF", "SET PEEL OFF", "SET CUTTER ON", "CLS",
          "BITMAP 0,0,102,1218,0", "PRINT 1,1"}},
        {"opts-b",
         {"-o", "PaperType=Continue", "-o", "PostAction=None", "-o", "PrintSpeed=2", "-o", "Darkness=0"},
         {"SIZE 101.6 mm, 152.4 mm", "GAP 0, 0", "REFERENCE 0,0", "DIRECTION 0,0", "SPEED 2", "DENSITY 0",
          "SET RIBBON OFF", "OFFSET 0.0 mm", "SET TEAR OFF", "SET PEEL OFF", "SET CUTTER OFF", "CLS",
          "BITMAP 0,0,102,1218,6", "PRINT 1,1"}},
        // A 2 x 1 in label: 406 x 203 dots.
        {"opts-c",
         {"-o", "media=w144h72", "-o", "PostAction=PeelOff"},
         {"SIZE 50.8 mm, 25.4 mm", "GAP 3.0 mm, 0.0 mm", "REFERENCE 0,0", "DIRECTION 0,0", "SPEED 4",
          "DENSITY 8", "SET RIBBON OFF", "OFFSET 0.0 mm", "SET TEAR OFF", "SET PEEL ON", "SET CUTTER OFF",
          "CLS", "BITMAP 0,0,51,203,6", "PRINT 1,1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue);
        const std::string job = printOne(c.queue, kLV730, c.options);
        ASSERT_FALSE(job.empty());
        const auto read = printcheck::readJob(job);
        ASSERT_EQ("", read.error);
        EXPECT_EQ(joined(c.commands), joined(read.commands));
        EXPECT_EQ("", decode(job, c.queue, 203).error);
    }
}

// Options that change the picture: the offset moves it, negative print swaps black and white.
TEST_F(ThroughCups, OffsetAndNegativeChangeThePicture) {
    // A job's offset, and the same as the queue's own default (which the filter reads from
    // the queue's PPD): 5 mm at 8 dots per mm move the picture 40 dots to the right; at
    // 300 dpi a millimetre is 12 dots.
    struct OffsetCase {
        const char* queue;
        Model model;
        std::vector<std::string> jobOptions, queueDefaults;
        int dx;
    } offsets[] = {{"offset-job", kLV730, {"-o", "PageOffsetX=Custom.5"}, {}, 40},
                   {"offset-queue", kLV730, {}, {"-o", "PageOffsetX=Custom.5"}, 40},
                   {"offset-300dpi", kLV850, {"-o", "PageOffsetX=Custom.5"}, {}, 60}};
    for (const auto& c : offsets) {
        SCOPED_TRACE(c.queue);
        const std::string job = printOne(c.queue, c.model, c.jobOptions, c.queueDefaults);
        const auto decoded = decode(job, c.queue, c.model.dpi);
        ASSERT_EQ("", decoded.error);
        ASSERT_EQ(1u, decoded.labels.size());
        const Label label(decoded.labels[0], c.model.dpi);
        expectTestPage(label, c.model.dpi, c.dx);
        EXPECT_LT(label.black({TestPage::box.x0 + 2, 220, TestPage::box.x0 + 12, 390}), 0.01)
            << "the box's old left edge is still black";
    }
    {
        SCOPED_TRACE("NegativeImage=True");
        const std::string job = printOne("negative", kLV730, {"-o", "NegativeImage=True"});
        const auto decoded = decode(job, "negative", 203);
        ASSERT_EQ("", decoded.error);
        ASSERT_EQ(1u, decoded.labels.size());
        const Label label(decoded.labels[0], 203);
        EXPECT_LT(label.black(inset(TestPage::box, 2)), 0.01);
        for (const auto& paper : TestPage::paper) EXPECT_GT(label.black(paper), 0.99);
    }
}

// Two copies: two pages in one job, CLS only before the first.
TEST_F(ThroughCups, CopiesPrintEveryLabel) {
    const std::string job = printOne("copies", kLV730, {"-n", "2"});
    const auto read = printcheck::readJob(job);
    ASSERT_EQ("", read.error);
    auto expected = defaultPage("SIZE 101.6 mm, 152.4 mm", 102, 1218, true);
    const auto second = defaultPage("SIZE 101.6 mm, 152.4 mm", 102, 1218, false);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(joined(expected), joined(read.commands));
    const auto decoded = decode(job, "copies", 203);
    ASSERT_EQ("", decoded.error);
    ASSERT_EQ(2u, decoded.labels.size());
    for (const auto& png : decoded.labels) expectTestPage(Label(png, 203), 203);
}

// cupsfilter runs the same chain without a scheduler: PDF to raster to our filter.
TEST_F(ThroughCups, CupsfilterRunsTheSameChain) {
    struct Case {
        Model model;
        int widthBytes, height;
    } cases[] = {{kLV730, 102, 1218}, {kLV850, 150, 1800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.name);
        const std::string job = cupsfilter(c.model, s_pdf, {});
        ASSERT_FALSE(job.empty());
        const auto read = printcheck::readJob(job);
        ASSERT_EQ("", read.error);
        EXPECT_EQ(64u, read.leadingLineFeeds);
        EXPECT_EQ(joined(defaultPage("SIZE 101.6 mm, 152.4 mm", c.widthBytes, c.height, true)), joined(read.commands));
        const auto decoded = decode(job, std::string("cupsfilter-") + c.model.name, c.model.dpi);
        ASSERT_EQ("", decoded.error);
        ASSERT_EQ(1u, decoded.labels.size());
        expectTestPage(Label(decoded.labels[0], c.model.dpi), c.model.dpi);
    }
}

// The PPD calls the Brightness choices lighter and darker: on a mid-gray page a higher
// value must give more black dots.
TEST_F(ThroughCups, HigherImageToneValuesPrintDarker) {
    const std::string gray = s_work + "/gray.pdf";
    ASSERT_TRUE(printcheck::writeTestPdf(gray, "0.5 g 0 0 288 432 re f\n"));
    std::vector<double> black;
    for (const char* tone : {"-40", "0", "40"}) {
        SCOPED_TRACE(tone);
        const std::string job =
            cupsfilter(kLV730, gray, {"-o", std::string("Brightness=") + tone, "-o", "HalftoneType=FloydSteinberg"});
        ASSERT_FALSE(job.empty());
        const auto decoded = decode(job, std::string("tone") + tone, 203);
        ASSERT_EQ("", decoded.error);
        ASSERT_EQ(1u, decoded.labels.size());
        black.push_back(Label(decoded.labels[0], 203).black({0, 0, 288, 432}));
    }
    EXPECT_LT(black[0], black[1]);
    EXPECT_LT(black[1], black[2]);
    EXPECT_GT(black[1], 0.3);  // mid-gray dithers to about half black
    EXPECT_LT(black[1], 0.7);
}

// Both PPDs pass cupstestppd once the filter is installed, and only then.
TEST_F(ThroughCups, PpdsPassCupstestppdWithTheFilterInstalled) {
    const std::string emptyBin = s_work + "/empty-serverbin";
    std::filesystem::create_directories(emptyBin + "/filter");
    for (const Model& m : {kLV730, kLV850}) {
        SCOPED_TRACE(m.name);
        const auto pass = runProgram({"cupstestppd", ppdFile(m)}, 30000, {"CUPS_SERVERBIN=" + s_cups->serverBin()});
        if (getuid() == 0) {
            EXPECT_EQ(0, pass.exitCode) << pass.output;
            EXPECT_NE(std::string::npos, pass.output.find("PASS")) << pass.output;
        } else {
            // cupstestppd wants a root-owned filter, which only root can install.
            std::istringstream lines(pass.output);
            for (std::string line; std::getline(lines, line);) {
                if (line.find("**FAIL**") != std::string::npos) {
                    EXPECT_NE(std::string::npos, line.find("Bad permissions on cupsFilter")) << line;
                }
            }
        }

        const auto fail = runProgram({"cupstestppd", ppdFile(m)}, 30000, {"CUPS_SERVERBIN=" + emptyBin});
        EXPECT_NE(0, fail.exitCode) << fail.output;
        EXPECT_NE(std::string::npos, fail.output.find("rastertomoreltspl2")) << fail.output;
    }
}

}  // namespace
