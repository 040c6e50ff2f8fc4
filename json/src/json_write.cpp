// Writing: the float form, string escaping, the two layouts and the value type.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "veltrani/utf8.hpp"
#include "veltrani/json/json.hpp"

namespace veltrani::json {

// Rebuilds the number from its shortest digits and a decimal exponent, choosing among four layouts
// by where the point falls. For 12.34, to_chars gives 1.234e+01, so digits is 1234, k is 2 and n
// is 4, and the point goes after the second digit.
std::string format_float(double value) {
    // JSON has no literal for NaN or infinity, so these become null and do not read back as
    // numbers.
    if (!std::isfinite(value)) return "null";
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    std::string out;
    // The sign is taken off first, so that digits holds digits alone; -0.0 keeps its sign this
    // way.
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    // value = 0.d1d2...dn * 10^k
    const long k = exp10 + 1;
    const long n = static_cast<long>(digits.size());

    // Whole numbers of up to 16 digits: 4321e5 has digits 4321 and k = 9, so five zeros follow.
    // The closing ".0" makes the text read back as a float and not as an integer. 1e16 has k = 17
    // and takes the exponent form.
    if (n <= k && k <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k - n), '0');
        out += ".0";
    } else if (0 < k && k <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(k));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(k));
    } else if (-5 < k && k <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        // k counts from a point before the first digit, while the exponent form has one digit
        // before the point, hence one less. The exponent gets an explicit sign and no zero
        // padding, as in 1e-7.
        const long e = k - 1;
        out.push_back(e >= 0 ? '+' : '-');
        out += std::to_string(e >= 0 ? e : -e);
    }
    return out;
}

namespace {

// Appends to out in place, so quote and the Writer share one set of escaping rules. Bytes from
// 0x80 up are checked as whole UTF-8 characters, which keeps the output valid UTF-8 whatever the
// input holds.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            std::size_t bad = 0;
            const std::size_t len = utf8::sequence_length({p, size}, i, bad);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid character
                // Moves on by one byte only, so a valid character right after the bad byte is
                // still found. The three bytes ED A0 80 therefore give three replacement
                // characters.
                ++i;
            } else {
                out.append(text.data() + i, len);
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

// ---------------------------------------------------------------------------

Writer::Writer(Layout layout) : layout_(layout) {}

// Writes the separator due before a key, a bracket or a scalar. A value that follows its key gets
// none and is not counted, so in an object count is the number of keys; at the top level there is
// nothing to separate.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (level.count > 0) out_.push_back(',');
    if (layout_ == Layout::Pretty) {
        out_.push_back('\n');
        out_.append(2 * levels_.size(), ' ');
    }
    ++level.count;
}

void Writer::open(char bracket) {
    // Must run before the new level is pushed, so that the comma, count and indentation are those
    // of the parent.
    before_value();
    out_.push_back(bracket);
    levels_.push_back(Level{});
}

void Writer::close(char bracket) {
    std::size_t count = 0;
    if (!levels_.empty()) {
        // The count is read before the pop, and the indentation below uses the depth after it,
        // which lines the bracket up with its parent. An empty container skips the line break and
        // stays as [] or {}.
        count = levels_.back().count;
        levels_.pop_back();
    }
    if (count > 0 && layout_ == Layout::Pretty) {
        out_.push_back('\n');
        out_.append(2 * levels_.size(), ' ');
    }
    out_.push_back(bracket);
}

Writer& Writer::begin_object() {
    open('{');
    return *this;
}
Writer& Writer::end_object() {
    close('}');
    return *this;
}
Writer& Writer::begin_array() {
    open('[');
    return *this;
}
Writer& Writer::end_array() {
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_.push_back(':');
    if (layout_ == Layout::Pretty) out_.push_back(' ');
    // Set only after before_value has run for the key itself; the next value then clears it and
    // goes on the same line.
    after_key_ = true;
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::write_unsigned(std::uint64_t n) {
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
    return *this;
}

Writer& Writer::write_signed(std::int64_t n) {
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, res.ptr);
    return *this;
}

Writer& Writer::value(double d) {
    before_value();
    out_ += format_float(d);
    return *this;
}

Writer& Writer::value(std::string_view s) {
    before_value();
    append_quoted(out_, s);
    return *this;
}

// Does not call before_value itself, since each branch ends up in a method that does; a second
// call would write a second comma. Containers recurse, so the stack used grows with the nesting of
// the value.
Writer& Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return null();
        case Value::Kind::Bool: return value(*v.as_bool());
        case Value::Kind::Number:
            if (auto u = v.as_u64(); u && v.is_integer()) return write_unsigned(*u);
            if (auto i = v.as_i64(); i && v.is_integer()) return write_signed(*i);
            return value(*v.as_f64());
        case Value::Kind::String: return value(std::string_view(*v.as_string()));
        case Value::Kind::Array:
            begin_array();
            for (const auto& item : *v.as_array()) value(item);
            return end_array();
        case Value::Kind::Object:
            begin_object();
            for (const auto& [k, item] : *v.as_object()) {
                key(k);
                value(item);
            }
            return end_object();
    }
    return *this;
}

std::string to_json(const Value& value, Layout layout) {
    Writer w(layout);
    w.value(value);
    return w.take();
}

// ---------------------------------------------------------------------------

Value::Kind Value::kind() const {
    switch (v_.index()) {
        case 0: return Kind::Null;
        case 1: return Kind::Bool;
        case 2:
        case 3:
        case 4: return Kind::Number;
        case 5: return Kind::String;
        case 6: return Kind::Array;
        default: return Kind::Object;
    }
}

std::optional<bool> Value::as_bool() const {
    if (const bool* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    return std::nullopt;  // negative integers live in the int64 slot
}

std::optional<std::int64_t> Value::as_i64() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
        // An unsigned number is handed out as signed only if it fits: 9223372036854775807 does,
        // one more gives nullopt.
        if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

// Accepts the integer slots too, so large integers are rounded to the nearest double:
// 18446744073709551615 comes out as 2 to the 64th.
std::optional<double> Value::as_f64() const {
    if (const auto* d = std::get_if<double>(&v_)) return *d;
    if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    return std::nullopt;
}

// This and the four accessors below return a pointer into the value itself, or null when it holds
// another kind. The pointer must not be used after the value is destroyed or changes kind.
const std::string* Value::as_string() const { return std::get_if<std::string>(&v_); }
const Value::Array* Value::as_array() const { return std::get_if<Array>(&v_); }
Value::Array* Value::as_array() { return std::get_if<Array>(&v_); }
const Value::Object* Value::as_object() const { return std::get_if<Object>(&v_); }
Value::Object* Value::as_object() { return std::get_if<Object>(&v_); }

// Null means either that this is not an object or that it has no such key; callers that care must
// check the kind.
const Value* Value::find(std::string_view key) const {
    const Object* o = as_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
    // A value of another kind is dropped and replaced by an empty object, so indexing a null value
    // builds nested objects on the way. Use find to look without changing anything.
    if (!is_object()) v_ = Object{};
    Object& o = std::get<Object>(v_);
    auto it = o.find(key);
    if (it == o.end()) it = o.emplace(std::string(key), Value{}).first;
    return it->second;
}

void Value::push_back(Value v) {
    // As with operator[], other content is discarded. The argument is a copy or a moved value made
    // before this line, so replacing v_ cannot touch it.
    if (!is_array()) v_ = Array{};
    std::get<Array>(v_).push_back(std::move(v));
}

}  // namespace veltrani::json
