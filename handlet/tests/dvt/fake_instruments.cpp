/*
 * Plays the device in a DVT conversation over one memory stream. Incoming messages are parsed
 * field by field from the raw header, so tests can check exactly what the client wrote, while only
 * the payload goes through the library decoder. Outgoing ones are built by make_message, encoded
 * by the library and written with send.
 */
#include "fake_instruments.hpp"

#include "keyed_archive/keyed_archive.hpp"

namespace dvt_test {

using namespace handlet;

std::string WireMessage::selector() const {
    // Missing data and data that isn't text both give an empty selector.
    if (message.data && message.data->as_string()) return *message.data->as_string();
    return {};
}

Chunk archived(PlistValue v) { return std::move(keyed_archive::encode_keyed_archive(std::move(v))).value(); }

DvtMessage make_message(std::uint32_t identifier, std::uint32_t conversation, std::int32_t wire_channel,
                        std::optional<PlistValue> data, std::optional<std::vector<AuxValue>> aux) {
    DvtMessage m;
    m.message_header.identifier = identifier;
    m.message_header.conversation_index = conversation;
    m.message_header.channel = wire_channel;
    // Conversation index 0 starts an exchange and gets type 2; any later index is an answer and
    // gets type 3.
    m.payload_header.msg_type = conversation == 0 ? 2 : 3;
    m.data = std::move(data);
    if (aux) m.aux = Aux{{}, std::move(*aux)};
    return m;
}

asio::awaitable<std::optional<WireMessage>> FakeInstruments::next() {
    auto head = co_await read_bytes(*stream_, 32);
    if (!head) co_return std::nullopt;
    const Chunk& h = *head;
    auto u32 = [&](std::size_t at) {
        // The top byte is widened to unsigned first, because shifting it by 24 as an int could
        // reach the sign bit.
        return static_cast<std::uint32_t>(h[at] | (h[at + 1] << 8) | (h[at + 2] << 16) |
                                          (static_cast<std::uint32_t>(h[at + 3]) << 24));
    };
    WireMessage w;
    w.header.magic = u32(0);
    w.header.header_len = u32(4);
    w.header.fragment_id = static_cast<std::uint16_t>(h[8] | (h[9] << 8));
    w.header.fragment_count = static_cast<std::uint16_t>(h[10] | (h[11] << 8));
    w.header.length = u32(12);
    w.header.identifier = u32(16);
    w.header.conversation_index = u32(20);
    w.header.channel = static_cast<std::int32_t>(u32(24));
    w.header.expects_reply = u32(28) == 1;
    // One header is followed by one body here, so the fragments of a split message aren't joined.
    auto body = co_await read_bytes(*stream_, w.header.length);
    if (!body) co_return std::nullopt;
    w.payload = *body;
    auto decoded = decode_dvt_payload(w.header, w.payload);
    // A payload that fails to decode also gives none, the same result as the end of the stream.
    if (!decoded) co_return std::nullopt;
    w.message = std::move(decoded).value();
    co_return w;
}

asio::awaitable<bool> FakeInstruments::send(const Chunk& bytes) { co_return co_await dvt_test::write_bytes(*stream_, bytes); }

asio::awaitable<bool> FakeInstruments::notify(std::int32_t wire_channel, std::optional<PlistValue> data,
                                              std::optional<std::vector<AuxValue>> aux) {
    // Each notification takes a fresh identifier, counting up from 1000.
    Chunk bytes = encode_dvt_message(make_message(next_id_++, 0, wire_channel, std::move(data), std::move(aux)));
    co_return co_await send(bytes);
}

asio::awaitable<bool> FakeInstruments::send_capabilities() {
    PlistDictionary caps{{"com.apple.instruments.server.services.LocationSimulation", 1},
                         {"com.apple.private.DTXBlockCompression", 2}};
    // The dictionary travels as an archive inside an aux value, while the selector goes in the
    // data part.
    std::vector<AuxValue> aux{AuxValue::array(archived(PlistValue(caps)))};
    co_return co_await notify(0, PlistValue("_notifyOfPublishedCapabilities:"), aux);
}

asio::awaitable<bool> FakeInstruments::reply(const WireMessage& to, std::optional<PlistValue> data) {
    // A request with index 0 is answered with index 1, which also makes the message type 3.
    Chunk bytes = encode_dvt_message(make_message(to.header.identifier, to.header.conversation_index + 1,
                                                  to.header.channel, std::move(data)));
    co_return co_await send(bytes);
}

asio::awaitable<bool> FakeInstruments::reply_to(std::uint32_t identifier, std::int32_t wire_channel,
                                                std::uint32_t conversation) {
    // Takes bare numbers instead of a received message, so a test can answer identifiers that were
    // never requested.
    Chunk bytes = encode_dvt_message(make_message(identifier, conversation, wire_channel, std::nullopt));
    co_return co_await send(bytes);
}

}  // namespace dvt_test
