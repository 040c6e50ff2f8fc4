// Captures what the code under test logs, for one scope.
#pragma once

#include <memory>

#include "veltrani/log.hpp"

namespace veltrani::testing {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<log::MemorySink>()) { log::set_sink(sink_); }
    ~LogCapture() { log::set_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    log::MemorySink& sink() { return *sink_; }

private:
    std::shared_ptr<log::MemorySink> sink_;
};

}  // namespace veltrani::testing
