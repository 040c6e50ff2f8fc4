/*
 * Implements an in-memory property-list value, its dates and its dictionary. A dictionary keeps
 * its entries in a vector, and lookups go through find(), which scans that vector while it is
 * small and uses a hash index of positions once one has been built. Code that adds, moves or drops
 * entries therefore has to keep the index in step. Dates are held as seconds from 2001-01-01 UTC
 * and converted to Unix time or to text by day arithmetic that needs no time-zone data. Comparison
 * walks two values in parallel, and the closing helpers copy dictionaries or build plain maps.
 */
#include "handlet/plist/value.hpp"

#include <cmath>
#include <cstdio>
#include <functional>

#include "text_util.hpp"

namespace handlet {

std::string_view plist_kind_name(PlistKind kind) {
    switch (kind) {
        case PlistKind::Array: return "array";
        case PlistKind::Dictionary: return "dictionary";
        case PlistKind::Boolean: return "boolean";
        case PlistKind::Data: return "data";
        case PlistKind::Date: return "date";
        case PlistKind::Real: return "real";
        case PlistKind::Integer: return "integer";
        case PlistKind::String: return "string";
        case PlistKind::Uid: return "uid";
    }
    // Reached only if kind holds a number outside the enumerators, so the function still returns
    // something printable.
    return "value";
}

// The flag decides how the same 64 bits are read. With all bits set the text is "-1" when
// negative_ is true and "18446744073709551615" when it is not.
std::string PlistInteger::to_string() const {
    if (!negative_) return std::to_string(bits_);
    return std::to_string(static_cast<std::int64_t>(bits_));
}

// ------------------------------------------------------------------ dates

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the previous year, which puts the leap day
    // at the very end of a year and keeps it out of the month arithmetic.
    y -= m <= 2;
    // An era is 400 years. Integer division truncates toward zero, so negative years are shifted
    // first to round down: year -1 gives (-1 - 399) / 400 = -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March, which is 0. For 1 January the shifted month is 10, so
    // (153 * 10 + 2) / 5 gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. Check:
    // 1970-01-01 has era 4 and doe 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, using the same eras and the same years starting in March.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days passed so far out of doe before dividing by 365. The last term matters
    // on the final day of an era: 146096 becomes 145999, which still gives year 399 and not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0, so 10 and 11 are January and February. Day 306 gives mp 10,
    // then d = 1 and m = 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted with the year before, so they get their calendar year back
    // here.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

PlistDate PlistDate::from_unix_nanos(std::int64_t ns) {
    std::int64_t s = ns / 1'000'000'000;
    std::int64_t frac = ns % 1'000'000'000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For ns =
    // -1 this turns 0 s and -1 ns into -1 s and 999999999 ns.
    if (frac < 0) {
        frac += 1'000'000'000;
        s -= 1;
    }
    // The epoch shift is done on whole seconds as integers. Converting the full nanosecond count
    // to double first would round it before the subtraction.
    return PlistDate(static_cast<double>(s - 978307200) + static_cast<double>(frac) / 1e9);
}

PlistDate PlistDate::from_system_clock(std::chrono::system_clock::time_point t) {
    return from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Returns nothing for a date that is not finite or does not fit into 64-bit nanoseconds, so
// callers must handle both cases as an absent time.
std::optional<std::int64_t> PlistDate::unix_nanos() const {
    if (!std::isfinite(seconds_)) return std::nullopt;
    // floor keeps frac from being negative on either side of the epoch: -0.25 splits into -1 and
    // 0.75.
    const double whole = std::floor(seconds_);
    const double frac = seconds_ - whole;
    const double unix_whole = whole + kAppleEpochUnixSeconds;
    // A signed 64-bit count of nanoseconds ends near 9.223e9 seconds. Stopping at 9.2e9 leaves
    // room for the fraction, so neither the product nor the sum below can overflow.
    if (unix_whole < -9.2e9 || unix_whole > 9.2e9) return std::nullopt;
    std::int64_t ns = static_cast<std::int64_t>(unix_whole) * 1'000'000'000;
    // Rounding can yield a full 1000000000, which the addition simply carries into the next
    // second.
    ns += static_cast<std::int64_t>(std::llround(frac * 1e9));
    return ns;
}

// Writes whole seconds in UTC and drops any fraction. The result is always a date, even when the
// stored number is not finite.
std::string PlistDate::to_xml_text() const {
    double unix = seconds_ + kAppleEpochUnixSeconds;
    // NaN and infinities would pass through or defeat the range checks and make the integer cast
    // undefined, so they are written as 1970-01-01T00:00:00Z.
    if (!std::isfinite(unix)) unix = 0;
    // The text form has four-digit years: dates beyond them (nonsense from a
    // damaged file) are clamped so the text still reads back as a date.
    const double lowest = static_cast<double>(days_from_civil(0, 1, 1) * 86400);
    const double highest = static_cast<double>(days_from_civil(9999, 12, 31) * 86400 + 86399);
    if (unix < lowest) unix = lowest;
    if (unix > highest) unix = highest;
    // Rounds down, not toward zero. Half a second before 1970 becomes -1, which the next steps
    // split into day -1 and second 86399, giving 1969-12-31T23:59:59Z.
    const std::int64_t secs = static_cast<std::int64_t>(std::floor(unix));
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m, d,
                  static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                  static_cast<unsigned>(rem % 60));
    return buf;
}

// Accepts a four-digit year followed by as many of the further fields as are present, in order,
// and a closing Z. "2001-02Z" reads as midnight on 1 February 2001. Fractions and zone offsets are
// refused.
std::optional<PlistDate> PlistDate::parse_xml_text(std::string_view t) {
    std::size_t i = 0;
    // Reads exactly n digits. The position and the output change only on success, so a failed read
    // leaves the field's default alone.
    auto digits = [&](std::size_t n, unsigned& out) {
        if (i + n > t.size()) return false;
        unsigned v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = t[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        i += n;
        out = v;
        return true;
    };
    unsigned year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    if (!digits(4, year)) return std::nullopt;
    // Returns 1 when the field was read, 0 when the separator is not there, and -1 when the
    // separator is there but its digits are not. The last case is an error; an absent separator
    // just ends the list of fields.
    auto part = [&](char sep, std::size_t n, unsigned& out) {
        if (i < t.size() && t[i] == sep) {
            ++i;
            return digits(n, out) ? 1 : -1;
        }
        return 0;
    };
    int r = part('-', 2, month);
    if (r < 0) return std::nullopt;
    // Once a field is absent r stays 0 and the later fields are not tried, so an hour cannot
    // follow a missing day.
    if (r > 0 && (r = part('-', 2, day)) < 0) return std::nullopt;
    if (r > 0 && (r = part('T', 2, hour)) < 0) return std::nullopt;
    if (r > 0 && (r = part(':', 2, minute)) < 0) return std::nullopt;
    if (r > 0 && (r = part(':', 2, second)) < 0) return std::nullopt;
    // Exactly one character may remain, and it must be the Z.
    if (i + 1 != t.size() || t[i] != 'Z') return std::nullopt;
    // Second 60 is let through for leap seconds and rolls over in the sum below: 23:59:60 on 31
    // December becomes 00:00:00 on 1 January.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    const std::int64_t days = days_from_civil(year, month, day);
    const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
    return PlistDate(static_cast<double>(secs - 978307200));
}

// ------------------------------------------------------------- dictionary

namespace {
// Up to 16 entries are searched by a plain scan; adding the 17th builds the index.
constexpr std::size_t kIndexThreshold = 16;
}

namespace {
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace

// Maps each key to its position in entries_. It holds its own copies of the keys, so it survives
// reallocation of the vector, but a position goes stale as soon as an entry moves.
struct PlistDictionary::Index {
    // Transparent, so that lookups by string_view allocate nothing.
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> map;
};

PlistDictionary::PlistDictionary() = default;
// Goes through insert, so a key listed twice keeps its first position and takes the last value.
PlistDictionary::PlistDictionary(std::initializer_list<PlistEntry> entries) {
    for (const PlistEntry& e : entries) insert(e.key, e.value);
}
// The index is rebuilt for the new object and not shared, and only when the source had one.
PlistDictionary::PlistDictionary(const PlistDictionary& other) : entries_(other.entries_) {
    if (other.repeated_) repeated_ = std::make_unique<std::vector<std::string>>(*other.repeated_);
    if (other.index_) reindex();
}
PlistDictionary::PlistDictionary(PlistDictionary&& other) noexcept = default;
PlistDictionary& PlistDictionary::operator=(const PlistDictionary& other) {
    if (this != &other) {
        // The copy is completed before anything here is replaced. If copying throws, this
        // dictionary is unchanged, and a source nested inside this dictionary is read before its
        // storage goes away.
        PlistDictionary copy(other);
        *this = std::move(copy);
    }
    return *this;
}
PlistDictionary& PlistDictionary::operator=(PlistDictionary&& other) noexcept = default;
// Defined here and not in the class because destroying the owned index needs the complete Index
// type.
PlistDictionary::~PlistDictionary() = default;

std::size_t PlistDictionary::size() const noexcept { return entries_.size(); }
bool PlistDictionary::empty() const noexcept { return entries_.empty(); }
void PlistDictionary::clear() noexcept {
    entries_.clear();
    index_.reset();
    repeated_.reset();
}

// Builds the new index aside and installs it last, so a failed allocation leaves the previous
// state in place.
void PlistDictionary::reindex() {
    auto index = std::make_unique<Index>();
    index->map.reserve(entries_.size() * 2);
    for (std::size_t i = 0; i < entries_.size(); ++i) index->map.emplace(entries_[i].key, i);
    index_ = std::move(index);
}

// Returns a position in entries_, valid until the next insertion, removal or clear.
std::optional<std::size_t> PlistDictionary::find(std::string_view key) const {
    if (index_) {
        auto it = index_->map.find(key);
        if (it == index_->map.end()) return std::nullopt;
        return it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].key == key) return i;
    return std::nullopt;
}

// Returns the value that was replaced, or nothing if the key is new. Callers use this to detect
// duplicates. A replaced entry keeps its place in the order.
std::optional<PlistValue> PlistDictionary::insert(std::string key, PlistValue value) {
    if (auto i = find(key)) {
        std::swap(entries_[*i].value, value);
        return std::optional<PlistValue>(std::move(value));
    }
    entries_.push_back(PlistEntry{std::move(key), std::move(value)});
    // The key argument was moved from above, so the index has to take its key from the stored
    // entry.
    if (index_) index_->map.emplace(entries_.back().key, entries_.size() - 1);
    else if (entries_.size() > kIndexThreshold) reindex();
    return std::nullopt;
}

// The pointer refers into entries_, so adding or removing entries may invalidate it.
const PlistValue* PlistDictionary::get(std::string_view key) const {
    auto i = find(key);
    return i ? &entries_[*i].value : nullptr;
}
PlistValue* PlistDictionary::get(std::string_view key) {
    auto i = find(key);
    return i ? &entries_[*i].value : nullptr;
}
bool PlistDictionary::contains(std::string_view key) const { return find(key).has_value(); }

// Fills the gap with the last entry instead of shifting the rest, so order is not preserved:
// removing a from a, b, c leaves c, b.
std::optional<PlistValue> PlistDictionary::remove(std::string_view key) {
    auto found = find(key);
    if (!found) return std::nullopt;
    const std::size_t i = *found;
    // Must come before the entry is overwritten, while its key can still be read.
    if (index_) index_->map.erase(entries_[i].key);
    PlistValue out = std::move(entries_[i].value);
    const std::size_t last = entries_.size() - 1;
    // When the removed entry is itself the last one, this block would move it onto itself and put
    // its erased key back into the index.
    if (i != last) {
        entries_[i] = std::move(entries_[last]);
        if (index_) index_->map[entries_[i].key] = i;
    }
    entries_.pop_back();
    return std::optional<PlistValue>(std::move(out));
}

// This and the typed getters below give null or nothing both for a missing key and for a value of
// another kind. Use contains() to tell the two apart.
const std::string* PlistDictionary::get_string(std::string_view key) const {
    const PlistValue* v = get(key);
    return v ? v->as_string() : nullptr;
}
const PlistDictionary* PlistDictionary::get_dict(std::string_view key) const {
    const PlistValue* v = get(key);
    return v ? v->as_dict() : nullptr;
}
const PlistArray* PlistDictionary::get_array(std::string_view key) const {
    const PlistValue* v = get(key);
    return v ? v->as_array() : nullptr;
}
const PlistData* PlistDictionary::get_data(std::string_view key) const {
    const PlistValue* v = get(key);
    return v ? v->as_data() : nullptr;
}
std::optional<bool> PlistDictionary::get_bool(std::string_view key) const {
    const PlistValue* v = get(key);
    return v ? v->as_bool() : std::nullopt;
}
std::optional<std::uint64_t> PlistDictionary::get_uint(std::string_view key) const {
    const PlistValue* v = get(key);
    return v ? v->as_uint() : std::nullopt;
}
std::optional<std::int64_t> PlistDictionary::get_int(std::string_view key) const {
    const PlistValue* v = get(key);
    return v ? v->as_int() : std::nullopt;
}
// No conversion takes place: a key holding the integer 1 yields nothing here.
std::optional<double> PlistDictionary::get_real(std::string_view key) const {
    const PlistValue* v = get(key);
    return v ? v->as_real() : std::nullopt;
}

PlistDictionary::const_iterator PlistDictionary::begin() const noexcept { return entries_.begin(); }
PlistDictionary::const_iterator PlistDictionary::end() const noexcept { return entries_.end(); }
const std::vector<PlistEntry>& PlistDictionary::entries() const noexcept { return entries_; }
const PlistEntry& PlistDictionary::entry(std::size_t index) const { return entries_.at(index); }
// Exposes the value but not the key, so callers cannot put the index out of step. An index past
// the end throws.
PlistValue& PlistDictionary::value_at(std::size_t index) { return entries_.at(index).value; }

// The list is allocated only once a key has been marked, so a shared empty vector stands in for it
// until then.
const std::vector<std::string>& PlistDictionary::repeated_keys() const noexcept {
    static const std::vector<std::string> none;
    return repeated_ ? *repeated_ : none;
}
// Records a key at most once, however often it recurs. The XML reader calls this when insert hands
// back a replaced value.
void PlistDictionary::mark_repeated(std::string_view key) {
    if (!repeated_) repeated_ = std::make_unique<std::vector<std::string>>();
    for (const std::string& k : *repeated_)
        if (k == key) return;
    repeated_->emplace_back(key);
}

bool operator==(const PlistDictionary& a, const PlistDictionary& b) { return compare_plist_dictionaries(a, b); }

// ------------------------------------------------------------------ value

std::optional<bool> PlistValue::as_bool() const {
    if (auto p = std::get_if<bool>(&v_)) return *p;
    return std::nullopt;
}
std::optional<PlistDate> PlistValue::as_date() const {
    if (auto p = std::get_if<PlistDate>(&v_)) return *p;
    return std::nullopt;
}
std::optional<double> PlistValue::as_real() const {
    if (auto p = std::get_if<double>(&v_)) return *p;
    return std::nullopt;
}
std::optional<PlistInteger> PlistValue::as_integer() const {
    if (auto p = std::get_if<PlistInteger>(&v_)) return *p;
    return std::nullopt;
}
std::optional<std::uint64_t> PlistValue::as_uint() const {
    if (auto p = std::get_if<PlistInteger>(&v_)) return p->as_unsigned();
    return std::nullopt;
}
std::optional<std::int64_t> PlistValue::as_int() const {
    if (auto p = std::get_if<PlistInteger>(&v_)) return p->as_signed();
    return std::nullopt;
}
std::optional<std::uint64_t> PlistValue::as_uid() const {
    if (auto p = std::get_if<PlistUid>(&v_)) return p->value;
    return std::nullopt;
}
const PlistValue* PlistValue::get(std::string_view key) const {
    const PlistDictionary* d = as_dict();
    return d ? d->get(key) : nullptr;
}
PlistValue* PlistValue::get(std::string_view key) {
    PlistDictionary* d = as_dict();
    return d ? d->get(key) : nullptr;
}

bool operator==(const PlistValue& a, const PlistValue& b) { return compare_plist_values(a, b); }

// ---------------------------------------------------------------- helpers

PlistValue make_plist_text(std::string_view text) { return PlistValue(std::string(text)); }
PlistValue clone_to_plist_text(const std::string& text) { return PlistValue(std::string(text)); }
const PlistValue* get_plist_key(const PlistDictionary& dict, std::string_view key) { return dict.get(key); }
const PlistValue* get_plist_dictionary_key(const PlistValue& value, std::string_view key) { return value.get(key); }
std::optional<PlistValue> remove_plist_key(PlistDictionary& dict, std::string_view key) { return dict.remove(key); }

bool compare_plist_values(const PlistValue& a, const PlistValue& b) {
    // Equal kinds are what make the dereferences below valid. It also means that integer 1 and
    // real 1.0 are different values.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case PlistKind::Array: {
            const PlistArray& x = *a.as_array();
            const PlistArray& y = *b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!compare_plist_values(x[i], y[i])) return false;
            return true;
        }
        case PlistKind::Dictionary: return compare_plist_dictionaries(*a.as_dict(), *b.as_dict());
        case PlistKind::Boolean: return *a.as_bool() == *b.as_bool();
        case PlistKind::Data: return *a.as_data() == *b.as_data();
        case PlistKind::Date: return *a.as_date() == *b.as_date();
        // Ordinary floating-point equality, so a tree containing NaN does not equal its own copy.
        case PlistKind::Real: return *a.as_real() == *b.as_real();
        case PlistKind::Integer: return *a.as_integer() == *b.as_integer();
        case PlistKind::String: return *a.as_string() == *b.as_string();
        case PlistKind::Uid: return *a.as_uid() == *b.as_uid();
    }
    return false;
}

// Entry order and the record of repeated keys play no part. Keys are unique within a dictionary,
// so equal sizes plus a match for each key of a are enough.
bool compare_plist_dictionaries(const PlistDictionary& a, const PlistDictionary& b) {
    if (a.size() != b.size()) return false;
    for (const PlistEntry& e : a) {
        const PlistValue* other = b.get(e.key);
        if (!other || !compare_plist_values(e.value, *other)) return false;
    }
    return true;
}

PlistDictionary clone_plist_dictionary(const PlistDictionary& dict) { return dict; }

std::optional<PlistValue> clone_optional_plist_value(const PlistValue* value) {
    if (!value) return std::nullopt;
    return *value;
}

// The result has no defined order, and the record of repeated keys is not carried over.
std::unordered_map<std::string, PlistValue> plist_dictionary_to_map(const PlistDictionary& dict) {
    std::unordered_map<std::string, PlistValue> out;
    out.reserve(dict.size());
    for (const PlistEntry& e : dict) out.insert_or_assign(e.key, e.value);
    return out;
}

// Splits the payload at zero bytes and pairs the pieces as key, value, key, value. Invalid UTF-8
// is replaced, not refused.
std::unordered_map<std::string, std::string> collect_afc_info_map(ByteSpan payload) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Runs one step past the last byte so that a final text without a terminator is collected too;
    // the size test comes first and keeps that step from reading the byte.
    for (std::size_t i = 0; i <= payload.size(); ++i) {
        if (i == payload.size() || payload[i] == 0) {
            pieces.push_back(detail::utf8_lossy(payload.subspan(start, i - start)));
            start = i + 1;
        }
    }
    // A terminated last text leaves one empty piece behind its terminator.
    if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
    std::unordered_map<std::string, std::string> out;
    // A last key without a value is dropped, and a later duplicate key wins. The bytes "a", 0,
    // "b", 0 give the pieces a, b and an empty one, which was removed above, leaving a = b.
    for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) out.insert_or_assign(std::move(pieces[i]), std::move(pieces[i + 1]));
    return out;
}

}  // namespace handlet
