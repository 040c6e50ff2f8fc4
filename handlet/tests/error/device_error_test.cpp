/*
 * Pins down the observable behaviour of device errors: the numeric order of the kinds, the display
 * text, the nested diagnostic form, and the mapping from an error reply to an error. The larger
 * checks are tables in which a factory call builds a DeviceError and its output is compared with a
 * literal. Both formatting tables go through the free function and the member function, so the two
 * entry points cannot drift apart. The last table runs the other way, starting from reply text
 * plus a dictionary and ending in an optional error.
 */
#include <gtest/gtest.h>

#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"

using namespace handlet;

// A handful of sampled positions is enough to notice an insertion, because a new enumerator shifts
// those after it. One placed ahead of Plist, for instance, would move it from 5 to 6, while one
// added after Afc leaves these numbers alone.
TEST(DeviceError, KindsKeepTheirDeclaredOrder) {
    EXPECT_EQ(static_cast<int>(DeviceErrorKind::Socket), 0);
    EXPECT_EQ(static_cast<int>(DeviceErrorKind::Plist), 5);
    EXPECT_EQ(static_cast<int>(DeviceErrorKind::HttpClient), 12);
    EXPECT_EQ(static_cast<int>(DeviceErrorKind::ImageNotMounted), 29);
    EXPECT_EQ(static_cast<int>(DeviceErrorKind::FfiBufferTooSmall), 32);
    EXPECT_EQ(static_cast<int>(DeviceErrorKind::Afc), 39);
    EXPECT_EQ(device_error_kind_name(DeviceErrorKind::DeveloperModeNotEnabled), "DeveloperModeNotEnabled");
    EXPECT_EQ(device_error_kind_name(DeviceErrorKind::Afc), "Afc");
}

TEST(DeviceError, DisplayTexts) {
    struct Case {
        DeviceError error;
        const char* text;
    };
    // Argument order differs between the size errors: not_enough_bytes takes the amount received
    // first, so (3, 8) reads "expected 8, got 3", while ffi_buffer_too_small takes the need first,
    // so (10, 4) reads "needs 10, got 4". Internal and HTTP client errors drop their detail, so
    // "secret detail" and "connect refused" must not reach the text. Heartbeat errors show the
    // inner text alone, whereas AFC codes gain the "afc error: " prefix.
    const std::vector<Case> cases = {
        {DeviceError::socket(IoError::make(IoErrorKind::UnexpectedEof, "eof")), "device socket io failed"},
        {DeviceError::timeout(), "Operation Timeout"},
        {DeviceError::plist(PlistError::missing_key("x")), "io on plist"},
        {DeviceError::utf8({0xFF}, 0), "can't convert bytes to utf8"},
        {DeviceError::not_enough_bytes(3, 8), "not enough bytes, expected 8, got 3"},
        {DeviceError::ffi_buffer_too_small(10, 4), "buffer passed is too small - needs 10, got 4"},
        {DeviceError::unexpected_response("missing Port in StartService response"),
         "unexpected response from device: missing Port in StartService response"},
        {DeviceError::unknown_error_type("Weird"), "unknown error `Weird` returned from device"},
        {DeviceError::internal_error("secret detail"), "internal error"},
        {DeviceError::invalid_host_id(), "device does not have pairing file"},
        {DeviceError::developer_mode_not_enabled(), "Developer mode is not enabled"},
        {DeviceError::heartbeat(HeartbeatError::SleepyTime), "device went to sleep"},
        {DeviceError::heartbeat(HeartbeatError::Timeout), "heartbeat timeout"},
        {DeviceError::cd_tunnel(CdTunnelError::SizeMismatch), "proclaimed packet size does not match actual size"},
        {DeviceError::usbmuxd(UsbmuxdError::bad_device()), "bad device"},
        {DeviceError::usbmuxd(UsbmuxdError::missing_field("Number")), "request missing required field: Number"},
        {DeviceError::xpc(XpcError::unknown_frame(9)), "unknown http frame type: 9"},
        {DeviceError::xpc(XpcError::http_go_away("bye")), "go away packet received: bye"},
        {DeviceError::remote_pairing(RemotePairingError::pairing_rejected("no")), "Pairing rejected: no"},
        {DeviceError::remote_pairing(RemotePairingError::chacha_encryption()), "Chacha encryption error"},
        {DeviceError::dvt(DvtError::ns_keyed_archive_error(keyed_archive::KeyedArchiveError::invalid_object_encoding(3))), "NSKeyedArchive error"},
        {DeviceError::dvt(DvtError::unknown_channel(4294967295u)), "unknown channel: 4294967295"},
        {DeviceError::afc(AfcErrorCode::ObjectNotFound), "afc error: Object not found"},
        {DeviceError::afc(AfcErrorCode::MissingAttribute), "afc error: Missing file attribute"},
        {DeviceError::http_client("connect refused"), "HTTP request failed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_device_error(c.error), c.text);
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

TEST(DeviceError, DiagnosticForms) {
    struct Case {
        DeviceError error;
        const char* text;
    };
    // A nested error prints as the outer kind with the inner one in parentheses. String arguments
    // are quoted and escaped, so a quote or backslash gains a backslash and a newline becomes the
    // two characters \n. The channel 4294967295 is the largest 32-bit value and would print as -1
    // if it were handled as signed.
    const std::vector<Case> cases = {
        {DeviceError::timeout(), "Timeout"},
        {DeviceError::invalid_host_id(), "InvalidHostID"},
        {DeviceError::usbmuxd(UsbmuxdError::connection_refused()), "Usbmuxd(ConnectionRefused)"},
        {DeviceError::usbmuxd(UsbmuxdError::bad_version()), "Usbmuxd(BadVersion)"},
        {DeviceError::xpc(XpcError::http_go_away("bye")), "Xpc(HttpGoAway(\"bye\"))"},
        {DeviceError::xpc(XpcError::unknown_frame(9)), "Xpc(UnknownFrame(9))"},
        {DeviceError::remote_pairing(RemotePairingError::unknown_tlv(9)), "RemotePairing(UnknownTlv(9))"},
        {DeviceError::remote_pairing(RemotePairingError::pairing_rejected("say \"no\"\\")),
         "RemotePairing(PairingRejected(\"say \\\"no\\\"\\\\\"))"},
        {DeviceError::remote_pairing(RemotePairingError::chacha_encryption()), "RemotePairing(ChachaEncryption(Error))"},
        {DeviceError::dvt(DvtError::unknown_channel(4294967295u)), "Dvt(UnknownChannel(4294967295))"},
        {DeviceError::heartbeat(HeartbeatError::Timeout), "Heartbeat(Timeout)"},
        {DeviceError::cd_tunnel(CdTunnelError::SizeMismatch), "CdTunnel(SizeMismatch)"},
        {DeviceError::not_enough_bytes(3, 8), "NotEnoughBytes(3, 8)"},
        {DeviceError::ffi_buffer_too_small(10, 4), "FfiBufferTooSmall(10, 4)"},
        {DeviceError::unexpected_response("missing UUID in RSD handshake"),
         "UnexpectedResponse(\"missing UUID in RSD handshake\")"},
        {DeviceError::unexpected_response("line\nbreak"), "UnexpectedResponse(\"line\\nbreak\")"},
        {DeviceError::afc(AfcErrorCode::ObjectNotFound), "Afc(ObjectNotFound)"},
        {DeviceError::socket(IoError::make(IoErrorKind::UnexpectedEof, "early eof")),
         "Socket(IoError { kind: UnexpectedEof, message: \"early eof\" })"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(debug_device_error(c.error), c.text);
        EXPECT_EQ(c.error.debug_string(), c.text);
    }
    // The cast yields a code that has no name. Its number then stands in for the name and a
    // general text for the message, so an unexpected code can still be printed.
    EXPECT_EQ(afc_error_name(static_cast<AfcErrorCode>(77)), "77");
    EXPECT_EQ(afc_error_text(static_cast<AfcErrorCode>(77)), "Unknown error");
}

TEST(DeviceError, ConversionsAndAccessors) {
    // The lower-level error converts to a DeviceError on its way into the result, and its type
    // decides the kind: an IoError becomes Socket, a PlistError becomes Plist.
    DeviceResult<int> from_io = veltrani::err(IoError::make(IoErrorKind::BrokenPipe, "pipe"));
    // An ASSERT stops the test here, because the lines below read error() and need a failed
    // result.
    ASSERT_FALSE(from_io.ok());
    EXPECT_EQ(from_io.error().kind(), DeviceErrorKind::Socket);
    EXPECT_EQ(from_io.error().io_error()->kind, IoErrorKind::BrokenPipe);
    DeviceResult<int> from_plist = veltrani::err(PlistError::duplicate_key("k"));
    EXPECT_EQ(from_plist.error().kind(), DeviceErrorKind::Plist);
    EXPECT_EQ(DeviceError(XpcError::malformed_xpc()).kind(), DeviceErrorKind::Xpc);
    // The first size is the amount received, matching the factory's argument order and not the
    // wording of the display text.
    EXPECT_EQ(DeviceError::not_enough_bytes(3, 8).sizes()->first, 3u);
    // The detail that the display text leaves out is still reachable here.
    EXPECT_EQ(*DeviceError::internal_error("detail").text(), "detail");
    // A kind without text gives a null pointer, so a caller that does not know the kind must test
    // before dereferencing.
    EXPECT_EQ(DeviceError::timeout().text(), nullptr);
    EXPECT_EQ(DeviceError::afc(AfcErrorCode::ObjectBusy).afc_code(), AfcErrorCode::ObjectBusy);
    EXPECT_EQ(DeviceError::timeout(), DeviceError(DeviceErrorKind::Timeout));
    // Both are timeouts, but one is a kind of its own and the other sits inside Heartbeat, so they
    // must compare unequal.
    EXPECT_NE(DeviceError::timeout(), DeviceError::heartbeat(HeartbeatError::Timeout));
}

TEST(MapDeviceErrorReply, Table) {
    struct Case {
        const char* text;
        PlistDictionary reply;
        std::optional<DeviceError> expected;
    };
    // Short names must match the whole text: an extra leading letter, a trailing space or lower
    // case gives no mapping. The two longer phrases may sit anywhere in the text, and when both
    // occur cancellation wins even though it comes second. InternalError also consults
    // DetailedError, where a missing or non-string value gives "No context" and the device map
    // message turns the result into image_not_mounted.
    const std::vector<Case> cases = {
        {"DeviceLocked", {}, DeviceError::device_locked()},
        {"GetProhibited", {}, DeviceError::get_prohibited()},
        {"InvalidHostID", {}, DeviceError::invalid_host_id()},
        {"SessionInactive", {}, DeviceError::session_inactive()},
        {"MalformedCommand", {}, DeviceError::malformed_command()},
        {"UnsupportedWatchKey", {}, DeviceError::unsupported_watch_key()},
        {"xDeviceLocked", {}, std::nullopt},
        {"DeviceLocked ", {}, std::nullopt},
        {"devicelocked", {}, std::nullopt},
        {"Something NSDebugDescription=Canceled by user. more", {}, DeviceError::canceled_by_user()},
        {"x Developer mode is not enabled. y", {}, DeviceError::developer_mode_not_enabled()},
        {"Developer mode is not enabled. NSDebugDescription=Canceled by user.", {}, DeviceError::canceled_by_user()},
        {"InternalError", {}, DeviceError::internal_error("No context")},
        {"InternalError", {{"DetailedError", 5}}, DeviceError::internal_error("No context")},
        {"InternalError", {{"DetailedError", "disk full"}}, DeviceError::internal_error("disk full")},
        {"InternalError",
         {{"DetailedError", "Error: There is no matching entry in the device map for: /x"}},
         DeviceError::image_not_mounted()},
        {"SomethingElse", {}, std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = map_device_error_reply(c.text, c.reply);
        // Presence is compared first and the row's text is added, since all rows fail on the same
        // source line.
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        // Dereferencing is valid only when both sides hold an error; a mismatch has already been
        // reported above.
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected) << c.text << ": " << got->debug_string();
        }
    }
}
