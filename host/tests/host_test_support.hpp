// Fake agents (small shell scripts) and a clock the supervisor tests move by hand.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "veltrani/host/supervisor.hpp"
#include "veltrani/testing/manual_clock.hpp"

namespace host_test {

namespace fs = std::filesystem;

inline fs::path script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

inline std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Lines in a file, 0 when it is missing.
inline int line_count(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return 0;
    int n = 0;
    for (char c : *text) n += c == '\n';
    return n;
}

// Waits in real time (up to `limit`) for `done`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A clock that only moves when the supervisor sleeps on it; every sleep is recorded.
struct HandClock {
    veltrani::testing::ManualClock clock;
    std::vector<veltrani::host::Duration> sleeps;

    veltrani::host::SupervisorTime time() {
        return {&clock, [this](veltrani::host::Duration d) {
                    sleeps.push_back(d);
                    clock.advance(d);
                }};
    }
};

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(std::string name) : name_(std::move(name)) {
        if (const char* v = ::getenv(name_.c_str())) old_ = v;
    }
    ~EnvGuard() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    void set(const std::string& value) const { ::setenv(name_.c_str(), value.c_str(), 1); }
    void unset() const { ::unsetenv(name_.c_str()); }

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace host_test
