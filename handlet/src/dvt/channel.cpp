/*
 * Makes method calls to a remote server over one shared connection and opens numbered channels on
 * it. A call that needs its answer goes through request, which registers a one-shot slot under the
 * message identifier, sends, and then waits for either the reply or the end of the connection.
 * Messages that arrive on a channel outside such a slot are read from that channel's queue by
 * read_dvt_channel_message. Coroutines share RemoteServerState through a shared_ptr, with a
 * separate mutex each for the waiters, the channels and the queues. Location simulation is built
 * on top: open its channel first, then call it.
 */
#include "handlet/dvt/channel.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "handlet/plist/format.hpp"
#include "keyed_archive/keyed_archive.hpp"
#include "veltrani/platform/fatal.hpp"
#include "veltrani/async/oneshot.hpp"
#include "veltrani/log.hpp"

namespace handlet {

namespace log = veltrani::log;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kRequestChannelSelector = "_requestChannelWithCode:identifier:";
constexpr std::string_view kSimulateLocationSelector = "simulateLocationWithLatitude:longitude:";
constexpr std::string_view kStopLocationSimulationSelector = "stopLocationSimulation";

using veltrani::platform::fatal;

DeviceError connection_closed() {
    return DeviceError(IoError::make(IoErrorKind::BrokenPipe, "remote server connection closed"));
}

// The values come from this client's own calls, so a failed encoding ends the process and is not
// returned as an error.
std::vector<std::uint8_t> archive_or_die(PlistValue value) {
    auto archived = keyed_archive::encode_keyed_archive(std::move(value));
    if (!archived) fatal("Failed to encode");
    return std::move(archived).value();
}

// Leaves the length fields alone, since encode_dvt_message computes them. Conversation index 0
// marks the start of an exchange; an answer carries a higher one, as build_dvt_ack does. With aux
// absent no argument block is sent at all, while an empty list still sends a block header.
DvtMessage method_call(std::uint32_t identifier, std::int32_t channel, std::optional<PlistValue> data,
                       std::optional<std::vector<AuxValue>> aux, bool expects_reply) {
    DvtMessage m;
    m.message_header.identifier = identifier;
    m.message_header.conversation_index = 0;
    m.message_header.channel = channel;
    m.message_header.expects_reply = expects_reply;
    m.payload_header.msg_type = 2;
    if (aux) m.aux = Aux{AuxHeader{}, std::move(*aux)};
    m.data = std::move(data);
    return m;
}

void log_sending(const RemoteServerState& server, const DvtMessage& m) {
    // Rendering a message is costly, so the text is built only when debug logging is on.
    if (log::enabled(log::Level::Debug, kDvtLogTarget)) {
        log::debug(kDvtLogTarget, "[" + server.label + "] Sending message: " + debug_dvt_message(m));
    }
}

void forget_waiter(RemoteServerState& server, std::uint32_t identifier) {
    // Declared before the lock so that it is destroyed after the unlock: the sender's destructor,
    // which may wake the receiver, then runs outside the mutex. A missing entry means the slot was
    // already taken.
    std::optional<veltrani::async::ReplySender<DvtMessage>> gone;
    std::lock_guard lock(server.reply_waiters_mutex);
    auto it = server.reply_waiters.find(identifier);
    if (it == server.reply_waiters.end()) return;
    gone.emplace(std::move(it->second));
    server.reply_waiters.erase(it);
}

// Writes a message whose reply is awaited: the reply slot is registered
// before the first byte goes out, so the reader hands the reply straight to
// it. Dropping this call while it waits leaves the entry for the reader,
// which then drops the late reply instead of queueing it.
asio::awaitable<DeviceResult<DvtMessage>> request(std::shared_ptr<RemoteServerState> server, DvtMessage message) {
    const std::uint32_t id = message.message_header.identifier;
    // The ticket is taken before the closed check below. If the connection ends between that check
    // and the wait, the wait still returns instead of hanging.
    auto closed_ticket = server->closed_signal.ticket();
    auto [tx, rx] = veltrani::async::make_oneshot<DvtMessage>();
    {
        std::lock_guard lock(server->reply_waiters_mutex);
        // Slots are keyed by message identifier, so identifiers must come from next_message_id; a
        // repeated one would replace the slot of a call still waiting.
        server->reply_waiters.insert_or_assign(id, std::move(tx));
    }
    if (server->closed.load()) {
        // The reader is gone (or going): nobody would ever answer the slot.
        forget_waiter(*server, id);
        co_return veltrani::err(connection_closed());
    }

    std::vector<std::uint8_t> bytes = encode_dvt_message(message);
    auto written = co_await send_dvt_message(*server, bytes);
    if (!written) {
        forget_waiter(*server, id);
        co_return veltrani::err(std::move(written).error());
    }

    std::optional<DvtMessage> reply;
    // Whichever side finishes first ends the wait. Index 0 means the receive finished, and its
    // optional is empty if the sender was dropped without a reply.
    auto outcome = co_await (rx.receive() || server->closed_signal.wait(closed_ticket));
    if (outcome.index() == 0) {
        reply = std::move(std::get<0>(outcome));
    } else {
        reply = rx.try_receive();  // a reply that made it before the end still counts
    }
    if (reply) co_return std::move(*reply);

    forget_waiter(*server, id);
    // No reply arrived: after a close this is reported as a broken connection, otherwise the slot
    // was dropped while the connection was still up.
    if (server->closed.load()) co_return veltrani::err(connection_closed());
    co_return veltrani::err(DeviceError::unexpected_response("unexpected response"));
}

// A method call on the client's channel whose own reply is its answer.
asio::awaitable<DeviceResult<void>> call_and_await_reply(DvtChannel channel, PlistValue selector,
                                                         std::optional<std::vector<AuxValue>> aux) {
    // Whatever still waits on the channel belongs to an earlier call.
    if (auto queue = channel.server->queue_for(channel.code)) {
        if (std::size_t stale = queue->clear(); stale && log::enabled(log::Level::Debug, kDvtLogTarget)) {
            log::debug(kDvtLogTarget, "discarded stale messages on channel " + std::to_string(channel.code),
                       {{"count", std::to_string(stale)}});
        }
    } else {
        // Negates in unsigned arithmetic because the most negative int32 has no positive
        // counterpart: -5 gives 5 and -2147483648 gives 2147483648.
        std::uint32_t magnitude = channel.code < 0 ? 0u - static_cast<std::uint32_t>(channel.code)
                                                   : static_cast<std::uint32_t>(channel.code);
        co_return veltrani::err(DeviceError(DvtError::unknown_channel(magnitude)));
    }
    DvtMessage m = method_call(channel.server->next_message_id(), channel.code, std::move(selector), std::move(aux), true);
    log_sending(*channel.server, m);
    // An error from request is passed on; any reply counts as success and its content is not
    // looked at.
    VELTRANI_CO_TRY(co_await request(channel.server, std::move(m)));
    co_return DeviceResult<void>();
}

}  // namespace

DvtChannel control_channel(const RemoteServer& server) { return DvtChannel{server.state(), 0}; }

// Returns as soon as the message is written. No reply slot is registered, even when expects_reply
// is set, so the returned identifier is the caller's means of matching a later answer.
asio::awaitable<DeviceResult<std::uint32_t>> call_dvt_method(DvtChannel channel, std::optional<PlistValue> data,
                                                            std::optional<std::vector<AuxValue>> aux,
                                                            bool expects_reply) {
    const std::uint32_t id = channel.server->next_message_id();
    DvtMessage m = method_call(id, channel.code, std::move(data), std::move(aux), expects_reply);
    log_sending(*channel.server, m);
    std::vector<std::uint8_t> bytes = encode_dvt_message(m);
    VELTRANI_CO_TRY(co_await send_dvt_message(*channel.server, bytes));
    co_return id;
}

asio::awaitable<DeviceResult<DvtMessage>> read_dvt_channel_message(DvtChannel channel) {
    // Local shared pointers keep the state and the queue alive while the coroutine is suspended.
    std::shared_ptr<RemoteServerState> server = channel.server;
    std::shared_ptr<ChannelQueue> queue = server->queue_for(channel.code);
    if (!queue) {
        std::uint32_t magnitude = channel.code < 0 ? 0u - static_cast<std::uint32_t>(channel.code)
                                                   : static_cast<std::uint32_t>(channel.code);
        co_return veltrani::err(DeviceError(DvtError::unknown_channel(magnitude)));
    }
    for (;;) {
        // Tickets first, then the checks: an append or the end in between still wakes us.
        auto arrived = queue->arrived.ticket();
        auto closed = server->closed_signal.ticket();
        // The queue is tried before the closed flag, so messages that arrived before the end are
        // still delivered one per call; the error comes once the queue is empty.
        if (auto m = queue->pop()) co_return std::move(*m);
        if (server->closed.load()) co_return veltrani::err(connection_closed());
        // A wake-up is just a hint, since another reader may have popped the message first, so the
        // loop takes new tickets and checks again.
        co_await (queue->arrived.wait(arrived) || server->closed_signal.wait(closed));
    }
}

// Takes the shared state at once, so the coroutine it returns does not depend on the RemoteServer
// reference staying valid.
asio::awaitable<DeviceResult<DvtChannel>> make_channel(const RemoteServer& server, std::string identifier) {
    return make_channel(server.state(), std::move(identifier));
}

asio::awaitable<DeviceResult<DvtChannel>> make_channel(std::shared_ptr<RemoteServerState> server,
                                                       std::string identifier) {
    // The atomic increment gives concurrent callers different codes. Codes past the int32 maximum
    // would turn negative, which this side may not use for its own channels, so that is fatal.
    const std::int32_t code = static_cast<std::int32_t>(server->next_channel_code.fetch_add(1));
    if (code < 0) fatal("locally opened channels are positive");
    {
        std::lock_guard lock(server->channels_mutex);
        // The channel and its queue are registered before the request goes out, so a message sent
        // on the new channel right after the server accepts it already has a place to go. The
        // identifier is copied here because it is moved into the archive below.
        server->channels.insert_or_assign(code, ChannelInfo{identifier, code, false});
    }
    server->channels_changed.notify_waiters();
    {
        std::lock_guard lock(server->channel_queues_mutex);
        // An existing queue is kept, along with whatever it already holds.
        if (!server->channel_queues.contains(code)) server->channel_queues.emplace(code, std::make_shared<ChannelQueue>());
    }

    std::vector<AuxValue> args{AuxValue::u32_value(static_cast<std::uint32_t>(code)),
                               AuxValue::array(archive_or_die(PlistValue(std::move(identifier))))};
    // The request travels on control channel 0, with the new code as first argument and the
    // archived identifier as second.
    DvtMessage m = method_call(server->next_message_id(), 0, PlistValue(kRequestChannelSelector), std::move(args), true);
    log_sending(*server, m);

    auto reply = co_await request(server, std::move(m));
    if (!reply) co_return veltrani::err(std::move(reply).error());
    // Acceptance is an empty reply; any payload is treated as a refusal and logged.
    if (reply->data) {
        log::warn(kDvtLogTarget, "make_channel: unexpected reply payload: " + format_plist_value(*reply->data));
        co_return veltrani::err(DeviceError::unexpected_response("unexpected response"));
    }
    co_return DvtChannel{std::move(server), code};
}

namespace {

asio::awaitable<DeviceResult<LocationSimulationClient>> open_location_simulation_on(
    std::shared_ptr<RemoteServerState> server) {
    // Named: g++ 12 destroys a braced temporary in a co_await expression twice.
    DvtChannel control{server, 0};
    // Consumes one control-channel message, waiting if none is queued, before the channel is
    // requested. Its content is dropped, but an error ends the opening.
    VELTRANI_CO_TRY(co_await read_dvt_channel_message(std::move(control)));
    VELTRANI_CO_TRY_ASSIGN(auto channel,
                           co_await make_channel(std::move(server), std::string(kLocationSimulationIdentifier)));
    co_return LocationSimulationClient{std::move(channel)};
}

}  // namespace

asio::awaitable<DeviceResult<LocationSimulationClient>> open_location_simulation(const RemoteServer& server) {
    return open_location_simulation_on(server.state());
}

asio::awaitable<DeviceResult<void>> simulate_location(LocationSimulationClient client, double latitude,
                                                      double longitude) {
    // Latitude goes first, matching the selector, and each number is wrapped in a keyed archive of
    // its own.
    std::vector<AuxValue> args{AuxValue::array(archive_or_die(PlistValue(latitude))),
                               AuxValue::array(archive_or_die(PlistValue(longitude)))};
    co_return co_await call_and_await_reply(client.channel, PlistValue(kSimulateLocationSelector), std::move(args));
}

asio::awaitable<DeviceResult<void>> stop_location_simulation(LocationSimulationClient client) {
    co_return co_await call_and_await_reply(client.channel, PlistValue(kStopLocationSimulationSelector), std::nullopt);
}

}  // namespace handlet
