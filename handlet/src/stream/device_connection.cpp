/*
 * Exchanges property lists and raw bytes with a device over one stream that can be upgraded to TLS
 * in place. Each property list travels as a 4-byte big-endian length followed by its body;
 * read_device_plist also turns a reply with an "Error" entry into an error result, so callers see
 * successful replies alone. The connection's stream pointer is the shared state: it is null after
 * a failed upgrade, and the reading and writing functions then report that no connection is
 * established. Dictionaries pass through redact_plist_secrets before they are logged.
 */
#include "handlet/stream/device_connection.hpp"

#include "veltrani/bytes.hpp"
#include "veltrani/utf8.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "handlet/plist/codec.hpp"
#include "handlet/plist/format.hpp"
#include "handlet/stream/device_tls.hpp"
#include "handlet/stream/tls_stream.hpp"
#include "veltrani/log.hpp"

namespace handlet {

namespace {

constexpr const char* kTarget = "handlet";

// Large raw reads grow as bytes arrive instead of trusting the count up front.
constexpr std::size_t kRawReadStep = 1024 * 1024;

// The suffix is ten characters long, so HostPrivateKey and RootPrivateKey both match. The size
// test comes first because substr with a wrapped-around start would throw.
bool is_secret_key(std::string_view key) {
    return key == "PairRecordData" || key == "EscrowBag" ||
           (key.size() >= 10 && key.substr(key.size() - 10) == "PrivateKey");
}

// Length of the valid UTF-8 prefix.
std::size_t utf8_valid_prefix(const std::vector<std::uint8_t>& b) {
    return veltrani::utf8::valid_prefix(b);
}

DeviceError socket_error(IoError e) { return DeviceError::socket(std::move(e)); }

// The reply's Request field must echo the expected name. A reply carrying an error has already
// failed inside read_device_plist, so its own error is passed on rather than a mismatch. The two
// message pointers must stay valid while the coroutine is suspended; string literals do.
asio::awaitable<DeviceResult<PlistDictionary>> read_checkin_reply(DeviceConnection& conn, std::string expected,
                                                                  const char* mismatch, const char* missing) {
    DeviceResult<PlistDictionary> reply = co_await read_device_plist(conn);
    if (!reply) co_return reply;
    const std::string* request = reply->get_string("Request");
    if (!request) co_return veltrani::err(DeviceError::unexpected_response(missing));
    if (*request != expected) co_return veltrani::err(DeviceError::unexpected_response(mismatch));
    co_return reply;
}

}  // namespace

// Builds a copy for logging and leaves the input untouched. A secret key hides its entire value,
// even a nested dictionary, while other containers are searched to any depth. Secrets are
// recognised by their dictionary key, so a bare value passed in at the top comes back unchanged.
PlistValue redact_plist_secrets(const PlistValue& value) {
    if (const PlistDictionary* d = value.as_dict()) {
        PlistDictionary out;
        for (const PlistEntry& e : *d) {
            if (is_secret_key(e.key))
                out.insert(e.key, PlistValue("<withheld>"));
            else
                out.insert(e.key, redact_plist_secrets(e.value));
        }
        return PlistValue(std::move(out));
    }
    if (const PlistArray* a = value.as_array()) {
        PlistArray out;
        out.reserve(a->size());
        for (const PlistValue& v : *a) out.push_back(redact_plist_secrets(v));
        return PlistValue(std::move(out));
    }
    return value;
}

// Gives none when the reply has no "Error" entry. A numeric error prefers the text in ErrorString:
// Error 5 with ErrorString "Busy" is looked up as "Busy", and without it as "5".
std::optional<DeviceError> device_reply_error(const PlistDictionary& reply) {
    const PlistValue* error = reply.get("Error");
    if (!error) return std::nullopt;
    std::string text;
    if (std::optional<PlistInteger> n = error->as_integer()) {
        const std::string* named = reply.get_string("ErrorString");
        text = named ? *named : n->to_string();
    } else if (const std::string* s = error->as_string()) {
        text = *s;
    } else {
        veltrani::log::error(kTarget, "Error is not a string or integer from read_plist: " +
                                          format_plist_value(redact_plist_secrets(*error)));
        return DeviceError::unexpected_response("error value is not a string or integer");
    }
    // Known errors win; an unknown one keeps its text, with the description appended in brackets
    // when the reply has one.
    if (std::optional<DeviceError> known = map_device_error_reply(text, reply)) return known;
    if (const std::string* description = reply.get_string("ErrorDescription"))
        return DeviceError::unknown_error_type(text + " (" + *description + ")");
    return DeviceError::unknown_error_type(std::move(text));
}

asio::awaitable<DeviceResult<void>> send_device_plist(DeviceConnection& conn, PlistValue message) {
    if (!conn.stream) co_return veltrani::err(DeviceError::no_established_connection());
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTarget))
        veltrani::log::debug(kTarget, "Sending plist: " + format_plist_value(redact_plist_secrets(message)));

    PlistResult<std::vector<std::uint8_t>> body = try_encode_plist_xml(message);
    if (!body) co_return veltrani::err(DeviceError::plist(std::move(body).error()));
    // The error carries both the encoded body and the length of its valid part, so the offending
    // byte can be located.
    const std::size_t valid = utf8_valid_prefix(*body);
    if (valid != body->size()) co_return veltrani::err(DeviceError::utf8(std::move(*body), valid));
    // The length field has 32 bits, so this test must come before the cast below, which would
    // otherwise silently cut the size down.
    if (body->size() > 0xFFFFFFFFu)
        co_return veltrani::err(DeviceError::plist(PlistError::writer("message too long for its frame")));

    // Length and body in one write: a frame split in two waits for the
    // peer's delayed ACK before its second half leaves.
    const auto len = static_cast<std::uint32_t>(body->size());
    std::vector<std::uint8_t> frame;
    frame.reserve(4 + body->size());
    veltrani::ByteWriter fw(frame);
    // The length counts the body without its own four bytes: a body of 300 bytes is preceded by 00
    // 00 01 2C.
    fw.write_be32(len);
    fw.write_bytes(*body);
    IoResult<void> w = co_await write_all(*conn.stream, frame);
    if (!w) co_return veltrani::err(socket_error(std::move(w).error()));
    // write_all ends once the stream has accepted the bytes; the flush pushes out whatever the
    // stream still buffers, so the device gets the request before its reply is awaited.
    w = co_await conn.stream->flush();
    if (!w) co_return veltrani::err(socket_error(std::move(w).error()));
    co_return DeviceResult<void>{};
}

asio::awaitable<DeviceResult<PlistDictionary>> read_device_plist(DeviceConnection& conn) {
    if (!conn.stream) co_return veltrani::err(DeviceError::no_established_connection());
    veltrani::log::debug(kTarget, "Reading response size");

    std::array<std::uint8_t, 4> header{};
    IoResult<void> r = co_await read_exact(*conn.stream, header);
    if (!r) co_return veltrani::err(socket_error(std::move(r).error()));
    const std::uint32_t len = veltrani::load_be32(header.data());
    // A peer's length is bounded before anything is allocated for it.
    if (len > kMaxDevicePlistFrame)
        co_return veltrani::err(DeviceError::unexpected_response(
            "property list frame of " + std::to_string(len) + " bytes exceeds the limit of " +
            std::to_string(kMaxDevicePlistFrame) + " bytes"));

    std::vector<std::uint8_t> body(len);
    r = co_await read_exact(*conn.stream, body);
    if (!r) co_return veltrani::err(socket_error(std::move(r).error()));

    PlistResult<PlistValue> value = parse_plist_value(ByteSpan(body));
    if (!value) co_return veltrani::err(DeviceError::plist(std::move(value).error()));
    // A reply whose top level is an array or a plain value is an error, as the callers look up
    // entries by key.
    PlistResult<PlistDictionary> dict = plist_value_to_dictionary(std::move(*value));
    if (!dict) co_return veltrani::err(DeviceError::plist(std::move(dict).error()));

    // Logging precedes the error test so that a failing reply also appears in the log.
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTarget)) {
        PlistValue shown = redact_plist_secrets(PlistValue(*dict));
        veltrani::log::debug(kTarget, "Received plist: " + format_plist_dictionary(*shown.as_dict()));
    }
    // The frame has been read in full by now, so a device error leaves the stream in step with the
    // next frame.
    if (std::optional<DeviceError> e = device_reply_error(*dict)) co_return veltrani::err(std::move(*e));
    co_return std::move(*dict);
}

asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_device_bytes(DeviceConnection& conn,
                                                                          std::size_t count) {
    if (!conn.stream) co_return veltrani::err(DeviceError::no_established_connection());
    std::vector<std::uint8_t> out;
    if (count == 0) co_return out;
    out.resize(std::min(count, kRawReadStep));
    std::size_t filled = 0;
    for (;;) {
        // The span is rebuilt on each pass because resize may have moved the storage.
        IoResult<void> r = co_await read_exact(*conn.stream, MutableByteSpan(out.data() + filled, out.size() - filled));
        if (!r) co_return veltrani::err(socket_error(std::move(r).error()));
        filled = out.size();
        if (filled == count) break;
        out.resize(filled + std::min(count - filled, kRawReadStep));
    }
    co_return out;
}

// Replaces the clear stream in conn with a TLS stream over it. The legacy flag changes nothing but
// the log: the handshake is attempted either way. On failure conn is left without a stream, so
// later calls cannot write in clear.
asio::awaitable<DeviceResult<void>> start_device_tls(DeviceConnection& conn, PairingFile pairing,
                                                     bool legacy) {
    if (legacy)
        veltrani::log::warn(kTarget,
                            "device is a legacy device whose old ssl versions the tls client does not support — "
                            "the connection will fail");
    if (!conn.stream) co_return veltrani::err(DeviceError::no_established_connection());
    DeviceResult<std::shared_ptr<const TlsConfig>> config = build_device_tls_config(pairing);
    if (!config) {
        // The device switches to TLS as soon as it has asked for it: a byte
        // written in clear from here on is garbage to it, so the connection
        // ends with the upgrade.
        conn.stream.reset();
        co_return veltrani::err(std::move(config).error());
    }

    // A device known by its udid resumes the session of its last connection
    // made with this record.
    std::string session_key = conn.udid ? device_tls_session_key(*conn.udid, pairing) : std::string();
    // The stream leaves conn before the handshake starts, so conn holds none while the coroutine
    // waits, and a failed handshake does not bring it back.
    DeviceStreamPtr plain = std::move(conn.stream);
    IoResult<std::unique_ptr<TlsStream>> tls = co_await TlsStream::connect(
        std::move(plain), std::move(*config), kDeviceTlsServerName, std::move(session_key));
    if (!tls) co_return veltrani::err(socket_error(std::move(tls).error()));
    conn.stream = std::move(*tls);
    co_return DeviceResult<void>{};
}

// Sends the bytes without a length prefix, so the receiver must know the size by other means. The
// bytes are not copied, so the caller's buffer has to live until the coroutine completes.
asio::awaitable<DeviceResult<void>> send_raw_bytes(DeviceConnection& conn, ByteSpan bytes) {
    if (!conn.stream) co_return veltrani::err(DeviceError::no_established_connection());
    // Rounds up: one byte more than a full piece gives 2 pieces, the second holding a single byte.
    // Empty input gives 0 pieces, so the loop is skipped and just the flush runs.
    const std::size_t pieces = (bytes.size() + kRawWritePiece - 1) / kRawWritePiece;
    for (std::size_t i = 0; i < pieces; ++i) {
        if (veltrani::log::enabled(veltrani::log::Level::Trace, kTarget))
            veltrani::log::trace(kTarget, "Writing " + std::to_string(i) + "/" + std::to_string(pieces - 1));
        ByteSpan piece = bytes.subspan(i * kRawWritePiece, std::min(kRawWritePiece, bytes.size() - i * kRawWritePiece));
        IoResult<void> w = co_await write_all(*conn.stream, piece);
        if (!w) co_return veltrani::err(socket_error(std::move(w).error()));
    }
    IoResult<void> f = co_await conn.stream->flush();
    if (!f) co_return veltrani::err(socket_error(std::move(f).error()));
    co_return DeviceResult<void>{};
}

// One request is answered by two messages, first an echo of RSDCheckin and then StartService. Both
// must be read here, in this order, or the second would be taken for the reply to the caller's
// next request.
asio::awaitable<DeviceResult<void>> rsd_checkin(DeviceConnection& conn) {
    PlistDictionary request;
    request.insert("Label", PlistValue(conn.label));
    request.insert("ProtocolVersion", PlistValue("2"));
    request.insert("Request", PlistValue("RSDCheckin"));
    DeviceResult<void> sent = co_await send_device_plist(conn, PlistValue(std::move(request)));
    if (!sent) co_return sent;
    DeviceResult<PlistDictionary> first = co_await read_checkin_reply(
        conn, "RSDCheckin", "RSDCheckin request field mismatch", "missing Request field in RSDCheckin response");
    if (!first) co_return veltrani::err(std::move(first).error());
    DeviceResult<PlistDictionary> second =
        co_await read_checkin_reply(conn, "StartService", "StartService request field mismatch",
                                    "missing Request field in StartService response");
    if (!second) co_return veltrani::err(std::move(second).error());
    co_return DeviceResult<void>{};
}

// Moving the connection into a local means its remaining members are destroyed on return, while
// the stream passes to the caller. The result is null if the connection had no stream.
DeviceStreamPtr take_device_socket(DeviceConnection&& conn) {
    DeviceConnection gone = std::move(conn);
    return std::move(gone.stream);
}

void insert_plist_entry_for_key(PlistDictionary& dict, std::string key, PlistValue value) {
    dict.insert(std::move(key), std::move(value));
}

void insert_plist_entry(PlistDictionary& dict, std::string_view key, PlistValue value) {
    dict.insert(std::string(key), std::move(value));
}

void insert_plist_flag(PlistDictionary& dict, std::string_view key, bool flag) {
    dict.insert(std::string(key), PlistValue(flag));
}

void insert_plist_integer(PlistDictionary& dict, std::string_view key, std::uint64_t value) {
    dict.insert(std::string(key), PlistValue(PlistInteger::from_unsigned(value)));
}

// Each value takes 8 bytes, least significant first, so 1 becomes 01 followed by seven zero bytes.
// This is the opposite byte order to the frame length above.
std::vector<std::uint8_t> pack_u64_values(std::span<const std::uint64_t> values) {
    std::vector<std::uint8_t> out;
    out.reserve(values.size() * 8);
    veltrani::ByteWriter w(out);
    for (std::uint64_t v : values) w.write_le64(v);
    return out;
}

}  // namespace handlet
