/*
 * Translates between property-list values and OPACK, a compact binary form in which a leading tag
 * byte gives the type and often the length or the value too. Decoding runs through Reader, which
 * picks a branch by tag and calls itself for the contents of arrays and dictionaries, passing the
 * depth down. Encoding walks the value the same way and appends to the caller's vector, taking the
 * shortest form it knows. Integers and lengths are little-endian, while reals are big-endian, and
 * both sides must keep to that.
 */
#include "handlet/rpairing/opack.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "veltrani/bytes.hpp"
#include "veltrani/platform/fatal.hpp"
#include "veltrani/utf8.hpp"

namespace handlet {
namespace {

using Bytes = std::span<const std::uint8_t>;
using veltrani::err;

// Closes an open-ended array or dictionary. It never begins a value, so it cannot be confused with
// a following item.
constexpr std::uint8_t kTerminator = 0x03;

// Also used when a one-byte number or length is missing, and when the input ends where an item or
// a terminator should stand.
OpackError eof_tag() { return OpackError{OpackErrorKind::Truncated, "unexpected EOF while reading OPACK tag"}; }
OpackError eof_bytes(std::uint64_t count) {
    return OpackError{OpackErrorKind::Truncated, "unexpected EOF while reading " + std::to_string(count) + " bytes"};
}

// Decodes from a ByteReader it only refers to, so that reader must outlive it. The position moves
// on even when decoding fails, and read_opack_value decides whether its caller sees the move.
class Reader {
public:
    explicit Reader(veltrani::ByteReader& in) : in_(in) {}

    // Reads one complete value, starting at its tag. depth is the number of containers around it,
    // 0 for the outermost value.
    OpackResult value(std::size_t depth) {
        const auto next_tag = in_.read_u8();
        if (!next_tag) return err(eof_tag());
        const std::uint8_t tag = *next_tag;
        if (tag == 0x01) return PlistValue(true);
        if (tag == 0x02) return PlistValue(false);
        // An ordinary closing 03 is consumed by more() and does not get here. This catches one out
        // of place: in E1 41 61 03 the dictionary promises one pair, but after the key "a" comes a
        // terminator where the value should be.
        if (tag == kTerminator) return err(OpackError{OpackErrorKind::Terminator, "unexpected OPACK terminator"});
        // Small numbers live in the tag itself: 08 is 0 and 2F is 39.
        if (tag >= 0x08 && tag <= 0x2F) return PlistValue(PlistInteger::from_unsigned(tag - 0x08u));
        switch (tag) {
            case 0x30: {
                const auto v = in_.read_u8();
                if (!v) return err(eof_tag());
                return PlistValue(PlistInteger::from_unsigned(*v));
            }
            case 0x32:
            case 0x33: {
                const std::size_t w = tag == 0x32 ? 4 : 8;
                const auto v = in_.read_le(w);
                if (!v) return err(eof_bytes(w));
                return PlistValue(PlistInteger::from_unsigned(*v));
            }
            case 0x35: {
                const auto bits = in_.read_be32();
                if (!bits) return err(eof_bytes(4));
                // Widening a float to a double is exact, so no precision is lost.
                return PlistValue(static_cast<double>(std::bit_cast<float>(*bits)));
            }
            case 0x36: {
                const auto bits = in_.read_be64();
                if (!bits) return err(eof_bytes(8));
                return PlistValue(std::bit_cast<double>(*bits));
            }
            default:
                break;
        }
        if (tag >= 0x40 && tag <= 0x64) return string(tag);
        if (tag >= 0x70 && tag <= 0x94) return data(tag);
        if (tag >= 0xD0 && tag <= 0xDF) return array(tag, depth);
        if (tag >= 0xE0 && tag <= 0xEF) return dictionary(tag, depth);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", tag);
        return err(OpackError{OpackErrorKind::UnsupportedTag, "unsupported OPACK tag: 0x" + std::string(hex)});
    }

private:
    // The content length of a text (base 0x40) or byte string (base 0x70).
    veltrani::Result<std::uint64_t, OpackError> length(std::uint8_t tag, std::uint8_t base) {
        // Up to 32 bytes the length is part of the tag: 45 with base 40 means 5 bytes. Above that
        // the tag gives the width of a length field: 62 gives w = 2, and 93 with base 70 gives w =
        // 4.
        if (tag <= base + 0x20) return std::uint64_t{tag} - base;
        const std::size_t w = std::size_t{1} << (tag - base - 0x21);  // 1, 2, 4, 8
        if (w == 1) {
            const auto v = in_.read_u8();
            if (!v) return err(eof_tag());
            return std::uint64_t{*v};
        }
        const auto v = in_.read_le(w);
        if (!v) return err(eof_bytes(w));
        return *v;
    }

    veltrani::Result<Bytes, OpackError> content(std::uint8_t tag, std::uint8_t base) {
        auto n = length(tag, base);
        if (!n) return err(std::move(n).error());
        // Compared against what is left, so a huge length neither overflows
        // nor allocates.
        if (*n > in_.remaining()) return err(eof_bytes(*n));
        // After the check above this read has enough bytes, so its result is used without a test.
        // The span views the input and owns nothing.
        return *in_.read_bytes(static_cast<std::size_t>(*n));
    }

    OpackResult string(std::uint8_t tag) {
        auto bytes = content(tag, 0x40);
        if (!bytes) return err(std::move(bytes).error());
        // Gives the length of the leading part that is valid UTF-8. If it falls short of the
        // whole, it is also the offset of the first bad byte, counted from the start of the text
        // and not of the payload.
        const std::size_t valid = veltrani::utf8::valid_prefix(*bytes);
        if (valid != bytes->size()) {
            return err(OpackError{OpackErrorKind::InvalidUtf8,
                                  "invalid UTF-8 string in OPACK payload: invalid UTF-8 sequence at byte " +
                                      std::to_string(valid)});
        }
        return PlistValue(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }

    OpackResult data(std::uint8_t tag) {
        auto bytes = content(tag, 0x70);
        if (!bytes) return err(std::move(bytes).error());
        return PlistValue::data(*bytes);
    }

    // Counted containers hold at most 14 items; open-ended ones end at 03.
    // Either way true when another item follows.
    veltrani::Result<bool, OpackError> more(bool open, std::size_t& left) {
        if (!open) {
            if (left == 0) return false;
            --left;
            return true;
        }
        // Only peeks, because a byte other than the terminator is the tag of the next item and
        // value() still has to read it.
        const auto next = in_.peek_u8();
        if (!next) return err(eof_tag());
        if (*next == kTerminator) {
            in_.skip_at_most(1);
            return false;
        }
        return true;
    }

    static OpackError too_deep() {
        return OpackError{OpackErrorKind::TooDeep,
                          "OPACK nesting deeper than " + std::to_string(kMaxOpackDepth) + " levels"};
    }

    OpackResult array(std::uint8_t tag, std::size_t depth) {
        // The outermost container arrives with depth 0, so exactly kMaxOpackDepth nested
        // containers are accepted and the next one is refused. This bounds the recursion, whatever
        // the input holds.
        if (depth >= kMaxOpackDepth) return err(too_deep());
        const bool open = tag == 0xDF;
        // The low half of the tag is the count: D2 announces two items and D0 an empty array. DF
        // is not a count of 15 but the open-ended form.
        std::size_t left = open ? 0 : tag - 0xD0u;
        PlistArray items;
        for (;;) {
            auto next = more(open, left);
            if (!next) return err(std::move(next).error());
            if (!*next) break;
            auto v = value(depth + 1);
            if (!v) return v;
            items.push_back(std::move(v).value());
        }
        return PlistValue(std::move(items));
    }

    OpackResult dictionary(std::uint8_t tag, std::size_t depth) {
        if (depth >= kMaxOpackDepth) return err(too_deep());
        const bool open = tag == 0xEF;
        // The count is in pairs, so E2 is followed by four values. In the open form a terminator
        // is looked for only before a key, never between a key and its value.
        std::size_t left = open ? 0 : tag - 0xE0u;
        PlistDictionary dict;
        for (;;) {
            auto next = more(open, left);
            if (!next) return err(std::move(next).error());
            if (!*next) break;
            // A key is read as a value of whatever type, and the text test comes afterwards. A key
            // that is itself malformed therefore reports its own error and not KeyNotText.
            auto key = value(depth + 1);
            if (!key) return key;
            auto* text = key->as_string();
            if (!text) return err(OpackError{OpackErrorKind::KeyNotText, "dictionary key is not a string"});
            auto v = value(depth + 1);
            if (!v) return v;
            dict.insert(std::move(*text), std::move(v).value());
        }
        return PlistValue(std::move(dict));
    }

    veltrani::ByteReader& in_;
};

// Texts (base 0x40, long tags 0x61..0x64) and byte strings (0x70, 0x91..0x94).
void put_sized(std::vector<std::uint8_t>& out, std::uint8_t base, std::uint8_t long_base, const std::uint8_t* p,
               std::size_t n) {
    // The tag with the length inside reaches to base + 32. So 32 bytes of text start with 60, 33
    // bytes with 61 21, and 300 bytes with 62 2C 01. Reader::length undoes the same steps, and the
    // two must change together.
    if (n <= 32) {
        out.push_back(static_cast<std::uint8_t>(base + n));
    } else if (n <= 0xFF) {
        out.push_back(long_base);
        veltrani::ByteWriter(out).write_le(n, 1);
    } else if (n <= 0xFFFF) {
        out.push_back(long_base + 1);
        veltrani::ByteWriter(out).write_le(n, 2);
    } else if (n <= 0xFFFFFFFFu) {
        out.push_back(long_base + 2);
        veltrani::ByteWriter(out).write_le(n, 4);
    } else {
        out.push_back(long_base + 3);
        veltrani::ByteWriter(out).write_le(n, 8);
    }
    out.insert(out.end(), p, p + n);
}

void put_text(std::vector<std::uint8_t>& out, const std::string& s) {
    put_sized(out, 0x40, 0x61, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Tells whether v survives the trip through a float unchanged: 0.5 does, 0.1 does not. NaN is sent
// to the eight-byte form, since it never equals itself and its bits might not survive narrowing.
// Infinity has an exact float form and must be let through before the range test would refuse it.
bool fits_single(double v) {
    if (std::isnan(v)) return false;
    if (std::isinf(v)) return true;
    if (std::fabs(v) > static_cast<double>(FLT_MAX)) return false;  // the narrowing would be undefined
    return static_cast<double>(static_cast<float>(v)) == v;
}

OpackError no_form(const char* what) { return OpackError{OpackErrorKind::NoOpackForm, what}; }

}  // namespace

// Reads one value at pos and leaves what follows alone, so a caller can take several values in a
// row. pos moves past the value only on success. After an error it still points at the start of
// the failed value.
OpackResult read_opack_value(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    veltrani::ByteReader in(bytes, pos);
    auto v = Reader(in).value(0);
    if (v) pos = in.position();
    return v;
}

// Here the value must fill the whole input, and bytes left over are an error.
OpackResult decode_opack(std::span<const std::uint8_t> bytes) {
    std::size_t pos = 0;
    auto v = read_opack_value(bytes, pos);
    if (!v) return v;
    if (pos != bytes.size()) {
        return err(OpackError{OpackErrorKind::TrailingBytes,
                              "unexpected trailing bytes after OPACK payload: " + std::to_string(bytes.size() - pos)});
    }
    return v;
}

// Appends to out without clearing it. On an error the bytes written so far stay there: an array of
// 1 and a date fails but leaves D2 09 behind, so the caller must discard them.
veltrani::Result<void, OpackError> try_encode_opack(const PlistValue& value, std::vector<std::uint8_t>& out) {
    switch (value.kind()) {
        case PlistKind::Boolean:
            out.push_back(*value.as_bool() ? 0x01 : 0x02);
            return {};
        case PlistKind::Integer: {
            const auto v = value.as_integer()->as_unsigned();
            if (!v) return err(no_form("a negative integer has no OPACK form"));
            // 39 is the last number that fits in the tag, as 2F. 40 takes two bytes, 30 28.
            if (*v < 40) {
                out.push_back(static_cast<std::uint8_t>(0x08 + *v));
            } else if (*v <= 0xFF) {
                out.push_back(0x30);
                veltrani::ByteWriter(out).write_le(*v, 1);
            } else if (*v <= 0xFFFFFFFFu) {
                out.push_back(0x32);
                veltrani::ByteWriter(out).write_le(*v, 4);
            } else {
                out.push_back(0x33);
                veltrani::ByteWriter(out).write_le(*v, 8);
            }
            return {};
        }
        case PlistKind::Real: {
            const double v = *value.as_real();
            // The four-byte form is chosen only when it loses nothing. 0.5 becomes 35 3F 00 00 00,
            // and 0.1 takes the eight-byte form.
            if (fits_single(v)) {
                out.push_back(0x35);
                veltrani::ByteWriter(out).write_be32(std::bit_cast<std::uint32_t>(static_cast<float>(v)));
            } else {
                out.push_back(0x36);
                veltrani::ByteWriter(out).write_be64(std::bit_cast<std::uint64_t>(v));
            }
            return {};
        }
        case PlistKind::String:
            put_text(out, *value.as_string());
            return {};
        case PlistKind::Data: {
            const auto& d = *value.as_data();
            put_sized(out, 0x70, 0x91, d.data(), d.size());
            return {};
        }
        case PlistKind::Array: {
            const auto& items = *value.as_array();
            // 14 items still fit in the tag as DE. A count of 15 would give DF, which marks the
            // open form, so from 15 on the array is written open and closed with a terminator.
            const bool open = items.size() >= 15;
            out.push_back(open ? 0xDF : static_cast<std::uint8_t>(0xD0 + items.size()));
            for (const auto& item : items) {
                if (auto r = try_encode_opack(item, out); !r) return r;
            }
            if (open) out.push_back(kTerminator);
            return {};
        }
        case PlistKind::Dictionary: {
            const auto& dict = *value.as_dict();
            // The same limit as for arrays, counted in pairs.
            const bool open = dict.size() >= 15;
            out.push_back(open ? 0xEF : static_cast<std::uint8_t>(0xE0 + dict.size()));
            for (const auto& entry : dict) {
                // Keys go straight through put_text, so they meet the reader's demand that a key
                // is text.
                put_text(out, entry.key);
                if (auto r = try_encode_opack(entry.value, out); !r) return r;
            }
            if (open) out.push_back(kTerminator);
            return {};
        }
        case PlistKind::Date:
            return err(no_form("a date has no OPACK form"));
        case PlistKind::Uid:
            return err(no_form("a uid has no OPACK form"));
    }
    return err(no_form("unknown value kind"));
}

// For values known to have an OPACK form, since a negative integer, date or uid anywhere inside is
// fatal. Use try_encode_opack where such a value can turn up and the error should be handled.
void encode_opack(const PlistValue& value, std::vector<std::uint8_t>& out) {
    if (auto r = try_encode_opack(value, out); !r) {
        veltrani::platform::fatal("encode_opack: " + r.error().message);
    }
}

std::vector<std::uint8_t> opack_to_bytes(const PlistValue& value) {
    std::vector<std::uint8_t> out;
    encode_opack(value, out);
    return out;
}

}  // namespace handlet
