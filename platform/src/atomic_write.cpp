/*
 * Replaces a file's content by writing a temporary file in the target's folder, flushing it to
 * storage and renaming it over the target. The temporary name carries the target's name and the
 * writer's pid, so a later scan can tell which leftovers belong to dead writers and remove them. A
 * per-target mutex covers one whole write, from the cleanup to the last rename attempt, because
 * two threads of one process would compute the same temporary name. The public entry points differ
 * in the number of rename attempts and end in the same routine.
 */
#include "veltrani/platform/atomic_write.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "veltrani/platform/env.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/utf8.hpp"

namespace veltrani::platform {
namespace {

namespace fs = std::filesystem;

constexpr auto kRenamePause = std::chrono::milliseconds(20);

// The target's file name when it is usable text, else the stand-in.
std::string temp_name_part(const fs::path& target) {
    const fs::path name = target.filename();
    if (name.empty() || name == "." || name == "..") return "veltrani.tmp";
#ifdef _WIN32
    try {
        const std::u8string u8 = name.u8string();
        return std::string(u8.begin(), u8.end());
    } catch (...) {
        return "veltrani.tmp";
    }
#else
    if (!utf8::is_valid(name.native())) return "veltrani.tmp";
    return name.native();
#endif
}

// Writes of one target inside this process take turns: they would otherwise
// share (and truncate) the same temporary file.
class TargetLock {
public:
    // The key is made absolute and normalized, so "state.json" and "./state.json" share one mutex.
    // When no absolute form can be had, the path as given serves.
    explicit TargetLock(const fs::path& target) {
        std::error_code ec;
        fs::path key = fs::absolute(target, ec);
        if (ec) key = target;
        key_ = key.lexically_normal().string();
        {
            std::lock_guard<std::mutex> g(table_mutex());
            auto& slot = table()[key_];
            // The table holds weak references, so an entry lives as long as some writer holds or
            // waits for its mutex.
            mutex_ = slot.lock();
            if (!mutex_) {
                mutex_ = std::make_shared<std::mutex>();
                slot = mutex_;
            }
        }
        // Locked after the table mutex is released: a wait here would otherwise block writers of
        // other targets, and the destructor of the holder, which needs the table too.
        mutex_->lock();
    }
    ~TargetLock() {
        mutex_->unlock();
        std::lock_guard<std::mutex> g(table_mutex());
        // Our own reference must go before the expired() test, or the entry would never look
        // unused. A waiting thread already holds a reference, which keeps the entry in place.
        mutex_.reset();
        auto it = table().find(key_);
        if (it != table().end() && it->second.expired()) table().erase(it);
    }
    TargetLock(const TargetLock&) = delete;
    TargetLock& operator=(const TargetLock&) = delete;

private:
    static std::mutex& table_mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<std::string, std::weak_ptr<std::mutex>>& table() {
        static std::map<std::string, std::weak_ptr<std::mutex>> t;
        return t;
    }
    std::string key_;
    std::shared_ptr<std::mutex> mutex_;
};

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The writer's pid of a temporary file name (".<name>.<pid>.tmp") whose
// target name starts with `name_prefix` (empty: any name).
std::optional<std::uint32_t> temp_writer_pid(std::string_view file, std::string_view name_prefix) {
    constexpr std::string_view kSuffix = ".tmp";
    if (file.size() < 1 + kSuffix.size() || file.front() != '.' || !file.ends_with(kSuffix)) return std::nullopt;
    std::string_view rest = file.substr(1, file.size() - 1 - kSuffix.size());  // "<name>.<pid>"
    // The last dot separates the pid, since the name may contain dots: ".state.json.1234.tmp"
    // gives "state.json" and 1234.
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view name = rest.substr(0, dot);
    const std::string_view digits = rest.substr(dot + 1);
    // A given name has to match in full, so cleaning up for "state.json" leaves the files of
    // "state.json.bak" alone.
    if (!name_prefix.empty() && name != name_prefix) return std::nullopt;
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; larger ten-digit
    // values are refused after the loop.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (pid > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
}

bool is_stale_temp(const fs::directory_entry& entry, std::uint32_t pid) {
    // Another thread of this process may be writing this file right now.
    if (pid == platform::process_id()) return false;
    std::error_code ec;
    // Never follow a link: only the writer's own kind of file is removed.
    const fs::file_status st = entry.symlink_status(ec);
    if (ec || (st.type() != fs::file_type::regular && st.type() != fs::file_type::fifo)) return false;
    if (!platform::process_running(pid)) return true;
    // A running pid may be a new process that was given a dead writer's id, so age decides here.
    const auto written = entry.last_write_time(ec);
    if (ec) return false;
    return fs::file_time_type::clock::now() - written > kStaleTempAge;
}

void remove_stale_temps(const fs::path& folder, std::string_view name_prefix) {
    std::error_code ec;
    // A bare file name has an empty parent path, which stands for the current folder.
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
#ifdef _WIN32
        std::string file;
        try {
            const std::u8string u8 = it->path().filename().u8string();
            file.assign(u8.begin(), u8.end());
        } catch (...) {
            // A name that cannot be converted is skipped and the scan goes on.
            continue;
        }
#else
        const std::string file = it->path().filename().native();
#endif
        const auto pid = temp_writer_pid(file, name_prefix);
        if (pid && is_stale_temp(*it, *pid)) platform::remove_file_quietly(it->path());
    }
}

}  // namespace

void remove_stale_temps_of(const fs::path& target) {
    // The pid is irrelevant here; the path is built to learn the folder the temporary files go to.
    const fs::path temp = atomic_temp_path(target, 0);
    remove_stale_temps(temp.parent_path(), temp_name_part(target));
}

void remove_stale_temps_in(const fs::path& folder) { remove_stale_temps(folder, {}); }

// For "data/state.json" and pid 42 this gives "data/.state.json.42.tmp". Staying in the target's
// folder keeps the later rename within one file system.
fs::path atomic_temp_path(const fs::path& target, std::uint32_t pid) {
    const std::string file = "." + temp_name_part(target) + "." + std::to_string(pid) + ".tmp";
    const fs::path name(std::u8string_view(reinterpret_cast<const char8_t*>(file.data()), file.size()));
    // An empty path or a bare root names no file, so its temporary file goes to the current
    // folder.
    const bool no_parent = target.empty() || (target.has_root_path() && target.relative_path().empty());
    if (no_parent) return fs::path(".") / name;
    return target.parent_path() / name;  // empty for a bare file name: the current folder
}

VoidResult write_atomically_with(const fs::path& target, std::span<const std::uint8_t> bytes, int attempts,
                                  const AtomicWriteSeams& seams) {
    TargetLock lock(target);
    // What killed writers of this target left behind.
    remove_stale_temps_of(target);
    const fs::path temp = atomic_temp_path(target, platform::process_id());
    {
        auto file = platform::File::create_truncate(temp);
        if (!file) return veltrani::err(std::move(file).error());
        // A failed write or flush (a full disk) takes its temporary file
        // with it.
        if (auto w = file->write_all(bytes); !w) {
            file->close();
            platform::remove_file_quietly(temp);
            return w;
        }
        // The flush comes before the rename; otherwise a power loss could leave the target's name
        // on incomplete content.
        if (auto s = file->sync(); !s) {
            file->close();
            platform::remove_file_quietly(temp);
            return s;
        }
        file->close();
    }
    // Returned as it stands when `attempts` is below 1, since the loop then never runs.
    OsError last = OsError::custom("rename failed with no reported error");
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto renamed = seams.rename ? seams.rename(temp, target) : platform::rename_replace(temp, target);
        if (renamed) return {};
        last = std::move(renamed).error();
        if (last.message.empty()) last = OsError::custom("rename failed with no reported error");
        // No pause follows the last attempt: 5 attempts sleep at most 4 times, 80 ms in all.
        if (attempt < attempts) {
            if (seams.sleep) seams.sleep(kRenamePause);
            else std::this_thread::sleep_for(kRenamePause);
        }
    }
    // The temporary file is dropped once the attempts are used up, and the caller gets the last
    // attempt's error.
    platform::remove_file_quietly(temp);
    return veltrani::err(std::move(last));
}

VoidResult write_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
    return write_atomically_with(target, bytes, 5, AtomicWriteSeams{});
}
VoidResult write_file_atomically(const fs::path& target, std::string_view bytes) {
    return write_file_atomically(target, as_bytes(bytes));
}
VoidResult write_state_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
    // One attempt: a failed rename is reported at once, without a pause.
    return write_atomically_with(target, bytes, 1, AtomicWriteSeams{});
}
VoidResult write_state_file_atomically(const fs::path& target, std::string_view bytes) {
    return write_state_file_atomically(target, as_bytes(bytes));
}

}  // namespace veltrani::platform
