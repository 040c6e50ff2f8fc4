// Reading: the strict grammar, the value kinds of the records, the record
// walks (object and array form) and the value type's parser.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "veltrani/utf8.hpp"
#include "veltrani/json/json.hpp"

namespace veltrani::json {

// A strict JSON reader that decodes straight from the input text into typed values, generic Values
// or caller callbacks. The grammar sits in ReaderAccess, a thin handle that moves the Reader's
// shared pos_ and depth_; the public Reader methods skip whitespace, look at one byte and then
// hand over to it. Containers go through elements() and members(), which call back once per entry
// and expect the callback to consume exactly one value. Failures travel up as a Status carrying
// kind, message, field and position, and reading stops at the first one. read_document() and
// read_raw_value() set up a Reader, run the callback and then require through finish() that
// nothing but whitespace is left.
std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Eof: return "eof";
        case ErrorKind::Syntax: return "syntax";
        case ErrorKind::InvalidUtf8: return "invalid utf-8";
        case ErrorKind::TrailingCharacters: return "trailing characters";
        case ErrorKind::RecursionLimit: return "recursion limit";
        case ErrorKind::NumberOutOfRange: return "number out of range";
        case ErrorKind::InvalidType: return "invalid type";
        case ErrorKind::InvalidValue: return "invalid value";
        case ErrorKind::InvalidLength: return "invalid length";
        case ErrorKind::MissingField: return "missing field";
        case ErrorKind::DuplicateField: return "duplicate field";
        case ErrorKind::UnknownVariant: return "unknown variant";
        case ErrorKind::Custom: return "custom";
    }
    // Reached only by a value that matches none of the enumerators above, so every path still
    // returns a name.
    return "custom";
}

std::string Error::to_string() const {
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

struct NumberToken {
    // A view into the reader's input, minus sign included, so it is usable only as long as that
    // input lives.
    std::string_view text;
    bool negative = false;
    bool integer = true;  // no fraction and no exponent
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string backquoted(std::string_view s) {
    std::string out = "`";
    out += s;
    out += "`";
    return out;
}

// Returns 0 to 15 for a hex digit of either case and -1 for any other byte, which hex4() takes as
// an invalid escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


// Decimal exponent of the leading significant digit of a number literal whose
// conversion was out of range: negative means the value underflowed.
bool literal_underflows(std::string_view lit) {
    // Needed because std::from_chars reports the same result_out_of_range for a value that is too
    // large and one that is too small. Only the decimal magnitude is worked out, not the value:
    // "1e-400" gives 0 + -400, below zero, so it underflowed; "0.001e400" gives -3 + 400 = 397, so
    // it overflowed.
    std::size_t i = 0;
    if (i < lit.size() && lit[i] == '-') ++i;
    long long lead = 0;  // exponent contribution of the digits before 'e'
    bool seen_nonzero = false;
    long long int_digits = 0;
    long long frac_zeros = 0;
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
        if (lit[i] != '0') seen_nonzero = true;
        // Leading zeros do not count, so int_digits ends as the number of digits from the first
        // nonzero one up to the point.
        if (seen_nonzero) ++int_digits;
    }
    if (i < lit.size() && lit[i] == '.') {
        for (++i; i < lit.size() && is_digit(lit[i]); ++i) {
            if (!seen_nonzero) {
                if (lit[i] != '0') seen_nonzero = true;
                else ++frac_zeros;
            }
        }
    }
    // The power of ten of the first nonzero digit: "250" has three integer digits and gives 2,
    // "0.05" has one zero after the point and gives -2.
    lead = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
    long long exp = 0;
    if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
        for (; i < lit.size() && is_digit(lit[i]); ++i) {
            // The exponent stops growing once it reaches a billion, which is far beyond what a
            // double can hold. Without the bound a long run of exponent digits would overflow the
            // signed integer.
            if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
        }
        if (neg) exp = -exp;
    }
    // A literal made only of zeros counts as underflow whatever its exponent, since its value is
    // zero.
    return !seen_nonzero || lead + exp < 0;
}

// A failure inside a field's value names that field unless it names one
// already (a nested record's own field, an unknown variant's text).
Status name_field(Status st, std::string_view field) {
    // Errors pass from the innermost record outwards, so the first caller to set the field wins.
    // For {"a":{"b":1}} with a fault in b's value, the inner record stores "b" and the outer one
    // leaves it alone.
    if (!st && st.error().field.empty()) st.error().field = std::string(field);
    return st;
}

}  // namespace

// The grammar itself; a friend of Reader.
struct ReaderAccess {
    // Borrowed, not owned. All parsing state lives in the Reader, so several handles on the same
    // reader see the same position and depth, and a callback may use the public Reader methods in
    // the middle of a walk.
    Reader& r;

    std::string_view text() const { return r.text_; }
    bool at_end() const { return r.pos_ >= r.text_.size(); }
    // Does no bounds check, so at_end() must have been ruled out first; each grammar step that
    // moves pos_ tests it again before looking at the next byte.
    char cur() const { return r.text_[r.pos_]; }

    void skip_ws() {
        while (!at_end() && is_ws(cur())) ++r.pos_;
    }

    // Turns a byte offset into a line and column by counting line feeds from the start of the
    // text. Columns count bytes, not characters, and the reader's origin is added so that text cut
    // out of a larger document still reports places in that document.
    Position locate(std::size_t offset) const {
        // Clamping lets callers pass the end of the text or beyond, as eof() does with the text
        // size.
        if (offset > r.text_.size()) offset = r.text_.size();
        std::size_t lines = 0;
        std::size_t last_lf = std::string_view::npos;
        for (std::size_t i = 0; i < offset; ++i) {
            if (r.text_[i] == '\n') {
                ++lines;
                last_lf = i;
            }
        }
        if (lines == 0) return Position{r.origin_.line, r.origin_.column + offset};
        // The byte right after a line feed has offset last_lf + 1 and so gets column 1.
        return Position{r.origin_.line + lines, offset - last_lf};
    }

    Error error_at(std::size_t offset, ErrorKind kind, std::string message, std::string field = {}) const {
        const Position p = locate(offset);
        return Error{kind, std::move(message), std::move(field), p.line, p.column};
    }
    Status fail_at(std::size_t offset, ErrorKind kind, std::string message, std::string field = {}) const {
        return veltrani::err(error_at(offset, kind, std::move(message), std::move(field)));
    }
    Status eof(std::string_view what) const {
        // Truncated input is reported at the end of the text, not where the unfinished value
        // began.
        return fail_at(r.text_.size(), ErrorKind::Eof, "EOF while parsing " + std::string(what));
    }

    Status enter(std::size_t at) {
        // Checked before the count changes, so a refused container leaves depth_ as it was and
        // needs no leave(). Bounding the depth also bounds the native recursion of value() and
        // skip_value().
        if (r.depth_ + 1 > kMaxDepth) return fail_at(at, ErrorKind::RecursionLimit, "recursion limit exceeded");
        ++r.depth_;
        return {};
    }
    void leave() { --r.depth_; }

    Status literal(std::string_view word) {
        // Matches byte by byte so that a cut word and a wrong word differ: "nul" at the end of the
        // input is an Eof error, "nulx" a Syntax error at the x. What follows the word is not
        // looked at; in "nullx" the x is rejected by whoever expects a comma, a closing bracket or
        // the end.
        for (char c : word) {
            if (at_end()) return eof("a value");
            if (cur() != c) return fail_at(r.pos_, ErrorKind::Syntax, "expected ident");
            ++r.pos_;
        }
        return {};
    }

    // At the opening quote. `out` may be null to only check the string.
    Status string(std::string* out) {
        // Decoded text is appended to `out`, which is not cleared first and keeps a partial result
        // on failure. Callers therefore pass a fresh or cleared string and hand it on only after
        // success.
        ++r.pos_;  // the quote
        const auto* p = reinterpret_cast<const unsigned char*>(r.text_.data());
        const std::size_t size = r.text_.size();
        while (true) {
            if (r.pos_ >= size) return eof("a string");
            const unsigned char c = p[r.pos_];
            if (c == '"') {
                ++r.pos_;
                return {};
            }
            if (c == '\\') {
                auto st = escape(out);
                if (!st) return st;
                continue;
            }
            // Raw control bytes, line feeds and tabs among them, must be written as escapes inside
            // a string.
            if (c < 0x20) {
                return fail_at(r.pos_, ErrorKind::Syntax,
                               "control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c < 0x80) {
                if (out) out->push_back(static_cast<char>(c));
                ++r.pos_;
                continue;
            }
            std::size_t bad = 0;
            // Multi-byte sequences are validated as a whole and copied unchanged. A length of 0
            // marks a malformed one, and the error then points at its first byte.
            const std::size_t len = utf8::sequence_length({p, size}, r.pos_, bad);
            if (len == 0) return fail_at(r.pos_, ErrorKind::InvalidUtf8, "invalid unicode code point");
            if (out) out->append(r.text_.data() + r.pos_, len);
            r.pos_ += len;
        }
    }

    Status hex4(std::uint32_t& cp) {
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return eof("a string");
            const int h = hex_value(cur());
            if (h < 0) return fail_at(r.pos_, ErrorKind::Syntax, "invalid escape");
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++r.pos_;
        }
        return {};
    }

    // At the backslash.
    Status escape(std::string* out) {
        const std::size_t start = r.pos_;
        ++r.pos_;
        if (at_end()) return eof("a string");
        const char c = cur();
        ++r.pos_;
        char simple = 0;
        switch (c) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default: return fail_at(start + 1, ErrorKind::Syntax, "invalid escape");
        }
        if (simple) {
            if (out) out->push_back(simple);
            return {};
        }
        std::uint32_t cp = 0;
        auto st = hex4(cp);
        if (!st) return st;
        // A low surrogate is legal only as the second half of a pair, and the branch below
        // consumes that half itself, so meeting one here means it stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail_at(start, ErrorKind::Syntax, "lone trailing surrogate in hex escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (r.pos_ + 1 >= r.text_.size() || r.text_[r.pos_] != '\\' || r.text_[r.pos_ + 1] != 'u') {
                if (r.pos_ >= r.text_.size()) return eof("a string");
                return fail_at(start, ErrorKind::Syntax, "lone leading surrogate in hex escape");
            }
            r.pos_ += 2;
            std::uint32_t low = 0;
            st = hex4(low);
            if (!st) return st;
            if (low < 0xDC00 || low > 0xDFFF) {
                return fail_at(start, ErrorKind::Syntax, "lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) veltrani::utf8::append(*out, static_cast<char32_t>(cp));
        return {};
    }

    // At '-' or a digit.
    Status number(NumberToken& tok) {
        // Finds the extent of the literal and checks its form without converting it. It stops at
        // the first byte that cannot continue the number and leaves that byte to the caller, so
        // range errors and stray characters are found elsewhere.
        const std::size_t start = r.pos_;
        tok = NumberToken{};
        if (cur() == '-') {
            tok.negative = true;
            ++r.pos_;
        }
        if (at_end()) return eof("a value");
        if (cur() == '0') {
            ++r.pos_;
            // A leading zero must be the whole integer part: "0", "0.5" and "0e1" pass, "01" fails
            // at the 1.
            if (!at_end() && is_digit(cur())) return fail_at(r.pos_, ErrorKind::Syntax, "invalid number");
        } else if (is_digit(cur())) {
            while (!at_end() && is_digit(cur())) ++r.pos_;
        } else {
            return fail_at(r.pos_, ErrorKind::Syntax, "invalid number");
        }
        if (!at_end() && cur() == '.') {
            // The spelling decides, not the value: "1.0" and "1e2" are not integers, and integer()
            // refuses them even though their values are whole.
            tok.integer = false;
            ++r.pos_;
            if (at_end()) return eof("a value");
            if (!is_digit(cur())) return fail_at(r.pos_, ErrorKind::Syntax, "invalid number");
            while (!at_end() && is_digit(cur())) ++r.pos_;
        }
        if (!at_end() && (cur() == 'e' || cur() == 'E')) {
            tok.integer = false;
            ++r.pos_;
            if (!at_end() && (cur() == '+' || cur() == '-')) ++r.pos_;
            if (at_end()) return eof("a value");
            if (!is_digit(cur())) return fail_at(r.pos_, ErrorKind::Syntax, "invalid number");
            while (!at_end() && is_digit(cur())) ++r.pos_;
        }
        tok.text = r.text_.substr(start, r.pos_ - start);
        return {};
    }

    Status to_double(const NumberToken& tok, std::size_t start, double& out) const {
        double d = 0;
        auto res = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), d);
        if (res.ec == std::errc::result_out_of_range) {
            // Too large is an error, while too small becomes zero with the sign kept: "1e-400"
            // reads as 0.0 and "-1e-400" as -0.0, but "1e400" fails. from_chars leaves d unchanged
            // in both cases, so the zero has to be set here.
            if (!literal_underflows(tok.text)) {
                return fail_at(start, ErrorKind::NumberOutOfRange, "number out of range");
            }
            d = tok.negative ? -0.0 : 0.0;
        } else if (res.ec != std::errc{}) {
            return fail_at(start, ErrorKind::Syntax, "invalid number");
        }
        out = d;
        return {};
    }

    // A short description of the value at the current position, for
    // "invalid type" messages. Does not consume it.
    std::string describe() {
        // Strings and numbers are really parsed to get their text, which moves pos_, so the
        // position is put back before returning. A parse failure in here is swallowed and only
        // makes the description vaguer.
        const std::size_t saved = r.pos_;
        const int saved_depth = r.depth_;
        std::string what;
        skip_ws();
        if (at_end()) {
            what = "end of input";
        } else {
            switch (cur()) {
                case 'n': what = "null"; break;
                case 't': what = "boolean `true`"; break;
                case 'f': what = "boolean `false`"; break;
                case '"': {
                    std::string s;
                    if (string(&s)) {
                        // Keeps the message short when the offending string is long; the cut is
                        // counted in bytes.
                        if (s.size() > 64) s = s.substr(0, 64) + "...";
                        what = "string " + quote(s);
                    } else {
                        what = "string";
                    }
                    break;
                }
                case '[': what = "sequence"; break;
                case '{': what = "map"; break;
                default: {
                    NumberToken tok;
                    if ((cur() == '-' || is_digit(cur())) && number(tok)) {
                        what = (tok.integer ? "integer " : "floating point ") + backquoted(tok.text);
                    } else {
                        what = "unexpected character";
                    }
                }
            }
        }
        r.pos_ = saved;
        r.depth_ = saved_depth;
        return what;
    }

    Status invalid_type(std::string_view expected) {
        skip_ws();
        if (at_end()) return eof("a value");
        // Taken after the whitespace, so the error points at the value itself. The result is an
        // error on every path, and callers return it directly.
        const std::size_t at = r.pos_;
        const char c = cur();
        // Bytes that start no value are a syntax fault, not a type fault.
        if (!(c == 'n' || c == 't' || c == 'f' || c == '"' || c == '[' || c == '{' || c == '-' || is_digit(c))) {
            return fail_at(at, ErrorKind::Syntax, "expected value");
        }
        std::string what = describe();
        return fail_at(at, ErrorKind::InvalidType, "invalid type: " + what + ", expected " + std::string(expected));
    }

    // Checks and drops one value.
    Status skip_value() {
        skip_ws();
        if (at_end()) return eof("a value");
        const std::size_t at = r.pos_;
        // Follows the same grammar as value() but builds nothing. Keys are dropped, so duplicates
        // go unnoticed, and numbers are not converted, so 1e999 passes here although reading it as
        // a double fails.
        switch (cur()) {
            case 'n': return literal("null");
            case 't': return literal("true");
            case 'f': return literal("false");
            case '"': return string(nullptr);
            case '[': {
                auto st = enter(at);
                if (!st) return st;
                ++r.pos_;
                st = elements([&]() { return skip_value(); }, "a list");
                // Runs on failure too, so depth_ balances enter() before the status is looked at.
                leave();
                return st;
            }
            case '{': {
                auto st = enter(at);
                if (!st) return st;
                ++r.pos_;
                st = members([&](std::string_view, std::size_t) { return skip_value(); });
                leave();
                return st;
            }
            default: {
                if (cur() == '-' || is_digit(cur())) {
                    NumberToken tok;
                    return number(tok);
                }
                return fail_at(at, ErrorKind::Syntax, "expected value");
            }
        }
    }

    // After '[': the elements through `each`, then ']'.
    template <class F>
    Status elements(F&& each, std::string_view what) {
        // An empty list is settled before the loop, because inside it a ']' directly after a comma
        // is an error.
        skip_ws();
        if (at_end()) return eof(what);
        if (cur() == ']') {
            ++r.pos_;
            return {};
        }
        while (true) {
            // `each` starts on the first byte of an element, with whitespace already skipped, and
            // must consume exactly that value. If it stops short, the check for a comma or a
            // bracket below fails on what is left.
            auto st = each();
            if (!st) return st;
            skip_ws();
            if (at_end()) return eof(what);
            if (cur() == ']') {
                ++r.pos_;
                return {};
            }
            if (cur() != ',') return fail_at(r.pos_, ErrorKind::Syntax, "expected `,` or `]`");
            ++r.pos_;
            skip_ws();
            if (at_end()) return eof(what);
            // Looked for here so that "[1,]" is reported as a trailing comma and not as a missing
            // value.
            if (cur() == ']') return fail_at(r.pos_, ErrorKind::Syntax, "trailing comma");
        }
    }

    // After '{': each member as each(key, key_offset) with the reader on its
    // value, then '}'.
    template <class F>
    Status members(F&& each) {
        skip_ws();
        if (at_end()) return eof("an object");
        if (cur() == '}') {
            ++r.pos_;
            return {};
        }
        // One buffer serves every member of this object. The view given to `each` is valid only
        // during that call, so a callback that keeps the key must copy it.
        std::string key;
        while (true) {
            skip_ws();
            if (at_end()) return eof("an object");
            if (cur() != '"') return fail_at(r.pos_, ErrorKind::Syntax, "key must be a string");
            // Remembered before the key is parsed so that a duplicate can be reported at its
            // opening quote.
            const std::size_t key_at = r.pos_;
            key.clear();
            auto st = string(&key);
            if (!st) return st;
            skip_ws();
            if (at_end()) return eof("an object");
            if (cur() != ':') return fail_at(r.pos_, ErrorKind::Syntax, "expected `:`");
            ++r.pos_;
            st = each(std::string_view(key), key_at);
            if (!st) return st;
            skip_ws();
            if (at_end()) return eof("an object");
            if (cur() == '}') {
                ++r.pos_;
                return {};
            }
            if (cur() != ',') return fail_at(r.pos_, ErrorKind::Syntax, "expected `,` or `}`");
            ++r.pos_;
            skip_ws();
            if (at_end()) return eof("an object");
            if (cur() == '}') return fail_at(r.pos_, ErrorKind::Syntax, "trailing comma");
        }
    }

    Status value(Value& out) {
        skip_ws();
        if (at_end()) return eof("a value");
        const std::size_t at = r.pos_;
        switch (cur()) {
            case 'n': {
                auto st = literal("null");
                // `out` is assigned only once the whole value has been parsed, here and in the
                // other branches, so a failed parse leaves it untouched.
                if (st) out = Value();
                return st;
            }
            case 't': {
                auto st = literal("true");
                if (st) out = Value(true);
                return st;
            }
            case 'f': {
                auto st = literal("false");
                if (st) out = Value(false);
                return st;
            }
            case '"': {
                std::string s;
                auto st = string(&s);
                if (st) out = Value(std::move(s));
                return st;
            }
            case '[': {
                auto st = enter(at);
                if (!st) return st;
                ++r.pos_;
                Value::Array items;
                st = elements(
                    [&]() -> Status {
                        Value v;
                        auto s = value(v);
                        if (s) items.push_back(std::move(v));
                        return s;
                    },
                    "a list");
                // Comes before the status check so that depth_ is restored whether or not the
                // elements parsed.
                leave();
                if (st) out = Value(std::move(items));
                return st;
            }
            case '{': {
                auto st = enter(at);
                if (!st) return st;
                ++r.pos_;
                Value::Object obj;
                st = members([&](std::string_view key, std::size_t key_at) -> Status {
                    // Tested before the value is parsed, so a repeated key fails at once, at the
                    // second key's position.
                    if (obj.find(key) != obj.end()) {
                        return fail_at(key_at, ErrorKind::DuplicateField, "duplicate field " + backquoted(key),
                                       std::string(key));
                    }
                    Value v;
                    auto s = value(v);
                    if (s) obj.emplace(std::string(key), std::move(v));
                    return s;
                });
                leave();
                if (st) out = Value(std::move(obj));
                return st;
            }
            default: break;
        }
        if (!(cur() == '-' || is_digit(cur()))) return fail_at(at, ErrorKind::Syntax, "expected value");
        NumberToken tok;
        auto st = number(tok);
        if (!st) return st;
        if (tok.integer) {
            // Integers keep full precision where they fit: non-negative ones are tried as uint64,
            // negative ones as int64. 18446744073709551615 stays an integer; one more no longer
            // fits and falls through to the double below.
            if (!tok.negative) {
                std::uint64_t u = 0;
                auto res = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), u);
                if (res.ec == std::errc{}) {
                    out = Value(u);
                    return {};
                }
            } else if (tok.text != "-0") {
                std::int64_t i = 0;
                auto res = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), i);
                if (res.ec == std::errc{}) {
                    out = Value(i);
                    return {};
                }
            }
        }
        double d = 0;
        st = to_double(tok, at, d);
        if (st) out = Value(d);
        return st;
    }

    // An integer of [min, max] (min is 0 or INT64_MIN).
    template <class T>
    Status integer(T& out, std::string_view type) {
        skip_ws();
        if (at_end()) return eof("a value");
        const std::size_t at = r.pos_;
        // A string, null or other non-number is described by invalid_type(), while a number with a
        // fraction or exponent, or one out of range, gets its own message below.
        if (!(cur() == '-' || is_digit(cur()))) return invalid_type(type);
        NumberToken tok;
        auto st = number(tok);
        if (!st) return st;
        if (!tok.integer) {
            return fail_at(at, ErrorKind::InvalidType,
                           "invalid type: floating point " + backquoted(tok.text) + ", expected " + std::string(type));
        }
        const auto bad_value = [&] {
            return fail_at(at, ErrorKind::InvalidValue,
                           "invalid value: integer " + backquoted(tok.text) + ", expected " + std::string(type));
        };
        if constexpr (std::is_unsigned_v<T>) {
            // Any minus sign is refused for unsigned targets, so "-0" is an invalid value for u32
            // and u64 but reads as 0 for i64.
            if (tok.negative) return bad_value();
        }
        T v{};
        auto res = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), v);
        // Overflow ends here: 4294967296 read as u32 is an invalid value, not a wrapped 0. `out`
        // is written only after this check.
        if (res.ec != std::errc{} || res.ptr != tok.text.data() + tok.text.size()) return bad_value();
        out = v;
        return {};
    }
};

// ---------------------------------------------------------------------------

Reader::Reader(std::string_view text, Position origin, int depth) : text_(text), origin_(origin), depth_(depth) {}

Status Reader::read(bool& out) {
    ReaderAccess a{*this};
    a.skip_ws();
    if (a.at_end()) return a.eof("a value");
    if (a.cur() == 't') {
        auto st = a.literal("true");
        // Set only when the full word matched, so a misspelt literal leaves the caller's value
        // alone.
        if (st) out = true;
        return st;
    }
    if (a.cur() == 'f') {
        auto st = a.literal("false");
        if (st) out = false;
        return st;
    }
    return a.invalid_type("a boolean");
}

Status Reader::read(std::uint32_t& out) { return ReaderAccess{*this}.integer(out, "u32"); }
Status Reader::read(std::uint64_t& out) { return ReaderAccess{*this}.integer(out, "u64"); }
Status Reader::read(std::int64_t& out) { return ReaderAccess{*this}.integer(out, "i64"); }

Status Reader::read(double& out) {
    ReaderAccess a{*this};
    a.skip_ws();
    if (a.at_end()) return a.eof("a value");
    const std::size_t at = pos_;
    // Integer literals are accepted too, so 3 reads as 3.0; integers beyond 2^53 may be rounded.
    if (!(a.cur() == '-' || is_digit(a.cur()))) return a.invalid_type("f64");
    NumberToken tok;
    auto st = a.number(tok);
    if (!st) return st;
    return a.to_double(tok, at, out);
}

Status Reader::read(std::string& out) {
    ReaderAccess a{*this};
    a.skip_ws();
    if (a.at_end()) return a.eof("a value");
    if (a.cur() != '"') return a.invalid_type("a string");
    // Decoding into a local keeps a half-read string out of the caller's variable when a later
    // byte is bad.
    std::string s;
    auto st = a.string(&s);
    if (st) out = std::move(s);
    return st;
}

Status Reader::read(Value& out) {
    Value v;
    auto st = ReaderAccess{*this}.value(v);
    if (st) out = std::move(v);
    return st;
}

Status Reader::read_variant(std::string_view type_name, std::span<const std::string_view> names,
                            std::optional<std::size_t> fallback, std::size_t& index) {
    // Accepts a variant either as a plain string or as an object with that name as its one key and
    // null as its value. Both forms end in `match`, which stores the position of the name in
    // `names`.
    ReaderAccess a{*this};
    a.skip_ws();
    if (a.at_end()) return a.eof("a value");
    const std::size_t at = pos_;
    const char c = a.cur();
    if (c != '"' && c != '{') return a.invalid_type("enum " + std::string(type_name));

    const auto match = [&](std::string_view name, std::size_t name_at) -> Status {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                index = i;
                return {};
            }
        }
        // With a fallback an unlisted name is not an error; the caller gets the fallback index and
        // the name itself is dropped.
        if (fallback) {
            index = *fallback;
            return {};
        }
        std::string msg = "unknown variant " + backquoted(name) + ", expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) msg += ", ";
            msg += backquoted(names[i]);
        }
        // The unknown name goes into the error's field, which also keeps name_field() from
        // replacing it with the enclosing field's name.
        return a.fail_at(name_at, ErrorKind::UnknownVariant, std::move(msg), std::string(name));
    };

    if (c == '"') {
        std::string name;
        auto st = a.string(&name);
        if (!st) return st;
        return match(name, at);
    }

    // {"name": null}
    auto st = a.enter(at);
    if (!st) return st;
    ++pos_;
    a.skip_ws();
    if (a.at_end()) return a.eof("an object");
    if (a.cur() != '"') {
        if (a.cur() == '}') {
            return a.fail_at(pos_, ErrorKind::InvalidValue,
                             "invalid value: empty map, expected enum " + std::string(type_name));
        }
        return a.fail_at(pos_, ErrorKind::Syntax, "key must be a string");
    }
    const std::size_t name_at = pos_;
    std::string name;
    st = a.string(&name);
    if (!st) return st;
    a.skip_ws();
    if (a.at_end()) return a.eof("an object");
    if (a.cur() != ':') return a.fail_at(pos_, ErrorKind::Syntax, "expected `:`");
    ++pos_;
    // Looked up before the value is read, so an unknown name is reported ahead of a wrong value.
    // `index` may therefore already be set when one of the later checks fails.
    st = match(name, name_at);
    if (!st) return st;
    if (!consume_null()) return a.invalid_type("unit variant");
    a.skip_ws();
    if (a.at_end()) return a.eof("an object");
    if (a.cur() != '}') {
        return a.fail_at(pos_, ErrorKind::InvalidValue,
                         "invalid value: map with more than one key, expected enum " + std::string(type_name));
    }
    ++pos_;
    a.leave();
    return {};
}

Status Reader::read_record(const RecordSpec& spec, FieldFn on_field) {
    // Members not named in the spec are skipped, but skip() still checks their syntax, so a
    // malformed unknown value fails the record.
    return read_record(spec, on_field, [](std::string_view, Reader& r) { return r.skip(); });
}

Status Reader::read_record(const RecordSpec& spec, FieldFn on_field, UnknownFn on_unknown) {
    ReaderAccess a{*this};
    a.skip_ws();
    if (a.at_end()) return a.eof("a value");
    const std::size_t at = pos_;
    const std::size_t n = spec.fields.size();
    // One flag per spec field, used to catch repeats and afterwards to find the fields that never
    // came.
    std::vector<char> seen(n, 0);

    if (a.cur() == '{') {
        auto st = a.enter(at);
        if (!st) return st;
        ++pos_;
        st = a.members([&](std::string_view key, std::size_t key_at) -> Status {
            for (std::size_t i = 0; i < n; ++i) {
                if (spec.fields[i].name != key) continue;
                if (seen[i]) {
                    return a.fail_at(key_at, ErrorKind::DuplicateField, "duplicate field " + backquoted(key),
                                     std::string(key));
                }
                seen[i] = 1;
                // `i` is the field's index in spec.fields, and on_field must read exactly one
                // value from this reader. Fields may come in any order, and the callback runs in
                // input order.
                return name_field(on_field(*this, i), spec.fields[i].name);
            }
            // No flag is kept for unknown keys, so a repeated one reaches on_unknown each time.
            return on_unknown(key, *this);
        });
        if (!st) return st;
        a.leave();
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen[i] && spec.fields[i].presence == Presence::Required) {
                // The closing brace has just been consumed, so pos_ - 1 puts the error on it. The
                // first missing field in spec order is the one reported.
                return a.fail_at(pos_ - 1, ErrorKind::MissingField,
                                 "missing field " + backquoted(spec.fields[i].name), std::string(spec.fields[i].name));
            }
        }
        return {};
    }

    if (a.cur() == '[' && spec.allow_array) {
        auto st = a.enter(at);
        if (!st) return st;
        ++pos_;
        std::size_t count = 0;
        st = a.elements(
            [&]() -> Status {
                if (count >= n) {
                    // Raised on reaching the first surplus element, before reading it. With three
                    // fields the fourth element gives "invalid length 4", however many more
                    // follow.
                    return a.fail_at(pos_, ErrorKind::InvalidLength,
                                     "invalid length " + std::to_string(count + 1) + ", expected fewer elements in array");
                }
                // Array elements are matched to fields purely by order, so reordering spec.fields
                // changes the meaning of the array form.
                const std::size_t i = count++;
                return name_field(on_field(*this, i), spec.fields[i].name);
            },
            "a list");
        if (!st) return st;
        a.leave();
        for (std::size_t i = count; i < n; ++i) {
            // Stricter than the object form: an absent trailing element is accepted only when its
            // field is Defaulted, whereas an object complains only about Required ones. With three
            // fields, the last not Defaulted, two elements give "invalid length 2".
            if (spec.fields[i].presence != Presence::Defaulted) {
                return a.fail_at(pos_ - 1, ErrorKind::InvalidLength,
                                 "invalid length " + std::to_string(count) + ", expected struct " +
                                     std::string(spec.type_name) + " with " + std::to_string(n) + " elements");
            }
        }
        return {};
    }

    return a.invalid_type("struct " + std::string(spec.type_name));
}

Status Reader::read_array(FunctionRef<Status(Reader&)> each) {
    ReaderAccess a{*this};
    a.skip_ws();
    if (a.at_end()) return a.eof("a value");
    const std::size_t at = pos_;
    if (a.cur() != '[') return a.invalid_type("a sequence");
    auto st = a.enter(at);
    if (!st) return st;
    ++pos_;
    // The callback gets this same reader, already on the element, and must consume it whole; an
    // empty array never calls it.
    st = a.elements([&]() { return each(*this); }, "a list");
    if (st) a.leave();
    return st;
}

Status Reader::read_object(FunctionRef<Status(std::string_view key, Reader&)> each) {
    ReaderAccess a{*this};
    a.skip_ws();
    if (a.at_end()) return a.eof("a value");
    const std::size_t at = pos_;
    if (a.cur() != '{') return a.invalid_type("a map");
    auto st = a.enter(at);
    if (!st) return st;
    ++pos_;
    // The key's position is dropped and duplicates are not checked, so a caller that needs unique
    // keys has to track them. The key view is valid only during the call.
    st = a.members([&](std::string_view key, std::size_t) { return each(key, *this); });
    if (st) a.leave();
    return st;
}

Status Reader::skip() { return ReaderAccess{*this}.skip_value(); }

Status Reader::read_raw(RawValue& out) {
    ReaderAccess a{*this};
    a.skip_ws();
    // Start after the whitespace so that the copied text begins with the value's first byte;
    // whitespace inside the value is kept as written.
    const std::size_t start = pos_;
    auto st = a.skip_value();
    if (!st) return st;
    out.text = std::string(text_.substr(start, pos_ - start));
    // Saved with the text so that read_raw_value() can later report errors at places in the
    // original document and count nesting from the same level. depth_ is the level around the
    // value, since skip_value() has undone its own entries.
    out.start = a.locate(start);
    out.depth = depth_;
    return {};
}

bool Reader::consume_null() {
    ReaderAccess a{*this};
    a.skip_ws();
    // Only these four bytes are compared, so "nullx" is taken as null and the x left for the next
    // grammar check. On false only whitespace has been consumed, and the value can still be read.
    if (text_.substr(pos_, 4) == "null") {
        pos_ += 4;
        return true;
    }
    return false;
}

Peek Reader::peek() {
    ReaderAccess a{*this};
    a.skip_ws();
    if (a.at_end()) return Peek::End;
    // Judged from the first byte alone: 't' gives Bool even if the word turns out not to be
    // `true`, which only reading it will show.
    switch (a.cur()) {
        case 'n': return Peek::Null;
        case 't':
        case 'f': return Peek::Bool;
        case '"': return Peek::String;
        case '[': return Peek::Array;
        case '{': return Peek::Object;
        default: return (a.cur() == '-' || is_digit(a.cur())) ? Peek::Number : Peek::Invalid;
    }
}

Position Reader::next_position() {
    ReaderAccess a{*this};
    a.skip_ws();
    return a.locate(pos_);
}

Position Reader::position() const {
    // ReaderAccess holds a non-const reference, hence the cast; locate() only reads, so the reader
    // is not changed.
    Reader& self = const_cast<Reader&>(*this);
    ReaderAccess a{self};
    // Gives the last consumed byte, unlike next_position(), which gives the first byte of what
    // comes next. Before anything is consumed it is the start of the text.
    return a.locate(pos_ == 0 ? 0 : pos_ - 1);
}

Error Reader::error(ErrorKind kind, std::string message, std::string field) {
    ReaderAccess a{*this};
    // The error lands on the next unread token, so a callback that wants it on a value must call
    // this before reading that value.
    a.skip_ws();
    return a.error_at(pos_, kind, std::move(message), std::move(field));
}

Status Reader::finish() {
    ReaderAccess a{*this};
    a.skip_ws();
    if (!a.at_end()) return a.fail_at(pos_, ErrorKind::TrailingCharacters, "trailing characters");
    return {};
}

// ---------------------------------------------------------------------------

Status read_record_members(const RecordSpec& spec, std::span<const RawMember> members, Position end,
                           FieldFn on_field) {
    const std::size_t n = spec.fields.size();
    std::vector<char> seen(n, 0);
    // Applies the object rules of read_record() to members captured earlier as raw text. Keys that
    // match no field are passed over silently, without a callback.
    for (const RawMember& m : members) {
        for (std::size_t i = 0; i < n; ++i) {
            if (spec.fields[i].name != m.key) continue;
            if (seen[i]) {
                // Reported where the second value starts, not at its key, unlike in read_record().
                return veltrani::err(Error{ErrorKind::DuplicateField, "duplicate field " + backquoted(m.key), m.key,
                                           m.value.start.line, m.value.start.column});
            }
            seen[i] = 1;
            // Each member gets its own reader over its raw text. on_field must use up the whole
            // value, because read_raw_value() ends with finish().
            auto st = name_field(read_raw_value(m.value, [&](Reader& r) { return on_field(r, i); }), m.key);
            if (!st) return st;
            break;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!seen[i] && spec.fields[i].presence == Presence::Required) {
            // No closing brace is at hand here, so the caller supplies the place to blame as
            // `end`.
            return veltrani::err(Error{ErrorKind::MissingField, "missing field " + backquoted(spec.fields[i].name),
                                       std::string(spec.fields[i].name), end.line, end.column});
        }
    }
    return {};
}

Status read_raw_value(const RawValue& raw, FunctionRef<Status(Reader&)> fn) {
    // The reader only views raw.text, so `raw` must stay alive and unchanged while fn runs. The
    // stored start and depth make positions and the nesting limit behave as if the value were
    // still in place.
    Reader r(raw.text, raw.start, raw.depth);
    auto st = fn(r);
    if (!st) return st;
    return r.finish();
}

Status read_document(std::string_view input, FunctionRef<Status(Reader&)> fn) {
    Reader r(input);
    ReaderAccess a{r};
    a.skip_ws();
    // Empty or all-blank input is answered here as an Eof error, so fn runs only when there is
    // something to read.
    if (a.at_end()) return a.eof("a value");
    auto st = fn(r);
    if (!st) return st;
    return r.finish();
}

veltrani::Result<Value, Error> parse(std::string_view input) {
    Value v;
    auto st = read_document(input, [&](Reader& r) { return r.read(v); });
    // The status is not used again, so its error is moved into the result instead of copied.
    if (!st) return veltrani::err(std::move(st).error());
    return v;
}

}  // namespace veltrani::json
