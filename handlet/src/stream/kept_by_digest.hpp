// The few most recently used values built from the same bytes, kept by a
// SHA-256 digest of those bytes: what is costly to build (a TLS context, a
// parsed pairing record) is built once per distinct input, and no copy of
// the input itself is kept.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace handlet::detail {

using Digest = std::array<unsigned char, 32>;

// SHA-256 over each piece, each framed by its length so that no two lists of
// pieces hash alike by shifting bytes between them.
inline std::optional<Digest> digest_of_pieces(std::initializer_list<std::span<const std::uint8_t>> pieces) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    for (std::span<const std::uint8_t> piece : pieces) {
        const std::uint64_t length = piece.size();
        if (EVP_DigestUpdate(md.get(), &length, sizeof length) != 1 ||
            (!piece.empty() && EVP_DigestUpdate(md.get(), piece.data(), piece.size()) != 1))
            return std::nullopt;
    }
    Digest out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(md.get(), out.data(), &n) != 1 || n != out.size()) return std::nullopt;
    return out;
}

// Shared by every thread; most recently used first.
template <class Value, std::size_t Capacity>
class KeptByDigest {
public:
    std::shared_ptr<const Value> find(const Digest& digest) {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Entry& e) { return e.first == digest; });
        if (it == kept_.end()) return nullptr;
        std::rotate(kept_.begin(), it, it + 1);
        return kept_.front().second;
    }

    void keep(const Digest& digest, std::shared_ptr<const Value> value) {
        std::lock_guard lock(mutex_);
        kept_.insert(kept_.begin(), Entry{digest, std::move(value)});
        if (kept_.size() > Capacity) kept_.pop_back();
    }

private:
    using Entry = std::pair<Digest, std::shared_ptr<const Value>>;
    std::mutex mutex_;
    std::vector<Entry> kept_;
};

}  // namespace handlet::detail
