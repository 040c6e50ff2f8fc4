// The in-memory property-list value that every device protocol carries:
// array, dictionary, boolean, data, date, real, integer, string and uid.
// There is no null kind. Dictionaries keep insertion order; a repeated insert
// keeps the first position and takes the later value; removal moves the last
// entry into the gap. Values own their contents: copying copies deeply,
// moving is cheap and never throws.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace handlet {

using ByteSpan = std::span<const std::uint8_t>;

class PlistValue;
struct PlistEntry;

using PlistArray = std::vector<PlistValue>;
using PlistData = std::vector<std::uint8_t>;

enum class PlistKind : std::uint8_t { Array, Dictionary, Boolean, Data, Date, Real, Integer, String, Uid };

// "array", "dictionary", "boolean", "data", "date", "real", "integer", "string", "uid".
std::string_view plist_kind_name(PlistKind kind);

// A whole number anywhere in -2^63 .. 2^64-1. It reads as unsigned when it is
// not negative and as signed when it is negative; equality is by value, so a
// 5 read from a signed field equals a 5 read from an unsigned one.
class PlistInteger {
public:
    constexpr PlistInteger() = default;
    static constexpr PlistInteger from_unsigned(std::uint64_t v) { return PlistInteger(v, false); }
    static constexpr PlistInteger from_signed(std::int64_t v) {
        return PlistInteger(static_cast<std::uint64_t>(v), v < 0);
    }

    constexpr bool is_negative() const { return negative_; }
    // The value when it is not negative.
    constexpr std::optional<std::uint64_t> as_unsigned() const {
        if (negative_) return std::nullopt;
        return bits_;
    }
    // The value when it fits a signed 64-bit integer.
    constexpr std::optional<std::int64_t> as_signed() const {
        if (negative_ || bits_ <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(bits_);
        return std::nullopt;
    }
    // Two's-complement bits (the binary form's 8-byte field for negatives).
    constexpr std::uint64_t raw_bits() const { return bits_; }

    std::string to_string() const;  // decimal, "-" when negative

    constexpr bool operator==(const PlistInteger&) const = default;

private:
    constexpr PlistInteger(std::uint64_t bits, bool negative) : bits_(bits), negative_(negative) {}
    std::uint64_t bits_ = 0;
    bool negative_ = false;
};

// A point in time, kept as the binary form keeps it: seconds (possibly
// fractional) since 2001-01-01T00:00:00Z. Equality is numeric.
class PlistDate {
public:
    static constexpr double kAppleEpochUnixSeconds = 978307200.0;

    constexpr PlistDate() = default;
    static constexpr PlistDate from_apple_seconds(double s) { return PlistDate(s); }
    static constexpr PlistDate from_unix_seconds(double s) { return PlistDate(s - kAppleEpochUnixSeconds); }
    static PlistDate from_unix_nanos(std::int64_t ns);
    static PlistDate from_system_clock(std::chrono::system_clock::time_point t);

    constexpr double apple_seconds() const { return seconds_; }
    constexpr double unix_seconds() const { return seconds_ + kAppleEpochUnixSeconds; }
    // None when the date is not finite or lies outside the 64-bit nanosecond range.
    std::optional<std::int64_t> unix_nanos() const;

    // The XML property-list date form, "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole
    // seconds rounded down). Never fails; a non-finite date gives the epoch,
    // and dates outside the years 0000 to 9999 are clamped to them.
    std::string to_xml_text() const;
    // Reads the XML date form (also accepting the shortened forms
    // "YYYY", "YYYY-MM", ... up to seconds, all ending in "Z").
    static std::optional<PlistDate> parse_xml_text(std::string_view text);

    constexpr bool operator==(const PlistDate&) const = default;

private:
    constexpr explicit PlistDate(double s) : seconds_(s) {}
    double seconds_ = 0.0;
};

// An object reference of the binary form (keyed archives).
struct PlistUid {
    std::uint64_t value = 0;
    constexpr bool operator==(const PlistUid&) const = default;
};

// Insertion-ordered dictionary with unique, byte-exact text keys.
class PlistDictionary {
public:
    using const_iterator = std::vector<PlistEntry>::const_iterator;

    PlistDictionary();
    // Entries are inserted in order under the repeated-key rule.
    PlistDictionary(std::initializer_list<PlistEntry> entries);
    PlistDictionary(const PlistDictionary& other);
    PlistDictionary(PlistDictionary&& other) noexcept;
    PlistDictionary& operator=(const PlistDictionary& other);
    PlistDictionary& operator=(PlistDictionary&& other) noexcept;
    ~PlistDictionary();

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    void clear() noexcept;

    // Inserts or replaces. A present key keeps its position and its stored
    // key text; its earlier value is handed back.
    std::optional<PlistValue> insert(std::string key, PlistValue value);
    // Chaining form of insert for building requests:
    //   PlistDictionary{}.set("Label", label).set("Request", "StartService")
    PlistDictionary& set(std::string key, PlistValue value) &;
    PlistDictionary&& set(std::string key, PlistValue value) &&;

    const PlistValue* get(std::string_view key) const;
    PlistValue* get(std::string_view key);
    bool contains(std::string_view key) const;

    // Removes the entry; the last entry moves into its position.
    std::optional<PlistValue> remove(std::string_view key);

    // Typed lookups: none/nullptr when the key is absent or of another kind.
    const std::string* get_string(std::string_view key) const;
    const PlistDictionary* get_dict(std::string_view key) const;
    const PlistArray* get_array(std::string_view key) const;
    const PlistData* get_data(std::string_view key) const;
    std::optional<bool> get_bool(std::string_view key) const;
    std::optional<std::uint64_t> get_uint(std::string_view key) const;
    std::optional<std::int64_t> get_int(std::string_view key) const;
    std::optional<double> get_real(std::string_view key) const;

    // Entries in order. Keys are not mutable in place; values are, by index.
    const_iterator begin() const noexcept;
    const_iterator end() const noexcept;
    const std::vector<PlistEntry>& entries() const noexcept;
    const PlistEntry& entry(std::size_t index) const;
    PlistValue& value_at(std::size_t index);

    // Keys that a reader met more than once in this dictionary (the entry
    // holds the later value). Record decoders refuse a declared key listed
    // here. Ordinary inserts never add to it; equality ignores it.
    const std::vector<std::string>& repeated_keys() const noexcept;
    void mark_repeated(std::string_view key);

    friend bool operator==(const PlistDictionary& a, const PlistDictionary& b);

private:
    struct Index;
    void reindex();
    std::optional<std::size_t> find(std::string_view key) const;

    std::vector<PlistEntry> entries_;
    std::unique_ptr<Index> index_;                   // built once the dictionary grows past a few entries
    std::unique_ptr<std::vector<std::string>> repeated_;  // rare: only when a reader saw a repeated key
};

class PlistValue {
public:
    // Alternatives in the order of PlistKind.
    using Storage = std::variant<PlistArray, PlistDictionary, bool, PlistData, PlistDate, double, PlistInteger,
                                 std::string, PlistUid>;

    // An empty dictionary, the usual start of a request.
    PlistValue() : v_(std::in_place_type<PlistDictionary>) {}
    PlistValue(bool b) : v_(std::in_place_type<bool>, b) {}
    template <class T>
        requires(std::integral<T> && !std::same_as<T, bool>)
    PlistValue(T n)
        : v_(std::in_place_type<PlistInteger>,
             std::is_signed_v<T> ? PlistInteger::from_signed(static_cast<std::int64_t>(n))
                                 : PlistInteger::from_unsigned(static_cast<std::uint64_t>(n))) {}
    template <class T>
        requires std::floating_point<T>
    PlistValue(T r) : v_(std::in_place_type<double>, static_cast<double>(r)) {}
    PlistValue(const char* s) : v_(std::in_place_type<std::string>, s) {}
    PlistValue(std::string s) : v_(std::in_place_type<std::string>, std::move(s)) {}
    PlistValue(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
    PlistValue(PlistInteger n) : v_(std::in_place_type<PlistInteger>, n) {}
    PlistValue(PlistDate d) : v_(std::in_place_type<PlistDate>, d) {}
    PlistValue(PlistUid u) : v_(std::in_place_type<PlistUid>, u) {}
    PlistValue(PlistData d) : v_(std::in_place_type<PlistData>, std::move(d)) {}
    PlistValue(PlistArray a) : v_(std::in_place_type<PlistArray>, std::move(a)) {}
    PlistValue(PlistDictionary d) : v_(std::in_place_type<PlistDictionary>, std::move(d)) {}

    static PlistValue data(ByteSpan bytes) { return PlistValue(PlistData(bytes.begin(), bytes.end())); }
    static PlistValue uid(std::uint64_t value) { return PlistValue(PlistUid{value}); }

    PlistKind kind() const noexcept { return static_cast<PlistKind>(v_.index()); }
    bool is(PlistKind k) const noexcept { return kind() == k; }

    const PlistArray* as_array() const { return std::get_if<PlistArray>(&v_); }
    PlistArray* as_array() { return std::get_if<PlistArray>(&v_); }
    const PlistDictionary* as_dict() const { return std::get_if<PlistDictionary>(&v_); }
    PlistDictionary* as_dict() { return std::get_if<PlistDictionary>(&v_); }
    const PlistData* as_data() const { return std::get_if<PlistData>(&v_); }
    PlistData* as_data() { return std::get_if<PlistData>(&v_); }
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    std::string* as_string() { return std::get_if<std::string>(&v_); }
    std::optional<bool> as_bool() const;
    std::optional<PlistDate> as_date() const;
    std::optional<double> as_real() const;
    std::optional<PlistInteger> as_integer() const;
    // An integer that is not negative.
    std::optional<std::uint64_t> as_uint() const;
    // An integer that fits a signed 64-bit integer.
    std::optional<std::int64_t> as_int() const;
    std::optional<std::uint64_t> as_uid() const;

    // Dictionary lookup; nullptr for an absent key or a value of another kind.
    const PlistValue* get(std::string_view key) const;
    PlistValue* get(std::string_view key);

    const Storage& storage() const noexcept { return v_; }
    Storage& storage() noexcept { return v_; }

    // Deep equality (compare_plist_values).
    friend bool operator==(const PlistValue& a, const PlistValue& b);

private:
    Storage v_;
};

struct PlistEntry {
    std::string key;
    PlistValue value;
};

// --- helpers used throughout the device-protocol library ---

PlistValue make_plist_text(std::string_view text);
PlistValue clone_to_plist_text(const std::string& text);
const PlistValue* get_plist_key(const PlistDictionary& dict, std::string_view key);
// Behaves as get_plist_key on a dictionary; none for every other kind.
const PlistValue* get_plist_dictionary_key(const PlistValue& value, std::string_view key);
std::optional<PlistValue> remove_plist_key(PlistDictionary& dict, std::string_view key);

// Same kind and equal: arrays element-wise in order, dictionaries by entries
// whatever their order, integers over their full range, reals numerically
// (a NaN equals nothing), dates and uids by value, data and text byte for byte.
bool compare_plist_values(const PlistValue& a, const PlistValue& b);
bool compare_plist_dictionaries(const PlistDictionary& a, const PlistDictionary& b);

PlistDictionary clone_plist_dictionary(const PlistDictionary& dict);
std::optional<PlistValue> clone_optional_plist_value(const PlistValue* value);
std::unordered_map<std::string, PlistValue> plist_dictionary_to_map(const PlistDictionary& dict);

// The key/value texts of an AFC file-information reply. Each text ends in a
// zero byte; empty values keep their place (only the empty piece after the
// last terminator is dropped), invalid UTF-8 becomes U+FFFD, a trailing key
// without a value is ignored and a repeated key keeps its last value.
std::unordered_map<std::string, std::string> collect_afc_info_map(ByteSpan payload);

// --- inline definitions that need both classes complete ---

inline PlistDictionary&& PlistDictionary::set(std::string key, PlistValue value) && {
    insert(std::move(key), std::move(value));
    return std::move(*this);
}
inline PlistDictionary& PlistDictionary::set(std::string key, PlistValue value) & {
    insert(std::move(key), std::move(value));
    return *this;
}

}  // namespace handlet
