#include "platform/toolpath/ToolPath.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace veltools {

namespace {

bool isDir(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string canonical(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool pathHolds(const std::string& path, const std::string& dir)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, dir) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

std::string standInToolDir(const std::string& exeDir)
{
    if (exeDir.empty())
        return {};
    for (const char* relative : {"/../platform/macos-tools", "/../macos-tools"}) {
        const std::string candidate = exeDir + relative;
        if (isDir(candidate))
            return canonical(candidate);
    }
    return {};
}

std::string prependStandInTools(const std::string& exeDir)
{
    const std::string dir = standInToolDir(exeDir);
    if (dir.empty())
        return {};
    const char* current = getenv("PATH");
    const std::string path = current ? current : "";
    if (pathHolds(path, dir))
        return {};
    const std::string updated = path.empty() ? dir : dir + ":" + path;
    if (setenv("PATH", updated.c_str(), 1) != 0)
        return {};
    return dir;
}

std::string executableDir()
{
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0)
        return {};
    const std::string exe(buffer.data(), static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

} // namespace veltools
