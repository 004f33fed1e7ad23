// What one system call costs on this machine, for reading the filter's figures: the dumps'
// writes and the raster's reads are many calls each, and their price varies several times
// between machines (virtualisation, the kernel's speculation mitigations).
//   vel-syscall-probe [CALLS]
// Prints one line per probe: the best of five rounds of CALLS calls, in microseconds a call.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace
{

template <typename Call>
double bestMicros(long calls, Call call)
{
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < calls; ++i)
            call();
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / double(calls));
    }
    return best;
}

} // namespace

int main(int argc, char** argv)
{
    const long calls = argc > 1 ? std::atol(argv[1]) : 200000;
    if (calls <= 0) {
        std::fprintf(stderr, "usage: vel-syscall-probe [CALLS]\n");
        return 2;
    }
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        std::perror("/dev/null");
        return 1;
    }
    // The raw call: glibc could answer getppid without entering the kernel.
    const double getppid = bestMicros(calls, [] { (void)::syscall(SYS_getppid); });
    static const char byte = 0;
    const double write = bestMicros(calls, [null] {
        const ssize_t wrote = ::write(null, &byte, 1);
        (void)wrote;
    });
    ::close(null);
    std::printf("getppid %.3f us\nwrite %.3f us\n", getppid, write);
    return 0;
}
