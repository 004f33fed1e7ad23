// printersim: plays TSPL label printers, over TCP, as simulated Bluetooth
// printers on Unix sockets, or as a Wi-Fi printer with its configuration
// session and discovery on a loopback address, for tests and for the demo.
// See --help.
#include "tools/sim/options.h"
#include "tools/sim/simulator.h"

#include <cstdio>

int main(int argc, char** argv)
{
    sim::Options options;
    std::string message;
    const int status = sim::parseOptions(argc, argv, options, message);
    if (status != 0 || !message.empty()) {
        std::fputs(message.c_str(), status == 0 ? stdout : stderr);
        return status;
    }
    sim::Simulator simulator(options);
    std::string error;
    if (!simulator.setUp(error)) {
        std::fprintf(stderr, "printersim: %s\n", error.c_str());
        return 1;
    }
    return simulator.run();
}
