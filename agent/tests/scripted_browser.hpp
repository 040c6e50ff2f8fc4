// An mDNS browser whose findings the test writes: the endpoints it lists,
// the addresses it announces, whether it still runs and whether the host's
// network changed. The script outlives the browsers made from it, so a test
// can change it after the run loop took a browser.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "veltrani/agent/rails/discovery_browser.hpp"
#include "veltrani/platform/clock.hpp"

namespace agent_test {

struct BrowserScript {
    mutable std::mutex mutex;
    std::vector<veltrani::agent::DiscoveredEndpoint> endpoints;
    std::unordered_set<asio::ip::address> announced;
    bool alive = true;
    bool daemon = true;
    bool network_changed = false;
    // Whether the next start succeeds, and how many were asked for.
    bool start_fails = false;
    int starts = 0;
    std::vector<std::chrono::steady_clock::time_point> started_at;  // by the loop's clock

    void set_endpoints(std::vector<veltrani::agent::DiscoveredEndpoint> e) {
        std::lock_guard lock(mutex);
        endpoints = std::move(e);
    }
    void announce(const asio::ip::address& a) {
        std::lock_guard lock(mutex);
        announced.insert(a);
    }
    template <class F>
    void edit(F f) {
        std::lock_guard lock(mutex);
        f(*this);
    }
    int start_count() const {
        std::lock_guard lock(mutex);
        return starts;
    }
    std::vector<std::chrono::steady_clock::time_point> start_times() const {
        std::lock_guard lock(mutex);
        return started_at;
    }
};

class ScriptedBrowser final : public veltrani::agent::DiscoveryBrowserHandle {
public:
    explicit ScriptedBrowser(std::shared_ptr<BrowserScript> script) : script_(std::move(script)) {}
    std::unordered_set<asio::ip::address> take_announced_addresses() override {
        std::lock_guard lock(script_->mutex);
        return std::exchange(script_->announced, {});
    }
    std::vector<veltrani::agent::DiscoveredEndpoint> take_discovered_endpoints() override {
        std::lock_guard lock(script_->mutex);
        return script_->endpoints;
    }
    bool browse_alive() const override {
        std::lock_guard lock(script_->mutex);
        return script_->alive;
    }
    bool take_network_changed() override {
        std::lock_guard lock(script_->mutex);
        return std::exchange(script_->network_changed, false);
    }
    bool daemon_running() override {
        std::lock_guard lock(script_->mutex);
        return script_->daemon;
    }

private:
    std::shared_ptr<BrowserScript> script_;
};

inline veltrani::agent::StartDiscoveryBrowser scripted_start(
    std::shared_ptr<BrowserScript> script, std::shared_ptr<const veltrani::platform::Clock> clock) {
    return [script, clock]() -> std::unique_ptr<veltrani::agent::DiscoveryBrowserHandle> {
        std::lock_guard lock(script->mutex);
        ++script->starts;
        script->started_at.push_back(clock->steady_now());
        if (script->start_fails) return nullptr;
        // A new browser begins alive.
        script->alive = true;
        script->daemon = true;
        return std::make_unique<ScriptedBrowser>(script);
    };
}

}  // namespace agent_test
