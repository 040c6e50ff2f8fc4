// One connection to the instruments service, multiplexed into channels. A
// reader task reads every incoming message and routes it: a reply goes to the
// caller waiting for it, control notifications update the shared state, and
// everything else waits on its channel's queue. Writers share the stream's
// write side under one async lock.
//
// The reader runs on the executor given to spawn_dvt_reader; the server and
// its calls are used from that same runtime (the session worker's
// single-threaded one). The stream must allow one read and one write in
// flight at once.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "handlet/dvt/message.hpp"
#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/stream/device_stream.hpp"
#include "veltrani/async/lock.hpp"
#include "veltrani/async/notify.hpp"
#include "veltrani/async/oneshot.hpp"
#include "veltrani/async/task.hpp"

namespace handlet {

inline constexpr std::string_view kRemoteServerLogTarget = "handlet::services::dvt::remote_server";
inline constexpr std::string_view kRemoteServerLabel = "remote-server";
// A queue keeps at most this many messages; beyond it the oldest goes. The
// control channel receives notifications that nobody reads.
inline constexpr std::size_t kMaxQueuedDvtMessages = 256;

struct ChannelQueue {
    veltrani::async::Notify arrived;  // woken after each append

    // Oldest message, or none.
    std::optional<DvtMessage> pop();
    // Appends, dropping the oldest beyond kMaxQueuedDvtMessages; the count dropped.
    std::size_t push(DvtMessage message);
    // Drops everything queued; the count dropped.
    std::size_t clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<DvtMessage> messages_;
};

struct ChannelInfo {
    std::string identifier;
    std::int32_t code = 0;
    bool remote = false;  // opened by the device
};

// Shared by the handle, the reader task and every channel. Each table has its
// own lock, held only while it is read or changed, never across a suspension
// and never two at once; `writer` is held for one whole message.
struct RemoteServerState {
    std::string label{kRemoteServerLabel};

    veltrani::async::AsyncLock writer;
    std::shared_ptr<DeviceStream> stream;  // written only under `writer`; read only by the reader

    std::mutex channel_queues_mutex;
    std::map<std::int32_t, std::shared_ptr<ChannelQueue>> channel_queues;

    std::mutex channels_mutex;
    std::map<std::int32_t, ChannelInfo> channels;

    std::mutex reply_waiters_mutex;
    std::map<std::uint32_t, veltrani::async::ReplySender<DvtMessage>> reply_waiters;

    veltrani::async::Notify channels_changed;

    std::mutex capabilities_mutex;
    std::optional<PlistDictionary> capabilities;
    veltrani::async::Notify capabilities_received;

    veltrani::async::Notify closed_signal;
    std::atomic<std::uint32_t> last_message_id{0};
    std::atomic<std::uint32_t> next_channel_code{1};
    std::atomic<bool> closed{false};

    explicit RemoteServerState(std::shared_ptr<DeviceStream> s);

    // A fresh message identifier (the first is 1).
    std::uint32_t next_message_id() { return last_message_id.fetch_add(1) + 1; }
    std::shared_ptr<ChannelQueue> queue_for(std::int32_t code);
    std::optional<ChannelInfo> channel_info(std::int32_t code);
    std::optional<PlistDictionary> remote_capabilities();
    void mark_closed();
};

// The session's handle. Dropping it aborts the reader (without the reader's
// exit steps) and releases its reference to the state.
class RemoteServer {
public:
    RemoteServer(std::shared_ptr<RemoteServerState> state, veltrani::async::JoinHandle<void> reader);
    RemoteServer(RemoteServer&&) noexcept = default;
    RemoteServer& operator=(RemoteServer&&) noexcept;
    RemoteServer(const RemoteServer&) = delete;
    ~RemoteServer();

    const std::string& label() const { return state_->label; }
    const std::shared_ptr<RemoteServerState>& state() const { return state_; }
    bool reader_finished() const { return reader_ && reader_->is_finished(); }

private:
    std::shared_ptr<RemoteServerState> state_;
    std::optional<veltrani::async::JoinHandle<void>> reader_;
};

// Takes the connected stream and starts the reader task on `executor`.
RemoteServer spawn_dvt_reader(const asio::any_io_executor& executor, DeviceStreamPtr stream);

// The reader loop; ends when a read fails (or when it is aborted).
asio::awaitable<void> run_dvt_reader(std::shared_ptr<RemoteServerState> state);

// Appends an unconsumed message to its channel's queue; a message for an
// unknown channel is dropped with a warning.
void queue_dvt_message(RemoteServerState& state, DvtMessage message);

// Writes one whole encoded message under `writer`.
asio::awaitable<DeviceResult<void>> send_dvt_message(RemoteServerState& state, ByteSpan bytes);

// Answers a received message (build_dvt_ack) under `writer`.
asio::awaitable<DeviceResult<void>> write_dvt_reply(RemoteServerState& state, std::int32_t channel,
                                                   std::uint32_t identifier, std::uint32_t conversation_index,
                                                   ByteSpan payload);

}  // namespace handlet
