#include "handlet/stream/pairing_record.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "veltrani/log.hpp"

namespace handlet {

namespace {
constexpr std::string_view kPairingRecordTarget = "handlet::pairing_file";

// Every device operation reads the record afresh from usbmux, several times a
// second while a location is held, and reading it (the property list, the
// base64 of its certificates) costs more than asking for it. The reading is a
// pure function of the bytes, so the last few records read are kept by a
// digest of those bytes: the record's key lives only inside the kept record.
using BytesDigest = std::array<unsigned char, 32>;
constexpr std::size_t kKeptPairingRecords = 16;

struct KeptRecord {
    BytesDigest digest;
    std::shared_ptr<const PairingFile> record;
};

std::mutex& records_mutex() {
    static std::mutex m;
    return m;
}

// Most recently used first.
std::vector<KeptRecord>& kept_records() {
    static std::vector<KeptRecord> kept;
    return kept;
}

std::optional<BytesDigest> digest_of_bytes(ByteSpan bytes) {
    BytesDigest out{};
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size())
        return std::nullopt;
    return out;
}

std::shared_ptr<const PairingFile> find_kept_record(const BytesDigest& digest) {
    std::lock_guard lock(records_mutex());
    auto& kept = kept_records();
    auto it = std::find_if(kept.begin(), kept.end(), [&](const KeptRecord& k) { return k.digest == digest; });
    if (it == kept.end()) return nullptr;
    std::rotate(kept.begin(), it, it + 1);
    return kept.front().record;
}

void keep_record(const BytesDigest& digest, std::shared_ptr<const PairingFile> record) {
    std::lock_guard lock(records_mutex());
    auto& kept = kept_records();
    kept.insert(kept.begin(), KeptRecord{digest, std::move(record)});
    if (kept.size() > kKeptPairingRecords) kept.pop_back();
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
    const std::optional<BytesDigest> digest = digest_of_bytes(bytes);
    if (digest)
        if (auto kept = find_kept_record(*digest)) return PairingFile(*kept);
    auto read = read_record(bytes);
    // Only records that read cleanly are kept; a bad one warns each time.
    if (read && digest) keep_record(*digest, std::make_shared<const PairingFile>(*read));
    return read;
}

}  // namespace handlet
