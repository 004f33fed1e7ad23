// Page dumps as a print leaves them in CUPS's temporary folder, planted for the uninstall's
// tests: the filter's own (its file names, owned by the user CUPS runs filters as) and others'
// that must stay (another owner, another name, a link, a folder). Planting needs root.
#pragma once

#include "tests/support/PrivateCups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltest
{

// Whom this machine's scheduler runs its filters as: the last User of cups-files.conf, else lp.
inline std::optional<uid_t> cupsUser()
{
    std::string user = "lp";
    std::istringstream in(readTextFile("/etc/cups/cups-files.conf"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key, value, more;
        if (words >> key >> value && !(words >> more) && strcasecmp(key.c_str(), "User") == 0)
            user = value;
    }
    if (user.find_first_not_of("0123456789") == std::string::npos)
        return static_cast<uid_t>(std::stoul(user));
    const passwd* entry = getpwnam(user.c_str());
    if (!entry)
        return std::nullopt;
    return entry->pw_uid;
}

// A file with text, mode and owner (a link's own owner).
inline void plantFile(const std::string& path, const std::string& text, mode_t mode, uid_t owner)
{
    { std::ofstream(path) << text; }
    chmod(path.c_str(), mode);
    if (lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0)
        ADD_FAILURE() << "cannot give " << path << " to " << owner;
}

struct PlantedDumps
{
    std::vector<std::string> filters; // the filter's: removed by the uninstall
    std::vector<std::string> foreign; // others': kept
};

// Dumps in spool, the filter's owned by filterUser; the link among the others points at
// outsideFile, which must stay as it is.
inline PlantedDumps plantDumps(const std::string& spool, uid_t filterUser, const std::string& outsideFile)
{
    namespace fs = std::filesystem;
    PlantedDumps planted;
    for (const char* name :
         {"origin_2026-12-17_9_30_5_0.bmp", "dithered_2026-12-17_9_30_5_1.bmp", "prnimg_2026-1-2_3_4_5_16-7.bmp"}) {
        plantFile(spool + "/" + name, "BM label", 0600, filterUser);
        planted.filters.push_back(name);
    }
    for (const char* name : {"origin_2026-12-17_9_30_5.bmp", "origin_2026-12-17_9_30_5_0.bmp.part",
                             "prnimg_x-1-2_3_4_5_6.bmp", "other_2026-12-17_9_30_5_0.bmp",
                             "dithered_2026-12-17_9_30_5_0-.bmp", "d00012-001"}) {
        plantFile(spool + "/" + name, "x", 0600, filterUser);
        planted.foreign.push_back(name);
    }
    plantFile(spool + "/origin_2026-12-17_9_30_5_3.bmp", "BM root's", 0600, 0);
    planted.foreign.push_back("origin_2026-12-17_9_30_5_3.bmp");
    const std::string link = spool + "/dithered_2026-12-17_9_30_5_4.bmp";
    fs::create_symlink(outsideFile, link);
    if (lchown(link.c_str(), filterUser, static_cast<gid_t>(-1)) != 0)
        ADD_FAILURE() << "cannot give " << link << " to " << filterUser;
    planted.foreign.push_back("dithered_2026-12-17_9_30_5_4.bmp");
    const std::string folder = spool + "/origin_2026-12-17_9_30_5_5.bmp";
    fs::create_directory(folder);
    plantFile(folder + "/origin_2026-12-17_9_30_5_6.bmp", "BM", 0600, filterUser);
    if (lchown(folder.c_str(), filterUser, static_cast<gid_t>(-1)) != 0)
        ADD_FAILURE() << "cannot give " << folder << " to " << filterUser;
    planted.foreign.push_back("origin_2026-12-17_9_30_5_5.bmp");
    return planted;
}

} // namespace veltest
