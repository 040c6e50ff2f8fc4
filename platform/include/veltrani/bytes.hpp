// Fixed-width integers in and out of byte buffers, for every codec of wire
// and file formats.
//
// `ByteReader` is a cursor over bytes that came from outside: every read
// checks what is left first and fails as a value, and a failed read leaves
// the cursor where it was so that the caller can report the offset.
// `ByteWriter` appends to a vector and can patch a length written earlier.
// The free load/store functions read and write at a fixed place that the
// caller has already checked (packet headers); they compile to single moves.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(_MSC_VER) && !defined(__clang__)
#include <stdlib.h>
#endif

namespace veltrani {

namespace bytes_detail {

template <class T>
inline T byteswap(T v) noexcept {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (sizeof(T) == 1) {
        return v;
    } else {
#if defined(_MSC_VER) && !defined(__clang__)
        if constexpr (sizeof(T) == 2) return _byteswap_ushort(v);
        if constexpr (sizeof(T) == 4) return _byteswap_ulong(v);
        if constexpr (sizeof(T) == 8) return _byteswap_uint64(v);
#else
        if constexpr (sizeof(T) == 2) return __builtin_bswap16(v);
        if constexpr (sizeof(T) == 4) return __builtin_bswap32(v);
        if constexpr (sizeof(T) == 8) return __builtin_bswap64(v);
#endif
    }
}

template <class T, std::endian Order>
inline T load(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (Order != std::endian::native) v = byteswap(v);
    return v;
}

template <class T, std::endian Order>
inline void store(std::uint8_t* p, T v) noexcept {
    if constexpr (Order != std::endian::native) v = byteswap(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace bytes_detail

// ---------------------------------------------------------------- fixed places
// `p` must hold the whole width; the caller has checked it.

inline std::uint16_t load_be16(const std::uint8_t* p) noexcept { return bytes_detail::load<std::uint16_t, std::endian::big>(p); }
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept { return bytes_detail::load<std::uint32_t, std::endian::big>(p); }
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept { return bytes_detail::load<std::uint64_t, std::endian::big>(p); }
inline std::uint16_t load_le16(const std::uint8_t* p) noexcept { return bytes_detail::load<std::uint16_t, std::endian::little>(p); }
inline std::uint32_t load_le32(const std::uint8_t* p) noexcept { return bytes_detail::load<std::uint32_t, std::endian::little>(p); }
inline std::uint64_t load_le64(const std::uint8_t* p) noexcept { return bytes_detail::load<std::uint64_t, std::endian::little>(p); }

inline void store_be16(std::uint8_t* p, std::uint16_t v) noexcept { bytes_detail::store<std::uint16_t, std::endian::big>(p, v); }
inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept { bytes_detail::store<std::uint32_t, std::endian::big>(p, v); }
inline void store_be64(std::uint8_t* p, std::uint64_t v) noexcept { bytes_detail::store<std::uint64_t, std::endian::big>(p, v); }
inline void store_le16(std::uint8_t* p, std::uint16_t v) noexcept { bytes_detail::store<std::uint16_t, std::endian::little>(p, v); }
inline void store_le32(std::uint8_t* p, std::uint32_t v) noexcept { bytes_detail::store<std::uint32_t, std::endian::little>(p, v); }
inline void store_le64(std::uint8_t* p, std::uint64_t v) noexcept { bytes_detail::store<std::uint64_t, std::endian::little>(p, v); }

// Unsigned integers of 1 to 8 bytes (formats whose width is a field).
inline std::uint64_t load_be(const std::uint8_t* p, std::size_t width) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}
inline std::uint64_t load_le(const std::uint8_t* p, std::size_t width) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
}
inline void store_be(std::uint8_t* p, std::uint64_t v, std::size_t width) noexcept {
    for (std::size_t i = width; i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}
inline void store_le(std::uint8_t* p, std::uint64_t v, std::size_t width) noexcept {
    for (std::size_t i = 0; i < width; ++i) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// ---------------------------------------------------------------- reader

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const std::uint8_t> bytes, std::size_t position = 0) noexcept
        : bytes_(bytes), pos_(std::min(position, bytes.size())) {}

    std::size_t position() const noexcept { return pos_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
    bool at_end() const noexcept { return pos_ == bytes_.size(); }
    bool has(std::size_t n) const noexcept { return remaining() >= n; }
    std::span<const std::uint8_t> all() const noexcept { return bytes_; }
    std::span<const std::uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }

    // Moves to an absolute position; false (and no move) past the end.
    [[nodiscard]] bool seek(std::size_t position) noexcept {
        if (position > bytes_.size()) return false;
        pos_ = position;
        return true;
    }
    // False (and no move) when fewer than `n` bytes are left.
    [[nodiscard]] bool skip(std::size_t n) noexcept {
        if (!has(n)) return false;
        pos_ += n;
        return true;
    }
    // Moves by up to `n` bytes, stopping at the end.
    void skip_at_most(std::size_t n) noexcept { pos_ += std::min(n, remaining()); }
    void skip_to_end() noexcept { pos_ = bytes_.size(); }

    std::optional<std::span<const std::uint8_t>> read_bytes(std::size_t n) noexcept {
        if (!has(n)) return std::nullopt;
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

    std::optional<std::uint8_t> peek_u8() const noexcept {
        if (!has(1)) return std::nullopt;
        return bytes_[pos_];
    }
    std::optional<std::uint8_t> read_u8() noexcept {
        if (!has(1)) return std::nullopt;
        return bytes_[pos_++];
    }
    std::optional<std::uint16_t> read_be16() noexcept { return read<std::uint16_t, std::endian::big>(); }
    std::optional<std::uint32_t> read_be32() noexcept { return read<std::uint32_t, std::endian::big>(); }
    std::optional<std::uint64_t> read_be64() noexcept { return read<std::uint64_t, std::endian::big>(); }
    std::optional<std::uint16_t> read_le16() noexcept { return read<std::uint16_t, std::endian::little>(); }
    std::optional<std::uint32_t> read_le32() noexcept { return read<std::uint32_t, std::endian::little>(); }
    std::optional<std::uint64_t> read_le64() noexcept { return read<std::uint64_t, std::endian::little>(); }
    // 1 to 8 bytes as one unsigned integer.
    std::optional<std::uint64_t> read_be(std::size_t width) noexcept {
        if (width == 0 || width > 8 || !has(width)) return std::nullopt;
        auto v = load_be(bytes_.data() + pos_, width);
        pos_ += width;
        return v;
    }
    std::optional<std::uint64_t> read_le(std::size_t width) noexcept {
        if (width == 0 || width > 8 || !has(width)) return std::nullopt;
        auto v = load_le(bytes_.data() + pos_, width);
        pos_ += width;
        return v;
    }

private:
    template <class T, std::endian Order>
    std::optional<T> read() noexcept {
        if (!has(sizeof(T))) return std::nullopt;
        T v = bytes_detail::load<T, Order>(bytes_.data() + pos_);
        pos_ += sizeof(T);
        return v;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------- writer

class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) noexcept : out_(&out) {}

    std::vector<std::uint8_t>& buffer() const noexcept { return *out_; }
    // The offset the next byte goes to, for a later patch.
    std::size_t position() const noexcept { return out_->size(); }

    void write_u8(std::uint8_t v) { out_->push_back(v); }
    void write_be16(std::uint16_t v) { write<std::uint16_t, std::endian::big>(v); }
    void write_be32(std::uint32_t v) { write<std::uint32_t, std::endian::big>(v); }
    void write_be64(std::uint64_t v) { write<std::uint64_t, std::endian::big>(v); }
    void write_le16(std::uint16_t v) { write<std::uint16_t, std::endian::little>(v); }
    void write_le32(std::uint32_t v) { write<std::uint32_t, std::endian::little>(v); }
    void write_le64(std::uint64_t v) { write<std::uint64_t, std::endian::little>(v); }
    // The low `width` bytes of `v` (1 to 8).
    void write_be(std::uint64_t v, std::size_t width) {
        const std::size_t at = grow(width);
        store_be(out_->data() + at, v, width);
    }
    void write_le(std::uint64_t v, std::size_t width) {
        const std::size_t at = grow(width);
        store_le(out_->data() + at, v, width);
    }
    void write_bytes(std::span<const std::uint8_t> b) { out_->insert(out_->end(), b.begin(), b.end()); }
    void write_bytes(std::string_view s) { out_->insert(out_->end(), s.begin(), s.end()); }
    void write_zeros(std::size_t n) { out_->insert(out_->end(), n, std::uint8_t{0}); }

    // Overwrites a value written earlier at `at` (a length known only once
    // its content is out); false, and nothing written, when it would not fit
    // inside what was written.
    [[nodiscard]] bool patch_u8(std::size_t at, std::uint8_t v) noexcept { return patch<std::uint8_t, std::endian::big>(at, v); }
    [[nodiscard]] bool patch_be16(std::size_t at, std::uint16_t v) noexcept { return patch<std::uint16_t, std::endian::big>(at, v); }
    [[nodiscard]] bool patch_be32(std::size_t at, std::uint32_t v) noexcept { return patch<std::uint32_t, std::endian::big>(at, v); }
    [[nodiscard]] bool patch_be64(std::size_t at, std::uint64_t v) noexcept { return patch<std::uint64_t, std::endian::big>(at, v); }
    [[nodiscard]] bool patch_le16(std::size_t at, std::uint16_t v) noexcept { return patch<std::uint16_t, std::endian::little>(at, v); }
    [[nodiscard]] bool patch_le32(std::size_t at, std::uint32_t v) noexcept { return patch<std::uint32_t, std::endian::little>(at, v); }
    [[nodiscard]] bool patch_le64(std::size_t at, std::uint64_t v) noexcept { return patch<std::uint64_t, std::endian::little>(at, v); }

private:
    std::size_t grow(std::size_t n) {
        const std::size_t at = out_->size();
        out_->resize(at + n);
        return at;
    }
    template <class T, std::endian Order>
    void write(T v) {
        const std::size_t at = grow(sizeof(T));
        bytes_detail::store<T, Order>(out_->data() + at, v);
    }
    template <class T, std::endian Order>
    bool patch(std::size_t at, T v) noexcept {
        if (at > out_->size() || out_->size() - at < sizeof(T)) return false;
        bytes_detail::store<T, Order>(out_->data() + at, v);
        return true;
    }

    std::vector<std::uint8_t>* out_;
};

}  // namespace veltrani
