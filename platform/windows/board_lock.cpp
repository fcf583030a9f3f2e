// The boards' locks on Windows: a named mutex for each bus path, in the namespace all
// sessions share (the session's own when the system refuses that one), so that the runs of
// two users see each other. The system gives a mutex up when its holder ends, however it
// ends. A mutex carries no holder's name: another run's lock is named as such.
#include "platform/board_lock.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

namespace platform {

namespace {

std::mutex g_mutex;
// The locks this process holds: bus path, mutex owned.
std::map<std::string, HANDLE> g_held;

constexpr char kOtherRun[] = "another corvell run";

// The mutex's name: only letters, digits, "-" and "." of the bus path, the rest as "_".
std::wstring mutex_name(const std::string &bus_path, bool global) {
    std::string name = global ? "Global\\corvell-usb-" : "Local\\corvell-usb-";
    for (const char c : bus_path) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        name += plain ? c : '_';
    }
    return std::wstring(name.begin(), name.end());  // plain ASCII
}

HANDLE open_or_create(const std::string &bus_path) {
    HANDLE handle = CreateMutexW(nullptr, FALSE, mutex_name(bus_path, true).c_str());
    if (handle == nullptr) {
        handle = CreateMutexW(nullptr, FALSE, mutex_name(bus_path, false).c_str());
    }
    return handle;
}

// Takes the mutex without waiting: one its holder left when it ended counts as taken.
bool take_now(HANDLE handle) {
    const DWORD waited = WaitForSingleObject(handle, 0);
    return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

}  // namespace

std::string board_lock_folder() {
    return "the system's named objects";
}

BoardLockTake board_lock_take(const std::string &bus_path, std::string *holder) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_held.count(bus_path) != 0) {
        return BoardLockTake::taken;
    }
    if (bus_path.empty()) {
        *holder = "no lock for an empty bus path";
        return BoardLockTake::failed;
    }
    HANDLE handle = open_or_create(bus_path);
    if (handle == nullptr) {
        *holder = "no named mutex could be made (error " + std::to_string(GetLastError()) + ")";
        return BoardLockTake::failed;
    }
    if (!take_now(handle)) {
        CloseHandle(handle);
        *holder = kOtherRun;
        return BoardLockTake::busy;
    }
    g_held[bus_path] = handle;
    return BoardLockTake::taken;
}

bool board_lock_held_elsewhere(const std::string &bus_path, std::string *holder) {
    if (bus_path.empty()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_held.count(bus_path) != 0) {
            return false;
        }
    }
    HANDLE handle = OpenMutexW(SYNCHRONIZE, FALSE, mutex_name(bus_path, true).c_str());
    if (handle == nullptr) {
        handle = OpenMutexW(SYNCHRONIZE, FALSE, mutex_name(bus_path, false).c_str());
    }
    if (handle == nullptr) {
        return false;  // nobody has made it: nobody holds it
    }
    const bool free = take_now(handle);
    if (free) {
        ReleaseMutex(handle);
    } else {
        *holder = kOtherRun;
    }
    CloseHandle(handle);
    return !free;
}

void board_lock_release_all() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto &entry : g_held) {
        ReleaseMutex(entry.second);
        CloseHandle(entry.second);
    }
    g_held.clear();
}

}  // namespace platform
