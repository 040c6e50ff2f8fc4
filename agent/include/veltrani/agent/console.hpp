// Where the one-shot commands print: results to standard output, failures
// and usage texts to standard error, one line each.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace veltrani::agent {

class Console {
public:
    virtual ~Console() = default;
    // Each call writes `line` and a line break.
    virtual void out(std::string_view line) = 0;
    virtual void err(std::string_view line) = 0;
};

// The process's standard output and error. A line that cannot be written
// ends the program as a fatal error: a report the user never sees must not
// pass for a finished command.
class StdConsole : public Console {
public:
    void out(std::string_view line) override;
    void err(std::string_view line) override;
};

// Keeps what was printed, for tests.
class MemoryConsole : public Console {
public:
    void out(std::string_view line) override;
    void err(std::string_view line) override;
    std::string out_text() const;
    std::string err_text() const;

private:
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
};

}  // namespace veltrani::agent
