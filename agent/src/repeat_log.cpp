/*
 * Logs a failure at its given level, lowers it to debug while the same message repeats, and
 * reports recovery once, only after a failure.
 */
#include "veltrani/agent/repeat_log.hpp"

#include <utility>

namespace veltrani::agent {

void RepeatedFailureLog::failed(log::Level level, std::string message, std::vector<log::Field> fields) {
    const bool repeated = last_ == message;
    last_ = message;
    log::emit(repeated ? log::Level::Debug : level, target_, std::move(message), std::move(fields));
}

void RepeatedFailureLog::succeeded(std::vector<log::Field> fields) {
    if (!last_) return;
    last_.reset();
    log::info(target_, recovered_, std::move(fields));
}

}  // namespace veltrani::agent
