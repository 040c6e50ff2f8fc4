/*
 * Turns error values into text in two parallel forms, and maps a device's error reply onto a
 * DeviceError. The format functions give a readable message, while the debug functions give the
 * enumerator's name with its payload in parentheses. A DeviceError enters through
 * format_device_error or debug_device_error, which choose the outer part and hand a nested kind to
 * the matching nested function. Each switch is followed by a return of its own, so a value outside
 * the listed cases still yields text. Nothing here keeps mutable state, so calls need no
 * particular order.
 */
#include "handlet/error.hpp"

#include <cstdio>

#include "handlet/plist/value.hpp"

namespace handlet {

// ------------------------------------------------------------ shared forms

namespace {

// Builds the Name(inner) shape that the debug forms share. Calls nest from the inside out:
// wrap("UnknownFrame", "7") gives UnknownFrame(7), and debug_device_error wraps that again into
// Xpc(UnknownFrame(7)). The inner text goes in unchanged, so quoting a string is the caller's job.
std::string wrap(std::string_view name, std::string_view inner) {
    std::string s(name);
    s += '(';
    s += inner;
    s += ')';
    return s;
}

// Supplies the kind shown for an IoError in debug_device_error; format_device_error leaves that
// detail out. The returned views point at string literals, so they stay valid after the call.
std::string_view io_kind_name(IoErrorKind k) {
    switch (k) {
        case IoErrorKind::Other: return "Other";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
        case IoErrorKind::ConnectionReset: return "ConnectionReset";
        case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
        case IoErrorKind::NotConnected: return "NotConnected";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
        case IoErrorKind::Unsupported: return "Unsupported";
    }
    // A value outside the listed cases reads the same as Other, so this name alone does not prove
    // that the kind was Other. A new enumerator without a case would land here too.
    return "Other";
}

}  // namespace

// ----------------------------------------------------------- AFC and TLV8

bool is_known_afc_error_code(std::uint32_t code) { return code <= 23 || (code >= 30 && code <= 36); }

// Gives the wording that format_device_error puts after "afc error: ". An unlisted code gets the
// same text as UnknownError, which loses its number; afc_error_name keeps it.
std::string_view afc_error_text(AfcErrorCode code) {
    switch (code) {
        case AfcErrorCode::Success: return "Success";
        case AfcErrorCode::UnknownError: return "Unknown error";
        case AfcErrorCode::OpHeaderInvalid: return "Operation header invalid";
        case AfcErrorCode::NoResources: return "No resources available";
        case AfcErrorCode::ReadError: return "Read error";
        case AfcErrorCode::WriteError: return "Write error";
        case AfcErrorCode::UnknownPacketType: return "Unknown packet type";
        case AfcErrorCode::InvalidArg: return "Invalid argument";
        case AfcErrorCode::ObjectNotFound: return "Object not found";
        case AfcErrorCode::ObjectIsDir: return "Object is a directory";
        case AfcErrorCode::PermDenied: return "Permission denied";
        case AfcErrorCode::ServiceNotConnected: return "Service not connected";
        case AfcErrorCode::OpTimeout: return "Operation timed out";
        case AfcErrorCode::TooMuchData: return "Too much data";
        case AfcErrorCode::EndOfData: return "End of data";
        case AfcErrorCode::OpNotSupported: return "Operation not supported";
        case AfcErrorCode::ObjectExists: return "Object already exists";
        case AfcErrorCode::ObjectBusy: return "Object is busy";
        case AfcErrorCode::NoSpaceLeft: return "No space left";
        case AfcErrorCode::OpWouldBlock: return "Operation would block";
        case AfcErrorCode::IoError: return "I/O error";
        case AfcErrorCode::OpInterrupted: return "Operation interrupted";
        case AfcErrorCode::OpInProgress: return "Operation in progress";
        case AfcErrorCode::InternalError: return "Internal error";
        case AfcErrorCode::MuxError: return "Multiplexer error";
        case AfcErrorCode::NoMem: return "Out of memory";
        case AfcErrorCode::NotEnoughData: return "Not enough data";
        case AfcErrorCode::DirNotEmpty: return "Directory not empty";
        case AfcErrorCode::UnknownOpcode: return "Unknown AFC opcode";
        case AfcErrorCode::InvalidMagic: return "Invalid AFC magic";
        case AfcErrorCode::MissingAttribute: return "Missing file attribute";
    }
    return "Unknown error";
}

// Gives the enumerator's spelling for the debug form, as in Afc(ObjectNotFound). It returns an
// owning string and not a view because the fallback builds its digits at run time, and a view of
// them would dangle.
std::string afc_error_name(AfcErrorCode code) {
    switch (code) {
        case AfcErrorCode::Success: return "Success";
        case AfcErrorCode::UnknownError: return "UnknownError";
        case AfcErrorCode::OpHeaderInvalid: return "OpHeaderInvalid";
        case AfcErrorCode::NoResources: return "NoResources";
        case AfcErrorCode::ReadError: return "ReadError";
        case AfcErrorCode::WriteError: return "WriteError";
        case AfcErrorCode::UnknownPacketType: return "UnknownPacketType";
        case AfcErrorCode::InvalidArg: return "InvalidArg";
        case AfcErrorCode::ObjectNotFound: return "ObjectNotFound";
        case AfcErrorCode::ObjectIsDir: return "ObjectIsDir";
        case AfcErrorCode::PermDenied: return "PermDenied";
        case AfcErrorCode::ServiceNotConnected: return "ServiceNotConnected";
        case AfcErrorCode::OpTimeout: return "OpTimeout";
        case AfcErrorCode::TooMuchData: return "TooMuchData";
        case AfcErrorCode::EndOfData: return "EndOfData";
        case AfcErrorCode::OpNotSupported: return "OpNotSupported";
        case AfcErrorCode::ObjectExists: return "ObjectExists";
        case AfcErrorCode::ObjectBusy: return "ObjectBusy";
        case AfcErrorCode::NoSpaceLeft: return "NoSpaceLeft";
        case AfcErrorCode::OpWouldBlock: return "OpWouldBlock";
        case AfcErrorCode::IoError: return "IoError";
        case AfcErrorCode::OpInterrupted: return "OpInterrupted";
        case AfcErrorCode::OpInProgress: return "OpInProgress";
        case AfcErrorCode::InternalError: return "InternalError";
        case AfcErrorCode::MuxError: return "MuxError";
        case AfcErrorCode::NoMem: return "NoMem";
        case AfcErrorCode::NotEnoughData: return "NotEnoughData";
        case AfcErrorCode::DirNotEmpty: return "DirNotEmpty";
        case AfcErrorCode::UnknownOpcode: return "UnknownOpcode";
        case AfcErrorCode::InvalidMagic: return "InvalidMagic";
        case AfcErrorCode::MissingAttribute: return "MissingAttribute";
    }
    // A code without a name is printed as a plain decimal number, so an unnamed 99 gives "99" and
    // debug_device_error shows Afc(99). That keeps the raw value available for diagnosis.
    return std::to_string(static_cast<std::uint32_t>(code));
}

// ------------------------------------------------------------ nested kinds

std::string format_usbmuxd_error(const UsbmuxdError& e) {
    // Three of the kinds append e.text and the rest ignore it. MissingField with the text DeviceID
    // gives "request missing required field: DeviceID"; with an empty text the message simply ends
    // after the colon and space.
    switch (e.kind) {
        case UsbmuxdError::Kind::ConnectionRefused: return "device refused connection";
        case UsbmuxdError::Kind::BadCommand: return "bad command";
        case UsbmuxdError::Kind::BadDevice: return "bad device";
        case UsbmuxdError::Kind::BadVersion: return "usb bad version";
        case UsbmuxdError::Kind::MissingField: return "request missing required field: " + e.text;
        case UsbmuxdError::Kind::UnexpectedFieldType: return "request field had an unexpected type: " + e.text;
        case UsbmuxdError::Kind::UnknownMessageType: return "unknown or unsupported MessageType: " + e.text;
    }
    // The fallback repeats the BadCommand message, and format_device_error uses the same words
    // when a Usbmuxd error carries no payload. Change the three together.
    return "bad command";
}

// Follows format_usbmuxd_error case by case, so a new kind needs an entry in both. Text passes
// through debug_quote before wrap, since wrap itself adds only the parentheses.
std::string debug_usbmuxd_error(const UsbmuxdError& e) {
    switch (e.kind) {
        case UsbmuxdError::Kind::ConnectionRefused: return "ConnectionRefused";
        case UsbmuxdError::Kind::BadCommand: return "BadCommand";
        case UsbmuxdError::Kind::BadDevice: return "BadDevice";
        case UsbmuxdError::Kind::BadVersion: return "BadVersion";
        case UsbmuxdError::Kind::MissingField: return wrap("MissingField", debug_quote(e.text));
        case UsbmuxdError::Kind::UnexpectedFieldType: return wrap("UnexpectedFieldType", debug_quote(e.text));
        case UsbmuxdError::Kind::UnknownMessageType: return wrap("UnknownMessageType", debug_quote(e.text));
    }
    return "BadCommand";
}

// Reads e.number for the three unknown-type kinds and e.text for HttpGoAway. The other kinds
// ignore both fields, so whatever those hold does not reach the output. Numbers are printed in
// decimal: UnknownXpcType with 4096 gives "unknown XPC type: 4096".
std::string format_xpc_error(const XpcError& e) {
    switch (e.kind) {
        case XpcError::Kind::UnknownFrame: return "unknown http frame type: " + std::to_string(e.number);
        case XpcError::Kind::UnknownHttpSetting: return "unknown http setting type: " + std::to_string(e.number);
        case XpcError::Kind::UninitializedStreamId: return "uninitialized stream ID";
        case XpcError::Kind::UnknownXpcType: return "unknown XPC type: " + std::to_string(e.number);
        case XpcError::Kind::MalformedXpc: return "malformed XPC message";
        case XpcError::Kind::InvalidXpcMagic: return "invalid XPC magic";
        case XpcError::Kind::UnexpectedXpcVersion: return "unexpected XPC version";
        case XpcError::Kind::InvalidCString: return "invalid C string";
        case XpcError::Kind::HttpStreamReset: return "stream reset";
        case XpcError::Kind::HttpGoAway: return "go away packet received: " + e.text;
    }
    // Same words as MalformedXpc, and the same that format_device_error falls back to when an Xpc
    // error has no payload.
    return "malformed XPC message";
}

// Exposes the same fields as format_xpc_error, with numbers left bare and text quoted.
// UnknownHttpSetting with the number 9 becomes UnknownHttpSetting(9).
std::string debug_xpc_error(const XpcError& e) {
    switch (e.kind) {
        case XpcError::Kind::UnknownFrame: return wrap("UnknownFrame", std::to_string(e.number));
        case XpcError::Kind::UnknownHttpSetting: return wrap("UnknownHttpSetting", std::to_string(e.number));
        case XpcError::Kind::UninitializedStreamId: return "UninitializedStreamId";
        case XpcError::Kind::UnknownXpcType: return wrap("UnknownXpcType", std::to_string(e.number));
        case XpcError::Kind::MalformedXpc: return "MalformedXpc";
        case XpcError::Kind::InvalidXpcMagic: return "InvalidXpcMagic";
        case XpcError::Kind::UnexpectedXpcVersion: return "UnexpectedXpcVersion";
        case XpcError::Kind::InvalidCString: return "InvalidCString";
        case XpcError::Kind::HttpStreamReset: return "HttpStreamReset";
        case XpcError::Kind::HttpGoAway: return wrap("HttpGoAway", debug_quote(e.text));
    }
    return "MalformedXpc";
}

std::string format_remote_pairing_error(const RemotePairingError& e) {
    switch (e.kind) {
        case RemotePairingError::Kind::UnknownTlv: return "Unknown TLV: " + std::to_string(e.number);
        case RemotePairingError::Kind::MalformedTlv: return "Malformed TLV";
        case RemotePairingError::Kind::PairingRejected: return "Pairing rejected: " + e.text;
        // This kind can carry text, but the readable message drops it; debug_remote_pairing_error
        // is where the text appears.
        case RemotePairingError::Kind::Base64DecodeError: return "Base64 decode error";
        case RemotePairingError::Kind::PairVerifyFailed: return "Pair verify failed";
        case RemotePairingError::Kind::SrpAuthFailed: return "SRP auth failed";
        case RemotePairingError::Kind::ChachaEncryption: return "Chacha encryption error";
        case RemotePairingError::Kind::DeviceNotAuthenticated: return "Device not authenticated: " + e.text;
    }
    return "Malformed TLV";
}

// Shows whatever format_remote_pairing_error shows and, for Base64DecodeError, the stored text as
// well. The kinds without a payload come out as a bare name with no parentheses.
std::string debug_remote_pairing_error(const RemotePairingError& e) {
    switch (e.kind) {
        case RemotePairingError::Kind::UnknownTlv: return wrap("UnknownTlv", std::to_string(e.number));
        case RemotePairingError::Kind::MalformedTlv: return "MalformedTlv";
        case RemotePairingError::Kind::PairingRejected: return wrap("PairingRejected", debug_quote(e.text));
        case RemotePairingError::Kind::Base64DecodeError: return wrap("Base64DecodeError", debug_quote(e.text));
        case RemotePairingError::Kind::PairVerifyFailed: return "PairVerifyFailed";
        case RemotePairingError::Kind::SrpAuthFailed: return "SrpAuthFailed";
        // The parentheses are part of a fixed literal here. Nothing is read from e, so the result
        // is the same for each error of this kind.
        case RemotePairingError::Kind::ChachaEncryption: return "ChachaEncryption(Error)";
        case RemotePairingError::Kind::DeviceNotAuthenticated: return wrap("DeviceNotAuthenticated", debug_quote(e.text));
    }
    return "MalformedTlv";
}

std::string format_dvt_error(const DvtError& e) {
    switch (e.kind) {
        // The archive error held in e.archive is left out of this message. Whoever needs the cause
        // has to use debug_dvt_error.
        case DvtError::Kind::NsKeyedArchiveError: return "NSKeyedArchive error";
        case DvtError::Kind::UnknownAuxValueType: return "Unknown aux value type: " + std::to_string(e.number);
        case DvtError::Kind::UnknownChannel: return "unknown channel: " + std::to_string(e.number);
        case DvtError::Kind::DisableMemoryLimitFailed: return "disable memory limit failed";
    }
    return "NSKeyedArchive error";
}

std::string debug_dvt_error(const DvtError& e) {
    switch (e.kind) {
        // The archive error writes its own debug text, so this kind nests one level deeper than
        // its neighbours: Dvt(NsKeyedArchiveError(...)) against, for example,
        // Dvt(UnknownChannel(3)).
        case DvtError::Kind::NsKeyedArchiveError: return wrap("NsKeyedArchiveError", e.archive.debug_string());
        case DvtError::Kind::UnknownAuxValueType: return wrap("UnknownAuxValueType", std::to_string(e.number));
        case DvtError::Kind::UnknownChannel: return wrap("UnknownChannel", std::to_string(e.number));
        case DvtError::Kind::DisableMemoryLimitFailed: return "DisableMemoryLimitFailed";
    }
    return "NsKeyedArchiveError";
}

// Returns views of literals, which format_device_error copies into a std::string before returning.
std::string_view format_cd_tunnel_error(CdTunnelError e) {
    switch (e) {
        case CdTunnelError::PacketTooShort: return "CDTunnel packet too short";
        case CdTunnelError::InvalidMagic: return "CDTunnel packet invalid magic";
        case CdTunnelError::SizeMismatch: return "proclaimed packet size does not match actual size";
    }
    // An unlisted value reads as PacketTooShort. format_device_error picks that same enumerator
    // when the payload is missing, so both gaps end in one message.
    return "CDTunnel packet too short";
}

std::string_view debug_cd_tunnel_error(CdTunnelError e) {
    switch (e) {
        case CdTunnelError::PacketTooShort: return "PacketTooShort";
        case CdTunnelError::InvalidMagic: return "InvalidMagic";
        case CdTunnelError::SizeMismatch: return "SizeMismatch";
    }
    return "PacketTooShort";
}

// Tests for SleepyTime alone, so any other value reads as a timeout. debug_heartbeat_error splits
// the values the same way, which keeps the two forms in agreement.
std::string_view format_heartbeat_error(HeartbeatError e) {
    return e == HeartbeatError::SleepyTime ? "device went to sleep" : "heartbeat timeout";
}

std::string_view debug_heartbeat_error(HeartbeatError e) {
    return e == HeartbeatError::SleepyTime ? "SleepyTime" : "Timeout";
}

// -------------------------------------------------------------- DeviceError

std::string_view device_error_kind_name(DeviceErrorKind kind) {
    // The enumerator's numeric value is the index, so the order here must match DeviceErrorKind
    // exactly: index 0 is Socket and index 4 is Timeout. An enumerator added in the middle needs
    // its name at the same place, or every later kind is reported under a wrong name. Surplus
    // names fail to compile, but a missing one leaves an empty view at the end without a
    // diagnostic from the language.
    static constexpr std::string_view names[kDeviceErrorKindCount] = {
        "Socket",           "PemParseFailed",   "Tls",                     "TlsBuilderFailed",
        "Timeout",          "Plist",            "Utf8",                    "Utf8Error",
        "Json",             "AddrParseError",   "NotEnoughBytes",          "IntegerOverflow",
        "HttpClient",       "UnexpectedResponse", "GetProhibited",         "UnknownErrorType",
        "InternalError",    "SessionInactive",  "InvalidHostID",           "NoEstablishedConnection",
        "NotFound",         "ServiceNotFound",  "DeviceNotFound",          "DeviceLocked",
        "DeveloperModeNotEnabled", "UnsupportedWatchKey", "MalformedCommand", "CanceledByUser",
        "BadBuildManifest", "ImageNotMounted",  "FfiInvalidArg",           "FfiInvalidString",
        "FfiBufferTooSmall", "Heartbeat",       "CdTunnel",                "Usbmuxd",
        "RemotePairing",    "Xpc",              "Dvt",                     "Afc"};
    // The conversion to an unsigned type lets one comparison cover both ends, because a negative
    // value would become a very large index. The bound is tested before the table is read, so a
    // kind outside the enum gives "Unknown".
    const auto i = static_cast<std::size_t>(kind);
    return i < kDeviceErrorKindCount ? names[i] : "Unknown";
}

// The type held in the payload decides the answer, not kind(). That lets one accessor serve both
// NotEnoughBytes and FfiBufferTooSmall, which use the pair in opposite orders. The caller gets a
// copy, so the result does not depend on the lifetime of the error.
std::optional<SizePair> DeviceError::sizes() const {
    if (auto p = std::get_if<SizePair>(&payload_)) return *p;
    return std::nullopt;
}
// Empty unless the payload holds a HeartbeatError. format_device_error relies on this to
// substitute Timeout instead of failing.
std::optional<HeartbeatError> DeviceError::heartbeat_error() const {
    if (auto p = std::get_if<HeartbeatError>(&payload_)) return *p;
    return std::nullopt;
}
std::optional<CdTunnelError> DeviceError::cd_tunnel_error() const {
    if (auto p = std::get_if<CdTunnelError>(&payload_)) return *p;
    return std::nullopt;
}
// An empty result means that no AFC code is stored, which differs from a stored
// AfcErrorCode::Success. Test the optional itself before looking at the code.
std::optional<AfcErrorCode> DeviceError::afc_code() const {
    if (auto p = std::get_if<AfcErrorCode>(&payload_)) return *p;
    return std::nullopt;
}

// The member functions only forward, so a change in wording belongs in the free functions and
// reaches both ways of calling.
std::string DeviceError::to_string() const { return format_device_error(*this); }
std::string DeviceError::debug_string() const { return debug_device_error(*this); }

// Chooses the message by kind and then fetches the payload that the kind expects. Each payload
// read has a fallback, so an error whose payload does not match its kind still formats. Causes
// stored with kinds such as Socket, Tls or Json are not included; debug_device_error shows them.
std::string format_device_error(const DeviceError& e) {
    const std::string* text = e.text();
    // Stands in for a missing text so that the cases below can dereference the pointer without
    // testing it. It has to live in the function's scope, because text may point to it until the
    // return.
    const std::string empty;
    if (!text) text = &empty;
    // Fetched once, ahead of the switch, for the two kinds that print sizes. Without a stored pair
    // both of them print the values of a default SizePair.
    const SizePair sizes = e.sizes().value_or(SizePair{});
    switch (e.kind()) {
        case DeviceErrorKind::Socket: return "device socket io failed";
        case DeviceErrorKind::PemParseFailed: return "PEM parse failed";
        case DeviceErrorKind::Tls: return "TLS error";
        case DeviceErrorKind::TlsBuilderFailed: return "TLS verification build failed";
        case DeviceErrorKind::Timeout: return "Operation Timeout";
        case DeviceErrorKind::Plist: return "io on plist";
        case DeviceErrorKind::Utf8: return "can't convert bytes to utf8";
        case DeviceErrorKind::Utf8Error: return "failed to parse bytes as valid utf8";
        case DeviceErrorKind::Json: return "JSON serialization failed";
        case DeviceErrorKind::AddrParseError: return "cannot parse string as IpAddr";
        case DeviceErrorKind::NotEnoughBytes:
            // Here first is what was received and second is what was needed. A pair of (3, 8)
            // gives "not enough bytes, expected 8, got 3", while debug_device_error prints it in
            // stored order as NotEnoughBytes(3, 8).
            return "not enough bytes, expected " + std::to_string(sizes.second) + ", got " + std::to_string(sizes.first);
        case DeviceErrorKind::IntegerOverflow: return "integer overflow";
        case DeviceErrorKind::HttpClient: return "HTTP request failed";
        case DeviceErrorKind::UnexpectedResponse: return "unexpected response from device: " + *text;
        case DeviceErrorKind::GetProhibited: return "this request was prohibited";
        case DeviceErrorKind::UnknownErrorType: return "unknown error `" + *text + "` returned from device";
        // The detail that map_device_error_reply passes to internal_error is not part of this
        // message.
        case DeviceErrorKind::InternalError: return "internal error";
        case DeviceErrorKind::SessionInactive: return "no SSL session is active";
        case DeviceErrorKind::InvalidHostID: return "device does not have pairing file";
        case DeviceErrorKind::NoEstablishedConnection: return "no established connection";
        case DeviceErrorKind::NotFound: return "not found";
        case DeviceErrorKind::ServiceNotFound: return "service not found";
        case DeviceErrorKind::DeviceNotFound: return "device not found";
        case DeviceErrorKind::DeviceLocked: return "device locked";
        case DeviceErrorKind::DeveloperModeNotEnabled: return "Developer mode is not enabled";
        case DeviceErrorKind::UnsupportedWatchKey: return "unsupported watch key";
        case DeviceErrorKind::MalformedCommand: return "malformed command";
        case DeviceErrorKind::CanceledByUser: return "canceled by user";
        case DeviceErrorKind::BadBuildManifest: return "bad build manifest";
        case DeviceErrorKind::ImageNotMounted: return "image not mounted";
        case DeviceErrorKind::FfiInvalidArg: return "invalid arguments were passed";
        case DeviceErrorKind::FfiInvalidString: return "invalid string was passed";
        case DeviceErrorKind::FfiBufferTooSmall:
            // The pair is used the other way round from NotEnoughBytes: first is the required size
            // and second is the size supplied. A pair of (64, 16) gives "buffer passed is too
            // small - needs 64, got 16".
            return "buffer passed is too small - needs " + std::to_string(sizes.first) + ", got " +
                   std::to_string(sizes.second);
        case DeviceErrorKind::Heartbeat:
            // The nested function returns a view, and a view does not convert to std::string
            // implicitly, hence the explicit construction. A missing payload counts as Timeout.
            return std::string(format_heartbeat_error(e.heartbeat_error().value_or(HeartbeatError::Timeout)));
        case DeviceErrorKind::CdTunnel:
            return std::string(format_cd_tunnel_error(e.cd_tunnel_error().value_or(CdTunnelError::PacketTooShort)));
        // The nested accessor yields a pointer, which is tested before use. The literal in the
        // other branch equals the nested function's own fallback, so the reader sees one wording
        // for both situations.
        case DeviceErrorKind::Usbmuxd: return e.usbmuxd_error() ? format_usbmuxd_error(*e.usbmuxd_error()) : "bad command";
        case DeviceErrorKind::RemotePairing:
            return e.remote_pairing_error() ? format_remote_pairing_error(*e.remote_pairing_error()) : "Malformed TLV";
        case DeviceErrorKind::Xpc: return e.xpc_error() ? format_xpc_error(*e.xpc_error()) : "malformed XPC message";
        case DeviceErrorKind::Dvt: return e.dvt_error() ? format_dvt_error(*e.dvt_error()) : "NSKeyedArchive error";
        case DeviceErrorKind::Afc:
            // A stored ObjectNotFound gives "afc error: Object not found". Without a stored code
            // the message is "afc error: Unknown error".
            return "afc error: " + std::string(afc_error_text(e.afc_code().value_or(AfcErrorCode::UnknownError)));
    }
    return "device error";
}

// Takes the outer name from the kind and the inner part from whichever type the payload holds, so
// the two are chosen independently. Unlike format_device_error, it needs no fallback for a
// mismatch: the payload that is present gets printed, even under a kind that does not normally
// carry it.
std::string debug_device_error(const DeviceError& e) {
    const std::string_view name = device_error_kind_name(e.kind());
    // std::visit requires a callable overload for every alternative of the payload, so adding a
    // type to the variant without adding one here stops the build. The name is held as a view,
    // which is enough because device_error_kind_name returns views of literals.
    struct Visitor {
        std::string_view name;
        // No payload means no parentheses: a Timeout error without one prints as plain Timeout,
        // whereas a heartbeat timeout prints as Heartbeat(Timeout).
        std::string operator()(std::monostate) const { return std::string(name); }
        std::string operator()(const IoError& io) const {
            // A Socket error holding a TimedOut IoError starts with Socket(IoError { kind:
            // TimedOut, message: and continues with the quoted message.
            return wrap(name, "IoError { kind: " + std::string(io_kind_name(io.kind)) +
                                  ", message: " + debug_quote(io.message) + " }");
        }
        std::string operator()(const PlistError& p) const { return wrap(name, p.debug_string()); }
        std::string operator()(const std::string& s) const { return wrap(name, debug_quote(s)); }
        std::string operator()(const Utf8Failure& u) const {
            // The bytes themselves stay out of logs; their count and the fault's place say enough.
            return wrap(name, "Utf8Failure { len: " + std::to_string(u.bytes.size()) +
                                  ", valid_up_to: " + std::to_string(u.valid_up_to) + " }");
        }
        std::string operator()(const SizePair& s) const {
            // Prints the pair in stored order whatever the kind, so the meaning of each number has
            // to be taken from the kind's case in format_device_error.
            return wrap(name, std::to_string(s.first) + ", " + std::to_string(s.second));
        }
        std::string operator()(HeartbeatError h) const { return wrap(name, debug_heartbeat_error(h)); }
        std::string operator()(CdTunnelError c) const { return wrap(name, debug_cd_tunnel_error(c)); }
        std::string operator()(const UsbmuxdError& u) const { return wrap(name, debug_usbmuxd_error(u)); }
        std::string operator()(const RemotePairingError& r) const { return wrap(name, debug_remote_pairing_error(r)); }
        std::string operator()(const XpcError& x) const { return wrap(name, debug_xpc_error(x)); }
        std::string operator()(const DvtError& d) const { return wrap(name, debug_dvt_error(d)); }
        // Uses the enumerator's name where the readable form uses a phrase, and so keeps the
        // number of an unnamed code.
        std::string operator()(AfcErrorCode c) const { return wrap(name, afc_error_name(c)); }
    };
    return std::visit(Visitor{name}, e.payload());
}

// ------------------------------------------------------- device error replies

std::optional<DeviceError> map_device_error_reply(std::string_view error_text, const PlistDictionary& reply) {
    // This phrase and the next are searched for anywhere in the text, so surrounding words do not
    // prevent a match. They are tested ahead of the exact names, and both searches are
    // case-sensitive.
    if (error_text.find("NSDebugDescription=Canceled by user.") != std::string_view::npos)
        return DeviceError::canceled_by_user();
    if (error_text.find("Developer mode is not enabled.") != std::string_view::npos)
        return DeviceError::developer_mode_not_enabled();
    // From here on the whole text must be equal. A longer string that merely contains DeviceLocked
    // is not accepted and ends in the empty result.
    if (error_text == "DeviceLocked") return DeviceError::device_locked();
    if (error_text == "GetProhibited") return DeviceError::get_prohibited();
    if (error_text == "InvalidHostID") return DeviceError::invalid_host_id();
    if (error_text == "SessionInactive") return DeviceError::session_inactive();
    if (error_text == "MalformedCommand") return DeviceError::malformed_command();
    if (error_text == "UnsupportedWatchKey") return DeviceError::unsupported_watch_key();
    // The one name that needs the rest of the reply, because the same text covers both an
    // unmounted image and other failures. DetailedError tells them apart.
    if (error_text == "InternalError") {
        const std::string* detail = reply.get_string("DetailedError");
        // The detail is optional in the reply. Its absence still yields an internal error,
        // carrying "No context" as its text, and that placeholder cannot match the search below.
        const std::string text = detail ? *detail : std::string("No context");
        // Must come before the general return, or a missing image would be reported as a plain
        // internal error and callers could not react to it by kind.
        if (text.find("There is no matching entry in the device map for") != std::string::npos)
            return DeviceError::image_not_mounted();
        return DeviceError::internal_error(text);
    }
    // Empty means that the text was not recognised, not that the request succeeded. The caller
    // still holds the text and decides what to make of it.
    return std::nullopt;
}

}  // namespace handlet
