// The printer simulator as a Wi-Fi printer on a loopback address, for the tests of the
// Wi-Fi road's parts: started with free ports, its event lines read as they come.
//
//   WifiPrinterSim sim("127.0.0.31", dir);
//   ASSERT_TRUE(sim.start({"--sta-ip", "127.0.0.32"})) << sim.log();
//   ... session with sim.address() at sim.port() ...
//   EXPECT_TRUE(sim.waitFor("job 1 network settings"));
#pragma once

#include "tests/support/ChildProcess.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace veltest
{

class WifiPrinterSim
{
public:
    WifiPrinterSim(std::string address, std::string outDir)
        : address_(std::move(address)), outDir_(std::move(outDir))
    {}
    ~WifiPrinterSim() { stop(); }

    // True once it listens; extra options go after the fixed ones (a later option wins).
    bool start(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {
            PRINTERSIM, "--wifi",  address_,   "--port", "0",    "--discovery-port",
            "0",        "--model", "LV-730QF", "--out",  outDir_};
        args.insert(args.end(), extra.begin(), extra.end());
        ChildOptions options;
        options.deadlineMs = 600000;
        if (!sim_.start(args, options))
            return false;
        const std::string line = waitLine("listening ");
        const std::string format = "listening " + address_ + ":%d discovery " + address_ + ":%d";
        return std::sscanf(line.c_str(), format.c_str(), &port_, &discoveryPort_) == 2 && port_ > 0;
    }

    // Reads its output until text has appeared after what was already consumed (or limitMs
    // passed); true when it did.
    bool waitFor(const std::string& text, int limitMs = 30000) { return !waitLine(text, limitMs).empty(); }

    // The first line holding text from the last line matched on; empty when none came.
    std::string waitLine(const std::string& text, int limitMs = 30000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            const size_t at = sim_.out().find(text, seen_);
            if (at != std::string::npos) {
                const size_t start = sim_.out().rfind('\n', at);
                const size_t lineStart = start == std::string::npos ? 0 : start + 1;
                const size_t lineEnd = sim_.out().find('\n', at);
                if (lineEnd != std::string::npos) {
                    seen_ = lineEnd + 1;
                    return sim_.out().substr(lineStart, lineEnd - lineStart);
                }
            }
            if (std::chrono::steady_clock::now() >= end || !sim_.pump(50))
                return std::string();
        }
    }

    // Everything it has said so far, both streams.
    std::string log()
    {
        while (sim_.running() && sim_.pump(0)) {
            if (sim_.out().size() == lastSize_)
                break;
            lastSize_ = sim_.out().size();
        }
        return sim_.out() + sim_.err();
    }

    void stop()
    {
        if (sim_.running()) {
            sim_.signal(SIGTERM);
            sim_.wait();
        }
    }

    const std::string& address() const { return address_; }
    int port() const { return port_; }
    int discoveryPort() const { return discoveryPort_; }
    const std::string& outDir() const { return outDir_; }

private:
    std::string address_;
    std::string outDir_;
    ChildProcess sim_;
    int port_ = 0;
    int discoveryPort_ = 0;
    size_t seen_ = 0;
    size_t lastSize_ = 0;
};

} // namespace veltest
