// The System V objects of a running program's single instance, taken by id so that they can
// be looked for once the program has ended (its key files go with it). Qt keys its shared
// memory and semaphores by ftok() of the qipc_* key files in the instance's runtime folder.
//
//   const auto objects = veltest::systemVObjectsKeyedIn(home.dir() + "/run");  // while it runs
//   ... the program ends ...
//   EXPECT_EQ(veltest::systemVObjectsLeft(objects), "");
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

namespace veltest
{

struct SystemVObjectIds
{
    std::vector<int> segments;
    std::vector<int> semaphores;
};

inline SystemVObjectIds systemVObjectsKeyedIn(const std::string& folder)
{
    SystemVObjectIds ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().rfind("qipc_", 0) != 0)
            continue;
        const key_t key = ::ftok(entry.path().c_str(), 'Q');
        if (key == -1)
            continue;
        const int segment = ::shmget(key, 0, 0);
        if (segment != -1)
            ids.segments.push_back(segment);
        const int semaphore = ::semget(key, 0, 0);
        if (semaphore != -1)
            ids.semaphores.push_back(semaphore);
    }
    return ids;
}

// Those of the objects that are still there, one line each; "" when none is.
inline std::string systemVObjectsLeft(const SystemVObjectIds& ids)
{
    std::string left;
    for (const int id : ids.segments) {
        shmid_ds info{};
        if (::shmctl(id, IPC_STAT, &info) == 0)
            left += "shared memory segment " + std::to_string(id) + " (" + std::to_string(info.shm_nattch)
                    + " attached)\n";
    }
    for (const int id : ids.semaphores) {
        // IPC_STAT would need the caller's union semun; GETVAL fails just the same once it is gone.
        if (::semctl(id, 0, GETVAL) != -1)
            left += "semaphore " + std::to_string(id) + "\n";
    }
    return left;
}

} // namespace veltest
