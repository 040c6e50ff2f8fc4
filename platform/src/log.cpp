/*
 * Passes log events to one process-wide sink that can be swapped at run time, and implements a
 * sink that keeps events in memory. emit() copies the shared pointer under the lock and calls the
 * sink outside it, so a sink being replaced lives until its current write ends. Calls may
 * therefore overlap, and a sink must do its own locking; memory sinks all share one mutex.
 */
#include "veltrani/log.hpp"

#include <algorithm>
#include <mutex>

namespace veltrani::log {
namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<Sink>& sink_slot() {
    static std::shared_ptr<Sink> s;
    return s;
}
std::mutex& memory_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

// A null sink switches logging off: enabled() turns false and emit() drops the event.
void set_sink(std::shared_ptr<Sink> s) {
    std::lock_guard lock(sink_mutex());
    sink_slot() = std::move(s);
}

std::shared_ptr<Sink> sink() {
    std::lock_guard lock(sink_mutex());
    return sink_slot();
}

bool enabled(Level level, std::string_view target) {
    auto s = sink();
    return s && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
    auto s = sink();
    if (!s || !s->enabled(level, target)) return;
    s->write(Event{level, std::string(target), std::move(message), std::move(fields)});
}

void MemorySink::write(const Event& event) {
    std::lock_guard lock(memory_mutex());
    events_.push_back(event);
}

// Returns a copy, so the caller can walk it while other threads keep writing.
std::vector<Event> MemorySink::events() const {
    std::lock_guard lock(memory_mutex());
    return events_;
}

bool MemorySink::contains(std::string_view part) const {
    std::lock_guard lock(memory_mutex());
    return std::any_of(events_.begin(), events_.end(),
                       [&](const Event& e) { return e.message.find(part) != std::string::npos; });
}

void MemorySink::clear() {
    std::lock_guard lock(memory_mutex());
    events_.clear();
}

}  // namespace veltrani::log
