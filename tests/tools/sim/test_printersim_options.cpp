// The simulator's command line refuses values it cannot honour, above all
// any address that would lead a program off this machine.
#include "tests/tools/sim/SimSockets.h"

#include <gtest/gtest.h>

TEST(PrinterSimCommandLine, RefusesBadValues)
{
    tooltest::TempDir tmp;
    const std::string o = tmp / "out";
    const std::vector<std::string> tcp = {PRINTERSIM, "--tcp", "0", "--out", o};
    const std::vector<std::string> bt = {PRINTERSIM, "--bt-dir", o,         "--address", "DC:0D:30:12:34:56",
                                         "--name",   "n",        "--model", "m",         "--out",
                                         o};
    const std::vector<std::string> wifi = {PRINTERSIM, "--wifi", "127.0.0.7", "--out", o};
    struct Case
    {
        const std::vector<std::string>& base;
        std::vector<std::string> extra;
    } cases[] = {
        {tcp, {"--query-reply", "loud"}},
        {tcp, {"--reply-split", "0"}},
        {tcp, {"--reply-split", "8,4"}},
        {tcp, {"--reply-split", "8,"}},
        {tcp, {"--reply-pause", "-1"}},
        {tcp, {"--dpi", "2400"}},
        {tcp, {"--drop-once-after", "-1"}},
        {tcp, {"--drop-once-after", "many"}},
        {tcp, {"--drop-once-after"}},
        {tcp, {"--pin", "8462"}},
        {tcp, {"--port", "9100"}},
        {tcp, {"--joined"}},
        {tcp, {"--wifi", "127.0.0.7"}},
        {bt, {"--pin", ""}},
        {bt, {"--pin", "12345678901234567"}},
        {bt, {"--pin", "84\n62"}},
        {wifi, {"--wifi", "192.168.1.5"}},
        {wifi, {"--wifi", "127.0.1.1"}},
        {wifi, {"--wifi", "127.0.0.255"}},
        {wifi, {"--wifi", "0.0.0.0"}},
        {wifi, {"--wifi", "localhost"}},
        {wifi, {"--sta-ip", "10.0.0.1"}},
        {wifi, {"--other-host", "8.8.8.8"}},
        {wifi, {"--mac", "DC0D30A1B2C"}},
        {wifi, {"--mac", "DC0D30A1B2CG"}},
        {wifi, {"--port", "65536"}},
        {wifi, {"--reboot-ms", "-5"}},
        {wifi, {"--status-size", "54"}},
        {wifi, {"--status-blanks", "10", "--status-size", "74"}},
        {wifi, {"--discovery-send", "reply,bogus"}},
        {wifi, {"--discovery-send", ""}},
        {wifi, {"--model", std::string(64, 'M')}},
        {wifi, {"--status-mac", ""}},
        {wifi, {"--status-mac", "DC0D30\r\nA1B2C3"}},
        {wifi, {"--status-ip", std::string(65, '1')}},
        {wifi, {"--status-ip", "127.0.0.9", "--status-size", "4096"}},
        {tcp, {"--status-mac", "DC0D30A1B2C3"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = tooltest::run(args);
        EXPECT_EQ(r.exitCode, 2) << c.extra[0] << " " << c.extra.back() << ": " << r.out;
        EXPECT_EQ(r.err.rfind("printersim: ", 0), 0u) << c.extra.back() << ": " << r.err;
    }
}
