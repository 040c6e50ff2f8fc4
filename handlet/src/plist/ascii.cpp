// The older ASCII (OpenStep) text form, read only: dictionaries
// { key = value; }, arrays ( a, b ), quoted and bare strings, <hex> data,
// and the <*I..> <*R..> <*B..> <*D..> typed scalars. Comments are skipped.
#include <cstring>

#include "handlet/plist/codec.hpp"
#include "text_util.hpp"
#include "xml_internal.hpp"

namespace handlet {

namespace {

bool is_bare(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Gives -1 for anything else, so callers test the sign before using the digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Recursive descent over one cursor, i_. value() picks a method by the first character, and each
// method leaves i_ just past what it read. Only read(), array() and dictionary() call skip(), so a
// new caller of value() or string_token() must do so first. i_ is not reset, so an instance serves
// one read().
class AsciiReader {
public:
    // The view borrows the caller's bytes, which must outlive the reader.
    explicit AsciiReader(ByteSpan b) : s_(reinterpret_cast<const char*>(b.data()), b.size()) {}

    PlistResult<PlistValue> read() {
        // A UTF-8 byte-order mark is not part of the text.
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
        // Skipping comes first so that a text made only of spaces and comments is reported as
        // holding no value.
        if (auto e = skip()) return veltrani::err(std::move(*e));
        if (i_ >= s_.size()) return veltrani::err(PlistError::reader("the property list holds no value", i_));
        auto v = value(0);
        if (!v) return v;
        if (auto e = skip()) return veltrani::err(std::move(*e));
        if (i_ < s_.size()) return veltrani::err(PlistError::further_value(i_));
        return v;
    }

private:
    // Reports the place where the cursor stands now, which is after any character the caller has
    // already consumed.
    PlistError fail(std::string msg) const { return PlistError::reader(std::move(msg), i_); }

    // Skips white space and comments; an unterminated block comment fails.
    std::optional<PlistError> skip() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (detail::is_space(c)) {
                ++i_;
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
                while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
            } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
                const std::size_t end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos) return PlistError::unexpected_end(s_.size());
                i_ = end + 2;
            } else {
                // A lone '/' also ends up here and is left in place, since it may begin a bare
                // string.
                break;
            }
        }
        return std::nullopt;
    }

    PlistResult<PlistValue> value(std::size_t depth) {
        if (i_ >= s_.size()) return veltrani::err(PlistError::unexpected_end(i_));
        const char c = s_[i_];
        if (c == '{' || c == '(') {
            // depth counts the enclosing containers and the root has 0, so kMaxPlistDepth
            // containers may nest. This bounds the recursion through array() and dictionary();
            // scalars are not limited by it.
            if (depth >= kMaxPlistDepth) return veltrani::err(fail("nesting too deep"));
            return c == '{' ? dictionary(depth) : array(depth);
        }
        if (c == '<') return angle();
        if (c == '"' || c == '\'') {
            auto s = quoted();
            if (!s) return veltrani::err(std::move(s).error());
            return PlistValue(std::move(s).value());
        }
        // Bare words are strings whatever they look like: 42 gives the string "42". Numbers come
        // only from the typed forms.
        if (is_bare(static_cast<unsigned char>(c))) return PlistValue(bare());
        return veltrani::err(fail("unexpected character"));
    }

    // Used for dictionary keys: takes the same two string forms as value() but refuses containers
    // and '<'.
    PlistResult<std::string> string_token() {
        if (i_ >= s_.size()) return veltrani::err(PlistError::unexpected_end(i_));
        const char c = s_[i_];
        if (c == '"' || c == '\'') return quoted();
        if (is_bare(static_cast<unsigned char>(c))) return bare();
        return veltrani::err(fail("expected a string"));
    }

    // Both callers test the first character with is_bare(), so the result is not empty.
    std::string bare() {
        const std::size_t start = i_;
        while (i_ < s_.size() && is_bare(static_cast<unsigned char>(s_[i_]))) ++i_;
        return std::string(s_.substr(start, i_ - start));
    }

    PlistResult<std::string> quoted() {
        // The opening quote is kept because only the same one closes the string; the other kind is
        // plain text inside it.
        const char q = s_[i_++];
        std::string out;
        while (true) {
            if (i_ >= s_.size()) return veltrani::err(PlistError::unexpected_end(i_));
            const char c = s_[i_];
            if (c == q) {
                ++i_;
                break;
            }
            if (c != '\\') {
                out.push_back(c);
                ++i_;
                continue;
            }
            if (++i_ >= s_.size()) return veltrani::err(PlistError::unexpected_end(i_));
            const char e = s_[i_++];
            switch (e) {
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                case 'a': out.push_back('\a'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'v': out.push_back('\v'); break;
                case 'U':
                case 'u': {
                    char32_t cp = 0;
                    int n = 0;
                    // Takes one to four hex digits and stops early at anything else: \U41 before a
                    // space gives 0x41, 'A'.
                    while (n < 4 && i_ < s_.size() && hex_digit(s_[i_]) >= 0) {
                        cp = cp * 16 + static_cast<char32_t>(hex_digit(s_[i_++]));
                        ++n;
                    }
                    if (n == 0) return veltrani::err(fail("invalid unicode escape"));
                    detail::append_utf8(out, cp);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        unsigned v = static_cast<unsigned>(e - '0');
                        // Up to two more octal digits, three in all: \101 gives (1 * 8 + 0) * 8 +
                        // 1 = 65, 'A'.
                        for (int n = 0; n < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n)
                            v = v * 8 + static_cast<unsigned>(s_[i_++] - '0');
                        // Three digits can reach 511, so the value is cut to eight bits. It is
                        // then a code point, not a raw byte: \351 is 233 and goes in as the UTF-8
                        // for U+00E9.
                        detail::append_utf8(out, static_cast<char32_t>(v & 0xFF));
                    } else {
                        // Any other escaped character stands for itself. This is how a backslash
                        // or the closing quote gets into a string, as it has been consumed before
                        // the test for q.
                        out.push_back(e);
                    }
            }
        }
        // The text form carries UTF-8; anything else is kept readable.
        if (!detail::is_valid_utf8(out)) out = detail::utf8_lossy(out);
        return out;
    }

    PlistResult<PlistValue> angle() {
        ++i_;  // '<'
        if (i_ < s_.size() && s_[i_] == '*') return typed();
        PlistData data;
        // The first digit of a pair waits here, and -1 means none is waiting. White space may
        // split a pair: <4 1> gives 4 * 16 + 1 = 0x41.
        int high = -1;
        while (true) {
            if (i_ >= s_.size()) return veltrani::err(PlistError::unexpected_end(i_));
            const char c = s_[i_++];
            if (c == '>') break;
            if (detail::is_space(c)) continue;
            const int d = hex_digit(c);
            if (d < 0) return veltrani::err(fail("invalid character in data"));
            if (high < 0) {
                high = d;
            } else {
                data.push_back(static_cast<std::uint8_t>(high * 16 + d));
                high = -1;
            }
        }
        // A leftover half byte is refused, not padded. <> passes and gives empty data.
        if (high >= 0) return veltrani::err(fail("odd number of hex digits in data"));
        return PlistValue(std::move(data));
    }

    PlistResult<PlistValue> typed() {
        ++i_;  // '*'
        if (i_ >= s_.size()) return veltrani::err(PlistError::unexpected_end(i_));
        const char t = s_[i_++];
        const std::size_t end = s_.find('>', i_);
        if (end == std::string_view::npos) return veltrani::err(PlistError::unexpected_end(s_.size()));
        std::string_view body = s_.substr(i_, end - i_);
        // The cursor moves past '>' before the body is parsed, so every successful return below
        // leaves it in the right place.
        i_ = end + 1;
        switch (t) {
            case 'I':
                if (auto n = detail::parse_plist_integer_text(body)) return PlistValue(*n);
                break;
            case 'R':
                if (auto r = detail::parse_plist_real_text(body)) return PlistValue(*r);
                break;
            case 'B':
                if (body == "Y") return PlistValue(true);
                if (body == "N") return PlistValue(false);
                break;
            case 'D': {
                // "YYYY-MM-DD HH:MM:SS +ZZZZ", taken as UTC when the zone is +0000.
                std::string text(body);
                // 10 characters of date, a space, 8 of time and 6 of zone make 25. "2020-01-02
                // 03:04:05 +0000" becomes "2020-01-02T03:04:05Z"; other text goes to the parser
                // unchanged.
                if (text.size() == 25 && text[10] == ' ' && text.substr(19) == " +0000") {
                    text[10] = 'T';
                    text = text.substr(0, 19) + "Z";
                }
                if (auto d = PlistDate::parse_xml_text(text)) return PlistValue(*d);
                break;
            }
            default: break;
        }
        return veltrani::err(fail("invalid typed value"));
    }

    PlistResult<PlistValue> array(std::size_t depth) {
        ++i_;  // '('
        PlistArray items;
        while (true) {
            if (auto e = skip()) return veltrani::err(std::move(*e));
            if (i_ >= s_.size()) return veltrani::err(PlistError::unexpected_end(i_));
            // Testing for ')' at the head of each round allows both () and a trailing comma, as in
            // (a, b,). A lone comma still fails in value().
            if (s_[i_] == ')') {
                ++i_;
                break;
            }
            auto v = value(depth + 1);
            if (!v) return v;
            items.push_back(std::move(v).value());
            if (auto e = skip()) return veltrani::err(std::move(*e));
            if (i_ >= s_.size()) return veltrani::err(PlistError::unexpected_end(i_));
            if (s_[i_] == ',') {
                ++i_;
            } else if (s_[i_] != ')') {
                return veltrani::err(fail("expected ',' or ')'"));
            }
        }
        return PlistValue(std::move(items));
    }

    PlistResult<PlistValue> dictionary(std::size_t depth) {
        ++i_;  // '{'
        PlistDictionary dict;
        while (true) {
            if (auto e = skip()) return veltrani::err(std::move(*e));
            if (i_ >= s_.size()) return veltrani::err(PlistError::unexpected_end(i_));
            if (s_[i_] == '}') {
                ++i_;
                break;
            }
            auto key = string_token();
            if (!key) return veltrani::err(std::move(key).error());
            if (auto e = skip()) return veltrani::err(std::move(*e));
            if (i_ >= s_.size()) return veltrani::err(PlistError::unexpected_end(i_));
            if (s_[i_] != '=') return veltrani::err(fail("expected '='"));
            ++i_;
            if (auto e = skip()) return veltrani::err(std::move(*e));
            auto v = value(depth + 1);
            if (!v) return v;
            if (auto e = skip()) return veltrani::err(std::move(*e));
            if (i_ >= s_.size()) return veltrani::err(PlistError::unexpected_end(i_));
            // Unlike the comma in arrays, ';' is required after every entry, the last one
            // included.
            if (s_[i_] != ';') return veltrani::err(fail("expected ';'"));
            ++i_;
            // The key is moved into insert() below, so mark_repeated() needs its own copy.
            std::string k = *key;
            if (dict.insert(std::move(key).value(), std::move(v).value())) dict.mark_repeated(k);
        }
        return PlistValue(std::move(dict));
    }

    std::string_view s_;
    // Index of the next unread byte; it never passes s_.size().
    std::size_t i_ = 0;
};

}  // namespace

PlistResult<PlistValue> parse_plist_ascii(ByteSpan bytes) { return AsciiReader(bytes).read(); }

}  // namespace handlet
