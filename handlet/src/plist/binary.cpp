// The binary property-list form: "bplist00", objects, an offset table and a
// 32-byte trailer. The reader trusts nothing: every offset, count, size and
// reference is checked against the buffer, nesting is bounded, and the work
// of expanding shared objects is bounded by the input's size.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "handlet/plist/codec.hpp"
#include "text_util.hpp"
#include "veltrani/bytes.hpp"

namespace handlet {

namespace {

using veltrani::load_be;
using veltrani::load_be16;
using veltrani::load_be32;
using veltrani::load_be64;
using veltrani::store_be;

// read() checks the trailer and sets the sizes and bounds that all other methods rely on, then
// object() follows references down from the top object. offset_of() and have() guard each place
// that is read, and spend() limits the total work. Object content must end before the offset
// table.
class BinaryReader {
public:
    explicit BinaryReader(ByteSpan b) : b_(b) {
        // Shared objects may be referenced many times; cap the total of what
        // is built so that a small file cannot expand without bound.
        budget_ = 64 * static_cast<std::uint64_t>(b.size()) + 65536;
    }

    PlistResult<PlistValue> read() {
        // Header plus trailer. This must come first, or the memcmp could read past the end and the
        // subtraction of 32 could wrap.
        if (b_.size() < 8 + 32) return veltrani::err(fail("binary property list too short", 0));
        if (std::memcmp(b_.data(), "bplist00", 8) != 0) return veltrani::err(fail("not a binary property list", 0));
        const std::size_t t = b_.size() - 32;
        // The first six trailer bytes are not looked at. Two one-byte widths follow, then three
        // big-endian 64-bit numbers at 8, 16 and 24.
        offset_size_ = b_[t + 6];
        ref_size_ = b_[t + 7];
        const std::uint64_t num_objects = load_be64(b_.data() + t + 8);
        const std::uint64_t top = load_be64(b_.data() + t + 16);
        const std::uint64_t table = load_be64(b_.data() + t + 24);
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
            return veltrani::err(fail("invalid trailer sizes", t));
        if (num_objects == 0 || top >= num_objects) return veltrani::err(fail("invalid object count or top object", t));
        // Keeping table at or below t also means that t - table in the next check cannot wrap.
        if (table < 8 || table > t) return veltrani::err(fail("offset table outside the buffer", t));
        // Divides because num_objects * offset_size_ could overflow. With 10 bytes of table and
        // 2-byte offsets, 5 objects pass and 6 fail. offset_of() relies on this to index the table
        // without another bounds check.
        if (num_objects > (t - table) / offset_size_) return veltrani::err(fail("offset table outside the buffer", t));
        num_objects_ = num_objects;
        table_ = static_cast<std::size_t>(table);
        objects_end_ = table_;
        return object(top, 0);
    }

private:
    PlistError fail(std::string msg, std::size_t pos) { return PlistError::reader(std::move(msg), pos); }

    // A refused cost leaves the budget as it was. A 100-byte input starts with 64 * 100 + 65536 =
    // 71936 units, enough for 2248 objects at the flat 32 each.
    bool spend(std::uint64_t cost) {
        if (cost > budget_) return false;
        budget_ -= cost;
        return true;
    }

    // Where object `ref` starts.
    PlistResult<std::size_t> offset_of(std::uint64_t ref) {
        if (ref >= num_objects_) return veltrani::err(fail("object reference out of range", table_));
        const std::size_t at = table_ + static_cast<std::size_t>(ref) * offset_size_;
        const std::uint64_t off = load_be(b_.data() + at, offset_size_);
        // Offsets may not point into the header or the table. The upper bound also guarantees that
        // the marker byte can be read, so object() reads it without calling have().
        if (off < 8 || off >= objects_end_) return veltrani::err(fail("object offset outside the buffer", at));
        return static_cast<std::size_t>(off);
    }

    // Compares by subtraction because n may be any 64-bit value from the input and at + n could
    // wrap. The first test keeps the subtraction from going below zero.
    bool have(std::size_t at, std::uint64_t n) const { return at <= objects_end_ && n <= objects_end_ - at; }

    // The count in a marker's low nibble, or the integer object after it.
    PlistResult<std::uint64_t> count(std::size_t& at, std::uint8_t info) {
        // 0 to 14 is the count itself; 15 means that an integer object follows the marker.
        if (info != 0x0F) return static_cast<std::uint64_t>(info);
        if (!have(at, 1)) return veltrani::err(fail("truncated count", at));
        const std::uint8_t m = b_[at];
        if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return veltrani::err(fail("invalid count marker", at));
        // The low nibble is a power of two, so the count takes 1, 2, 4 or 8 bytes.
        const std::size_t n = std::size_t{1} << (m & 0x0F);
        if (!have(at + 1, n)) return veltrani::err(fail("truncated count", at));
        const std::uint64_t v = load_be(b_.data() + at + 1, n);
        // Moves the caller's position to the first payload byte. After marker 0xAF, the bytes 0x10
        // 0x14 give a count of 20 and move it by 2.
        at += 1 + n;
        return v;
    }

    // Decodes the object again at each reference to it, with no cache, so the budget is charged
    // per visit and not per stored object.
    PlistResult<PlistValue> object(std::uint64_t ref, std::size_t depth) {
        // A container that refers back to itself is not detected as such; the depth and budget
        // limits are what end it.
        if (depth > kMaxPlistDepth) return veltrani::err(fail("nesting too deep", table_));
        if (!spend(32)) return veltrani::err(fail("property list expands beyond its size bound", table_));
        auto off = offset_of(ref);
        if (!off) return veltrani::err(std::move(off).error());
        std::size_t at = *off;
        const std::uint8_t marker = b_[at];
        // Errors name the marker's position, while at moves on through the payload.
        const std::size_t marker_at = at;
        ++at;
        // Marker 0x53, for example, is type 5 with info 3: a single-byte string of length 3.
        const std::uint8_t type = marker >> 4, info = marker & 0x0F;
        switch (type) {
            case 0x0:
                if (marker == 0x08) return PlistValue(false);
                if (marker == 0x09) return PlistValue(true);
                return veltrani::err(fail("unsupported object (null or fill)", marker_at));
            case 0x1: {
                if (info > 4) return veltrani::err(fail("invalid integer size", marker_at));
                const std::size_t n = std::size_t{1} << info;
                if (!have(at, n)) return veltrani::err(fail("truncated integer", marker_at));
                // Widths up to 4 bytes are unsigned and 8 bytes are signed: a single 0xFF is 255,
                // while eight of them are -1. BinaryWriter picks its widths to match.
                if (n <= 4) return PlistValue(PlistInteger::from_unsigned(load_be(b_.data() + at, n)));
                if (n == 8) return PlistValue(PlistInteger::from_signed(static_cast<std::int64_t>(load_be64(b_.data() + at))));
                // 16 bytes, signed: only values within -2^63 .. 2^64-1 fit.
                const std::uint64_t hi = load_be64(b_.data() + at), lo = load_be64(b_.data() + at + 8);
                if (hi == 0) return PlistValue(PlistInteger::from_unsigned(lo));
                // All ones above a set top bit is plain sign extension, so lo alone holds the
                // value. Without the test on lo, a number below -2^63 would come out as a wrong
                // one that fits.
                if (hi == ~std::uint64_t{0} && (lo >> 63) == 1)
                    return PlistValue(PlistInteger::from_signed(static_cast<std::int64_t>(lo)));
                return veltrani::err(fail("integer out of range", marker_at));
            }
            case 0x2: {
                if (info == 2) {
                    if (!have(at, 4)) return veltrani::err(fail("truncated real", marker_at));
                    return PlistValue(static_cast<double>(std::bit_cast<float>(load_be32(b_.data() + at))));
                }
                if (info == 3) {
                    if (!have(at, 8)) return veltrani::err(fail("truncated real", marker_at));
                    return PlistValue(std::bit_cast<double>(load_be64(b_.data() + at)));
                }
                return veltrani::err(fail("invalid real size", marker_at));
            }
            case 0x3: {
                if (marker != 0x33 || !have(at, 8)) return veltrani::err(fail("invalid date", marker_at));
                const double s = std::bit_cast<double>(load_be64(b_.data() + at));
                // NaN and the infinities are stopped here, before the conversion to a date.
                if (!std::isfinite(s)) return veltrani::err(fail("date is not finite", marker_at));
                return PlistValue(PlistDate::from_apple_seconds(s));
            }
            case 0x4: {
                auto n = count(at, info);
                if (!n) return veltrani::err(std::move(n).error());
                if (!have(at, *n)) return veltrani::err(fail("data outside the buffer", marker_at));
                // The payload is copied at each reference, so its size is charged on top of the
                // flat 32.
                if (!spend(*n)) return veltrani::err(fail("property list expands beyond its size bound", marker_at));
                return PlistValue(PlistData(b_.begin() + at, b_.begin() + at + *n));
            }
            case 0x5: {
                auto n = count(at, info);
                if (!n) return veltrani::err(std::move(n).error());
                if (!have(at, *n)) return veltrani::err(fail("string outside the buffer", marker_at));
                // A byte above 0x7F becomes two bytes of UTF-8, hence twice the count. The have()
                // check has already bounded *n, so the product cannot wrap.
                if (!spend(*n * 2)) return veltrani::err(fail("property list expands beyond its size bound", marker_at));
                std::string s;
                s.reserve(*n);
                // Single-byte strings: bytes above 0x7F are taken as Latin-1.
                for (std::size_t i = 0; i < *n; ++i) detail::append_utf8(s, b_[at + i]);
                return PlistValue(std::move(s));
            }
            case 0x6: {
                auto n = count(at, info);
                if (!n) return veltrani::err(std::move(n).error());
                // The count is in 16-bit units. The division comes first so that *n * 2 cannot
                // wrap on a huge count.
                if (*n > objects_end_ / 2 || !have(at, *n * 2))
                    return veltrani::err(fail("string outside the buffer", marker_at));
                // Three bytes per unit is the worst case: a single unit needs at most three in
                // UTF-8, and a surrogate pair needs four for two units.
                if (!spend(*n * 3)) return veltrani::err(fail("property list expands beyond its size bound", marker_at));
                std::string s;
                s.reserve(*n * 2);
                for (std::size_t i = 0; i < *n; ++i) {
                    char32_t u = static_cast<char32_t>(load_be16(b_.data() + at + 2 * i));
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        if (i + 1 >= *n) return veltrani::err(fail("unpaired surrogate in string", marker_at));
                        const char32_t lo = static_cast<char32_t>(load_be16(b_.data() + at + 2 * (i + 1)));
                        if (lo < 0xDC00 || lo > 0xDFFF) return veltrani::err(fail("unpaired surrogate in string", marker_at));
                        // 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                        // Steps over the low half, which would otherwise be met on the next round
                        // and refused as unpaired.
                        ++i;
                    } else if (u >= 0xDC00 && u <= 0xDFFF) {
                        return veltrani::err(fail("unpaired surrogate in string", marker_at));
                    }
                    detail::append_utf8(s, u);
                }
                return PlistValue(std::move(s));
            }
            case 0x8: {
                // The low nibble holds the width less one, so 0x80 is followed by one byte.
                const std::size_t n = std::size_t{info} + 1;
                if (n > 8) return veltrani::err(fail("uid too wide", marker_at));
                if (!have(at, n)) return veltrani::err(fail("truncated uid", marker_at));
                return PlistValue(PlistUid{load_be(b_.data() + at, n)});
            }
            case 0xA:
            case 0xC: {  // arrays, and sets read as arrays
                auto n = count(at, info);
                if (!n) return veltrani::err(std::move(n).error());
                // The division guards the product in have() against wrapping. ref_size_ is at
                // least 1 once read() has checked it.
                if (*n > objects_end_ / ref_size_ || !have(at, *n * ref_size_))
                    return veltrani::err(fail("array outside the buffer", marker_at));
                // Every element costs budget; refuse before reserving room for them.
                if (*n > budget_ / 32) return veltrani::err(fail("property list expands beyond its size bound", marker_at));
                PlistArray items;
                items.reserve(static_cast<std::size_t>(*n));
                for (std::uint64_t i = 0; i < *n; ++i) {
                    auto item = object(load_be(b_.data() + at + i * ref_size_, ref_size_), depth + 1);
                    if (!item) return veltrani::err(std::move(item).error());
                    items.push_back(std::move(item).value());
                }
                return PlistValue(std::move(items));
            }
            case 0xD: {
                auto n = count(at, info);
                if (!n) return veltrani::err(std::move(n).error());
                if (*n > objects_end_ / (2 * ref_size_) || !have(at, *n * 2 * ref_size_))
                    return veltrani::err(fail("dictionary outside the buffer", marker_at));
                PlistDictionary dict;
                // All key references come first, then all value references in the same order. With
                // 3 entries and 1-byte references, keys are at 0 to 2 and values at 3 to 5.
                const std::size_t values_at = at + static_cast<std::size_t>(*n) * ref_size_;
                for (std::uint64_t i = 0; i < *n; ++i) {
                    auto key = object(load_be(b_.data() + at + i * ref_size_, ref_size_), depth + 1);
                    if (!key) return veltrani::err(std::move(key).error());
                    // k points into key, so key must stay alive until the text has been moved out
                    // below.
                    std::string* k = key->as_string();
                    if (!k) return veltrani::err(fail("dictionary key is not a string", marker_at));
                    auto value = object(load_be(b_.data() + values_at + i * ref_size_, ref_size_), depth + 1);
                    if (!value) return veltrani::err(std::move(value).error());
                    // The copy must be made before the move in the next line, because
                    // mark_repeated() still needs the text.
                    std::string key_text = *k;
                    if (dict.insert(std::move(*k), std::move(value).value())) dict.mark_repeated(key_text);
                }
                return PlistValue(std::move(dict));
            }
            default: return veltrani::err(fail("unknown object type", marker_at));
        }
    }

    ByteSpan b_;
    // Both are between 1 and 8 once read() has accepted the trailer.
    std::size_t offset_size_ = 0, ref_size_ = 0;
    std::uint64_t num_objects_ = 0;
    std::size_t table_ = 0, objects_end_ = 0;
    std::uint64_t budget_ = 0;
};

// ------------------------------------------------------------------ writer

std::size_t bytes_for(std::uint64_t v) {
    // Gives only 1, 2, 4 or 8; write_uint() depends on the result being a power of two. 255 takes
    // 1 byte and 256 takes 2.
    if (v <= 0xFF) return 1;
    if (v <= 0xFFFF) return 2;
    if (v <= 0xFFFFFFFFull) return 4;
    return 8;
}

// Works in two passes. count_objects() finds the number of objects, which fixes the reference
// width before any container is written; emit() then writes the objects depth first and notes
// their offsets, and write() adds the table and trailer. Both passes must visit the same objects.
// offsets_ is not cleared, so an instance serves one write().
class BinaryWriter {
public:
    std::vector<std::uint8_t> write(const PlistValue& root) {
        std::size_t count = 0;
        count_objects(root, count);
        // The width comes from the count, which is above every reference, so each reference fits.
        ref_size_ = bytes_for(count);
        out_.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
        offsets_.reserve(count);
        next_ref_ = 0;
        emit(root);
        const std::uint64_t table = out_.size();
        // The table starts after the last object, so a width that holds its position holds every
        // object offset too.
        const std::size_t offset_size = bytes_for(table);
        for (std::uint64_t off : offsets_) w_.write_be(off, offset_size);
        // Six unused bytes, two widths and three 64-bit numbers make up the 32 bytes that
        // BinaryReader takes from the end.
        for (int i = 0; i < 6; ++i) out_.push_back(0);
        out_.push_back(static_cast<std::uint8_t>(offset_size));
        out_.push_back(static_cast<std::uint8_t>(ref_size_));
        w_.write_be64(offsets_.size());
        // The root is emitted first, so the top object's reference is 0.
        w_.write_be64(0);
        w_.write_be64(table);
        // The move is written out because a member, unlike a local variable, would be copied on
        // return.
        return std::move(out_);
    }

private:
    // Equal values are not shared: each occurrence counts again, just as emit() writes it again.
    static void count_objects(const PlistValue& v, std::size_t& n) {
        ++n;
        if (auto a = v.as_array()) {
            for (const PlistValue& x : *a) count_objects(x, n);
        } else if (auto d = v.as_dict()) {
            for (const PlistEntry& e : *d) {
                // The key, which emit() writes as a string object of its own.
                ++n;
                count_objects(e.value, n);
            }
        }
    }

    void marker(std::uint8_t type, std::uint64_t n) {
        // 15 itself needs the long form, since that nibble announces a separate count. An array of
        // 14 starts with 0xAE, one of 20 with 0xAF 0x10 0x14.
        if (n < 15) {
            out_.push_back(static_cast<std::uint8_t>((type << 4) | n));
        } else {
            out_.push_back(static_cast<std::uint8_t>((type << 4) | 0x0F));
            write_uint(n);
        }
    }

    void write_uint(std::uint64_t v) {
        const std::size_t n = bytes_for(v);
        if (n == 8 && (v >> 63)) {
            // 2^63 .. 2^64-1 need the 16-byte signed form.
            out_.push_back(0x14);
            w_.write_be64(0);
            w_.write_be64(v);
            return;
        }
        // The trailing zero count turns the width into its power of two: 300 takes 2 bytes and is
        // written as 0x11 0x01 0x2C.
        out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(n)));
        w_.write_be(v, n);
    }

    // Writes `v` as the next object, then its children; gives its reference.
    std::uint64_t emit(const PlistValue& v) {
        // Taken before any child is emitted, so a container's number is lower than those of its
        // contents.
        const std::uint64_t ref = next_ref_++;
        if (offsets_.size() <= ref) offsets_.resize(ref + 1);
        offsets_[ref] = out_.size();
        switch (v.kind()) {
            case PlistKind::Boolean: out_.push_back(*v.as_bool() ? 0x09 : 0x08); break;
            case PlistKind::Integer: {
                const PlistInteger i = *v.as_integer();
                // Negative values use the full 8 bytes even when small, because the reader takes
                // shorter integers as unsigned.
                if (i.is_negative()) {
                    out_.push_back(0x13);
                    w_.write_be64(i.raw_bits());
                } else {
                    write_uint(i.raw_bits());
                }
                break;
            }
            case PlistKind::Real:
                out_.push_back(0x23);
                w_.write_be64(std::bit_cast<std::uint64_t>(*v.as_real()));
                break;
            case PlistKind::Date:
                out_.push_back(0x33);
                w_.write_be64(std::bit_cast<std::uint64_t>(v.as_date()->apple_seconds()));
                break;
            case PlistKind::Data: {
                const PlistData& d = *v.as_data();
                marker(0x4, d.size());
                out_.insert(out_.end(), d.begin(), d.end());
                break;
            }
            case PlistKind::String: write_string(*v.as_string()); break;
            case PlistKind::Uid: {
                const std::uint64_t u = *v.as_uid();
                const std::size_t n = bytes_for(u);
                // Stores the width less one: a uid of 300 is written as 0x81 0x01 0x2C.
                out_.push_back(static_cast<std::uint8_t>(0x80 | (n - 1)));
                w_.write_be(u, n);
                break;
            }
            case PlistKind::Array: {
                const PlistArray& a = *v.as_array();
                marker(0xA, a.size());
                const std::size_t refs_at = out_.size();
                // Room for the references is set aside first, because they must directly follow
                // the marker while the children's numbers are known only once each is emitted. The
                // position is kept as an index, since out_ may be reallocated as the children are
                // appended.
                out_.resize(out_.size() + a.size() * ref_size_);
                for (std::size_t i = 0; i < a.size(); ++i) patch_ref(refs_at + i * ref_size_, emit(a[i]));
                break;
            }
            case PlistKind::Dictionary: {
                const PlistDictionary& d = *v.as_dict();
                marker(0xD, d.size());
                const std::size_t refs_at = out_.size();
                out_.resize(out_.size() + d.size() * 2 * ref_size_);
                std::size_t i = 0;
                for (const PlistEntry& e : d) {
                    // Keys and values are numbered alternately as they are emitted, yet their
                    // references go into two separate runs, the values d.size() slots after the
                    // keys.
                    patch_ref(refs_at + i * ref_size_, emit(PlistValue(e.key)));
                    patch_ref(refs_at + (d.size() + i) * ref_size_, emit(e.value));
                    ++i;
                }
                break;
            }
        }
        return ref;
    }

    void patch_ref(std::size_t at, std::uint64_t ref) {
        store_be(out_.data() + at, ref, ref_size_);
    }

    void write_string(const std::string& s) {
        // One byte above 0x7F sends the whole string to the UTF-16 form, because the reader would
        // take such bytes in the single-byte form as Latin-1.
        bool ascii = true;
        for (unsigned char c : s)
            if (c >= 0x80) ascii = false;
        if (ascii) {
            marker(0x5, s.size());
            out_.insert(out_.end(), s.begin(), s.end());
            return;
        }
        std::vector<std::uint16_t> units;
        units.reserve(s.size());
        for (std::size_t i = 0; i < s.size();) {
            // Moves i past the code point it reads; the loop has no step of its own.
            const char32_t cp = detail::next_code_point(s, i);
            if (cp >= 0x10000) {
                // U+1F600 less 0x10000 is 0xF600: the top ten bits, 0x3D, give 0xD83D and the low
                // ten, 0x200, give 0xDE00.
                units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                units.push_back(static_cast<std::uint16_t>(cp));
            }
        }
        // The count is in 16-bit units, not bytes or code points, so the units are gathered before
        // the marker is written.
        marker(0x6, units.size());
        for (std::uint16_t u : units) w_.write_be16(u);
    }

    std::vector<std::uint8_t> out_;
    // Appends to out_ itself, so its calls and direct push_back() calls can be mixed and the bytes
    // stay in order. It must be declared after out_.
    veltrani::ByteWriter w_{out_};
    // Indexed by reference: entry n is where object n starts, which is the order the offset table
    // needs.
    std::vector<std::uint64_t> offsets_;
    std::size_t ref_size_ = 1;
    std::uint64_t next_ref_ = 0;
};

}  // namespace

PlistResult<PlistValue> parse_plist_binary(ByteSpan bytes) { return BinaryReader(bytes).read(); }

std::vector<std::uint8_t> encode_plist_binary(const PlistValue& value) { return BinaryWriter().write(value); }

}  // namespace handlet
