/*
 * Runs the client side of a TLS 1.2 pre-shared-key handshake over a DeviceStream, carries a byte
 * stream in the records that follow, and opens a CDTunnel on it. open_tls_psk_tunnel calls
 * connect, which runs the handshake on a shared Handshake and hands the keys and the next sequence
 * numbers to a TlsPskStream; one request goes out and one record comes back to be decoded. Records
 * must be sealed and opened in wire order, since the counters enter their MACs. Handshake and
 * tunnel errors carry the stage they came from, which tls_psk_key_refused later reads to judge the
 * key.
 */
#include "handlet/pskstream/tls_psk_stream.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "veltrani/json/json.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/fatal.hpp"

namespace handlet {
namespace {

namespace json = veltrani::json;
using veltrani::err;

constexpr std::string_view kTlsTarget = "handlet::remote_pairing::tls_psk";
constexpr std::string_view kTunnelTarget = "handlet::remote_pairing::tunnel";

constexpr std::uint8_t kClientHello = 1;
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kServerHelloDone = 14;
constexpr std::uint8_t kClientKeyExchange = 16;
constexpr std::uint8_t kFinished = 20;

// The server's flight carries no certificates here; anything near this is
// not a PSK server and must not make us buffer without end.
constexpr std::size_t kMaxFlightBuffer = 64 * 1024;
// The size of one socket read, not a limit on a record: fill_record joins as many reads as a
// record needs.
constexpr std::size_t kScratchSize = 16384;

// Eight bytes that open both the request and the reply; decode_psk_tunnel_reply counts on that
// length for its offsets.
constexpr std::string_view kCdTunnelMagic = "CDTunnel";
// Sent behind a two-byte length. The MTU here is what we ask for; the tunnel uses the one in the
// reply.
constexpr std::string_view kCdTunnelRequest = R"({"mtu":16000,"type":"clientHandshakeRequest"})";

DeviceError internal(std::string text) { return DeviceError::internal_error(std::move(text)); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The check spares the log call, not the building of the message, which the caller has already
// done. Costly text needs its own check first, as in decode_psk_tunnel_reply.
void debug(std::string_view target, const std::string& message) {
    if (veltrani::log::enabled(veltrani::log::Level::Debug, target)) veltrani::log::debug(target, message);
}

// The bytes are taken by value so that they live in the coroutine's frame while the write is
// suspended.
asio::awaitable<DeviceResult<void>> send_all(DeviceStream& socket, TlsBytes bytes) {
    auto written = co_await write_all(socket, bytes);
    if (!written) co_return err(DeviceError::socket(std::move(written).error()));
    co_return DeviceResult<void>{};
}

// The phone's alert after our Finished answers the first record keyed by the PSK.
constexpr std::string_view kAlertAfterFinished = "TLS Alert after Finished: level=";

using Stage = TlsHandshakeFailure::Stage;

// A missing byte is shown as 0. The body 02 14 with named set gives "TLS Alert: level=2 desc=20
// (bad_record_mac)". The name in brackets must stay last, because is_bad_record_mac tests the end
// of the text.
std::string alert_text(const TlsBytes& body, bool named) {
    const unsigned level = body.size() >= 1 ? body[0] : 0;
    const std::uint8_t description = body.size() >= 2 ? body[1] : 0;
    return (named ? std::string("TLS Alert: level=") : std::string(kAlertAfterFinished)) + std::to_string(level) +
           " desc=" + std::to_string(description) + " (" + std::string(tls_alert_name(description)) + ")";
}

// The phone's alert during the handshake, its description byte kept as a
// value; a body too short to hold one carries none.
DeviceError alert_failure(const TlsBytes& body, Stage stage) {
    TlsHandshakeFailure failure{stage, std::nullopt, false};
    if (body.size() >= 2) failure.alert = body[1];
    return internal(alert_text(body, stage == Stage::BeforeOurFinished)).with_tls_handshake(failure);
}

// A record of the phone's that did not open. Only the MAC check depends on
// the key; the length checks before it fail the same under any key.
DeviceError opening_failure_at(DeviceError error, Stage stage) {
    // The error has no field for a failed MAC, so it is told by its exact text; the other failures
    // of decrypt_tls_psk_record have texts of their own and give false.
    const bool mac = error.kind() == DeviceErrorKind::InternalError && error.text() && *error.text() == kMacFailure;
    return std::move(error).with_tls_handshake({stage, std::nullopt, mac});
}

// Any other failure (the socket's, a malformed flight) keeps only where it came.
DeviceError at_stage(DeviceError error, Stage stage) {
    // The first tag wins: an error marked where it arose may hold an alert or a MAC failure, which
    // tagging it again would lose.
    if (error.tls_handshake()) return error;
    return std::move(error).with_tls_handshake({stage, std::nullopt, false});
}

// Version 3.3 and the random, then the tail: no session id, 4 bytes of suites with 00 AF preferred
// over 00 8C, and one compression method, null. That is 2 + 32 + 9 = 43 bytes. A new suite needs a
// change to the list and its length here, and a case in chosen_suite.
TlsBytes client_hello_body(std::span<const std::uint8_t> client_random) {
    TlsBytes body{0x03, 0x03};
    body.insert(body.end(), client_random.begin(), client_random.end());
    const std::uint8_t tail[] = {0x00, 0x00, 0x04, 0x00, 0xAF, 0x00, 0x8C, 0x01, 0x00};
    body.insert(body.end(), std::begin(tail), std::end(tail));
    return body;
}

// The whole handshake; the socket stays with the caller, which drops it on
// failure.
struct Handshake {
    // Keeps a reference to the stream, so the caller must hold the stream for as long as the
    // handshake runs.
    Handshake(DeviceStream& s, SecretBytes key) : socket(s), psk(std::move(key)) {}
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;

    DeviceStream& socket;
    SecretBytes psk;
    std::array<std::uint8_t, 32> client_random{};
    std::array<std::uint8_t, 32> server_random{};
    // Stays 00 00 until a ServerHello is read, and chosen_suite refuses that pair, so a flight
    // without a ServerHello fails there.
    std::array<std::uint8_t, 2> suite_bytes{};
    // The handshake messages of both sides in wire order, with their 4-byte headers but without
    // record headers. ChangeCipherSpec is not a handshake message and stays out. Both Finished
    // values are hashed from this, so one byte missing or out of order makes them fail.
    TlsBytes transcript;
    // Moves on once our Finished has been written, and decides later whether a failure can say
    // something about the key.
    Stage stage = Stage::BeforeOurFinished;

    ~Handshake() {
        OPENSSL_cleanse(client_random.data(), client_random.size());
        OPENSSL_cleanse(server_random.data(), server_random.size());
    }
};

// Reads plain records up to ServerHelloDone, adding their bodies to the transcript and cutting
// them into messages. Record and message borders need not match: one record may hold several
// messages, and one message may span several records.
asio::awaitable<DeviceResult<void>> read_server_flight(Handshake& hs) {
    TlsBytes pending;  // a message cut by a record boundary
    for (;;) {
        VELTRANI_CO_TRY_ASSIGN(auto record, co_await read_tls_record(hs.socket));
        if (record.content_type == kTlsAlert) co_return err(alert_failure(record.body, Stage::BeforeOurFinished));
        if (record.content_type != kTlsHandshake)
            co_return err(internal("Expected handshake, got ct=" + std::to_string(record.content_type)));
        // The raw bytes are added before they are split, so messages that are merely logged below
        // still count in the Finished hash.
        hs.transcript.insert(hs.transcript.end(), record.body.begin(), record.body.end());
        pending.insert(pending.end(), record.body.begin(), record.body.end());
        // A message header can announce almost 16 MiB, which would otherwise be gathered until
        // complete. The sum here is what was left over plus the new record.
        if (pending.size() > kMaxFlightBuffer) co_return err(internal("TLS server flight too large"));
        std::size_t consumed = 0;
        const auto messages = split_handshake_messages(pending, &consumed);
        // The messages hold copies of their bytes, so the front can go now. What stays is the
        // start of an unfinished message, and the ServerHelloDone check relies on seeing it here.
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const TlsHandshakeMessage& m = messages[i];
            if (m.type == kServerHello) {
                const TlsServerHello hello = parse_server_hello(m.bytes);
                if (hello.has_random) hs.server_random = hello.random;
                hs.suite_bytes = hello.suite;
                debug(kTlsTarget, "Got ServerHello, cipher=" + tls_suite_bytes_text(hs.suite_bytes));
            } else if (m.type == kServerHelloDone) {
                debug(kTlsTarget, "Got ServerHelloDone");
                // The flight ends here: nothing may follow it before our reply.
                if (m.bytes.size() != 4) co_return err(internal("malformed ServerHelloDone"));
                if (i + 1 != messages.size() || !pending.empty())
                    co_return err(internal("handshake data after ServerHelloDone"));
                co_return DeviceResult<void>{};
            } else {
                debug(kTlsTarget, "Got handshake msg type " + std::to_string(m.type));
            }
        }
    }
}

// Accepts just the two suites that client_hello_body offers; another pair gives no value, and the
// handshake ends before a key is derived.
std::optional<TlsPskCipherSuite> chosen_suite(std::array<std::uint8_t, 2> bytes) {
    if (bytes[0] == 0x00 && bytes[1] == 0x8C) return TlsPskCipherSuite::Aes128CbcSha;
    if (bytes[0] == 0x00 && bytes[1] == 0xAF) return TlsPskCipherSuite::Aes256CbcSha384;
    return std::nullopt;
}

struct Opened {
    TlsPskKeys keys;
    // How many of the server's protected records were opened so far, which is also the number of
    // the next one.
    std::uint64_t server_seq = 0;
};

// The handshake is shared with the caller, which reads the stage it reached.
asio::awaitable<DeviceResult<Opened>> run_handshake(std::shared_ptr<Handshake> shared) {
    // The shared pointer sits in this coroutine's frame and keeps the state alive across
    // suspensions, so the reference stays valid.
    Handshake& hs = *shared;
    DeviceStream& socket = hs.socket;
    if (RAND_bytes(hs.client_random.data(), static_cast<int>(hs.client_random.size())) != 1)
        veltrani::platform::fatal("tls-psk: no client random");

    const TlsBytes hello = encode_tls_handshake_header(kClientHello, client_hello_body(hs.client_random));
    // The transcript begins with the bare message; the record header is put on afterwards and is
    // not hashed.
    hs.transcript.insert(hs.transcript.end(), hello.begin(), hello.end());
    TlsBytes hello_record = encode_tls_record(kTlsHandshake, hello);
    VELTRANI_CO_TRY(co_await send_all(socket, std::move(hello_record)));
    debug(kTlsTarget, "Sent ClientHello");

    VELTRANI_CO_TRY(co_await read_server_flight(hs));
    const auto suite = chosen_suite(hs.suite_bytes);
    if (!suite)
        co_return err(internal("Server selected unsupported cipher: " + tls_suite_bytes_text(hs.suite_bytes)));
    debug(kTlsTarget, "Using cipher suite: " + std::string(tls_psk_suite_name(*suite)));

    // The keys need both randoms and the chosen suite, so they cannot be derived before the
    // server's flight has been read.
    const SecretBytes master = tls_psk_master_secret(hs.psk.span(), hs.client_random, hs.server_random, *suite);
    TlsPskKeys keys = split_tls_key_block(master.span(), hs.client_random, hs.server_random, *suite);

    // ClientKeyExchange (an empty identity), ChangeCipherSpec and Finished
    // go out in one write.
    const std::uint8_t empty_identity[] = {0x00, 0x00};
    const TlsBytes key_exchange = encode_tls_handshake_header(kClientKeyExchange, empty_identity);
    hs.transcript.insert(hs.transcript.end(), key_exchange.begin(), key_exchange.end());
    TlsBytes flight = encode_tls_record(kTlsHandshake, key_exchange);
    const std::uint8_t change_cipher_spec[] = {0x01};
    const TlsBytes ccs = encode_tls_record(kTlsChangeCipherSpec, change_cipher_spec);
    flight.insert(flight.end(), ccs.begin(), ccs.end());
    // Our verify_data covers everything from ClientHello through ClientKeyExchange, so it is
    // computed after that message has joined the transcript and before our Finished does. The
    // server's value covers our Finished too, which is why it is added next.
    const TlsBytes verify = tls_psk_finished_data(master.span(), "client finished", hs.transcript, *suite);
    const TlsBytes finished = encode_tls_handshake_header(kFinished, verify);
    hs.transcript.insert(hs.transcript.end(), finished.begin(), finished.end());
    // The first protected record of our side has number 0, which is why connect starts the
    // stream's write counter at 1. Under Aes128CbcSha the 16-byte Finished becomes a body of 64
    // bytes, 69 with the record header.
    const TlsBytes sealed = encode_tls_record(kTlsHandshake, protect_tls_record(keys, 0, kTlsHandshake, finished));
    flight.insert(flight.end(), sealed.begin(), sealed.end());
    VELTRANI_CO_TRY(co_await send_all(socket, std::move(flight)));
    // From here the phone has something keyed by the PSK to answer.
    hs.stage = Stage::AfterOurFinished;
    debug(kTlsTarget, "Sent ClientKeyExchange");
    debug(kTlsTarget, "Sent ChangeCipherSpec");
    debug(kTlsTarget, "Sent encrypted Finished");

    // Counts the protected records alone: a plain ChangeCipherSpec or a plain alert takes no
    // number.
    std::uint64_t server_seq = 0;
    bool server_ccs = false;
    TlsBytes server_finished;
    for (;;) {
        VELTRANI_CO_TRY_ASSIGN(auto record, co_await read_tls_record(socket));
        if (record.content_type == kTlsHandshake || record.content_type == kTlsApplicationData) {
            auto content = decrypt_tls_psk_record(keys, TlsSide::Server, server_seq, kTlsHandshake, record.body);
            if (!content) co_return err(opening_failure_at(std::move(content).error(), Stage::AfterOurFinished));
            // The server counts the record whether or not it holds a Finished, so the number moves
            // on before the content is looked at. Skipping it would make the next MAC fail.
            ++server_seq;
            if (content->size() > 3 && (*content)[0] == kFinished) {
                server_finished = std::move(*content);
                break;
            }
        } else if (record.content_type == kTlsChangeCipherSpec) {
            server_ccs = true;
            debug(kTlsTarget, "Got server ChangeCipherSpec");
        } else if (record.content_type == kTlsAlert) {
            // After the phone's ChangeCipherSpec an alert is protected: its
            // first bytes are the IV, not a level and a description. A bare
            // two-byte alert can only be plain.
            if (server_ccs && record.body.size() != 2) {
                auto opened = decrypt_tls_psk_record(keys, TlsSide::Server, server_seq, kTlsAlert, record.body);
                if (!opened) co_return err(opening_failure_at(std::move(opened).error(), Stage::AfterOurFinished));
                co_return err(alert_failure(*opened, Stage::AfterOurFinished));
            }
            co_return err(alert_failure(record.body, Stage::AfterOurFinished));
        } else {
            debug(kTlsTarget, "Unexpected record type " + std::to_string(record.content_type) + " during handshake");
        }
    }

    // A Finished that does not verify means the server does not hold our key
    // or the handshake was tampered with: the channel must not be used.
    const TlsBytes expected = tls_psk_finished_data(master.span(), "server finished", hs.transcript, *suite);
    // The size test comes first and guards the reads after it: a 4-byte header announcing 00 00 0C
    // and then 12 bytes of verify_data, 16 together.
    const bool verified = server_finished.size() == 16 && server_finished[1] == 0 && server_finished[2] == 0 &&
                          server_finished[3] == 12 &&
                          CRYPTO_memcmp(server_finished.data() + 4, expected.data(), 12) == 0;
    if (!verified) {
        debug(kTlsTarget, "Server Finished verify_data mismatch");
        co_return err(internal("Server Finished verify_data mismatch"));
    }
    debug(kTlsTarget, "Server Finished verified!");
    debug(kTlsTarget, "TLS-PSK handshake complete");
    // The counter goes along with the keys, because the stream must open the server's next record
    // under the next number; it is 1 when the Finished was the first protected record.
    co_return Opened{std::move(keys), server_seq};
}

}  // namespace

// Reads a 5-byte header and then the body it announces, at most 65535 bytes, and takes nothing
// beyond. That matters at the end of the handshake: what follows is still in the socket, where
// fill_record will find it. Bytes 1 and 2, the version, are passed over.
asio::awaitable<DeviceResult<TlsRecord>> read_tls_record(DeviceStream& socket) {
    std::uint8_t header[kTlsRecordHeaderSize];
    auto got = co_await read_exact(socket, MutableByteSpan(header, sizeof header));
    if (!got) co_return err(DeviceError::socket(std::move(got).error()));
    TlsRecord record;
    record.content_type = header[0];
    record.body.resize(be16(header + 3));
    got = co_await read_exact(socket, MutableByteSpan(record.body));
    if (!got) co_return err(DeviceError::socket(std::move(got).error()));
    co_return std::move(record);
}

asio::awaitable<DeviceResult<std::unique_ptr<TlsPskStream>>> TlsPskStream::connect(DeviceStreamPtr socket,
                                                                                 SecretBytes psk) {
    // The handshake refers to the stream that socket owns, so socket is moved into the
    // TlsPskStream after the handshake has finished. On failure it is dropped with this coroutine.
    auto hs = std::make_shared<Handshake>(*socket, std::move(psk));
    auto opened = co_await run_handshake(hs);
    // Errors not yet tagged, such as those of the socket, get the stage reached when they came.
    if (!opened) co_return err(at_stage(std::move(opened).error(), hs->stage));
    // Writing goes on at 1, since our Finished used 0; reading goes on where the handshake
    // stopped.
    co_return std::make_unique<TlsPskStream>(std::move(socket), std::move(opened->keys), 1, opened->server_seq);
}

TlsPskStream::TlsPskStream(DeviceStreamPtr socket, TlsPskKeys keys, std::uint64_t write_seq, std::uint64_t read_seq)
    : socket_(std::move(socket)), keys_(std::move(keys)), write_seq_(write_seq), read_seq_(read_seq) {}

// Gives true once a whole record stands at the front of record_buffer_, and false when the socket
// ends first, even inside a record. The buffer is looked at before the socket is read, so several
// records that came in one read are served without waiting. After a socket error the bytes
// gathered so far are kept.
asio::awaitable<IoResult<bool>> TlsPskStream::fill_record() {
    std::vector<std::uint8_t> scratch;
    for (;;) {
        // The header must be complete before its length can be read at offset 3. A length of 64
        // needs 69 bytes in the buffer.
        if (record_buffer_.size() >= kTlsRecordHeaderSize &&
            record_buffer_.size() >= kTlsRecordHeaderSize + be16(record_buffer_.data() + 3))
            co_return true;
        if (scratch.empty()) scratch.resize(kScratchSize);
        auto n = co_await socket_->read(MutableByteSpan(scratch));
        if (!n) co_return err(std::move(n).error());
        if (*n == 0) co_return false;
        record_buffer_.insert(record_buffer_.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

namespace {

// Takes the whole first record out of the buffer.
TlsRecord take_record(std::vector<std::uint8_t>& buffer) {
    // Call this after fill_record has given true: the length is taken from the header and the
    // buffer is trusted to hold that much. Later bytes move to the front as the start of the next
    // record.
    const std::size_t total = kTlsRecordHeaderSize + be16(buffer.data() + 3);
    TlsRecord record;
    record.content_type = buffer[0];
    record.body.assign(buffer.begin() + kTlsRecordHeaderSize, buffer.begin() + static_cast<std::ptrdiff_t>(total));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
    return record;
}

}  // namespace

// Serves decrypted bytes kept from an earlier record first, and otherwise opens records until one
// gives data, an end or an error. One call returns data from one record at most, so a short count
// is normal and 0 for a non-empty buffer means the end.
asio::awaitable<IoResult<std::size_t>> TlsPskStream::read(MutableByteSpan buffer) {
    // Zero here says nothing about the stream's end; without this test an empty buffer could make
    // the loop wait for a record.
    if (buffer.empty()) co_return std::size_t{0};
    for (;;) {
        if (pending_plain_at_ < pending_plain_.size()) {
            const std::size_t n = std::min(buffer.size(), pending_plain_.size() - pending_plain_at_);
            std::memcpy(buffer.data(), pending_plain_.data() + pending_plain_at_, n);
            pending_plain_at_ += n;
            // Decrypted bytes are wiped once the last of them is handed out. Clearing the vector
            // also lets the code below assign to it without losing data.
            if (pending_plain_at_ == pending_plain_.size()) {
                OPENSSL_cleanse(pending_plain_.data(), pending_plain_.size());
                pending_plain_.clear();
                pending_plain_at_ = 0;
            }
            co_return n;
        }
        // A failure in a record is kept and given again on later calls, and so is an end. A socket
        // error from fill_record is not kept, so the next call tries the socket again.
        if (read_failure_) co_return err(*read_failure_);
        if (read_closed_) co_return std::size_t{0};

        auto whole = co_await fill_record();
        if (!whole) co_return err(std::move(whole).error());
        if (!*whole) {
            // The socket's end stays the end; a cut record stays buffered.
            read_closed_ = true;
            co_return std::size_t{0};
        }
        const TlsRecord record = take_record(record_buffer_);

        // The type is part of the MAC, so a record whose type byte was changed on the way does not
        // open.
        auto opened = decrypt_tls_psk_record(keys_, TlsSide::Server, read_seq_, record.content_type, record.body);
        if (!opened) {
            const std::string display = format_device_error(opened.error());
            veltrani::log::warn(kTlsTarget, "TLS decrypt failed (ct=" + std::to_string(record.content_type) +
                                                ", seq=" + std::to_string(read_seq_) +
                                                ", body_len=" + std::to_string(record.body.size()) + "): " + display);
            // The record sequence is lost: nothing after it can be trusted.
            read_failure_ = IoError::make(IoErrorKind::Other, "TLS decrypt: " + display);
            co_return err(*read_failure_);
        }
        // Moves on after a successful opening whatever the type, so alerts and passed-over
        // handshake records count as well.
        ++read_seq_;
        const SecretBytes content(std::move(*opened));

        if (record.content_type == kTlsApplicationData) {
            // An empty record is legal padding of the stream, not its end.
            if (content.empty()) continue;
            const std::size_t n = std::min(buffer.size(), content.size());
            std::memcpy(buffer.data(), content.data(), n);
            // What the caller's buffer cannot take waits for the next call: of a 1000-byte record
            // read into 300 bytes, 700 stay here.
            pending_plain_.assign(content.bytes().begin() + static_cast<std::ptrdiff_t>(n), content.bytes().end());
            pending_plain_at_ = 0;
            co_return n;
        }
        if (record.content_type == kTlsAlert) {
            // Description 0 is an orderly end, whatever the level byte says. Other alerts become a
            // lasting ConnectionAborted error.
            if (content.size() == 2 && content.data()[1] == 0) {
                debug(kTlsTarget, "peer sent close_notify");
                read_closed_ = true;
                co_return std::size_t{0};
            }
            const TlsBytes& alert = content.bytes();
            read_failure_ = IoError::make(IoErrorKind::ConnectionAborted, alert_text(alert, true));
            co_return err(*read_failure_);
        }
        if (record.content_type == kTlsHandshake) {
            // A renegotiation request; this client never renegotiates and
            // may pass it over.
            debug(kTlsTarget, "handshake record on the open stream ignored");
            continue;
        }
        read_failure_ = IoError::make(IoErrorKind::InvalidData,
                                      "unexpected TLS record type " + std::to_string(record.content_type));
        co_return err(*read_failure_);
    }
}

// Returns the content of one whole record, where read() could hand it out in pieces. It goes
// straight to the next record and does not look at pending_plain_, so it belongs before the first
// read(). A record of another type is an error here and is not passed over.
asio::awaitable<DeviceResult<TlsBytes>> TlsPskStream::read_one_application_record() {
    // The phone's Finished verified before this stream existed: whatever
    // fails here, the phone holds our key.
    auto whole = co_await fill_record();
    if (!whole) co_return err(at_stage(DeviceError::socket(std::move(whole).error()), Stage::Established));
    if (!*whole)
        co_return err(at_stage(DeviceError::socket(IoError::make(IoErrorKind::UnexpectedEof, "early eof")),
                               Stage::Established));
    const TlsRecord record = take_record(record_buffer_);
    if (record.content_type != kTlsApplicationData)
        co_return err(at_stage(internal("Expected application data, got ct=" + std::to_string(record.content_type)),
                               Stage::Established));
    auto content = decrypt_tls_psk_record(keys_, TlsSide::Server, read_seq_, kTlsApplicationData, record.body);
    if (!content) co_return err(opening_failure_at(std::move(content).error(), Stage::Established));
    // read() uses the same counter, so it can take over at the following record.
    ++read_seq_;
    co_return std::move(*content);
}

// Sends what is left of the last sealed record. Bytes are removed as the socket takes them, so
// after an error or a suspension a later call goes on at the right byte and sends none twice.
asio::awaitable<IoResult<void>> TlsPskStream::drain_pending() {
    while (!pending_cipher_.empty()) {
        auto n = co_await socket_->write(pending_cipher_);
        if (!n) co_return err(std::move(n).error());
        // A socket that takes nothing would keep this loop turning for ever.
        if (*n == 0) co_return err(IoError::make(IoErrorKind::WriteZero, "write zero"));
        pending_cipher_.erase(pending_cipher_.begin(), pending_cipher_.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return IoResult<void>{};
}

// Seals at most one fragment and offers it to the socket once. The count returned is of plain
// bytes accepted, and part of their record may still wait in pending_cipher_; the next write,
// flush or shutdown sends it.
asio::awaitable<IoResult<std::size_t>> TlsPskStream::write(ByteSpan bytes) {
    if (bytes.empty()) co_return std::size_t{0};
    // The rest of the previous record must go out first, or the new one would be overwritten into
    // or mixed with it on the wire. If this fails, none of the caller's bytes have been taken.
    auto drained = co_await drain_pending();
    if (!drained) co_return err(std::move(drained).error());

    const std::size_t n = std::min(bytes.size(), kTlsMaxFragment);
    pending_cipher_ = encode_tls_record(kTlsApplicationData,
                                        protect_tls_record(keys_, write_seq_, kTlsApplicationData, bytes.first(n)));
    ++write_seq_;
    auto taken = co_await socket_->write(pending_cipher_);
    // The peer has seen nothing under this number, so it can be used again; leaving the gap would
    // make the next record fail its MAC there.
    if (!taken || *taken == 0) {
        // Nothing of the record went out: it is as if it was never made.
        --write_seq_;
        pending_cipher_.clear();
        if (!taken) co_return err(std::move(taken).error());
        co_return err(IoError::make(IoErrorKind::WriteZero, "write zero"));
    }
    pending_cipher_.erase(pending_cipher_.begin(), pending_cipher_.begin() + static_cast<std::ptrdiff_t>(*taken));
    // Once one byte of the record has gone out the whole fragment counts as written, since the
    // record must now be completed and the caller must not send those bytes again.
    co_return n;
}

// The socket's flush cannot know of the sealed bytes held here, so these go first.
asio::awaitable<IoResult<void>> TlsPskStream::flush() {
    auto drained = co_await drain_pending();
    if (!drained) co_return drained;
    co_return co_await socket_->flush();
}

// Sealed bytes still waiting are sent before the socket is shut, or the peer would be left with a
// cut record. If they cannot be sent, that error is returned and the socket's shutdown is not
// called.
asio::awaitable<IoResult<void>> TlsPskStream::shutdown() {
    auto drained = co_await drain_pending();
    if (!drained) co_return drained;
    co_return co_await socket_->shutdown();
}

// Writes from the first non-empty buffer and reports that count; the caller comes back for the
// rest. Empty buffers in front are skipped, so that 0 does not come back while there are bytes to
// send.
asio::awaitable<IoResult<std::size_t>> TlsPskStream::write_vectored(std::span<const ByteSpan> buffers) {
    for (ByteSpan b : buffers) {
        if (!b.empty()) co_return co_await write(b);
    }
    co_return std::size_t{0};
}

std::string TlsPskStream::describe() const {
    return "TlsPskStream { write_seq: " + std::to_string(write_seq_) + ", read_seq: " + std::to_string(read_seq_) +
           " }";
}

// The reply is the 8-byte magic, a 2-byte length with the high byte first, and that many bytes of
// JSON. Both addresses and the service port are required; the netmask may be missing and the MTU
// has a fallback.
DeviceResult<TunnelInfo> decode_psk_tunnel_reply(std::span<const std::uint8_t> content) {
    const auto too_short = [] { return DeviceError::unexpected_response("CDTunnel handshake response too short"); };
    if (content.size() < 10) return err(too_short());
    if (std::string_view(reinterpret_cast<const char*>(content.data()), 8) != kCdTunnelMagic)
        return err(DeviceError::unexpected_response("CDTunnel handshake response missing magic header"));
    const std::size_t length = be16(content.data() + 8);
    // The announced length may be less than what came, and the surplus is ignored; it may not be
    // more.
    if (10 + length > content.size()) return err(too_short());
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(content.data()) + 10, length));
    if (!parsed) return err(internal(parsed.error().to_string()));
    const json::Value& reply = *parsed;
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTunnelTarget))
        veltrani::log::debug(kTunnelTarget, "CDTunnel handshake response: " + json::to_json(reply, json::Layout::Pretty));

    const json::Value* params = reply.is_object() ? reply.find("clientParameters") : nullptr;
    if (!params || !params->is_object())
        return err(DeviceError::unexpected_response("missing clientParameters in CDTunnel response"));
    TunnelInfo info;
    const json::Value* address = params->find("address");
    if (!address || !address->as_string())
        return err(DeviceError::unexpected_response("missing client address in CDTunnel response"));
    info.client_address = *address->as_string();
    // As on the cable: an MTU the tunnel cannot carry IPv6 with, or one that
    // does not fit 16 bits, counts as absent rather than being cut down.
    const json::Value* mtu_value = params->find("mtu");
    const auto mtu = mtu_value ? mtu_value->as_u64() : std::nullopt;
    // 1280 and 65535 are kept as they are, while 1279, 65536 or a missing value give 1500.
    info.mtu = (mtu && *mtu >= 1280 && *mtu <= 65535) ? static_cast<std::uint16_t>(*mtu) : 1500;
    const json::Value* netmask = params->find("netmask");
    if (netmask && netmask->as_string()) info.netmask = *netmask->as_string();
    const json::Value* server = reply.find("serverAddress");
    if (!server || !server->as_string())
        return err(DeviceError::unexpected_response("missing server address in CDTunnel response"));
    info.server_address = *server->as_string();
    // Without a usable service-discovery port nothing in the tunnel can be reached.
    const json::Value* rsd_value = reply.find("serverRSDPort");
    const auto rsd = rsd_value ? rsd_value->as_u64() : std::nullopt;
    // The range is tested on the wide value before the cast, which would turn 65537 into port 1.
    if (!rsd || *rsd < 1 || *rsd > 65535)
        return err(DeviceError::unexpected_response("invalid serverRSDPort in CDTunnel response"));
    info.server_rsd_port = static_cast<std::uint16_t>(*rsd);
    return info;
}

asio::awaitable<DeviceResult<TlsPskTunnel>> open_tls_psk_tunnel(DeviceStreamPtr socket, SecretBytes psk) {
    VELTRANI_CO_TRY_ASSIGN(auto stream, co_await TlsPskStream::connect(std::move(socket), std::move(psk)));
    debug(kTunnelTarget, "Native TLS-PSK handshake complete");

    TlsBytes request(kCdTunnelMagic.begin(), kCdTunnelMagic.end());
    // The JSON is 45 bytes, so the length is 00 2D and the whole request 8 + 2 + 45 = 55 bytes.
    request.push_back(static_cast<std::uint8_t>(kCdTunnelRequest.size() >> 8));
    request.push_back(static_cast<std::uint8_t>(kCdTunnelRequest.size()));
    request.insert(request.end(), kCdTunnelRequest.begin(), kCdTunnelRequest.end());
    auto written = co_await write_all(*stream, request);
    if (!written) co_return err(at_stage(DeviceError::socket(std::move(written).error()), Stage::Established));
    // Needed even after write_all: write() counts bytes as taken while the tail of their record is
    // still held, and the phone cannot answer a cut record.
    auto flushed = co_await stream->flush();
    if (!flushed) co_return err(at_stage(DeviceError::socket(std::move(flushed).error()), Stage::Established));
    debug(kTunnelTarget, "Sent CDTunnel handshake request via TLS");

    // The reply must fit in one record. Errors from connect and from this call already carry their
    // stage; the decoder's do not and are tagged below.
    VELTRANI_CO_TRY_ASSIGN(auto content, co_await stream->read_one_application_record());
    auto info = decode_psk_tunnel_reply(content);
    if (!info) co_return err(at_stage(std::move(info).error(), Stage::Established));
    debug(kTunnelTarget, "CDTunnel established: " + to_debug_string(*info));
    co_return TlsPskTunnel{std::move(stream), std::move(*info)};
}

namespace {

// A record MAC that does not verify, on either side, means the two ends hold
// different keys: the pairing the key came from is no longer the phone's.
bool is_bad_record_mac(const std::string& cause) { return cause == kMacFailure || cause.ends_with("(bad_record_mac)"); }

// The layer's own cause text of a failed opening, when it keeps one.
const std::string* psk_failure_cause(const DeviceError& error) {
    // Gives null for errors of another kind or without text. The pointer leads into error and is
    // good for as long as error lives.
    if (error.kind() != DeviceErrorKind::InternalError || !error.text() || error.text()->empty()) return nullptr;
    return &*error.text();
}

}  // namespace

// True when a failure speaks against the key itself, not the connection. It goes by the stage, the
// MAC flag and the alert's value, not by the error's text.
bool tls_psk_key_refused(const DeviceError& error) {
    const auto& failure = error.tls_handshake();
    // Before our Finished nothing keyed by the PSK had reached the phone;
    // once its Finished verified, it had shown that it holds the key.
    if (!failure || failure->stage != Stage::AfterOurFinished) return false;
    if (failure->record_mac_failed) return true;
    // bad_record_mac (20), handshake_failure (40), decrypt_error (51): what
    // a server says when our Finished does not open or verify under its key.
    if (!failure->alert) return false;
    // Other alerts, such as close_notify (0) or internal_error (80), leave the key's standing
    // open, and so does a socket that closed without an alert.
    switch (*failure->alert) {
        case 20:
        case 40:
        case 51: return true;
        default: return false;
    }
}

// Picks the text to show: advice to pair again for a MAC failure on either side, else the bare
// cause, else the formatted error with the I/O message added when there is one. This goes by text
// alone, so a handshake_failure alert that tls_psk_key_refused counts against the key is still
// shown here as its plain cause.
std::string describe_tls_psk_failure(const DeviceError& error) {
    std::string display = format_device_error(error);
    if (const std::string* found = psk_failure_cause(error)) {
        const std::string& cause = *found;
        if (is_bad_record_mac(cause))
            return "bad record MAC: the phone no longer takes this computer's Wi-Fi key; pair the phone again over USB (" +
                   cause + ")";
        return cause;
    }
    if (const IoError* io = error.io_error(); io && !io->message.empty()) return display + " (" + io->message + ")";
    return display;
}

}  // namespace handlet
