// The Windows side of the platform layer, run under the real system calls.
#ifdef _WIN32
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/platform/console.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/file_lock.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/platform/process.hpp"
#include "veltrani/platform/registry.hpp"
#include "veltrani/platform/thread.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace fs = std::filesystem;
namespace platform = veltrani::platform;
using veltrani::testing::read_file;
using veltrani::testing::TempDir;

namespace {

fs::path this_program() {
    wchar_t buf[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    return fs::path(std::wstring(buf, n));
}

// This test program run again with one helper case.
veltrani::Result<platform::ProcessOutput, platform::OsError> run_helper(const char* test_name) {
    return platform::run_captured(this_program(), {std::string("--gtest_filter=") + test_name});
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Helper cases, run only as a child of the cases below (they do nothing
// without their variable).
TEST(WindowsHelper, LockProbe) {
    const auto path = platform::get_env("VELTRANI_TEST_LOCK_PROBE");
    if (!path) return;
    auto lock = platform::LockFile::open(fs::u8path(*path));
    ASSERT_TRUE(lock.ok()) << lock.error().message;
    auto r = lock->try_lock();
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::printf("probe:%s\n", *r == platform::LockFile::TryLock::Taken ? "taken" : "held-elsewhere");
}

TEST(WindowsHelper, ReadsStdinToItsEnd) {
    if (!platform::get_env("VELTRANI_TEST_STDIN_PROBE")) return;
    platform::read_until_end_of_input(0);
    std::printf("probe:input-ended\n");
    std::fflush(stdout);
}

// Says it has started (through the named event in the variable), then
// stays a while: a helper that outlives the one started next to it.
TEST(WindowsHelper, StaysAWhile) {
    const auto event_name = platform::get_env("VELTRANI_TEST_STAY_PROBE");
    if (!event_name) return;
    const std::wstring wide(event_name->begin(), event_name->end());  // ASCII
    HANDLE started = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, wide.c_str());
    ASSERT_NE(started, nullptr);
    ::SetEvent(started);
    ::CloseHandle(started);
    ::Sleep(4000);
    std::printf("probe:stayed\n");
}

TEST(WindowsEnv, SetEmptyAndUnsetAreDistinctAndUnicode) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELTRANI_PLATFORM_TEST", L"v\u00e9\U0001F600"));
    EXPECT_EQ(platform::get_env("VELTRANI_PLATFORM_TEST"), "v\xC3\xA9\xF0\x9F\x98\x80");
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELTRANI_PLATFORM_TEST", L""));
    EXPECT_EQ(platform::get_env("VELTRANI_PLATFORM_TEST"), "");
    // A lone surrogate is not Unicode: the variable reads as unset.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELTRANI_PLATFORM_TEST", L"a\xD800"));
    EXPECT_FALSE(platform::get_env("VELTRANI_PLATFORM_TEST").has_value());
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELTRANI_PLATFORM_TEST", nullptr));
    EXPECT_FALSE(platform::get_env("VELTRANI_PLATFORM_TEST").has_value());
    EXPECT_EQ(platform::process_id(), static_cast<std::uint32_t>(::GetCurrentProcessId()));
}

TEST(WindowsFiles, AtomicReplaceOverAnExistingFile) {
    TempDir dir;
    const fs::path target = dir.path() / u8"st\u00e4tus.json";
    std::ofstream(target, std::ios::binary) << "old content, longer than the new";
    ASSERT_TRUE(platform::write_file_atomically(target, std::string_view("{\"v\":1}")).ok());
    EXPECT_EQ(read_file(target), "{\"v\":1}");
    ASSERT_TRUE(platform::write_state_file_atomically(target, std::string_view("{\"v\":2}")).ok());
    EXPECT_EQ(read_file(target), "{\"v\":2}");
    // Nothing is left beside the target.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);

    // While a reader holds the file open, Windows refuses to replace it: the
    // writer gives up after its retries with the system's error, the reader
    // and the target keep the old content whole, and no temporary file stays.
    HANDLE reader = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const auto refused = platform::write_file_atomically(target, std::string_view("{\"v\":3}"));
    if (!refused.ok()) {
        EXPECT_TRUE(refused.error().code) << refused.error().message;
        EXPECT_EQ(read_file(target), "{\"v\":2}");
    }
    char buf[16] = {};
    DWORD n = 0;
    EXPECT_TRUE(::ReadFile(reader, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "{\"v\":2}");
    ::CloseHandle(reader);
    EXPECT_FALSE(fs::exists(platform::atomic_temp_path(target, platform::process_id())));
    // Once the reader is gone the same write goes through.
    ASSERT_TRUE(platform::write_file_atomically(target, std::string_view("{\"v\":3}")).ok());
    EXPECT_EQ(read_file(target), "{\"v\":3}");

    // A rename whose source is missing fails with the system's error and
    // leaves the target alone.
    auto missing = platform::rename_replace(dir.path() / "nope", target);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code.value(), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);
    EXPECT_EQ(read_file(target), "{\"v\":3}");
}

TEST(WindowsFiles, FileWritesSyncsAndTruncates) {
    TempDir dir;
    const fs::path p = dir.path() / "f";
    for (std::string_view text : {"a longer first text", "short"}) {
        auto f = platform::File::create_truncate(p);
        ASSERT_TRUE(f.ok()) << f.error().message;
        ASSERT_TRUE(f->write_all(bytes_of(text)).ok());
        ASSERT_TRUE(f->sync().ok());
        f->close();
        EXPECT_FALSE(f->is_open());
        EXPECT_EQ(read_file(p), text);
    }
    ASSERT_TRUE(platform::create_private_directories(dir.path() / "a" / "b c").ok());
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b c"));
    EXPECT_FALSE(platform::File::create_truncate(dir.path() / "missing" / "f").ok());
}

TEST(WindowsLock, HeldAcrossProcessesUntilClosed) {
    TempDir dir;
    const fs::path path = dir.path() / "agent.lock";
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELTRANI_TEST_LOCK_PROBE", path.c_str()));
    {
        auto lock = platform::LockFile::open(path);
        ASSERT_TRUE(lock.ok()) << lock.error().message;
        auto r = lock->try_lock();
        ASSERT_TRUE(r.ok()) << r.error().message;
        ASSERT_EQ(*r, platform::LockFile::TryLock::Taken);

        // Another process opens the file but cannot lock it.
        auto probe = run_helper("WindowsHelper.LockProbe");
        ASSERT_TRUE(probe.ok()) << probe.error().message;
        EXPECT_TRUE(probe->success()) << probe->stdout_bytes;
        EXPECT_NE(probe->stdout_bytes.find("probe:held-elsewhere"), std::string::npos) << probe->stdout_bytes;

        // A second handle in this process is refused too: the lock belongs to
        // the handle, not to the process.
        auto again = platform::LockFile::open(path);
        ASSERT_TRUE(again.ok());
        auto r2 = again->try_lock();
        ASSERT_TRUE(r2.ok());
        EXPECT_EQ(*r2, platform::LockFile::TryLock::HeldElsewhere);
    }
    // Closing released it; the file stays.
    EXPECT_TRUE(fs::exists(path));
    auto probe = run_helper("WindowsHelper.LockProbe");
    ASSERT_TRUE(probe.ok());
    EXPECT_NE(probe->stdout_bytes.find("probe:taken"), std::string::npos) << probe->stdout_bytes;
    ::SetEnvironmentVariableW(L"VELTRANI_TEST_LOCK_PROBE", nullptr);
}

TEST(WindowsProcess, PipedStdinChildSeesTheEndWhenThePipeCloses) {
    // The child gets the pipe's read end only: the write end stays here and
    // is not inheritable, so closing it is the child's end of input.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &sa, 0));
    ASSERT_TRUE(::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0));
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELTRANI_TEST_STDIN_PROBE", L"1"));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = read_end;
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = L"\"" + this_program().wstring() + L"\" --gtest_filter=WindowsHelper.ReadsStdinToItsEnd";
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                                 &pi));
    ::CloseHandle(read_end);
    ::SetEnvironmentVariableW(L"VELTRANI_TEST_STDIN_PROBE", nullptr);

    // Data, a Ctrl+Z byte among it, does not end the child's input.
    const char data[] = "alive\x1a\r\nstill alive";
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(write_end, data, sizeof data, &written, nullptr));
    EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 500), static_cast<DWORD>(WAIT_TIMEOUT));

    ::CloseHandle(write_end);
    EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 99;
    ::GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
}

#if __has_include("veltrani/platform/child_process.hpp")
#include "veltrani/platform/child_process.hpp"

TEST(WindowsProcess, SupervisedChildEndsWhenItsPipeCloses) {
    auto self = platform::current_executable_path();
    ASSERT_TRUE(self.has_value());
    platform::ChildOptions options;
    options.env = {{"VELTRANI_TEST_STDIN_PROBE", "1"}};
    auto started = platform::ChildProcess::spawn_with_stdin_pipe(
        *self, {"--gtest_filter=WindowsHelper.ReadsStdinToItsEnd"}, options);
    ASSERT_TRUE(started.ok()) << started.error().message;
    // The variable went to the child only.
    EXPECT_FALSE(platform::get_env("VELTRANI_TEST_STDIN_PROBE").has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto running = started->child.try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());

    started->stdin_pipe.close();
    auto code = started->child.wait();
    ASSERT_TRUE(code.ok()) << code.error().message;
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(started->child.terminate().ok());  // already ended counts as done

    EXPECT_FALSE(platform::ChildProcess::spawn_with_stdin_pipe(fs::path(L"C:\\no\\such.exe"), {}).ok());
}
#endif

TEST(WindowsProcess, RunCapturedQuotesArgumentsAndReportsTheExitCode) {
    // cmd.exe echoes its arguments back; a missing program fails to start.
    auto cmd = platform::find_program_on_path("cmd");
    ASSERT_TRUE(cmd.ok()) << cmd.error().message;
    auto out = platform::run_captured(*cmd, {"/c", "exit 3"});
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->exit_code, 3);
    EXPECT_FALSE(platform::run_captured(fs::path(L"C:\\no\\such\\program.exe"), {}).ok());
    EXPECT_FALSE(platform::find_program_on_path("a\\b").ok());
}

TEST(WindowsProcess, RunCapturedWithinEndsAProgramPastItsLimit) {
    auto cmd = platform::find_program_on_path("cmd");
    ASSERT_TRUE(cmd.ok()) << cmd.error().message;
    const auto start = std::chrono::steady_clock::now();
    auto out = platform::run_captured_within(*cmd, {"/c", "for /l %i in (0,0,1) do rem"}, std::chrono::milliseconds(500));
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_TRUE(out->timed_out);
    EXPECT_EQ(out->exit_code, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    auto quick = platform::run_captured_within(*cmd, {"/c", "exit 4"}, std::chrono::seconds(20));
    ASSERT_TRUE(quick.ok()) << quick.error().message;
    EXPECT_FALSE(quick->timed_out);
    EXPECT_EQ(quick->exit_code, 4);
}

TEST(WindowsProcess, AHelperHoldsNoPipeButItsOwn) {
    // The pipe of a second helper as its start holds it: the write end
    // inheritable, about to be handed to that helper. The first helper,
    // started meanwhile, must not take a copy, or the second one's reader
    // would wait until the first ended (for ever, for a run without a limit).
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &sa, 0));
    ASSERT_TRUE(::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0));

    const std::string event_name = "Local\\veltrani-stay-" + std::to_string(::GetCurrentProcessId());
    HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, std::wstring(event_name.begin(), event_name.end()).c_str());
    ASSERT_NE(started, nullptr);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELTRANI_TEST_STAY_PROBE",
                                          std::wstring(event_name.begin(), event_name.end()).c_str()));
    veltrani::Result<platform::ProcessOutput, platform::OsError> stayed =
        veltrani::err(platform::OsError::custom("not run"));
    std::thread first([&stayed] {
        stayed = platform::run_captured_within(this_program(), {"--gtest_filter=WindowsHelper.StaysAWhile"},
                                               std::chrono::seconds(30));
    });
    const DWORD signalled = ::WaitForSingleObject(started, 30000);
    ::SetEnvironmentVariableW(L"VELTRANI_TEST_STAY_PROBE", nullptr);
    ::CloseHandle(started);
    EXPECT_EQ(signalled, static_cast<DWORD>(WAIT_OBJECT_0));

    // The second helper is done with its pipe: the reader sees the end at once.
    ::CloseHandle(write_end);
    const auto t0 = std::chrono::steady_clock::now();
    char byte = 0;
    DWORD n = 0;
    const BOOL got = ::ReadFile(read_end, &byte, 1, &n, nullptr);
    const DWORD error = ::GetLastError();
    const auto waited = std::chrono::steady_clock::now() - t0;
    ::CloseHandle(read_end);
    first.join();

    EXPECT_FALSE(got);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_LT(waited, std::chrono::seconds(2)) << "the first helper held the second one's pipe";
    ASSERT_TRUE(stayed.ok()) << stayed.error().message;
    EXPECT_EQ(stayed->exit_code, 0);
    EXPECT_NE(stayed->stdout_bytes.find("probe:stayed"), std::string::npos) << stayed->stdout_bytes;
}

TEST(WindowsRegistry, ARunValueIsWrittenReadBackAndRemoved) {
    const std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    const std::string name = "Veltrani GPS test " + std::to_string(::GetCurrentProcessId());
    const std::wstring wide_name(name.begin(), name.end());
    // A program below a folder with a non-ASCII letter, quoted as Open at Login writes it.
    const std::string data = "\"C:\\Users\\Jos\xC3\xA9\\AppData\\Local\\Veltrani GPS\\veltrani_gps_tray.exe\"";
    const std::wstring wide_data = L"\"C:\\Users\\Jos\u00e9\\AppData\\Local\\Veltrani GPS\\veltrani_gps_tray.exe\"";

    auto missing = platform::read_user_string(run, name);
    ASSERT_TRUE(missing.ok()) << missing.error().message;
    EXPECT_FALSE(missing->has_value());
    ASSERT_TRUE(platform::write_user_string(run, name, data).ok());
    // What the system reads at sign-in: the UTF-16 path, letter for letter.
    wchar_t stored[512];
    DWORD size = sizeof stored;
    ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                             wide_name.c_str(), RRF_RT_REG_SZ, nullptr, stored, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(stored), wide_data);
    auto read = platform::read_user_string(run, name);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(*read, data);

    // Written again: replaced.
    ASSERT_TRUE(platform::write_user_string(run, name, "\"C:\\other.exe\"").ok());
    EXPECT_EQ(*platform::read_user_string(run, name), "\"C:\\other.exe\"");

    ASSERT_TRUE(platform::delete_user_value(run, name).ok());
    auto gone = platform::read_user_string(run, name);
    ASSERT_TRUE(gone.ok()) << gone.error().message;
    EXPECT_FALSE(gone->has_value());
    size = sizeof stored;
    EXPECT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                             wide_name.c_str(), RRF_RT_REG_SZ, nullptr, stored, &size),
              ERROR_FILE_NOT_FOUND);
    // Removing what is not there, and reading below a key that is not there.
    EXPECT_TRUE(platform::delete_user_value(run, name).ok());
    EXPECT_TRUE(platform::delete_user_value("Software\\Veltrani GPS no such key", name).ok());
    auto no_key = platform::read_user_string("Software\\Veltrani GPS no such key", name);
    ASSERT_TRUE(no_key.ok()) << no_key.error().message;
    EXPECT_FALSE(no_key->has_value());
}

TEST(WindowsProcess, SystemRegRunsByItsFullPath) {
    auto reg = platform::system_program_path("reg.exe");
    ASSERT_TRUE(reg.ok()) << reg.error().message;
    EXPECT_TRUE(reg->is_absolute());
    EXPECT_TRUE(fs::is_regular_file(*reg)) << platform::path_text(*reg);
    EXPECT_FALSE(platform::system_program_path("a\\reg.exe").ok());
    EXPECT_FALSE(platform::system_program_path("").ok());

    // The bare name is what could never start.
    EXPECT_FALSE(platform::run_captured(fs::path(L"reg"), {"query", "HKCU"}).ok());
    const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    const std::string name = "Veltrani GPS reg test " + std::to_string(::GetCurrentProcessId());
    auto added = platform::run_captured(*reg, {"add", key, "/v", name, "/t", "REG_SZ", "/d", "\"C:\\a b\\c.exe\"", "/f"});
    ASSERT_TRUE(added.ok()) << added.error().message;
    EXPECT_TRUE(added->success()) << added->stderr_bytes;
    EXPECT_EQ(*platform::read_user_string(key.substr(5), name), "\"C:\\a b\\c.exe\"");
    auto deleted = platform::run_captured(*reg, {"delete", key, "/v", name, "/f"});
    ASSERT_TRUE(deleted.ok()) << deleted.error().message;
    EXPECT_TRUE(deleted->success()) << deleted->stderr_bytes;
    EXPECT_FALSE(platform::read_user_string(key.substr(5), name)->has_value());
}

TEST(WindowsConsole, Utf8ConsoleShowsUtf8) {
    // A console of its own when the test runs without one (output to a file).
    const bool made = ::GetConsoleOutputCP() == 0 && ::AllocConsole();
    const UINT before = ::GetConsoleOutputCP();
    if (before == 0) GTEST_SKIP() << "no console";
    if (before == CP_UTF8) ::SetConsoleOutputCP(437);
    platform::use_utf8_console();
    EXPECT_EQ(::GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
    ::SetConsoleOutputCP(before);
    if (made) ::FreeConsole();
}

TEST(WindowsThread, NamedDetachedThreadRuns) {
    auto done = std::make_shared<std::atomic<int>>(0);
    auto name_ok = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(platform::spawn_detached_thread([done, name_ok] {
                    platform::set_current_thread_name("supervisor-watch-long-name");
                    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
                    const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
                        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
                    PWSTR text = nullptr;
                    if (!get) {
                        *name_ok = true;  // a system without thread names
                    } else if (SUCCEEDED(get(::GetCurrentThread(), &text)) && text) {
                        *name_ok = std::wstring(text) == L"supervisor-watch-long-name";
                        ::LocalFree(text);
                    }
                    *done = 1;
                }).ok());
    for (int i = 0; i < 1000 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(*done, 1);
    EXPECT_TRUE(*name_ok);
}

#endif  // _WIN32
