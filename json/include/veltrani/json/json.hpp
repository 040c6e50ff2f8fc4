// The strict JSON codec of the state files and of the JSON messages built at
// run time: a small value type, a pull reader with record helpers, and a
// writer with the two layouts (pretty: two-space indentation; compact).
//
// Writing a record (fields in declared order):
//
//     std::string write_point_json(const Point& p) {
//         json::Writer w(json::Layout::Pretty);
//         w.begin_object();
//         w.field("version", p.version);             // always written
//         w.field("lat", p.lat);                     // non-finite doubles become null
//         w.field("name", p.name);                   // std::optional: null when absent
//         w.field_if_present("owner", p.owner);      // std::optional: left out when absent
//         w.field("kind", p.kind);                   // enum with EnumTraits: its JSON name
//         w.key("steering"); write_steering(w, p.steering);   // nested record
//         w.end_object();
//         return w.take();
//     }
//
// Reading it back:
//
//     constexpr json::Field kPointFields[] = {
//         {"version", json::Presence::Defaulted},    // missing key / element: keeps the default
//         {"lat", json::Presence::Required},         // missing key or element fails
//         {"name", json::Presence::Optional},        // missing key: none; missing array element fails
//         {"owner", json::Presence::Defaulted},
//         {"kind", json::Presence::Defaulted},
//         {"steering", json::Presence::Defaulted},
//     };
//     constexpr json::RecordSpec kPoint{"Point", kPointFields};
//
//     json::Status read_point(json::Reader& in, Point& p) {   // p holds the defaults
//         return in.read_record(kPoint, [&](json::Reader& v, std::size_t field) -> json::Status {
//             switch (field) {
//                 case 0: return v.read(p.version);          // u32: JSON integer 0..2^32-1
//                 case 1: return v.read(p.lat);              // double: any number, null fails
//                 case 2: return v.read(p.name);             // optional: null reads as none
//                 case 3: return v.read(p.owner);
//                 case 4: return v.read(p.kind);             // string or {"name": null}
//                 default: return v.read_nullable(p.steering, read_steering);
//             }
//         });
//     }
//
//     Result<Point, json::Error> read_point_json(std::string_view bytes) {
//         return json::read_document_as<Point>(bytes, read_point);
//     }
//
// Unknown keys are skipped (their values must be well-formed), a known key
// given twice fails, the array form [v0, v1, ...] is accepted unless the RecordSpec
// says `allow_array = false`, and only white space may follow the document.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "veltrani/result.hpp"

namespace veltrani::json {

// Nesting limit of arrays and objects; opening level 128 fails.
inline constexpr int kMaxDepth = 127;

// ---------------------------------------------------------------------------
// Failures

enum class ErrorKind : std::uint8_t {
    Eof,                 // the input ended inside a value
    Syntax,              // not JSON: bad token, bad escape, control character in a string, ...
    InvalidUtf8,         // a string holds bytes that are not UTF-8
    TrailingCharacters,  // something other than white space after the document
    RecursionLimit,      // nested deeper than kMaxDepth
    NumberOutOfRange,    // a number beyond the range of a 64-bit float
    InvalidType,         // the value has the wrong kind (a string for a number, null for a required value, ...)
    InvalidValue,        // the right kind but not acceptable (negative or too large for the integer field)
    InvalidLength,       // an array form with too few or too many elements
    MissingField,        // a required key is missing
    DuplicateField,      // a known key occurs twice
    UnknownVariant,      // a name that no value of a closed enumeration has
    Custom,              // a record's own check
};

std::string_view error_kind_name(ErrorKind kind);

// Line and column (both from 1) of a byte of the input.
struct Position {
    std::size_t line = 1;
    std::size_t column = 1;
    bool operator==(const Position&) const = default;
};

struct Error {
    ErrorKind kind = ErrorKind::Custom;
    std::string message;  // e.g. "missing field `enabled`", without the position
    std::string field;    // the field or name involved, when there is one
    std::size_t line = 1;
    std::size_t column = 1;

    // "<message> at line <line> column <column>"
    std::string to_string() const;
};

using Status = veltrani::Result<void, Error>;

// ---------------------------------------------------------------------------
// A non-owning reference to a callable, so that record readers can pass
// lambdas without allocating. The callable must outlive the call.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
    FunctionRef(F&& f) noexcept  // NOLINT: implicit on purpose
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* obj, A... args) -> R {
              return std::invoke(*static_cast<std::remove_reference_t<F>*>(obj), std::forward<A>(args)...);
          }) {}

    R operator()(A... args) const { return call_(obj_, std::forward<A>(args)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// ---------------------------------------------------------------------------
// Enumerations: specialise EnumTraits for an enum whose ordinals are 0..N-1
// in the order of `names`.
//
//     template <> struct json::EnumTraits<Motion> {
//         static constexpr std::string_view type_name = "Motion";
//         static constexpr std::array<std::string_view, 4> names{"still", "route", "steering", "unknown"};
//         static constexpr std::optional<Motion> fallback = Motion::Unknown;  // nullopt: unknown names fail
//     };
template <class E>
struct EnumTraits;

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
    EnumTraits<E>::type_name;
    EnumTraits<E>::names;
    EnumTraits<E>::fallback;
};

// The JSON name of an enumeration value (an out-of-range ordinal gives the
// fallback's name, or the first name).
template <JsonEnum E>
std::string_view enum_name(E value) {
    const auto& names = EnumTraits<E>::names;
    const auto index = static_cast<std::size_t>(value);
    if (index < names.size()) return names[index];
    if constexpr (EnumTraits<E>::fallback.has_value()) {
        return names[static_cast<std::size_t>(*EnumTraits<E>::fallback)];
    }
    return names[0];
}

// The value named exactly `name` (case-sensitive), or the fallback, or none.
template <JsonEnum E>
std::optional<E> enum_from_name(std::string_view name) {
    const auto& names = EnumTraits<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    return EnumTraits<E>::fallback;
}

// ---------------------------------------------------------------------------
// The value type. Integers keep their kind (unsigned, negative, float) so
// that callers can tell 1 from 1.0. Objects keep their members sorted by key
// in ascending byte order, whatever the order of insertion; that is the order
// in which they are written.
class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    Value(T n) {
        if constexpr (std::is_signed_v<T>) {
            if (n < 0) v_ = static_cast<std::int64_t>(n);
            else v_ = static_cast<std::uint64_t>(n);
        } else {
            v_ = static_cast<std::uint64_t>(n);
        }
    }
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    static Value array() { return Value(Array{}); }
    static Value object() { return Value(Object{}); }

    Kind kind() const;
    bool is_null() const { return v_.index() == 0; }
    bool is_bool() const { return v_.index() == 1; }
    bool is_number() const { return v_.index() >= 2 && v_.index() <= 4; }
    bool is_integer() const { return v_.index() == 2 || v_.index() == 3; }  // written without fraction
    bool is_float() const { return v_.index() == 4; }
    bool is_string() const { return v_.index() == 5; }
    bool is_array() const { return v_.index() == 6; }
    bool is_object() const { return v_.index() == 7; }

    std::optional<bool> as_bool() const;
    // An integer that fits; floats give none.
    std::optional<std::uint64_t> as_u64() const;
    std::optional<std::int64_t> as_i64() const;
    // Any number; integers are converted.
    std::optional<double> as_f64() const;
    const std::string* as_string() const;
    const Array* as_array() const;
    Array* as_array();
    const Object* as_object() const;
    Object* as_object();

    // Member lookup; none when this is not an object or has no such key.
    const Value* find(std::string_view key) const;
    // Inserts or replaces a member; a value that is not an object becomes an
    // empty object first.
    Value& operator[](std::string_view key);
    // Appends; a value that is not an array becomes an empty array first.
    void push_back(Value v);

    bool operator==(const Value& other) const = default;

private:
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_{nullptr};
};

// ---------------------------------------------------------------------------
// Writing

enum class Layout : std::uint8_t { Pretty, Compact };

// The float form of the state files: shortest round-trip digits, ".0" on
// whole numbers up to 16 digits, "0.000ddd" down to 1e-5, else "d.ddde+X" /
// "de-X". Non-finite values give "null".
std::string format_float(double value);

// `text` as a JSON string: quotes, the short escapes, \u00xx for the other
// control characters, everything else as UTF-8. Invalid UTF-8 is written as
// U+FFFD so that the document always reads back.
std::string quote(std::string_view text);

class Writer {
public:
    explicit Writer(Layout layout = Layout::Pretty);

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // The key of the next member of the open object.
    Writer& key(std::string_view name);

    Writer& null();
    Writer& value(bool b);
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    Writer& value(T n) {
        if constexpr (std::is_signed_v<T>) {
            if (n < 0) return write_signed(static_cast<std::int64_t>(n));
        }
        return write_unsigned(static_cast<std::uint64_t>(n));
    }
    Writer& value(double d);  // non-finite: null
    Writer& value(std::string_view s);
    Writer& value(const char* s) { return value(std::string_view(s)); }
    Writer& value(const std::string& s) { return value(std::string_view(s)); }
    Writer& value(const Value& v);
    template <JsonEnum E>
    Writer& value(E e) {
        return value(enum_name(e));
    }
    // Null when absent.
    template <class T>
    Writer& value(const std::optional<T>& v) {
        if (!v) return null();
        return value(*v);
    }
    // A list of values that `value` knows.
    template <class T>
    Writer& value(const std::vector<T>& items) {
        begin_array();
        for (const auto& item : items) value(item);
        return end_array();
    }

    // key + value. A std::optional is written as null when absent.
    template <class T>
    Writer& field(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }
    Writer& field(std::string_view name, const char* v) { return field(name, std::string_view(v)); }
    // key + value, or nothing when the optional is absent.
    template <class T>
    Writer& field_if_present(std::string_view name, const std::optional<T>& v) {
        if (!v) return *this;
        key(name);
        return value(*v);
    }
    // key, then `write(*this)` writes the member's value (a nested record).
    template <class F>
    Writer& field_with(std::string_view name, F&& write) {
        key(name);
        std::forward<F>(write)(*this);
        return *this;
    }
    // A list of nested records: `write(*this, element)` per element.
    template <class T, class F>
    Writer& list_field(std::string_view name, const std::vector<T>& items, F&& write) {
        key(name);
        begin_array();
        for (const auto& item : items) write(*this, item);
        return end_array();
    }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    Writer& write_unsigned(std::uint64_t n);
    Writer& write_signed(std::int64_t n);
    void before_value();
    void open(char bracket);
    void close(char bracket);

    struct Level {
        std::size_t count = 0;
    };
    Layout layout_;
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// A whole value in the given layout (objects in key order).
std::string to_json(const Value& value, Layout layout = Layout::Compact);

// ---------------------------------------------------------------------------
// Reading

class Reader;

// How a record treats a missing field.
enum class Presence : std::uint8_t {
    Required,   // missing key fails ("missing field"); missing array element fails ("invalid length")
    Defaulted,  // missing key or trailing array element keeps the record's default
    Optional,   // missing key reads as none; a missing array element still fails ("invalid length")
};

struct Field {
    std::string_view name;
    Presence presence = Presence::Defaulted;
};

struct RecordSpec {
    std::string_view type_name;   // for messages: "expected struct <type_name> with N elements"
    std::span<const Field> fields;
    bool allow_array = true;      // records that inline another record accept only the object form
};

// One value kept as its text, to be read later (see `read_raw_value`).
struct RawValue {
    std::string text;
    Position start;  // where the text began in its input
    int depth = 0;   // nesting depth at which it stood
};

struct RawMember {
    std::string key;
    RawValue value;
};

// The first byte of the next value.
enum class Peek : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };

// Called with the reader positioned on a known field's value; `field` is its
// index in the RecordSpec. It must consume the value.
using FieldFn = FunctionRef<Status(Reader&, std::size_t)>;
// Called for a key the RecordSpec does not name; it must consume the value.
using UnknownFn = FunctionRef<Status(std::string_view, Reader&)>;

class Reader {
public:
    // A reader over one value of `text`; prefer `read_document`.
    explicit Reader(std::string_view text, Position origin = {}, int depth = 0);

    // Scalars. Integers accept JSON integers only (no fraction or exponent,
    // no sign for unsigned, within range); doubles accept any number in the
    // range of a 64-bit float; null fails for all of these.
    Status read(bool& out);
    Status read(std::uint32_t& out);
    Status read(std::uint64_t& out);
    Status read(std::int64_t& out);
    Status read(double& out);
    Status read(std::string& out);
    Status read(Value& out);  // any value; objects must not repeat a key
    template <JsonEnum E>
    Status read(E& out) {
        std::size_t index = 0;
        constexpr auto& names = EnumTraits<E>::names;
        std::optional<std::size_t> fallback;
        if constexpr (EnumTraits<E>::fallback.has_value()) {
            fallback = static_cast<std::size_t>(*EnumTraits<E>::fallback);
        }
        auto st = read_variant(EnumTraits<E>::type_name, std::span<const std::string_view>(names.data(), names.size()),
                               fallback, index);
        if (st) out = static_cast<E>(index);
        return st;
    }
    // null reads as none; otherwise the value's own form.
    template <class T>
    Status read(std::optional<T>& out) {
        if (consume_null()) {
            out.reset();
            return {};
        }
        T v{};
        auto st = read(v);
        if (st) out = std::move(v);
        return st;
    }
    // A JSON array of values that `read` knows.
    template <class T>
    Status read(std::vector<T>& out) {
        std::vector<T> items;
        auto st = read_array([&](Reader& r) -> Status {
            T v{};
            auto s = r.read(v);
            if (s) items.push_back(std::move(v));
            return s;
        });
        if (st) out = std::move(items);
        return st;
    }
    // A JSON array of nested records: `each(reader, element)` reads one.
    template <class T, class F>
    Status read_list(std::vector<T>& out, F&& each) {
        std::vector<T> items;
        auto st = read_array([&](Reader& r) -> Status {
            T v{};
            auto s = each(r, v);
            if (s) items.push_back(std::move(v));
            return s;
        });
        if (st) out = std::move(items);
        return st;
    }
    // null reads as none, anything else through `read_one(reader, T&)`.
    template <class T, class F>
    Status read_nullable(std::optional<T>& out, F&& read_one) {
        if (consume_null()) {
            out.reset();
            return {};
        }
        T v{};
        auto st = read_one(*this, v);
        if (st) out = std::move(v);
        return st;
    }

    // The enumeration rule: a string holding a name, or an object with
    // exactly one key whose value is null. An unmatched name gives
    // `fallback`, or fails with "unknown variant" when there is none.
    Status read_variant(std::string_view type_name, std::span<const std::string_view> names,
                        std::optional<std::size_t> fallback, std::size_t& index);

    // A record in object form (or array form when the RecordSpec allows it):
    // known keys go to `on_field`, unknown ones to `on_unknown` (default:
    // skipped), repeated known keys fail, missing Required fields fail.
    Status read_record(const RecordSpec& spec, FieldFn on_field);
    Status read_record(const RecordSpec& spec, FieldFn on_field, UnknownFn on_unknown);

    // Lower-level walks. `each` must consume the element / member value.
    Status read_array(FunctionRef<Status(Reader&)> each);
    Status read_object(FunctionRef<Status(std::string_view key, Reader&)> each);

    // Consumes one well-formed value and drops it.
    Status skip();
    // Consumes one well-formed value and keeps its text.
    Status read_raw(RawValue& out);

    // Consumes a null and says so; leaves anything else in place.
    bool consume_null();
    Peek peek();

    // Where the next value starts / where the last consumed byte stood.
    Position next_position();
    Position position() const;

    // An error at the next value (or the end).
    Error error(ErrorKind kind, std::string message, std::string field = {});
    Status fail(ErrorKind kind, std::string message, std::string field = {}) {
        return veltrani::err(error(kind, std::move(message), std::move(field)));
    }

    // For read_document: white space, then the end.
    Status finish();

private:
    friend struct ReaderAccess;
    std::string_view text_;
    std::size_t pos_ = 0;
    Position origin_;
    int depth_ = 0;
};

// Reads members set aside earlier (in their order of arrival) as the record
// `spec`, with the same rules as `Reader::read_record`; unknown keys are
// dropped. `end` is where a missing field is reported.
Status read_record_members(const RecordSpec& spec, std::span<const RawMember> members, Position end,
                           FieldFn on_field);

// Reads a value kept by `Reader::read_raw`; positions in failures are those of
// the original input.
Status read_raw_value(const RawValue& raw, FunctionRef<Status(Reader&)> fn);

// The whole input holds one document: optional white space, the value read by
// `fn`, optional white space. Anything after it fails ("trailing characters").
Status read_document(std::string_view input, FunctionRef<Status(Reader&)> fn);

// The same into a fresh T (default-constructed: the record's defaults); the
// caller never sees a partly read record.
template <class T, class F>
veltrani::Result<T, Error> read_document_as(std::string_view input, F&& fn) {
    T out{};
    auto st = read_document(input, [&](Reader& r) -> Status { return fn(r, out); });
    if (!st) return veltrani::err(std::move(st).error());
    return out;
}

// Parses any JSON document into a Value (strict rules; a repeated key fails).
veltrani::Result<Value, Error> parse(std::string_view input);

}  // namespace veltrani::json
