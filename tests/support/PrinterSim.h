// The printer simulator (printersim) as a child of a test, in place of a real printer: a
// Bluetooth printer in a simulator folder, a Wi-Fi printer on a loopback address or a TCP
// printer. Started with the options a case gives and ready once it says it listens (or, off,
// that it is off); its event lines read as they come; ended with SIGTERM. Every wait is bounded
// by the clock.
//
//   veltest::PrinterSim printer;
//   ASSERT_TRUE(printer.start(veltest::PrinterSim::bluetooth(btDir, kAddress), outDir, {"--off"}))
//       << printer.log();
//   EXPECT_TRUE(printer.waitFor("job 1 done"));
#pragma once

#include "tests/support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifndef PRINTERSIM
#error "PRINTERSIM must name the printer simulator"
#endif

namespace veltest
{

class PrinterSim
{
public:
    // A Bluetooth printer at address, described in the folder btDir (VEL_BT_SIM_DIR) as name,
    // that answers the model query with model.
    static std::vector<std::string> bluetooth(const std::string& btDir, const std::string& address,
                                              const std::string& name = "LV-730QF-TEST",
                                              const std::string& model = "LV-730QF")
    {
        return {"--bt-dir", btDir, "--address", address, "--name", name, "--model", model};
    }
    // A Wi-Fi printer at address (127.0.0.x), its session and its discovery on free ports.
    static std::vector<std::string> wifi(const std::string& address, const std::string& model = "LV-730QF")
    {
        return {"--wifi", address, "--port", "0", "--discovery-port", "0", "--model", model};
    }
    // A TCP printer on a free port of 127.0.0.1.
    static std::vector<std::string> tcp() { return {"--tcp", "0"}; }

    PrinterSim() = default;
    PrinterSim(const PrinterSim&) = delete;
    PrinterSim& operator=(const PrinterSim&) = delete;
    ~PrinterSim() { stop(); }

    // Starts it with options, "--out outDir" and more (a later option wins); true once it has
    // said that it is ready, within limitMs.
    bool start(const std::vector<std::string>& options, const std::string& outDir,
               const std::vector<std::string>& more = {}, int limitMs = 30000)
    {
        outDir_ = outDir;
        seen_ = 0;
        std::vector<std::string> argv{PRINTERSIM};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--out", outDir});
        argv.insert(argv.end(), more.begin(), more.end());
        ChildOptions childOptions;
        childOptions.deadlineMs = 10 * 60 * 1000;
        if (!sim_.start(argv, childOptions))
            return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            for (size_t nl; (nl = sim_.out().find('\n', seen_)) != std::string::npos;) {
                const std::string line = sim_.out().substr(seen_, nl - seen_);
                seen_ = nl + 1;
                if (line.rfind("listening ", 0) == 0 || line.rfind("off ", 0) == 0) {
                    readPorts(line);
                    return true;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !sim_.pump(int(std::min<long long>(left.count(), 100))))
                return false;
        }
    }

    // Its ready line: "listening PORT", "listening SOCKET", "listening ADDRESS:PORT discovery
    // ADDRESS:PORT", or "off ...".
    const std::string& readyLine() const { return readyLine_; }
    // The TCP port (a TCP or Wi-Fi printer's) and the discovery port (a Wi-Fi printer's).
    int port() const { return port_; }
    int discoveryPort() const { return discoveryPort_; }
    const std::string& outDir() const { return outDir_; }

    // The next line holding text, from the line after the last one matched (the ready line at
    // first); empty when none came within limitMs.
    std::string waitLine(const std::string& text, int limitMs = 30000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            const size_t at = sim_.out().find(text, seen_);
            if (at != std::string::npos) {
                const size_t start = sim_.out().rfind('\n', at);
                const size_t lineStart = start == std::string::npos || start < seen_ ? seen_ : start + 1;
                const size_t lineEnd = sim_.out().find('\n', at);
                if (lineEnd != std::string::npos) {
                    seen_ = lineEnd + 1;
                    return sim_.out().substr(lineStart, lineEnd - lineStart);
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !sim_.pump(int(std::min<long long>(left.count(), 50))))
                return std::string();
        }
    }
    bool waitFor(const std::string& text, int limitMs = 30000) { return !waitLine(text, limitMs).empty(); }

    // Whether its output so far holds text anywhere, waiting up to limitMs for it; nothing is
    // consumed.
    bool says(const std::string& text, int limitMs = 0)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (out().find(text) == std::string::npos && std::chrono::steady_clock::now() < end
               && sim_.pump(50)) {
        }
        return out().find(text) != std::string::npos;
    }
    // Its standard output so far, with all that has come.
    const std::string& out()
    {
        drain();
        return sim_.out();
    }
    // Both its streams so far, for failure messages.
    std::string log()
    {
        drain();
        return sim_.out() + sim_.err() + sim_.result().error;
    }

    // The bytes of its job (link) number n, from 1.
    std::string job(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/job-%03d/raw.bin", n);
        std::ifstream in(outDir_ + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // SIGUSR1 switches it off, SIGUSR2 on again.
    void signal(int number) { sim_.signal(number); }
    bool running() const { return sim_.running(); }
    void stop()
    {
        if (!sim_.running())
            return;
        sim_.signal(SIGTERM);
        sim_.setDeadline(10000);
        sim_.wait();
    }

private:
    void drain()
    {
        for (size_t size = size_t(-1); sim_.out().size() + sim_.err().size() != size;) {
            size = sim_.out().size() + sim_.err().size();
            if (!sim_.pump(0))
                break;
        }
    }
    // ":PORT" at the end of a word, 0 without one.
    static int portOf(const std::string& word)
    {
        const size_t colon = word.rfind(':');
        return colon == std::string::npos ? 0 : std::atoi(word.c_str() + colon + 1);
    }
    void readPorts(const std::string& line)
    {
        readyLine_ = line;
        std::istringstream words(line);
        std::string state, where, discovery, from;
        words >> state >> where >> discovery >> from;
        if (!where.empty() && where[0] == '/')
            port_ = 0; // a Bluetooth printer's socket
        else
            port_ = where.find(':') == std::string::npos ? std::atoi(where.c_str()) : portOf(where);
        discoveryPort_ = discovery == "discovery" ? portOf(from) : 0;
    }

    ChildProcess sim_;
    std::string outDir_;
    std::string readyLine_;
    int port_ = 0;
    int discoveryPort_ = 0;
    size_t seen_ = 0;
};

} // namespace veltest
