#include "veltrani/platform/process_wait.hpp"

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <string>
#endif

namespace veltrani::platform {

bool process_is_running(std::uint32_t pid) {
    if (pid == 0) return false;
#ifdef _WIN32
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return false;
    const DWORD r = ::WaitForSingleObject(h, 0);
    ::CloseHandle(h);
    return r == WAIT_TIMEOUT;
#else
    // EPERM: the process exists but belongs to someone else.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
#ifdef __linux__
    // An ended process that its parent has not collected yet still answers;
    // it has stopped running all the same.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (std::getline(stat, line)) {
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
    }
#endif
    return true;
#endif
}

bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_is_running(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace veltrani::platform
