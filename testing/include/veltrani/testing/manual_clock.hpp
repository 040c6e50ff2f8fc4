// A clock the test moves by hand, for components that take a platform::Clock.
// Waits measured on it (async::sleep_for(clock, d), with_time_limit(clock,
// ...)) end when the test moves it past their time, not in real time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "veltrani/async/clock_wait.hpp"

namespace veltrani::testing {

class ManualClock final : public async::SteppedClock {
public:
    // Starts at an arbitrary steady point and at 2026-01-01 00:00:00 UTC.
    ManualClock()
        : steady_(std::chrono::steady_clock::time_point{std::chrono::hours(1000)}.time_since_epoch().count()),
          wall_(std::chrono::system_clock::time_point{std::chrono::seconds(1767225600)}.time_since_epoch().count()) {}

    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point{std::chrono::steady_clock::duration{steady_.load()}};
    }
    std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::time_point{std::chrono::system_clock::duration{wall_.load()}};
    }

    // Moves both clocks forward together and wakes the waits now due.
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> by) {
        {
            std::lock_guard lock(mutex_);
            steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
            wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
        }
        wake_due();
    }
    // Sets the wall clock alone (a user changing the PC's time).
    void set_wall(std::chrono::system_clock::time_point t) { wall_ = t.time_since_epoch().count(); }

    // Moves to the earliest pending wait and wakes it (and any due with it);
    // false when nothing waits on this clock.
    bool advance_to_next_wait() {
        std::chrono::steady_clock::duration by{};
        {
            std::lock_guard lock(mutex_);
            if (calls_.empty()) return false;
            auto earliest = calls_.begin()->second.first;
            for (const auto& [id, call] : calls_) earliest = std::min(earliest, call.first);
            by = std::max(earliest - steady_now(), std::chrono::steady_clock::duration::zero());
        }
        advance(by);
        return true;
    }

    // How many waits are pending on this clock.
    std::size_t pending_waits() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

    std::uint64_t call_at(std::chrono::steady_clock::time_point t, std::function<void()> wake) const override {
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = next_id_++;
            if (steady_now() < t) {
                calls_.emplace(id, std::make_pair(t, std::move(wake)));
                return id;
            }
        }
        wake();
        return id;
    }
    void cancel_call(std::uint64_t id) const override {
        std::lock_guard lock(mutex_);
        calls_.erase(id);
    }

private:
    void wake_due() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            const auto now = steady_now();
            for (auto it = calls_.begin(); it != calls_.end();) {
                if (it->second.first <= now) {
                    due.push_back(std::move(it->second.second));
                    it = calls_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& wake : due) wake();
    }

    std::atomic<std::chrono::steady_clock::rep> steady_;
    std::atomic<std::chrono::system_clock::rep> wall_;
    mutable std::mutex mutex_;
    mutable std::uint64_t next_id_ = 1;
    mutable std::map<std::uint64_t, std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> calls_;
};

}  // namespace veltrani::testing
