// The mDNS querier: a daemon with a thread of its own that sends the
// queries of the browses asked of it, keeps a cache of the answers (with
// their TTLs and goodbyes), and reports what it learns on event streams. It
// shares UDP port 5353 with the system's responder and works on the link only:
// answers from outside this computer's own subnets are dropped.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "veltrani/result.hpp"

namespace handlet::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;

struct MdnsError {
    std::string message;
    const std::string& to_string() const { return message; }
};

// One resolved service instance.
struct ServiceInfo {
    std::string fullname;      // "<instance>.<type>", as the browser reports it
    std::string service_type;  // "_x._tcp.local."
    std::string host;          // the SRV target
    std::uint16_t port = 0;
    std::vector<asio::ip::address> addresses;  // in the order they arrived
    std::vector<std::string> txt;

    std::vector<asio::ip::address_v4> ipv4_addresses() const;
};

struct BrowseEvent {
    enum class Kind { SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped };
    Kind kind = Kind::SearchStarted;
    std::string service_type;
    std::string fullname;  // found, resolved, removed
    ServiceInfo info;      // resolved
};

struct DaemonEvent {
    enum class Kind { Error, HostAddressAdded, HostAddressRemoved };
    Kind kind = Kind::Error;
    std::string error;           // Error
    asio::ip::address address;   // the two host-address kinds
};

// A blocking, closable queue of events between the daemon's thread and one
// reader. Bounded: when the reader falls behind, the oldest events go.
template <class T>
class EventQueue {
public:
    static constexpr std::size_t kMaxQueued = 1024;

    void push(T event) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            if (queue_.size() >= kMaxQueued) queue_.pop_front();
            queue_.push_back(std::move(event));
        }
        ready_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }
    // Nothing once the queue is closed and empty, or at the deadline.
    std::optional<T> pop_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        auto has = [&] { return !queue_.empty() || closed_; };
        if (deadline) {
            if (!ready_.wait_until(lock, *deadline, has)) return std::nullopt;
        } else {
            ready_.wait(lock, has);
        }
        if (queue_.empty()) return std::nullopt;
        T out = std::move(queue_.front());
        queue_.pop_front();
        return out;
    }
    bool closed_and_drained() const {
        std::lock_guard lock(mutex_);
        return closed_ && queue_.empty();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> queue_;
    bool closed_ = false;
};

// The reading end of one stream. Outlives the daemon safely: once the
// daemon has stopped, it hands out what was queued and then reports closed.
template <class T>
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<EventQueue<T>> queue) : queue_(std::move(queue)) {}

    // Waits without limit; nothing means the stream is closed.
    std::optional<T> recv() { return queue_->pop_until(std::nullopt); }
    // Nothing at the deadline or when closed; `closed()` tells which.
    std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) { return queue_->pop_until(deadline); }
    bool closed() const { return queue_->closed_and_drained(); }

private:
    std::shared_ptr<EventQueue<T>> queue_;
};

struct DaemonStatus {
    std::size_t cached_records = 0;
    std::size_t interfaces = 0;
};

struct DaemonOptions {
    std::uint16_t port = kMdnsPort;
    // Tests name the interfaces to use; empty means every multicast one.
    std::vector<std::string> interfaces;
};

class DaemonCore;

// The handle through which the daemon is commanded. Destroying the last
// handle shuts the daemon down as `shutdown` does.
class Daemon {
public:
    static veltrani::Result<std::unique_ptr<Daemon>, MdnsError> start(DaemonOptions options = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Use answers that arrive without a query of ours (off at start).
    veltrani::Result<void, MdnsError> accept_unsolicited(bool on);
    // Browses a service type ("_x._tcp.local."), querying with back-off.
    veltrani::Result<EventReceiver<BrowseEvent>, MdnsError> browse(std::string service_type);
    // Errors and this computer's address changes.
    veltrani::Result<EventReceiver<DaemonEvent>, MdnsError> monitor();
    // Fails once the daemon has stopped (or does not answer within a second).
    veltrani::Result<DaemonStatus, MdnsError> status();
    // Asks the daemon to stop; does not wait for it. Every stream then closes.
    veltrani::Result<void, MdnsError> shutdown();

private:
    explicit Daemon(std::shared_ptr<DaemonCore> core) : core_(std::move(core)) {}
    std::shared_ptr<DaemonCore> core_;
};

}  // namespace handlet::mdns
