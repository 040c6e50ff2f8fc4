/*
 * Runs one connection to a device: a single reader coroutine takes messages off the stream and
 * routes them, while callers write through a shared lock. A message first goes to a caller waiting
 * for that reply, then to the control rules of channel 0, and otherwise into the queue of its
 * channel. The shared state holds the channel table, the queues, the reply waiters and the
 * capabilities, each under its own mutex. When reading fails, the reader drops the pending reply
 * waiters and then marks the state closed. The handle aborts the reader when it is destroyed.
 */
#include "handlet/dvt/remote_server.hpp"

#include <utility>

#include "handlet/plist/format.hpp"
#include "veltrani/log.hpp"

namespace handlet {

namespace log = veltrani::log;

namespace {

constexpr std::string_view kCapabilitiesSelector = "_notifyOfPublishedCapabilities:";
constexpr std::string_view kChannelRequestSelector = "_requestChannelWithCode:identifier:";
constexpr std::string_view kChannelCanceledSelector = "_channelCanceled:";

bool debug_on() { return log::enabled(log::Level::Debug, kRemoteServerLogTarget); }

}  // namespace

// ------------------------------------------------------------------ ChannelQueue

std::optional<DvtMessage> ChannelQueue::pop() {
    std::lock_guard lock(mutex_);
    // An empty queue gives nullopt at once; waiting for a message is done on the arrived signal,
    // not here.
    if (messages_.empty()) return std::nullopt;
    DvtMessage m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

// Accepts the new message even when the queue is full and makes room at the front. With the queue
// at its limit, one push removes the oldest entry and returns 1; below the limit it returns 0.
std::size_t ChannelQueue::push(DvtMessage message) {
    std::size_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        while (messages_.size() > kMaxQueuedDvtMessages) {
            messages_.pop_front();
            ++dropped;
        }
    }
    // Signalled after the mutex is released, so a woken consumer does not run straight into a lock
    // still held here.
    arrived.notify_waiters();
    return dropped;
}

std::size_t ChannelQueue::clear() {
    // Declared before the lock so that it is destroyed after it: the messages are freed once the
    // mutex is released, and the size is read before that.
    std::deque<DvtMessage> gone;
    std::lock_guard lock(mutex_);
    gone.swap(messages_);
    return gone.size();
}

std::size_t ChannelQueue::size() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

// ------------------------------------------------------------------ state

RemoteServerState::RemoteServerState(std::shared_ptr<DeviceStream> s) : stream(std::move(s)) {
    // Channel 0 exists from the start, without any request, so control messages have a queue as
    // soon as the reader runs.
    channel_queues.emplace(0, std::make_shared<ChannelQueue>());
    channels.emplace(0, ChannelInfo{"ctrl", 0, false});
}

// Returns shared ownership, so a caller can go on using a queue after a cancellation has erased it
// from the map. An unknown code gives a null pointer, which the caller must check.
std::shared_ptr<ChannelQueue> RemoteServerState::queue_for(std::int32_t code) {
    std::lock_guard lock(channel_queues_mutex);
    auto it = channel_queues.find(code);
    return it == channel_queues.end() ? nullptr : it->second;
}

std::optional<ChannelInfo> RemoteServerState::channel_info(std::int32_t code) {
    std::lock_guard lock(channels_mutex);
    auto it = channels.find(code);
    if (it == channels.end()) return std::nullopt;
    return it->second;
}

std::optional<PlistDictionary> RemoteServerState::remote_capabilities() {
    std::lock_guard lock(capabilities_mutex);
    return capabilities;
}

void RemoteServerState::mark_closed() {
    // The flag is set before the signal, so whoever the signal wakes already sees the state as
    // closed.
    closed.store(true);
    closed_signal.notify_waiters();
}

// ------------------------------------------------------------------ handle

RemoteServer::RemoteServer(std::shared_ptr<RemoteServerState> state, veltrani::async::JoinHandle<void> reader)
    : state_(std::move(state)), reader_(std::move(reader)) {}

RemoteServer& RemoteServer::operator=(RemoteServer&& other) noexcept {
    // Without the self check, assigning a handle to itself would abort its own reader. The old
    // reader is aborted before its handle is overwritten, because afterwards nothing here could
    // reach it.
    if (this != &other) {
        if (reader_) reader_->abort();
        state_ = std::move(other.state_);
        reader_ = std::move(other.reader_);
    }
    return *this;
}

RemoteServer::~RemoteServer() {
    // The reader ends at its next suspension point, without its exit steps.
    if (reader_) reader_->abort();
}

RemoteServer spawn_dvt_reader(const asio::any_io_executor& executor, DeviceStreamPtr stream) {
    auto state = std::make_shared<RemoteServerState>(std::shared_ptr<DeviceStream>(std::move(stream)));
    // The coroutine receives its own copy of the shared pointer, so the state stays alive for the
    // reader independently of the handle. The move into the handle must come after this line.
    auto reader = veltrani::async::spawn(executor, run_dvt_reader(state));
    return RemoteServer(std::move(state), std::move(reader));
}

// ------------------------------------------------------------------ writing

namespace {

asio::awaitable<DeviceResult<void>> write_locked(RemoteServerState& state, ByteSpan bytes) {
    // Held across both the write and the flush. Callers and the reader's own acknowledgements
    // share this stream, and without the lock the bytes of two messages could interleave at a
    // suspension point.
    auto guard = co_await state.writer.lock();
    auto w = co_await write_all(*state.stream, bytes);
    if (!w) co_return veltrani::err(DeviceError(std::move(w).error()));
    auto f = co_await state.stream->flush();
    if (!f) co_return veltrani::err(DeviceError(std::move(f).error()));
    co_return DeviceResult<void>();
}

}  // namespace

asio::awaitable<DeviceResult<void>> send_dvt_message(RemoteServerState& state, ByteSpan bytes) {
    co_return co_await write_locked(state, bytes);
}

asio::awaitable<DeviceResult<void>> write_dvt_reply(RemoteServerState& state, std::int32_t channel,
                                                   std::uint32_t identifier, std::uint32_t conversation_index,
                                                   ByteSpan payload) {
    // The buffer lives in this coroutine's frame, so the span passed on stays valid until the
    // write has finished.
    std::vector<std::uint8_t> bytes = build_dvt_ack(channel, identifier, conversation_index, payload);
    co_return co_await write_locked(state, bytes);
}

// ------------------------------------------------------------------ queueing

void queue_dvt_message(RemoteServerState& state, DvtMessage message) {
    // Copied out first because the message is moved into the queue before the channel number is
    // used in the last warning.
    const std::int32_t channel = message.message_header.channel;
    if (message.message_header.conversation_index == 0 && debug_on()) {
        log::debug(kRemoteServerLogTarget,
                   "Queueing unhandled incoming message on channel " + std::to_string(channel) +
                       " expects_reply=" + (message.message_header.expects_reply ? "true" : "false") +
                       " data=" + (message.data ? "Some(" + format_plist_value(*message.data) + ")" : "None"));
    }
    // The map lock is already released when the push happens; the shared pointer keeps the queue
    // alive even if the channel is erased in between. A message for an unknown channel is dropped
    // with a warning and does not end the connection.
    auto queue = state.queue_for(channel);
    if (!queue) {
        log::warn(kRemoteServerLogTarget, "Received message for unknown channel: " + std::to_string(channel));
        return;
    }
    if (std::size_t dropped = queue->push(std::move(message))) {
        log::warn(kRemoteServerLogTarget, "Queue of channel " + std::to_string(channel) +
                                              " is full — dropped its oldest message",
                  {{"dropped", std::to_string(dropped)}});
    }
}

// ------------------------------------------------------------------ reader

namespace {

// Control-channel rules. True when the message was consumed.
bool handle_capabilities(RemoteServerState& state, DvtMessage& m) {
    // Each failure here still returns true, so a malformed notification is logged and goes no
    // further; it neither changes the stored capabilities nor reaches the queue.
    if (!m.aux) {
        log::warn(kRemoteServerLogTarget, "Capabilities notification without aux payload");
        return true;
    }
    if (m.aux->values.empty()) {
        log::warn(kRemoteServerLogTarget, "Capabilities notification missing payload");
        return true;
    }
    auto dict = aux_value_dictionary(m.aux->values[0]);
    if (!dict) {
        log::warn(kRemoteServerLogTarget, "Failed to decode remote capabilities: " + dict.error().to_string());
        return true;
    }
    if (debug_on()) {
        log::debug(kRemoteServerLogTarget, "Received remote capabilities: " + format_plist_dictionary(*dict));
    }
    {
        std::lock_guard lock(state.capabilities_mutex);
        state.capabilities = std::move(dict).value();
    }
    // Comes after the dictionary is stored, so a woken waiter that asks for the capabilities finds
    // them.
    state.capabilities_received.notify_waiters();
    // The notification is also put on its channel queue for whoever reads that. As this moves the
    // message away, the function has to return true, or the reader would queue an emptied message
    // a second time.
    queue_dvt_message(state, std::move(m));
    return true;
}

asio::awaitable<bool> handle_channel_request(RemoteServerState& state, const DvtMessage& m) {
    // Unlike the capabilities rule, a malformed request returns false: the message stays intact
    // and the reader puts it on the queue of channel 0.
    if (!m.aux) {
        log::warn(kRemoteServerLogTarget, "Incoming channel request without aux payload");
        co_return false;
    }
    if (m.aux->values.size() < 2) {
        log::warn(kRemoteServerLogTarget, "Incoming channel request missing aux values");
        co_return false;
    }
    if (m.aux->values[0].kind != AuxKind::U32) {
        log::warn(kRemoteServerLogTarget, "Incoming channel request aux[0] is not U32");
        co_return false;
    }
    auto identifier = aux_value_text(m.aux->values[1]);
    if (!identifier) {
        log::warn(kRemoteServerLogTarget, "Failed to decode incoming channel identifier: " + identifier.error().to_string());
        co_return false;
    }
    // The sign is flipped because both sides number their own channels from their own view: a
    // request for 3 is stored here as -3. A raw value of 0xFFFFFFFF reads as -1 and becomes 1,
    // which the check below refuses.
    const std::int32_t code = wrapping_negate(static_cast<std::int32_t>(m.aux->values[0].u32));

    // Code 0 is the control channel and every positive code is one that
    // make_channel hands out, now or later: a device channel there would
    // share the queue of a channel this side reads.
    if (code >= 0) {
        log::warn(kRemoteServerLogTarget, "Refusing incoming channel request for code " + std::to_string(code) +
                                              " — the code belongs to a channel opened here",
                  {{"identifier", *identifier}});
        // The refused request counts as consumed: it is not queued, no channel is registered and
        // no acknowledgement is sent.
        co_return true;
    }

    if (debug_on()) {
        log::debug(kRemoteServerLogTarget,
                   "Remote requested channel " + std::to_string(code) + " with identifier '" + *identifier + "'");
    }
    {
        std::lock_guard lock(state.channels_mutex);
        // A repeated request for the same code replaces the recorded identifier.
        state.channels.insert_or_assign(code, ChannelInfo{*identifier, code, true});
    }
    state.channels_changed.notify_waiters();
    {
        std::lock_guard lock(state.channel_queues_mutex);
        // An existing queue is kept, with its messages, so that consumers already holding it are
        // not cut off from later ones.
        if (!state.channel_queues.contains(code)) state.channel_queues.emplace(code, std::make_shared<ChannelQueue>());
    }
    // Sent only after the queue is in place, so messages the device sends on the new channel once
    // it has the acknowledgement find somewhere to go. It echoes the request's identifier and
    // conversation index, with an empty payload.
    auto ack = co_await write_dvt_reply(state, 0, m.message_header.identifier, m.message_header.conversation_index, ByteSpan());
    if (!ack) {
        log::warn(kRemoteServerLogTarget, "Failed to acknowledge incoming channel request: " + ack.error().to_string());
        // This marks the state closed but does not stop the reader, whose loop ends when a read
        // fails.
        state.mark_closed();
    }
    co_return true;
}

bool handle_channel_canceled(RemoteServerState& state, const DvtMessage& m) {
    if (!m.aux) {
        log::warn(kRemoteServerLogTarget, "Incoming channel cancellation without aux payload");
        return true;
    }
    if (m.aux->values.empty()) {
        log::warn(kRemoteServerLogTarget, "Incoming channel cancellation missing channel code");
        return true;
    }
    auto code = aux_value_channel_code(m.aux->values[0]);
    if (!code) {
        log::warn(kRemoteServerLogTarget, "Failed to decode incoming channel cancellation: " + code.error().to_string());
        return true;
    }
    if (debug_on()) log::debug(kRemoteServerLogTarget, "Remote cancelled channel " + std::to_string(*code));
    {
        std::lock_guard lock(state.channel_queues_mutex);
        // Only the map's reference goes away. A consumer that already holds the queue can still
        // pop what is left, while later messages for this code end in the unknown channel warning.
        state.channel_queues.erase(*code);
    }
    {
        std::lock_guard lock(state.channels_mutex);
        state.channels.erase(*code);
    }
    state.channels_changed.notify_waiters();
    return true;
}

}  // namespace

// Handles one message completely before reading the next, so each queue receives its messages in
// arrival order. The state is taken by value to keep it alive across every suspension.
asio::awaitable<void> run_dvt_reader(std::shared_ptr<RemoteServerState> state) {
    const std::string prefix = "[" + state->label + "] ";
    for (;;) {
        auto read = co_await read_dvt_message(*state->stream);
        if (!read) {
            const DeviceError& e = read.error();
            log::warn(kRemoteServerLogTarget,
                      prefix + "RemoteServer reader exiting: " + e.to_string() + " (" + e.debug_string() + ")");
            // The waiters are swapped out under the lock and destroyed outside it, so nothing that
            // reacts to a closing slot runs while the mutex is held.
            std::map<std::uint32_t, veltrani::async::ReplySender<DvtMessage>> waiters;
            {
                std::lock_guard lock(state->reply_waiters_mutex);
                waiters.swap(state->reply_waiters);
            }
            waiters.clear();  // every waiting caller sees its slot close
            state->mark_closed();
            co_return;
        }
        DvtMessage m = std::move(read).value();
        if (debug_on()) log::debug(kRemoteServerLogTarget, prefix + "Read message: " + debug_dvt_message(m));

        // A non-zero conversation index marks a possible reply, matched by identifier alone. If a
        // caller waits on 7, the first such message with identifier 7 goes to it and removes the
        // entry; a second one finds no waiter and is routed like an ordinary message.
        if (m.message_header.conversation_index != 0) {
            std::optional<veltrani::async::ReplySender<DvtMessage>> waiter;
            {
                std::lock_guard lock(state->reply_waiters_mutex);
                auto it = state->reply_waiters.find(m.message_header.identifier);
                if (it != state->reply_waiters.end()) {
                    waiter.emplace(std::move(it->second));
                    state->reply_waiters.erase(it);
                }
            }
            if (waiter) {
                if (!waiter->send(std::move(m))) {
                    log::warn(kRemoteServerLogTarget, "Reply waiter dropped before correlated reply was delivered");
                }
                // Reached even when the send failed: a reply whose caller has gone is discarded,
                // not queued.
                continue;
            }
        }

        // Selectors have this meaning only on channel 0; the same text on another channel is
        // queued as plain data.
        if (m.message_header.channel == 0 && m.data) {
            if (const std::string* selector = m.data->as_string()) {
                if (*selector == kCapabilitiesSelector) {
                    if (handle_capabilities(*state, m)) continue;
                } else if (*selector == kChannelRequestSelector) {
                    if (co_await handle_channel_request(*state, m)) continue;
                } else if (*selector == kChannelCanceledSelector) {
                    if (handle_channel_canceled(*state, m)) continue;
                }
            }
        }

        // Takes everything not consumed above: ordinary channel traffic, replies nobody waits for,
        // control messages with other selectors and channel requests that could not be decoded.
        queue_dvt_message(*state, std::move(m));
    }
}

}  // namespace handlet
