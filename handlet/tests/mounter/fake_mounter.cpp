/*
 * Plays the device's side of the image-mounter protocol from prepared answers and notes what it
 * was asked. Each connection runs its own serve_mounter coroutine, which answers the check-in with
 * two messages and then loops over requests. The script decides the replies, while one record can
 * be shared by several connections, told apart by number. Shared pointers keep both alive for a
 * coroutine that nobody waits for.
 */
#include "fake_mounter.hpp"

#include <algorithm>

#include "veltrani/testing/memory_stream.hpp"

namespace mounter_test {

using namespace handlet;

std::pair<DeviceStreamPtr, DeviceStreamPtr> make_duplex(std::size_t max_write) {
    auto pair = handlet::testing::make_memory_stream_pair();
    pair.client->options.max_write = max_write;
    return {std::move(pair.client), std::move(pair.peer)};
}

std::vector<std::string> MounterRecord::commands() const {
    std::vector<std::string> out;
    // "Command" is preferred over "Request", and "?" stands for a message with neither. A check-in
    // on the first connection reads "0:RSDCheckin".
    for (const auto& [n, r] : requests) {
        const std::string* c = r.get_string("Command");
        const std::string* q = r.get_string("Request");
        out.push_back(std::to_string(n) + ":" + (c ? *c : q ? *q : "?"));
    }
    return out;
}

std::vector<std::string> keys_of(const PlistDictionary& d) {
    std::vector<std::string> out;
    for (const auto& e : d) out.push_back(e.key);
    return out;
}

namespace {

PlistDictionary status_reply(const std::optional<PlistValue>& status) {
    PlistDictionary d;
    if (status) d.insert("Status", *status);
    return d;
}

}  // namespace

asio::awaitable<void> serve_mounter(DeviceConnection conn, std::shared_ptr<const MounterScript> script,
                                    std::shared_ptr<MounterRecord> record) {
    // Taken before the first suspension, so numbers follow the order in which the coroutines start
    // running.
    const int number = record->connections++;
    auto checkin = co_await read_device_plist(conn);
    if (!checkin) co_return;
    record->requests.emplace_back(number, *checkin);
    PlistDictionary first;
    first.insert("Request", "RSDCheckin");
    PlistDictionary second;
    second.insert("Request", "StartService");
    if (!(co_await send_device_plist(conn, PlistValue(std::move(first)))).ok()) co_return;
    if (!(co_await send_device_plist(conn, PlistValue(std::move(second)))).ok()) co_return;

    for (;;) {
        auto request = co_await read_device_plist(conn);
        if (!request) co_return;
        record->requests.emplace_back(number, *request);
        const std::string command = request->get_string("Command") ? *request->get_string("Command") : "";
        PlistDictionary reply;
        if (command == "QueryPersonalizationManifest") {
            if (!script->manifest_reply) co_return;  // drops the connection
            reply = *script->manifest_reply;
        } else if (command == "QueryPersonalizationIdentifiers") {
            reply = script->identifiers_reply;
        } else if (command == "QueryNonce") {
            reply = script->nonce_reply;
        } else if (command == "ReceiveBytes") {
            const PlistValue* ack = script->receive_status ? &*script->receive_status : nullptr;
            if (!(co_await send_device_plist(conn, PlistValue(status_reply(script->receive_status)))).ok()) co_return;
            // Image bytes are read only after the exact acknowledgement was sent. With another
            // status the loop returns to reading requests, because waiting for bytes the client
            // does not send would hang. The acknowledgement is already out, so the common reply
            // below must be skipped.
            if (!ack || !ack->as_string() || *ack->as_string() != "ReceiveBytesAck") continue;
            const auto size = request->get_uint("ImageSize").value_or(0);
            auto bytes = co_await read_device_bytes(conn, static_cast<std::size_t>(size));
            if (!bytes) co_return;
            // The upload gets a second reply, sent by the common code after the branches.
            record->uploaded = std::move(bytes).value();
            reply = status_reply(script->upload_status);
        } else if (command == "MountImage") {
            reply = status_reply(script->mount_status);
        } else {
            reply.insert("Error", "UnknownCommand");
        }
        if (!(co_await send_device_plist(conn, PlistValue(std::move(reply)))).ok()) co_return;
    }
}

}  // namespace mounter_test
