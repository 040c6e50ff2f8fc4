// Fakes for the rail tests: a scripted device and helpers to run a rail
// manager on one io_context.
#pragma once

#include <asio/io_context.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltrani/core/device_ops.hpp"

namespace rail_test {

using veltrani::core::AppFileEntry;
using veltrani::core::CtlResult;
using veltrani::core::DeveloperModeStatus;
using veltrani::core::DeviceFacts;
using veltrani::state::ControllerError;

// Answers as scripted and records every call ("set 1.5,2.5", "clear",
// "info", "devmode", "read desired.json", "write controllers/x.json", ...).
class ScriptedOps final : public veltrani::core::DeviceOps {
public:
    // Guards calls and the answers that are read under it. It is not recursive, so a method lets
    // record lock and release it before taking it again for its own answer.
    std::mutex mutex;
    std::vector<std::string> calls;
    CtlResult<DeveloperModeStatus> devmode = DeveloperModeStatus{true, true};
    CtlResult<DeviceFacts> facts = DeviceFacts{"udid", "Test Phone", "iPhone15,2", "17.4"};
    // Taken front first; when empty, `set_default` answers.
    std::deque<CtlResult<void>> set_results;
    CtlResult<void> set_default{};
    CtlResult<void> clear_result{};
    CtlResult<void> mount_result{};
    std::map<std::string, CtlResult<std::vector<std::uint8_t>>> app_files;  // missing: kind 9
    CtlResult<void> write_result{};
    CtlResult<std::vector<AppFileEntry>> app_dir = std::vector<AppFileEntry>{};
    std::map<std::string, std::vector<std::uint8_t>> written;

    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Matches at position 0 alone, so the prefix "set " counts "set 1.5,2.5" but not "remove set
    // x". An empty prefix counts all calls.
    std::size_t count(std::string_view prefix) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) ++n;
        return n;
    }

    asio::awaitable<CtlResult<DeviceFacts>> device_info() override {
        record("info");
        std::lock_guard lock(mutex);
        co_return facts;
    }
    asio::awaitable<CtlResult<DeveloperModeStatus>> developer_mode_status() override {
        record("devmode");
        std::lock_guard lock(mutex);
        co_return devmode;
    }
    asio::awaitable<CtlResult<void>> mount_developer_image() override {
        record("mount");
        co_return mount_result;
    }
    asio::awaitable<CtlResult<void>> set_location(double latitude, double longitude) override {
        record("set " + num(latitude) + "," + num(longitude));
        // Taken after record has returned, and no co_await follows, so the coroutine cannot
        // suspend while it holds the lock.
        std::lock_guard lock(mutex);
        if (set_results.empty()) co_return set_default;
        // Copied out before the pop destroys it. With one failure queued, the first set fails and
        // the second gets set_default.
        auto r = set_results.front();
        set_results.pop_front();
        co_return r;
    }
    asio::awaitable<CtlResult<void>> clear_location() override {
        record("clear");
        co_return clear_result;
    }
    // Succeeds without a record, so a check does not show up in calls or disturb a test that
    // compares the whole list.
    asio::awaitable<CtlResult<void>> check_location_worker() override { co_return CtlResult<void>{}; }
    asio::awaitable<CtlResult<std::vector<std::uint8_t>>> read_app_file(std::string, std::string name) override {
        record("read " + name);
        std::lock_guard lock(mutex);
        // Looked up by name alone, since the first argument is ignored. A name that was not
        // scripted answers with an I/O error, not with empty contents.
        auto found = app_files.find(name);
        if (found == app_files.end()) co_return veltrani::err(ControllerError::io("no such file"));
        co_return found->second;
    }
    asio::awaitable<CtlResult<void>> write_app_file(std::string, std::string name,
                                                    std::vector<std::uint8_t> contents) override {
        record("write " + name);
        std::lock_guard lock(mutex);
        // Contents are kept when the scripted result is a success. A scripted failure leaves
        // written as it was, though the attempt still appears in calls.
        if (write_result) written[name] = std::move(contents);
        co_return write_result;
    }
    asio::awaitable<CtlResult<std::vector<AppFileEntry>>> read_app_dir(std::string, std::string name) override {
        record("list " + name);
        std::lock_guard lock(mutex);
        co_return app_dir;
    }
    asio::awaitable<CtlResult<void>> remove_app_file(std::string, std::string name) override {
        record("remove " + name);
        co_return CtlResult<void>{};
    }

    static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

private:
    void record(std::string c) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(c));
    }
    static std::string num(double v) {
        char buf[64];
        // %g keeps six significant digits and drops trailing zeros: 1.5 gives "1.5", 2.0 gives "2"
        // and 37.774929 gives "37.7749". Expected call strings have to use this form.
        std::snprintf(buf, sizeof buf, "%g", v);
        return buf;
    }
};

}  // namespace rail_test
