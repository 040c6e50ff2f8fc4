// DeviceError: the one failure type of the device-protocol library. Every
// transport, service, pairing and tunnel operation fails with one of its 40
// kinds; several carry a nested kind of their own. Each error has a display
// text for users and status files (format_device_error) and a diagnostic
// form for logs (debug_device_error). Errors are plain values: made where a
// failure is found, moved to the caller, dropped by whoever handles them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "handlet/io_error.hpp"
#include "handlet/plist/plist_error.hpp"
#include "keyed_archive/keyed_archive.hpp"

namespace handlet {

class PlistDictionary;

// ---------------------------------------------------------------- nested kinds

enum class CdTunnelError : std::uint8_t { PacketTooShort, InvalidMagic, SizeMismatch };

enum class HeartbeatError : std::uint8_t {
    SleepyTime,  // the device went to sleep
    Timeout,     // no heartbeat in time
};

struct UsbmuxdError {
    enum class Kind : std::uint8_t {
        ConnectionRefused,
        BadCommand,
        BadDevice,
        BadVersion,
        MissingField,         // text: the request field's name
        UnexpectedFieldType,  // text: the request field's name
        UnknownMessageType,   // text: the MessageType received
    };
    Kind kind = Kind::BadCommand;
    std::string text;

    static UsbmuxdError connection_refused() { return {Kind::ConnectionRefused, {}}; }
    static UsbmuxdError bad_command() { return {Kind::BadCommand, {}}; }
    static UsbmuxdError bad_device() { return {Kind::BadDevice, {}}; }
    static UsbmuxdError bad_version() { return {Kind::BadVersion, {}}; }
    static UsbmuxdError missing_field(std::string field) { return {Kind::MissingField, std::move(field)}; }
    static UsbmuxdError unexpected_field_type(std::string field) {
        return {Kind::UnexpectedFieldType, std::move(field)};
    }
    static UsbmuxdError unknown_message_type(std::string type) { return {Kind::UnknownMessageType, std::move(type)}; }

    bool operator==(const UsbmuxdError&) const = default;
};

struct XpcError {
    enum class Kind : std::uint8_t {
        UnknownFrame,        // number: HTTP/2 frame type (8-bit)
        UnknownHttpSetting,  // number: setting identifier (16-bit)
        UninitializedStreamId,
        UnknownXpcType,  // number: XPC type word (32-bit)
        MalformedXpc,
        InvalidXpcMagic,
        UnexpectedXpcVersion,
        InvalidCString,
        HttpStreamReset,
        HttpGoAway,  // text
    };
    Kind kind = Kind::MalformedXpc;
    std::uint32_t number = 0;
    std::string text;

    static XpcError unknown_frame(std::uint8_t type) { return {Kind::UnknownFrame, type, {}}; }
    static XpcError unknown_http_setting(std::uint16_t id) { return {Kind::UnknownHttpSetting, id, {}}; }
    static XpcError uninitialized_stream_id() { return {Kind::UninitializedStreamId, 0, {}}; }
    static XpcError unknown_xpc_type(std::uint32_t type) { return {Kind::UnknownXpcType, type, {}}; }
    static XpcError malformed_xpc() { return {Kind::MalformedXpc, 0, {}}; }
    static XpcError invalid_xpc_magic() { return {Kind::InvalidXpcMagic, 0, {}}; }
    static XpcError unexpected_xpc_version() { return {Kind::UnexpectedXpcVersion, 0, {}}; }
    static XpcError invalid_cstring() { return {Kind::InvalidCString, 0, {}}; }
    static XpcError http_stream_reset() { return {Kind::HttpStreamReset, 0, {}}; }
    static XpcError http_go_away(std::string text) { return {Kind::HttpGoAway, 0, std::move(text)}; }

    bool operator==(const XpcError&) const = default;
};

struct RemotePairingError {
    enum class Kind : std::uint8_t {
        UnknownTlv,  // number: TLV8 item type (8-bit)
        MalformedTlv,
        PairingRejected,    // text
        Base64DecodeError,  // text: the base64 decoder's own description
        PairVerifyFailed,
        SrpAuthFailed,
        ChachaEncryption,  // the AEAD cipher's error carries no detail
        // text: what the device failed to prove. Our own check of the
        // device, not the device's answer on our pairing.
        DeviceNotAuthenticated,
    };
    Kind kind = Kind::MalformedTlv;
    std::uint8_t number = 0;
    std::string text;

    static RemotePairingError unknown_tlv(std::uint8_t type) { return {Kind::UnknownTlv, type, {}}; }
    static RemotePairingError malformed_tlv() { return {Kind::MalformedTlv, 0, {}}; }
    static RemotePairingError pairing_rejected(std::string text) { return {Kind::PairingRejected, 0, std::move(text)}; }
    static RemotePairingError base64_decode_error(std::string detail) {
        return {Kind::Base64DecodeError, 0, std::move(detail)};
    }
    static RemotePairingError pair_verify_failed() { return {Kind::PairVerifyFailed, 0, {}}; }
    static RemotePairingError srp_auth_failed() { return {Kind::SrpAuthFailed, 0, {}}; }
    static RemotePairingError chacha_encryption() { return {Kind::ChachaEncryption, 0, {}}; }
    static RemotePairingError device_not_authenticated(std::string text) {
        return {Kind::DeviceNotAuthenticated, 0, std::move(text)};
    }

    bool operator==(const RemotePairingError&) const = default;
};

struct DvtError {
    enum class Kind : std::uint8_t {
        NsKeyedArchiveError,  // archive: the keyed-archive codec's error
        UnknownAuxValueType,  // number (32-bit)
        UnknownChannel,       // number: channel code (32-bit)
        DisableMemoryLimitFailed,
    };
    Kind kind = Kind::NsKeyedArchiveError;
    std::uint32_t number = 0;
    keyed_archive::KeyedArchiveError archive;

    static DvtError ns_keyed_archive_error(keyed_archive::KeyedArchiveError e) { return {Kind::NsKeyedArchiveError, 0, std::move(e)}; }
    static DvtError unknown_aux_value_type(std::uint32_t type) { return {Kind::UnknownAuxValueType, type, {}}; }
    static DvtError unknown_channel(std::uint32_t code) { return {Kind::UnknownChannel, code, {}}; }
    static DvtError disable_memory_limit_failed() { return {Kind::DisableMemoryLimitFailed, 0, {}}; }

    bool operator==(const DvtError&) const = default;
};

// The status codes of the AFC file service. Codes 24 to 29 do not exist;
// 34 to 36 are also raised by the client's own checks.
enum class AfcErrorCode : std::uint32_t {
    Success = 0,
    UnknownError = 1,
    OpHeaderInvalid = 2,
    NoResources = 3,
    ReadError = 4,
    WriteError = 5,
    UnknownPacketType = 6,
    InvalidArg = 7,
    ObjectNotFound = 8,
    ObjectIsDir = 9,
    PermDenied = 10,
    ServiceNotConnected = 11,
    OpTimeout = 12,
    TooMuchData = 13,
    EndOfData = 14,
    OpNotSupported = 15,
    ObjectExists = 16,
    ObjectBusy = 17,
    NoSpaceLeft = 18,
    OpWouldBlock = 19,
    IoError = 20,
    OpInterrupted = 21,
    OpInProgress = 22,
    InternalError = 23,
    MuxError = 30,
    NoMem = 31,
    NotEnoughData = 32,
    DirNotEmpty = 33,
    UnknownOpcode = 34,
    InvalidMagic = 35,
    MissingAttribute = 36,
};

// True for the codes listed above.
bool is_known_afc_error_code(std::uint32_t code);
// The user text ("Object not found"); "Unknown error" for a code not listed.
std::string_view afc_error_text(AfcErrorCode code);
// The name ("ObjectNotFound"); a code not listed renders as its number.
std::string afc_error_name(AfcErrorCode code);

// Display texts of the nested kinds (shown without prefix).
std::string format_usbmuxd_error(const UsbmuxdError& e);
std::string format_xpc_error(const XpcError& e);
std::string format_remote_pairing_error(const RemotePairingError& e);
std::string format_dvt_error(const DvtError& e);
std::string_view format_cd_tunnel_error(CdTunnelError e);
std::string_view format_heartbeat_error(HeartbeatError e);

// Diagnostic forms of the nested kinds: BadVersion, HttpGoAway("bye"), UnknownTlv(9) ...
std::string debug_usbmuxd_error(const UsbmuxdError& e);
std::string debug_xpc_error(const XpcError& e);
std::string debug_remote_pairing_error(const RemotePairingError& e);
std::string debug_dvt_error(const DvtError& e);
std::string_view debug_cd_tunnel_error(CdTunnelError e);
std::string_view debug_heartbeat_error(HeartbeatError e);

// ------------------------------------------------------------------ DeviceError

// Kinds in their fixed order.
enum class DeviceErrorKind : std::uint8_t {
    Socket,                   // IoError
    PemParseFailed,           // text: the PEM reader's error
    Tls,                      // text: the TLS library's error
    TlsBuilderFailed,         // text: the certificate-verifier builder's error
    Timeout,                  //
    Plist,                    // PlistError
    Utf8,                     // Utf8Failure (keeps the bytes)
    Utf8Error,                //
    Json,                     // text: the JSON codec's error
    AddrParseError,           // text: the address parser's error
    NotEnoughBytes,           // sizes: got, expected
    IntegerOverflow,          //
    HttpClient,               // text: the HTTP client's error
    UnexpectedResponse,       // text
    GetProhibited,            //
    UnknownErrorType,         // text: the device's error text
    InternalError,            // text: the device's detailed error (not displayed)
    SessionInactive,          //
    InvalidHostID,            //
    NoEstablishedConnection,  //
    NotFound,                 //
    ServiceNotFound,          //
    DeviceNotFound,           //
    DeviceLocked,             //
    DeveloperModeNotEnabled,  //
    UnsupportedWatchKey,      //
    MalformedCommand,         //
    CanceledByUser,           //
    BadBuildManifest,         //
    ImageNotMounted,          //
    FfiInvalidArg,            //
    FfiInvalidString,         //
    FfiBufferTooSmall,        // sizes: needs, got
    Heartbeat,                // HeartbeatError
    CdTunnel,                 // CdTunnelError
    Usbmuxd,                  // UsbmuxdError
    RemotePairing,            // RemotePairingError
    Xpc,                      // XpcError
    Dvt,                      // DvtError
    Afc,                      // AfcErrorCode
};

inline constexpr std::size_t kDeviceErrorKindCount = 40;

// "Socket", "PemParseFailed", ... "Afc".
std::string_view device_error_kind_name(DeviceErrorKind kind);

// Bytes that had to be text but were not UTF-8.
struct Utf8Failure {
    std::vector<std::uint8_t> bytes;
    std::size_t valid_up_to = 0;  // length of the valid prefix
    bool operator==(const Utf8Failure&) const = default;
};

// Two sizes in the order the kind declares (NotEnoughBytes: got, expected;
// FfiBufferTooSmall: needs, got).
struct SizePair {
    std::size_t first = 0;
    std::size_t second = 0;
    bool operator==(const SizePair&) const = default;
};

// Where a TLS-PSK opening stood when it failed and what the phone answered,
// kept as values beside the error's text: whether the phone refused our key
// is decided from these, never from the wording, which is free to change.
struct TlsHandshakeFailure {
    enum class Stage : std::uint8_t {
        BeforeOurFinished,  // nothing protected by the key had gone out
        AfterOurFinished,   // our Finished sent, the phone's not yet verified
        Established,        // the phone's Finished verified: it holds our key
    };
    Stage stage = Stage::BeforeOurFinished;
    // The description byte of the phone's alert, when the failure is one
    // that carried it.
    std::optional<std::uint8_t> alert;
    // A record of the phone's failed its MAC (or padding) under our keys.
    bool record_mac_failed = false;

    bool operator==(const TlsHandshakeFailure&) const = default;
};

class DeviceError {
public:
    using Payload = std::variant<std::monostate, IoError, PlistError, std::string, Utf8Failure, SizePair,
                                 HeartbeatError, CdTunnelError, UsbmuxdError, RemotePairingError, XpcError, DvtError,
                                 AfcErrorCode>;

    // A kind without payload (Timeout, DeviceLocked, ...). Giving a kind that
    // needs a payload leaves that payload empty.
    DeviceError(DeviceErrorKind kind) : kind_(kind) {}
    // Conversions used when propagating lower-level failures.
    DeviceError(IoError e) : kind_(DeviceErrorKind::Socket), payload_(std::move(e)) {}
    DeviceError(PlistError e) : kind_(DeviceErrorKind::Plist), payload_(std::move(e)) {}
    DeviceError(HeartbeatError e) : kind_(DeviceErrorKind::Heartbeat), payload_(e) {}
    DeviceError(CdTunnelError e) : kind_(DeviceErrorKind::CdTunnel), payload_(e) {}
    DeviceError(UsbmuxdError e) : kind_(DeviceErrorKind::Usbmuxd), payload_(std::move(e)) {}
    DeviceError(RemotePairingError e) : kind_(DeviceErrorKind::RemotePairing), payload_(std::move(e)) {}
    DeviceError(XpcError e) : kind_(DeviceErrorKind::Xpc), payload_(std::move(e)) {}
    DeviceError(DvtError e) : kind_(DeviceErrorKind::Dvt), payload_(std::move(e)) {}
    DeviceError(AfcErrorCode code) : kind_(DeviceErrorKind::Afc), payload_(code) {}

    static DeviceError socket(IoError e) { return DeviceError(std::move(e)); }
    static DeviceError pem_parse_failed(std::string detail) { return {DeviceErrorKind::PemParseFailed, std::move(detail)}; }
    static DeviceError tls(std::string detail) { return {DeviceErrorKind::Tls, std::move(detail)}; }
    static DeviceError tls_builder_failed(std::string detail) {
        return {DeviceErrorKind::TlsBuilderFailed, std::move(detail)};
    }
    static DeviceError timeout() { return DeviceError(DeviceErrorKind::Timeout); }
    static DeviceError plist(PlistError e) { return DeviceError(std::move(e)); }
    static DeviceError utf8(std::vector<std::uint8_t> bytes, std::size_t valid_up_to) {
        return {DeviceErrorKind::Utf8, Utf8Failure{std::move(bytes), valid_up_to}};
    }
    static DeviceError utf8_error() { return DeviceError(DeviceErrorKind::Utf8Error); }
    static DeviceError json(std::string detail) { return {DeviceErrorKind::Json, std::move(detail)}; }
    static DeviceError addr_parse_error(std::string detail) { return {DeviceErrorKind::AddrParseError, std::move(detail)}; }
    static DeviceError not_enough_bytes(std::size_t got, std::size_t expected) {
        return {DeviceErrorKind::NotEnoughBytes, SizePair{got, expected}};
    }
    static DeviceError integer_overflow() { return DeviceError(DeviceErrorKind::IntegerOverflow); }
    static DeviceError http_client(std::string detail) { return {DeviceErrorKind::HttpClient, std::move(detail)}; }
    static DeviceError unexpected_response(std::string text) {
        return {DeviceErrorKind::UnexpectedResponse, std::move(text)};
    }
    static DeviceError get_prohibited() { return DeviceError(DeviceErrorKind::GetProhibited); }
    static DeviceError unknown_error_type(std::string text) { return {DeviceErrorKind::UnknownErrorType, std::move(text)}; }
    static DeviceError internal_error(std::string detail) { return {DeviceErrorKind::InternalError, std::move(detail)}; }
    static DeviceError session_inactive() { return DeviceError(DeviceErrorKind::SessionInactive); }
    static DeviceError invalid_host_id() { return DeviceError(DeviceErrorKind::InvalidHostID); }
    static DeviceError no_established_connection() { return DeviceError(DeviceErrorKind::NoEstablishedConnection); }
    static DeviceError not_found() { return DeviceError(DeviceErrorKind::NotFound); }
    static DeviceError service_not_found() { return DeviceError(DeviceErrorKind::ServiceNotFound); }
    static DeviceError device_not_found() { return DeviceError(DeviceErrorKind::DeviceNotFound); }
    static DeviceError device_locked() { return DeviceError(DeviceErrorKind::DeviceLocked); }
    static DeviceError developer_mode_not_enabled() { return DeviceError(DeviceErrorKind::DeveloperModeNotEnabled); }
    static DeviceError unsupported_watch_key() { return DeviceError(DeviceErrorKind::UnsupportedWatchKey); }
    static DeviceError malformed_command() { return DeviceError(DeviceErrorKind::MalformedCommand); }
    static DeviceError canceled_by_user() { return DeviceError(DeviceErrorKind::CanceledByUser); }
    static DeviceError bad_build_manifest() { return DeviceError(DeviceErrorKind::BadBuildManifest); }
    static DeviceError image_not_mounted() { return DeviceError(DeviceErrorKind::ImageNotMounted); }
    static DeviceError ffi_invalid_arg() { return DeviceError(DeviceErrorKind::FfiInvalidArg); }
    static DeviceError ffi_invalid_string() { return DeviceError(DeviceErrorKind::FfiInvalidString); }
    static DeviceError ffi_buffer_too_small(std::size_t needs, std::size_t got) {
        return {DeviceErrorKind::FfiBufferTooSmall, SizePair{needs, got}};
    }
    static DeviceError heartbeat(HeartbeatError e) { return DeviceError(e); }
    static DeviceError cd_tunnel(CdTunnelError e) { return DeviceError(e); }
    static DeviceError usbmuxd(UsbmuxdError e) { return DeviceError(std::move(e)); }
    static DeviceError remote_pairing(RemotePairingError e) { return DeviceError(std::move(e)); }
    static DeviceError xpc(XpcError e) { return DeviceError(std::move(e)); }
    static DeviceError dvt(DvtError e) { return DeviceError(std::move(e)); }
    static DeviceError afc(AfcErrorCode code) { return DeviceError(code); }

    DeviceErrorKind kind() const noexcept { return kind_; }
    bool is(DeviceErrorKind k) const noexcept { return kind_ == k; }
    const Payload& payload() const noexcept { return payload_; }

    // Payload accessors: nullptr / none when the error carries another payload.
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
    const PlistError* plist_error() const { return std::get_if<PlistError>(&payload_); }
    // The text of PemParseFailed, Tls, TlsBuilderFailed, Json, AddrParseError,
    // HttpClient, UnexpectedResponse, UnknownErrorType and InternalError.
    const std::string* text() const { return std::get_if<std::string>(&payload_); }
    const Utf8Failure* utf8_failure() const { return std::get_if<Utf8Failure>(&payload_); }
    std::optional<SizePair> sizes() const;
    std::optional<HeartbeatError> heartbeat_error() const;
    std::optional<CdTunnelError> cd_tunnel_error() const;
    const UsbmuxdError* usbmuxd_error() const { return std::get_if<UsbmuxdError>(&payload_); }
    const RemotePairingError* remote_pairing_error() const { return std::get_if<RemotePairingError>(&payload_); }
    const XpcError* xpc_error() const { return std::get_if<XpcError>(&payload_); }
    const DvtError* dvt_error() const { return std::get_if<DvtError>(&payload_); }
    std::optional<AfcErrorCode> afc_code() const;

    // The stage and cause of a failed TLS-PSK opening; none for any other
    // failure. Attaching it leaves the kind, payload and texts as they are.
    const std::optional<TlsHandshakeFailure>& tls_handshake() const noexcept { return tls_handshake_; }
    DeviceError with_tls_handshake(TlsHandshakeFailure failure) && {
        tls_handshake_ = failure;
        return std::move(*this);
    }

    // The display text (format_device_error).
    std::string to_string() const;
    // The diagnostic form (debug_device_error).
    std::string debug_string() const;

    // The handshake detail is a note for the key-refusal decision, not part
    // of the failure's identity.
    bool operator==(const DeviceError& other) const { return kind_ == other.kind_ && payload_ == other.payload_; }

private:
    DeviceError(DeviceErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    DeviceErrorKind kind_;
    Payload payload_;
    std::optional<TlsHandshakeFailure> tls_handshake_;
};

template <class T>
using DeviceResult = veltrani::Result<T, DeviceError>;

// The display text: "device socket io failed", "unexpected response from
// device: missing Port in StartService response", "afc error: Object not found" ...
std::string format_device_error(const DeviceError& e);
// The diagnostic form: Timeout, Usbmuxd(ConnectionRefused), NotEnoughBytes(3, 8),
// UnexpectedResponse("missing UUID in RSD handshake") ...
std::string debug_device_error(const DeviceError& e);

// Classifies the "Error" text of a device reply; none when it names no known
// kind (the caller then reports UnknownErrorType with the text). `reply` is
// read only for its "DetailedError" text.
std::optional<DeviceError> map_device_error_reply(std::string_view error_text, const PlistDictionary& reply);

}  // namespace handlet
