// The structured logging interface every library logs through. The agent
// installs the real sink (files, console, filter); until then nothing is
// written. A debug dump is built only after `enabled` said yes.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Field {
    std::string name;
    std::string value;
};

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Event& event) = 0;
};

// Replaces the process-wide sink; nullptr drops every event.
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

inline void error(std::string_view target, std::string message, std::vector<Field> fields = {}) {
    emit(Level::Error, target, std::move(message), std::move(fields));
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) {
    emit(Level::Warn, target, std::move(message), std::move(fields));
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) {
    emit(Level::Info, target, std::move(message), std::move(fields));
}
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {}) {
    emit(Level::Debug, target, std::move(message), std::move(fields));
}
inline void trace(std::string_view target, std::string message, std::vector<Field> fields = {}) {
    emit(Level::Trace, target, std::move(message), std::move(fields));
}

// A sink that keeps every event in memory; tests read what was logged.
class MemorySink : public Sink {
public:
    explicit MemorySink(Level max = Level::Trace) : max_(max) {}
    bool enabled(Level level, std::string_view) const override { return level <= max_; }
    void write(const Event& event) override;
    std::vector<Event> events() const;
    bool contains(std::string_view message_part) const;
    void clear();

private:
    Level max_;
    std::vector<Event> events_;
};

}  // namespace veltrani::log
