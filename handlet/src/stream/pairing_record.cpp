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
constexpr std::size_t kKeptPairingRecords = 32;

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

// What the bytes are (a record, or a reply carrying one) goes into the
// digest, so that bytes read as one are never handed out as the other.
enum class Source : unsigned char { Record = 1, Reply = 2 };

std::optional<BytesDigest> digest_of_bytes(Source source, ByteSpan bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const auto tag = static_cast<unsigned char>(source);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(md.get(), &tag, 1) != 1 ||
        (!bytes.empty() && EVP_DigestUpdate(md.get(), bytes.data(), bytes.size()) != 1))
        return std::nullopt;
    BytesDigest out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(md.get(), out.data(), &n) != 1 || n != out.size()) return std::nullopt;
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

veltrani::Result<PairingFile, DeviceError> read_kept(
    Source source, ByteSpan bytes, const std::function<veltrani::Result<PairingFile, DeviceError>(ByteSpan)>& read) {
    const std::optional<BytesDigest> digest = digest_of_bytes(source, bytes);
    if (digest)
        if (auto kept = find_kept_record(*digest)) return PairingFile(*kept);
    auto result = read(bytes);
    // Only records that read cleanly are kept; a bad one warns each time.
    if (result && digest) keep_record(*digest, std::make_shared<const PairingFile>(*result));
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
