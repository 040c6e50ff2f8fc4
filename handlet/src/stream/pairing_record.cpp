#include "handlet/stream/pairing_record.hpp"

#include <string_view>

#include "veltrani/log.hpp"

namespace handlet {

namespace {
constexpr std::string_view kPairingRecordTarget = "handlet::pairing_file";
}  // namespace

veltrani::Result<PairingFile, DeviceError> parse_pairing_file(ByteSpan bytes) {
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

}  // namespace handlet
