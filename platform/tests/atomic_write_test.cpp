/*
 * Checks atomic file replacement: new content goes to a temporary file beside the target and a
 * rename puts it in place, so a failure has to leave the old target whole and no temporary behind.
 * Several tests end by comparing the sorted folder listing with the exact names expected, which
 * exposes leftovers. Rename failures are injected through AtomicWriteSeams, while write errors,
 * concurrent writers and killed writers are produced with real resource limits, threads and forked
 * processes. Those parts change state of the test process itself, so they undo it or reap their
 * children before going on.
 */
#include "veltrani/testing/fake_phone.hpp"
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "veltrani/platform/atomic_write.hpp"

namespace fs = std::filesystem;
using namespace veltrani::platform;

namespace {

using TempDir = veltrani::testing::TempDir;

using veltrani::testing::read_file;

// Sorted because directory_iterator gives no fixed order. Names starting with a dot are listed
// too, so a leftover temporary file shows up in the comparison.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A rename that fails `failures` times, then does the real thing.
struct FlakyRename {
    int failures = 0;
    // Counts each rename attempt, including the one that succeeds.
    int calls = 0;
    // The pauses asked for are recorded instead of slept, so the retry cases run without delay and
    // can check both number and length.
    std::vector<std::chrono::milliseconds> sleeps;

    // Both callbacks capture this, so the FlakyRename has to stay alive and in place for as long
    // as the returned seams are used.
    AtomicWriteSeams seams() {
        return AtomicWriteSeams{
            [this](const fs::path& from, const fs::path& to) -> VoidResult {
                ++calls;
                // The counter has already been raised here: with failures = 2, calls 1 and 2
                // return the error and call 3 does the real rename.
                if (calls <= failures) {
                    // The attempt number in the text lets a test tell which attempt's error was
                    // handed back.
                    return veltrani::err(OsError::custom("locked by another process (attempt " +
                                                         std::to_string(calls) + ")"));
                }
                std::error_code ec;
                fs::rename(from, to, ec);
                if (ec) return veltrani::err(OsError::from(ec));
                return {};
            },
            [this](std::chrono::milliseconds d) { sleeps.push_back(d); }};
    }
};

}  // namespace

TEST(AtomicWrite, TemporaryFileNames) {
    // The name is a dot, the target's file name, the pid and .tmp, in the target's own folder. A
    // target with no file name, or one that is not valid UTF-8, uses veltrani.tmp as the name
    // instead; accented letters in valid UTF-8 are kept.
    const struct {
        fs::path target;
        std::uint32_t pid;
        fs::path temp;
    } cases[] = {
        {"/data/devices/X/status.json", 4242, "/data/devices/X/.status.json.4242.tmp"},
        {"/data/devices.json", 4242, "/data/.devices.json.4242.tmp"},
        {"status.json", 7, ".status.json.7.tmp"},
        {"", 7, "./.veltrani.tmp.7.tmp"},
        {"/", 7, "./.veltrani.tmp.7.tmp"},
        {"/data/\xFF\xFE.json", 7, "/data/.veltrani.tmp.7.tmp"},
        {"/data/Veltrani GPS/d\xC3\xA9sir\xC3\xA9.json", 1, "/data/Veltrani GPS/.d\xC3\xA9sir\xC3\xA9.json.1.tmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.target, c.pid), c.temp) << c.target;
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNothingElse) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path target = dir.path() / "status.json";
    ASSERT_TRUE(write_file_atomically(target, std::string_view("{\"a\":1}")).ok());
    EXPECT_EQ(read_file(target), "{\"a\":1}");
    ASSERT_TRUE(write_state_file_atomically(target, std::string_view("second")).ok());
    EXPECT_EQ(read_file(target), "second");
    // A zero byte and a byte above 0x7F show that content is written by length, not as C text.
    const std::uint8_t plist[] = {'b', 'p', 'l', 0, 0xFF};
    ASSERT_TRUE(write_state_file_atomically(dir.path() / "rp-pairing.plist", plist).ok());
    // The explicit length 5 is needed: built from the literal alone, the string would stop at the
    // zero byte after "bpl".
    EXPECT_EQ(read_file(dir.path() / "rp-pairing.plist"), std::string("bpl\0\xFF", 5));
    ASSERT_TRUE(write_file_atomically(dir.path() / "empty.json", std::string_view()).ok());
    EXPECT_EQ(fs::file_size(dir.path() / "empty.json"), 0u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"empty.json", "rp-pairing.plist", "status.json"}));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Owner read and write only, and this holds for a target that has been replaced as well as
    // created.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, RenameRetries) {
    const struct {
        int attempts;
        int failures;
        bool ok;
        int calls;
        std::size_t sleeps;
    } cases[] = {
        {5, 0, true, 1, 0},
        {5, 2, true, 3, 2},   // two failures, then success after two 20 ms pauses
        {5, 4, true, 5, 4},
        {5, 5, false, 5, 4},  // no pause after the last attempt
        {1, 1, false, 1, 0},  // the agent's writer tries once
        {1, 0, true, 1, 0},
    };
    // When a rename finally succeeds there are failures + 1 calls and one pause before each
    // repeat: 4 failures give 5 calls and 4 pauses. When none succeeds, the calls stop at
    // attempts.
    for (const auto& c : cases) {
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        const fs::path target = dir.path() / "desired.json";
        // The unnamed stream is destroyed at the end of the statement, so "old" is flushed and the
        // file closed before the writer runs.
        std::ofstream(target) << "old";
        FlakyRename flaky;
        flaky.failures = c.failures;
        auto r = write_atomically_with(target, bytes_of("new"), c.attempts, flaky.seams());
        EXPECT_EQ(r.ok(), c.ok);
        EXPECT_EQ(flaky.calls, c.calls);
        ASSERT_EQ(flaky.sleeps.size(), c.sleeps);
        // The pause stays at 20 ms for each retry; it does not grow.
        for (auto d : flaky.sleeps) EXPECT_EQ(d, std::chrono::milliseconds(20));
        if (c.ok) {
            EXPECT_EQ(read_file(target), "new");
        } else {
            // The error of the last attempt, the old target, and no temporary file.
            EXPECT_EQ(r.error().message, "locked by another process (attempt " + std::to_string(c.calls) + ")");
            EXPECT_EQ(read_file(target), "old");
        }
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"desired.json"});
    }
}

TEST(AtomicWrite, RenameWithoutReportedError) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The rename fails with a default OsError that carries no cause. The writer has to supply its
    // own message so that the caller still gets a readable one.
    AtomicWriteSeams seams{[](const fs::path&, const fs::path&) -> VoidResult { return veltrani::err(OsError{}); },
                           [](std::chrono::milliseconds) {}};
    auto r = write_atomically_with(dir.path() / "x.json", bytes_of("x"), 5, seams);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "rename failed with no reported error");
}

TEST(AtomicWrite, OpenAndWriteFailures) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // No folder: the open fails and nothing is created (writers never create folders).
    auto r = write_file_atomically(dir.path() / "devices" / "X" / "status.json", std::string_view("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(names_in(dir.path()).empty());

    // A write that fails part-way (file size limit, like a full disk) returns
    // that error; the target is unchanged and no temporary file is left.
    const fs::path target = dir.path() / "status.json";
    std::ofstream(target) << "old";
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ kills the process when a write passes the size limit. Ignored, the write
    // returns EFBIG instead, which is the error checked below.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
    // again without privileges.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 1000 bytes against a limit of 100, so the temporary file can be begun but not completed.
    const std::string big(1000, 'x');
    auto failed = write_file_atomically(target, std::string_view(big));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    // The limit and the handler are restored before this point because a failing ASSERT returns
    // from the test at once and would leave both in force for later tests.
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, std::errc::file_too_large);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"status.json"});

    ASSERT_TRUE(write_file_atomically(target, std::string_view("new")).ok());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"status.json"});
}

TEST(AtomicWrite, ConcurrentWritersAndReadersSeeOnlyWholeFiles) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path target = dir.path() / "status.json";
    constexpr int kWriters = 4;
    constexpr int kWrites = 15;
    std::vector<std::string> contents;
    // Each writer has its own letter and its own length (16384 to 16387 bytes), so a cut file or a
    // mix of two writers' data equals none of the contents.
    for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(16 * 1024 + i, static_cast<char>('a' + i)));
    // The target is written before the reader starts, so that its first pass already finds a
    // complete file.
    ASSERT_TRUE(write_file_atomically(target, std::string_view(contents[0])).ok());

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const std::string seen = read_file(target);
            bool whole = false;
            for (const auto& c : contents) whole = whole || seen == c;
            if (!whole) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop variable changes while the threads run; the
        // shared objects are captured by reference and outlive the joins.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kWrites; ++i) {
                // Same target, same process: the writes must not share the temporary file.
                auto r = (i % 2) ? write_state_file_atomically(target, std::string_view(contents[w]))
                                 : write_file_atomically(target, std::string_view(contents[w]));
                if (!r) ++failures;
            }
        });
    }
    // The writers are joined before done is set, so the reader keeps checking until the last
    // replacement is over.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"status.json"});
}

// The temporary files that killed writers left: those of a process that is
// gone, or old ones, go as the same target is next written; a live writer's
// recent one, another target's and this process's stay.
TEST(AtomicWrite, StaleTemporaryFilesOfKilledWritersAreRemoved) {
    TempDir dir;
    const fs::path target = dir.path() / "desired.json";
    // This child exits at once and is reaped, which frees its pid. Without the waitpid it would
    // remain a zombie and its pid would still exist.
    const pid_t dead = ::fork();
    // _exit skips the exit handlers and stream buffers inherited from the test process.
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const pid_t live = ::fork();
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(live, 0);
    // Builds the name a writer with that pid would use: pid 42 gives .desired.json.42.tmp.
    const auto temp = [&](pid_t pid, const char* name = "desired.json") {
        return (dir.path() / (std::string(".") + name + "." + std::to_string(pid) + ".tmp")).filename().string();
    };
    const std::string dead_temp = temp(dead), live_temp = temp(live), other_target = temp(dead, "status.json");
    const std::string old_live = (dir.path() / ".desired.json.1.tmp").filename().string();  // pid 1 runs for ever
    for (const auto& name : {dead_temp, live_temp, other_target, old_live}) std::ofstream(dir.path() / name) << "partial";
    // Since pid 1 is running, age is the only ground for removing this file; live_temp differs
    // from it in being recent.
    fs::last_write_time(dir.path() / old_live, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    // The link dangles, and directory_iterator still lists it. It has to survive each clean-up
    // below although its name has the pattern of a temporary file.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / temp(dead + 100000));  // not a writer's file

    ASSERT_TRUE(write_file_atomically(target, std::string_view("x")).ok());
    // Missing from this list are dead_temp, whose process is gone, and old_live, which is too old.
    std::vector<std::string> expected{live_temp, other_target, temp(dead + 100000), "desired.json"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);

    // A whole folder, as the agent starts: the other target's goes too.
    remove_stale_temps_in(dir.path());
    expected.erase(std::find(expected.begin(), expected.end(), other_target));
    EXPECT_EQ(names_in(dir.path()), expected);
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
    // With the child killed and reaped its pid is gone, so the same recent file that was kept a
    // moment ago now goes.
    remove_stale_temps_in(dir.path());
    expected.erase(std::find(expected.begin(), expected.end(), live_temp));
    EXPECT_EQ(names_in(dir.path()), expected);
}
