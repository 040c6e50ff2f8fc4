// The console host in a console of its own on Windows.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/process.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ConsoleHostWindows, ItsConsoleShowsUtf8) {
    // The test looks at the host's console from outside: it needs a system
    // that makes consoles (wine without a terminal makes none).
    ::FreeConsole();
    if (!::AllocConsole()) GTEST_SKIP() << "this system makes no consoles";
    ::FreeConsole();
    const auto self = veltrani::platform::current_executable_path();
    ASSERT_TRUE(self.has_value());
    const fs::path host = self->parent_path() / L"veltrani_gps_host.exe";
    ASSERT_TRUE(fs::is_regular_file(host));
    // Any program stands in for the agent: the host waits for a line on its
    // input (a pipe held here) and starts the stand-in again as it ends.
    auto stand_in = veltrani::platform::system_program_path("hostname.exe");
    ASSERT_TRUE(stand_in.ok());
    veltrani::testing::TempDir data;
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELTRANI_AGENT_PATH", stand_in->c_str()));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELTRANI_GPS_DIR", data.path().c_str()));

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE input = nullptr, keep_open = nullptr;
    ASSERT_TRUE(::CreatePipe(&input, &keep_open, &sa, 0));
    ASSERT_TRUE(::SetHandleInformation(keep_open, HANDLE_FLAG_INHERIT, 0));
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    std::wstring line = L"\"" + host.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = input;
    si.hStdOutput = nul;
    si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(host.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                                          nullptr, nullptr, &si, &pi);
    ::CloseHandle(input);
    ::CloseHandle(nul);
    ::SetEnvironmentVariableW(L"VELTRANI_AGENT_PATH", nullptr);
    ::SetEnvironmentVariableW(L"VELTRANI_GPS_DIR", nullptr);
    ASSERT_TRUE(started) << ::GetLastError();

    // The host's console, looked at from here once the host has set it up.
    UINT seen = 0;
    bool attached = false;
    bool reports_none = false;  // wine's consoles without a terminal report no code page
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen != CP_UTF8 && !reports_none && std::chrono::steady_clock::now() < give_up &&
           ::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (::AttachConsole(pi.dwProcessId)) {
            seen = ::GetConsoleOutputCP();
            attached = seen != 0;
            reports_none = seen == 0;
            ::FreeConsole();
        }
    }
    const bool still_running = ::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT;
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, 10000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(keep_open);
    if (!attached && still_running) GTEST_SKIP() << "no console code page to be seen on this system";
    EXPECT_TRUE(still_running) << "the host ended early, with " << code;
    EXPECT_EQ(seen, static_cast<UINT>(CP_UTF8));
}

}  // namespace
#endif  // _WIN32
