// Helpers shared by the agent's tests.
#pragma once

#include "veltrani/testing/run.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "veltrani/agent/device_selection.hpp"
#include "veltrani/async/runtime.hpp"

namespace agent_test {

// A lister with fixed lists that counts how often it was asked.
class FixedLister : public veltrani::agent::DeviceLister {
public:
    FixedLister(veltrani::agent::UdidList cabled, veltrani::agent::UdidList all)
        : cabled_(std::move(cabled)), all_(std::move(all)) {}
    asio::awaitable<veltrani::agent::UdidList> all_devices() override {
        ++all_calls;
        co_return all_;
    }
    asio::awaitable<veltrani::agent::UdidList> cabled_devices() override {
        ++cabled_calls;
        co_return cabled_;
    }
    int all_calls = 0;
    int cabled_calls = 0;

private:
    veltrani::agent::UdidList cabled_;
    veltrani::agent::UdidList all_;
};

using veltrani::testing::run;

// A fresh folder under the system's temporary folder, removed afterwards.
using TempDir = veltrani::testing::TempDir;

inline std::optional<std::string> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every log file of an agent's data folder, one after another.
inline std::string log_text(const std::filesystem::path& data) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data / "logs", ec))
        all += read_file(e.path()).value_or("");
    return all;
}

// The wall clock in seconds, as the fake phone stamps its events.
inline double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sets (or, with none, removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Read from one line of the fake phone's event log (or a status file):
// the text of a string member "name", and the event's "at" (wall-clock
// seconds, 0 when none).
inline std::optional<std::string> json_text_field(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\": \"";
    const auto at = line.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto end = line.find('"', at + key.size());
    if (end == std::string::npos) return std::nullopt;
    return line.substr(at + key.size(), end - at - key.size());
}
inline double event_at(const std::string& line) {
    const auto at = line.find("\"at\": ");
    return at == std::string::npos ? 0 : std::strtod(line.c_str() + at + 6, nullptr);
}

}  // namespace agent_test
