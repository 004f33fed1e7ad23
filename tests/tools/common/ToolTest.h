// Helpers for the tests of the TSPL decoder and the printer simulator: job
// building (zlib and a Base64 coder of the tests' own), label PNG reading
// through Qt, temporary folders, and child processes with bounded waits (over
// tests/support/ChildProcess.h).
#pragma once

#include "tests/support/ChildProcess.h"

#include <QImage>
#include <QString>

#include <zlib.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tooltest {

using Bytes = std::string;

inline std::string base64(const Bytes& in) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

inline Bytes zlibCompress(const Bytes& in, int level = Z_DEFAULT_COMPRESSION) {
    uLongf size = compressBound(uLong(in.size()));
    Bytes out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(in.data()),
                  uLong(in.size()), level) != Z_OK)
        return {};
    out.resize(size);
    return out;
}

inline Bytes bitmapRaw(int x, int y, int wb, int h, const Bytes& rows) {
    return "BITMAP " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(wb) + "," +
           std::to_string(h) + ",0," + rows + "\r\n";
}

inline Bytes bitmapZip(int x, int y, int wb, int h, const Bytes& rows) {
    return "BITMAP " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(wb) + "," +
           std::to_string(h) + ",6," + base64(zlibCompress(rows)) + "\r\n";
}

inline Bytes hexBytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out += char(uint8_t(v));
    return out;
}

// A label as rows of '#' (black) and '.' (white), read back from its PNG.
inline std::vector<std::string> loadLabel(const std::string& path) {
    QImage image;
    if (!image.load(QString::fromStdString(path), "PNG")) return {};
    std::vector<std::string> rows;
    for (int y = 0; y < image.height(); ++y) {
        std::string row;
        for (int x = 0; x < image.width(); ++x) row += qGray(image.pixel(x, y)) < 128 ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltools-XXXXXX").string();
        if (mkdtemp(&pattern[0])) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Waits for a condition, checking every 10 ms, at most limitMs.
template <class F>
bool waitFor(F condition, int limitMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A child process with standard input from a file (or /dev/null) and its two
// outputs on pipes, over the tests' child-process runner.
class Child {
public:
    bool start(const std::vector<std::string>& argv, const std::string& stdinPath = "/dev/null") {
        veltest::ChildOptions options;
        options.stdinPath = stdinPath;
        return child_.start(argv, options);
    }

    // Reads what the child wrote until a line starting with prefix is complete;
    // returns that line, or "" when the child ended or limitMs passed.
    std::string waitLine(const std::string& prefix, int limitMs = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            const std::string& text = child_.out();
            size_t start = 0;
            for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
                const std::string line = text.substr(start, nl - start);
                if (line.compare(0, prefix.size(), prefix) == 0 && seen_.insert(start).second) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !child_.pump(int(left.count()))) return {};
        }
    }

    // Sends a signal and goes on at once.
    void signal(int number) { child_.signal(number); }

    // Sends a signal and waits (at most limitMs) for the exit status.
    int stop(int signal = SIGTERM, int limitMs = 20000) {
        child_.signal(signal);
        return wait(limitMs);
    }

    // The exit status, 128 + the signal that ended it, or -1 when it was killed after limitMs.
    int wait(int limitMs = 60000) {
        child_.setDeadline(limitMs);
        const veltest::ChildResult r = child_.wait();
        if (r.timedOut) return -1;
        return r.signal ? 128 + r.signal : r.exitCode;
    }

    const std::string& out() const { return child_.out(); }
    const std::string& err() const { return child_.err(); }
    pid_t pid() const { return child_.pid(); }

private:
    veltest::ChildProcess child_;
    std::set<size_t> seen_;
};

inline RunResult run(const std::vector<std::string>& argv, const std::string& stdinPath = "/dev/null") {
    Child child;
    RunResult r;
    if (!child.start(argv, stdinPath)) return r;
    r.exitCode = child.wait();
    r.out = child.out();
    r.err = child.err();
    return r;
}

}  // namespace tooltest
