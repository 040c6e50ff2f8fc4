#include "handlet/stream/pairing_record.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "kept_by_digest.hpp"
#include "veltrani/log.hpp"

namespace handlet {

namespace {
constexpr std::string_view kPairingRecordTarget = "handlet::pairing_file";

// Every device operation reads the record afresh from usbmux, several times a
// second while a location is held, and reading it (the property list, the
// base64 of its certificates) costs more than asking for it. The reading is a
// pure function of the bytes, so the last few records read are kept by a
// digest of those bytes: the record's key lives only inside the kept record.
detail::KeptByDigest<PairingFile, 32>& kept_records() {
    static detail::KeptByDigest<PairingFile, 32> kept;
    return kept;
}

// What the bytes are (a record, or a reply carrying one) goes into the
// digest, so that bytes read as one are never handed out as the other.
enum class Source : unsigned char { Record = 1, Reply = 2 };

veltrani::Result<PairingFile, DeviceError> read_kept(
    Source source, ByteSpan bytes, const std::function<veltrani::Result<PairingFile, DeviceError>(ByteSpan)>& read) {
    const auto tag = static_cast<std::uint8_t>(source);
    const std::optional<detail::Digest> digest = detail::digest_of_pieces({std::span(&tag, 1), bytes});
    if (digest)
        if (auto kept = kept_records().find(*digest)) return PairingFile(*kept);
    auto result = read(bytes);
    // Only records that read cleanly are kept; a bad one warns each time.
    if (result && digest) kept_records().keep(*digest, std::make_shared<const PairingFile>(*result));
    return result;
}

veltrani::Result<PairingFile, DeviceError> read_record(ByteSpan bytes) {
    auto raw = read_pairing_file_fields(bytes);
    if (!raw) {
        veltrani::log::warn(kPairingRecordTarget, "Unable to convert bytes to raw pairing file: " + raw.error().to_string());
        return veltrani::err(DeviceError::unexpected_response("failed to parse raw pairing file from bytes"));
    }
    auto file = convert_raw_pairing_file(std::move(raw).value());
    if (!file) {
        veltrani::log::warn(kPairingRecordTarget, "Unable to convert raw pairing file into pairing file: " + file.error().message);
        return veltrani::err(DeviceError::unexpected_response("failed to convert raw pairing file into pairing file"));
    }
    return std::move(file).value();
}

}  // namespace

veltrani::Result<PairingFile, DeviceError> parse_pairing_file(ByteSpan bytes) {
    return read_kept(Source::Record, bytes, read_record);
}

veltrani::Result<PairingFile, DeviceError> read_pairing_reply(
    ByteSpan reply, const std::function<veltrani::Result<PairingFile, DeviceError>(ByteSpan)>& read) {
    return read_kept(Source::Reply, reply, read);
}

}  // namespace handlet
