// A failure met on every tick (the phone service not running, say) would
// fill the log: it is logged once at its level, then at debug for as long as
// it stays the same; a different failure is logged again, and the first
// success after a failure says so at info.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/log.hpp"

namespace veltrani::agent {

class RepeatedFailureLog {
public:
    // `recovered` is the info line of the first success after a failure.
    RepeatedFailureLog(std::string_view target, std::string recovered) : target_(target), recovered_(std::move(recovered)) {}

    // `message` tells the failure's kind and text; the same message as the
    // last failure goes to debug.
    void failed(log::Level level, std::string message, std::vector<log::Field> fields = {});
    void succeeded(std::vector<log::Field> fields = {});

    bool failing() const { return last_.has_value(); }

private:
    std::string target_;
    std::string recovered_;
    std::optional<std::string> last_;
};

}  // namespace veltrani::agent
