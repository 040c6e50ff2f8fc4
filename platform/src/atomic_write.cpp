#include "veltrani/platform/atomic_write.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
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
    explicit TargetLock(const fs::path& target) {
        std::error_code ec;
        fs::path key = fs::absolute(target, ec);
        if (ec) key = target;
        key_ = key.lexically_normal().string();
        {
            std::lock_guard<std::mutex> g(table_mutex());
            auto& slot = table()[key_];
            mutex_ = slot.lock();
            if (!mutex_) {
                mutex_ = std::make_shared<std::mutex>();
                slot = mutex_;
            }
        }
        mutex_->lock();
    }
    ~TargetLock() {
        mutex_->unlock();
        std::lock_guard<std::mutex> g(table_mutex());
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

}  // namespace

fs::path atomic_temp_path(const fs::path& target, std::uint32_t pid) {
    const std::string file = "." + temp_name_part(target) + "." + std::to_string(pid) + ".tmp";
    const fs::path name(std::u8string_view(reinterpret_cast<const char8_t*>(file.data()), file.size()));
    const bool no_parent = target.empty() || (target.has_root_path() && target.relative_path().empty());
    if (no_parent) return fs::path(".") / name;
    return target.parent_path() / name;  // empty for a bare file name: the current folder
}

VoidResult write_atomically_with(const fs::path& target, std::span<const std::uint8_t> bytes, int attempts,
                                  const AtomicWriteSeams& seams) {
    TargetLock lock(target);
    const fs::path temp = atomic_temp_path(target, platform::process_id());
    {
        auto file = platform::File::create_truncate(temp);
        if (!file) return veltrani::err(std::move(file).error());
        // A failed write or flush leaves the temporary file; the next write
        // of this target truncates and reuses it.
        if (auto w = file->write_all(bytes); !w) return w;
        if (auto s = file->sync(); !s) return s;
        file->close();
    }
    OsError last = OsError::custom("rename failed with no reported error");
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto renamed = seams.rename ? seams.rename(temp, target) : platform::rename_replace(temp, target);
        if (renamed) return {};
        last = std::move(renamed).error();
        if (last.message.empty()) last = OsError::custom("rename failed with no reported error");
        if (attempt < attempts) {
            if (seams.sleep) seams.sleep(kRenamePause);
            else std::this_thread::sleep_for(kRenamePause);
        }
    }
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
    return write_atomically_with(target, bytes, 1, AtomicWriteSeams{});
}
VoidResult write_state_file_atomically(const fs::path& target, std::string_view bytes) {
    return write_state_file_atomically(target, as_bytes(bytes));
}

}  // namespace veltrani::platform
