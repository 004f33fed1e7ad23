// Helpers of the end-to-end print tests: a test PDF of known geometry, a TCP "printer" that
// records each job, a structural reader of the TSPL a job carries, and the decoded labels.
#pragma once

#include "tests/support/Loopback.h"
#include "tests/support/PrivateCups.h"

#include <QImage>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace printcheck {

// A rectangle in PDF points, origin at the bottom left of the page.
struct PtRect {
    double x0, y0, x1, y1;
};

// The test page: 4 x 6 in, a solid black box, a line of text below it, paper elsewhere.
struct TestPage {
    static constexpr double width = 288, height = 432;
    static constexpr PtRect box{36, 216, 252, 396};
    static constexpr PtRect text{40, 100, 170, 119};  // "VEL 12345", Helvetica 28 pt at (40, 100)
    // Areas that hold nothing but paper.
    static constexpr PtRect paper[] = {{0, 0, 288, 90}, {0, 402, 288, 432}, {260, 0, 288, 432},
                                       {0, 130, 30, 432}};
};

// The test page's drawing.
constexpr const char* kTestPageContent =
    "0 0 0 rg 36 216 216 180 re f\n"
    "BT /F1 28 Tf 40 100 Td (VEL 12345) Tj ET\n";

// Writes a one-page 4 x 6 in PDF (hand-made, with a correct cross-reference table) holding
// the given page content, by default the test page.
inline bool writeTestPdf(const std::string& path, const std::string& content = kTestPageContent) {
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] "
        "/Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    std::ofstream out(path, std::ios::binary);
    out << pdf;
    return static_cast<bool>(out);
}

// A printer on 127.0.0.1: accepts connections one after another and keeps each one's bytes
// as one job. Every wait is bounded.
class JobReceiver {
public:
    JobReceiver() {
        if (m_listener.ok()) m_thread = std::thread([this] { run(); });
    }
    ~JobReceiver() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    JobReceiver(const JobReceiver&) = delete;
    JobReceiver& operator=(const JobReceiver&) = delete;

    int port() const { return m_listener.port(); }
    // Without the socket backend's SNMP supply query, which this printer never answers: it
    // would hold every job for its two timeouts (some 4 s). The program's bridge queues
    // carry the same option.
    std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port()) + "/?snmp=false"; }

    // Waits until `count` jobs have been received completely (the sender closed).
    bool waitJobs(size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_jobs.size() >= count; });
    }
    std::vector<std::string> jobs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_jobs;
    }

private:
    void run() {
        while (!m_stop) {
            const int conn = m_listener.accept(100);
            if (conn < 0) continue;
            std::string job;
            char buffer[65536];
            for (;;) {
                pollfd c{conn, POLLIN, 0};
                const int n = poll(&c, 1, 100);
                if (m_stop) break;
                if (n <= 0) continue;
                const ssize_t got = read(conn, buffer, sizeof buffer);
                if (got <= 0) break;
                job.append(buffer, static_cast<size_t>(got));
            }
            close(conn);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(std::move(job));
            m_cv.notify_all();
        }
    }

    veltest::LoopbackListener m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_jobs;
};

// The commands of a TSPL job, for comparing with the expected list: every command line
// without its CR LF; a BITMAP as its head without the trailing comma. `error` is empty
// when the job has the filter's form throughout.
struct JobCommands {
    size_t leadingLineFeeds = 0;
    std::vector<std::string> commands;
    std::string error;
};

inline JobCommands readJob(const std::string& job) {
    JobCommands r;
    size_t pos = 0;
    while (pos < job.size() && job[pos] == '\n') ++pos;
    r.leadingLineFeeds = pos;
    auto fail = [&](const std::string& what) {
        r.error = what + " at byte " + std::to_string(pos);
        return r;
    };
    while (pos < job.size()) {
        if (job.compare(pos, 7, "BITMAP ") == 0) {
            int x, y, wb, h, mode, used = 0;
            if (std::sscanf(job.c_str() + pos, "BITMAP %d,%d,%d,%d,%d,%n", &x, &y, &wb, &h, &mode, &used) != 5 ||
                used == 0 || wb <= 0 || h <= 0)
                return fail("malformed BITMAP head");
            r.commands.push_back(job.substr(pos, static_cast<size_t>(used) - 1));
            pos += static_cast<size_t>(used);
            if (mode == 0) {
                pos += static_cast<size_t>(wb) * static_cast<size_t>(h);
            } else if (mode == 6) {
                const size_t end = job.find('\r', pos);
                if (end == std::string::npos) return fail("unterminated Base64 data");
                for (size_t i = pos; i < end; ++i) {
                    const char c = job[i];
                    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
                        return fail("bad Base64 character");
                }
                if ((end - pos) % 4 != 0) return fail("Base64 length not a multiple of 4");
                pos = end;
            } else {
                return fail("unknown BITMAP mode " + std::to_string(mode));
            }
            if (job.compare(pos, 2, "\r\n") != 0) return fail("BITMAP data not followed by CR LF");
            pos += 2;
            continue;
        }
        const size_t end = job.find("\r\n", pos);
        if (end == std::string::npos) return fail("line without CR LF");
        r.commands.push_back(job.substr(pos, end - pos));
        pos = end + 2;
    }
    return r;
}

// One decoded label, with the share of black dots in a region given in PDF points.
class Label {
public:
    Label(const std::string& png, double dpi) : m_dpi(dpi) {
        QImage image;
        if (image.load(QString::fromStdString(png))) m_image = image.convertToFormat(QImage::Format_Grayscale8);
    }
    bool valid() const { return !m_image.isNull(); }
    int width() const { return m_image.width(); }
    int height() const { return m_image.height(); }

    // Share of black dots (0..1) in the region, shifted by (dx, dy) dots (right, down).
    double black(const PtRect& r, int dx = 0, int dy = 0) const {
        const double s = m_dpi / 72.0;
        const int x0 = static_cast<int>(r.x0 * s) + dx, x1 = static_cast<int>(r.x1 * s) + dx;
        const int y0 = static_cast<int>((TestPage::height - r.y1) * s) + dy;
        const int y1 = static_cast<int>((TestPage::height - r.y0) * s) + dy;
        long dark = 0, all = 0;
        for (int y = std::max(0, y0); y < std::min(height(), y1); ++y) {
            const uchar* row = m_image.constScanLine(y);
            for (int x = std::max(0, x0); x < std::min(width(), x1); ++x) {
                dark += row[x] < 128;
                ++all;
            }
        }
        return all ? static_cast<double>(dark) / static_cast<double>(all) : -1.0;
    }

private:
    double m_dpi;
    QImage m_image;
};

// A region shrunk by `by` points on every side, to keep clear of edge rounding.
inline PtRect inset(const PtRect& r, double by) { return {r.x0 + by, r.y0 + by, r.x1 - by, r.y1 - by}; }

// Runs tspldecode on a job; the labels it wrote, in order (empty on failure, see `error`).
struct Decoded {
    std::vector<std::string> labels;
    std::string commands;  // commands.txt
    std::string error;
};

inline Decoded decodeJob(const std::string& tspldecode, const std::string& job, const std::string& dir,
                         double dpi) {
    namespace fs = std::filesystem;
    Decoded d;
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    const std::string jobFile = dir + "/job.bin";
    {
        std::ofstream out(jobFile, std::ios::binary);
        out << job;
    }
    const auto r = veltest::runProgram(
        {tspldecode, "--dpi", std::to_string(static_cast<int>(dpi)), jobFile, dir + "/labels"}, 60000);
    if (!r.ok()) {
        d.error = "tspldecode failed (" + std::to_string(r.exitCode) + "): " + r.error + r.output;
        return d;
    }
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/labels/label-%03d.png", i);
        if (!fs::exists(dir + name)) break;
        d.labels.push_back(dir + name);
    }
    d.commands = veltest::readTextFile(dir + "/labels/commands.txt");
    return d;
}

}  // namespace printcheck
