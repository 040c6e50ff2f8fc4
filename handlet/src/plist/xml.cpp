// The XML property-list form. Reading goes through expat with DTD processing
// and every entity declaration refused; writing follows the usual layout
// (declaration, document type, version 1.0, one tab per level).
#include <expat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "handlet/plist/codec.hpp"
#include "text_util.hpp"
#include "xml_internal.hpp"

namespace handlet {

namespace {

// The element whose text is being collected. None means that no such element is open; Key is
// handled apart, since its text goes to the enclosing dictionary and not into a value.
enum class Leaf { None, Key, String, Integer, Real, Data, Date, True, False };

// One open dict or array. The innermost is at the back of the stack.
struct Frame {
    bool is_dict = false;
    PlistValue value;                  // the array or dictionary being built
    std::optional<std::string> key;    // a dictionary key waiting for its value
};

// Builds a value from expat's callbacks. start() opens a frame or a leaf, text() collects the
// leaf's characters, and end() turns the finished element into a value that place() hands to the
// enclosing container, or to root_ at the top. The first error is kept and ends parsing. An object
// serves a single read().
class XmlReader {
public:
    explicit XmlReader(ByteSpan input) : input_(input) {}

    detail::XmlReadOutcome read() {
        // No forced encoding: expat honours a byte-order mark or a declared encoding
        // and always hands us UTF-8.
        XML_Parser p = XML_ParserCreate(nullptr);
        if (!p) return {veltrani::err(PlistError::reader("cannot create the XML parser", 0)), false};
        // The callbacks reach the parser through this member, for positions and for stopping, so
        // it has to be set before parsing begins.
        parser_ = p;
        // The handlers are static functions for expat's C interface; this pointer is how self()
        // finds the object again.
        XML_SetUserData(p, this);
        XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetElementHandler(p, &XmlReader::on_start, &XmlReader::on_end);
        XML_SetCharacterDataHandler(p, &XmlReader::on_text);
        XML_SetXmlDeclHandler(p, &XmlReader::on_decl);
        XML_SetStartDoctypeDeclHandler(p, &XmlReader::on_doctype);
        XML_SetEntityDeclHandler(p, &XmlReader::on_entity);
        XML_SetCommentHandler(p, &XmlReader::on_comment);
        XML_SetProcessingInstructionHandler(p, &XmlReader::on_pi);
        XML_SetSkippedEntityHandler(p, &XmlReader::on_skipped_entity);

        // Feed in pieces so that expat's int length never overflows.
        constexpr std::size_t kPiece = 1 << 20;
        std::size_t off = 0;
        bool ok = true;
        // The body runs at least once, so empty input still reaches expat as a final piece and is
        // reported as malformed.
        do {
            const std::size_t n = std::min(kPiece, input_.size() - off);
            // Tells expat that the document is complete, which makes it report elements left open.
            // An input of 2.5 MiB goes in as pieces of 1, 1 and 0.5 MiB, with only the third
            // marked last.
            const bool last = off + n == input_.size();
            if (XML_Parse(p, reinterpret_cast<const char*>(input_.data() + off), static_cast<int>(n), last) ==
                XML_STATUS_ERROR) {
                ok = false;
                break;
            }
            off += n;
        } while (off < input_.size());

        // The initial error is only a placeholder, because the result type needs a content; each
        // branch below replaces it.
        detail::XmlReadOutcome out{PlistResult<PlistValue>(veltrani::err(PlistError::reader("no value", 0))), started_};
        if (!ok) {
            // When a callback stopped the parser, expat itself only knows that parsing was
            // aborted, so the stored error with its real reason goes first.
            if (error_) {
                out.result = veltrani::err(std::move(*error_));
            } else {
                out.result = veltrani::err(PlistError::reader(
                    std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(p)),
                    static_cast<std::size_t>(XML_GetCurrentByteIndex(p) < 0 ? 0 : XML_GetCurrentByteIndex(p))));
            }
        } else if (!stack_.empty() || leaf_ != Leaf::None) {
            out.result = veltrani::err(PlistError::unexpected_end(input_.size()));
        } else if (!root_) {
            // Reached by a well-formed document such as an empty plist element.
            out.result = veltrani::err(PlistError::reader("the property list holds no value", input_.size()));
        } else {
            out.result = std::move(*root_);
        }
        // Has to follow the branches above, which still ask the parser for its error code and
        // position.
        XML_ParserFree(p);
        return out;
    }

private:
    // Expat reports a negative index when it has no position to give; that becomes 0 so it fits
    // the unsigned offset in errors.
    std::size_t pos() const {
        const XML_Index i = XML_GetCurrentByteIndex(parser_);
        return i < 0 ? 0 : static_cast<std::size_t>(i);
    }

    // Keeps the first error and ends parsing for good. Expat may still deliver a callback after
    // this, such as the end of an empty element, which is why start(), text() and end() test
    // error_ first.
    void stop(PlistError e) {
        if (!error_) error_ = std::move(e);
        XML_StopParser(parser_, XML_FALSE);
    }

    static XmlReader& self(void* ud) { return *static_cast<XmlReader*>(ud); }

    // This flag goes back to the caller beside the result and tells whether any XML construct was
    // recognised before a failure. Comments, processing instructions, the document type and
    // elements set it too.
    static void on_decl(void* ud, const XML_Char*, const XML_Char*, int) { self(ud).started_ = true; }
    static void on_comment(void* ud, const XML_Char*) { self(ud).started_ = true; }
    static void on_pi(void* ud, const XML_Char*, const XML_Char*) { self(ud).started_ = true; }
    static void on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int has_internal_subset) {
        XmlReader& r = self(ud);
        r.started_ = true;
        // A document type that merely names an external DTD passes, as the one written below does.
        // One with declarations in brackets is refused.
        if (has_internal_subset) r.stop(PlistError::reader("document type declarations are not accepted", r.pos()));
    }
    static void on_entity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
        XmlReader& r = self(ud);
        r.stop(PlistError::reader("entity declarations are not accepted", r.pos()));
    }
    // With an external DTD named but not read, expat may report an undeclared entity as skipped
    // instead of failing. Ignoring that would silently lose a piece of text.
    static void on_skipped_entity(void* ud, const XML_Char*, int) {
        XmlReader& r = self(ud);
        r.stop(PlistError::reader("unknown entity", r.pos()));
    }

    static void on_start(void* ud, const XML_Char* name, const XML_Char**) { self(ud).start(name); }
    static void on_end(void* ud, const XML_Char* name) { self(ud).end(name); }
    static void on_text(void* ud, const XML_Char* s, int len) { self(ud).text(std::string_view(s, static_cast<std::size_t>(len))); }

    void start(std::string_view name) {
        started_ = true;
        if (error_) return;
        // Leaves hold text only, so an element such as string cannot contain another.
        if (leaf_ != Leaf::None) return stop(PlistError::reader("element inside a leaf element", pos()));
        if (name == "plist") {
            // The plist element may appear once, outermost and before any value. It is not
            // required: a document whose root is a dict is read as well.
            if (seen_plist_ || !stack_.empty() || root_) return stop(PlistError::reader("misplaced plist element", pos()));
            seen_plist_ = true;
            in_plist_ = true;
            return;
        }
        // A document holds a single value, so a second one after the first has been completed is
        // an error.
        if (root_) return stop(PlistError::further_value(pos()));
        const bool in_dict = !stack_.empty() && stack_.back().is_dict;
        if (name == "key") {
            // A key is valid only directly inside a dict, and only while no earlier key is still
            // waiting for its value.
            if (!in_dict || stack_.back().key) return stop(PlistError::reader("misplaced key element", pos()));
            begin_leaf(Leaf::Key);
            return;
        }
        if (in_dict && !stack_.back().key) return stop(PlistError::reader("dictionary value without a key", pos()));
        if (name == "dict" || name == "array") {
            // Limits how many containers can be open at once. Code that walks the finished value
            // by recursion, such as write_value, depends on nesting being bounded.
            if (stack_.size() >= kMaxPlistDepth) return stop(PlistError::reader("nesting too deep", pos()));
            Frame f;
            f.is_dict = name == "dict";
            f.value = f.is_dict ? PlistValue(PlistDictionary{}) : PlistValue(PlistArray{});
            // If the parent is a dict, its pending key stays in the parent's frame until this
            // container ends and is placed.
            stack_.push_back(std::move(f));
            return;
        }
        Leaf leaf;
        // An unknown name is cut to 64 bytes for the message. The cut can split a character, hence
        // the lossy conversion at the end of this chain.
        if (name == "string") leaf = Leaf::String;
        else if (name == "integer") leaf = Leaf::Integer;
        else if (name == "real") leaf = Leaf::Real;
        else if (name == "data") leaf = Leaf::Data;
        else if (name == "date") leaf = Leaf::Date;
        else if (name == "true") leaf = Leaf::True;
        else if (name == "false") leaf = Leaf::False;
        else return stop(PlistError::reader("unknown element <" + detail::utf8_lossy(name.substr(0, 64)) + ">", pos()));
        begin_leaf(leaf);
    }

    void begin_leaf(Leaf leaf) {
        leaf_ = leaf;
        // Drops whatever an earlier leaf left behind, so texts do not run together.
        text_.clear();
    }

    void text(std::string_view s) {
        if (error_) return;
        if (leaf_ != Leaf::None) {
            // Expat may deliver one run of text in several calls, so the pieces are joined here
            // and interpreted only in end().
            text_.append(s);
            return;
        }
        // Outside leaves, white space is just layout; anything else there is an error.
        for (char c : s)
            if (!detail::is_space(c)) return stop(PlistError::reader("text outside a value element", pos()));
    }

    void end(std::string_view name) {
        if (error_) return;
        if (name == "plist") {
            in_plist_ = false;
            return;
        }
        if (name == "dict" || name == "array") {
            // Expat has already checked that tags match, so the closing container is the one at
            // the back and the stack is not empty.
            Frame f = std::move(stack_.back());
            stack_.pop_back();
            // Catches a dict that ends right after a key.
            if (f.key) return stop(PlistError::reader("dictionary key without a value", pos()));
            return place(std::move(f.value));
        }
        const Leaf leaf = leaf_;
        leaf_ = Leaf::None;
        if (leaf == Leaf::Key) {
            // Taken as written, without trimming. An empty key still counts as present, because
            // the optional then holds an empty string.
            stack_.back().key = std::move(text_);
            text_.clear();
            return;
        }
        auto v = leaf_value(leaf);
        if (!v) return stop(std::move(v).error());
        place(std::move(v).value());
    }

    // Converts the collected text by element type. Numbers, dates and booleans ignore white space
    // around the text, while a string keeps all of it.
    PlistResult<PlistValue> leaf_value(Leaf leaf) {
        switch (leaf) {
            case Leaf::String: return PlistValue(std::move(text_));
            case Leaf::True:
            case Leaf::False:
                // White space between the tags of a boolean is tolerated; other text is not.
                if (!trim(text_).empty()) return veltrani::err(PlistError::reader("text inside a boolean", pos()));
                return PlistValue(leaf == Leaf::True);
            case Leaf::Integer: {
                auto n = detail::parse_plist_integer_text(trim(text_));
                if (!n) return veltrani::err(PlistError::reader("invalid integer", pos()));
                return PlistValue(*n);
            }
            case Leaf::Real: {
                auto r = detail::parse_plist_real_text(trim(text_));
                if (!r) return veltrani::err(PlistError::reader("invalid real", pos()));
                return PlistValue(*r);
            }
            case Leaf::Data: {
                // Not trimmed here, because the decoder skips white space anywhere, including the
                // line breaks inside long data.
                auto d = detail::base64_decode(text_);
                if (!d) return veltrani::err(PlistError::reader("invalid base64 data", pos()));
                return PlistValue(std::move(*d));
            }
            case Leaf::Date: {
                auto d = PlistDate::parse_xml_text(trim(text_));
                if (!d) return veltrani::err(PlistError::reader("invalid date", pos()));
                return PlistValue(*d);
            }
            default: return veltrani::err(PlistError::reader("unexpected element end", pos()));
        }
    }

    static std::string_view trim(std::string_view s) {
        while (!s.empty() && detail::is_space(s.front())) s.remove_prefix(1);
        while (!s.empty() && detail::is_space(s.back())) s.remove_suffix(1);
        return s;
    }

    // Puts a finished value where it belongs: the root if nothing is open, otherwise the innermost
    // container. In a dict, start() has made sure that a key is waiting.
    void place(PlistValue v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return;
        }
        Frame& top = stack_.back();
        if (top.is_dict) {
            std::string key = std::move(*top.key);
            // Moving out of an optional leaves it engaged, so without the reset the next key
            // element would be refused as misplaced.
            top.key.reset();
            PlistDictionary& d = *top.value.as_dict();
            // insert returns the old value when the key was already there. The later value wins,
            // and the key is recorded as repeated.
            if (d.insert(key, std::move(v))) d.mark_repeated(key);
        } else {
            top.value.as_array()->push_back(std::move(v));
        }
    }

    // A view, not a copy, so the caller's bytes must stay alive until read() returns.
    ByteSpan input_;
    XML_Parser parser_ = nullptr;
    bool started_ = false, seen_plist_ = false, in_plist_ = false;
    std::vector<Frame> stack_;
    Leaf leaf_ = Leaf::None;
    std::string text_;
    std::optional<PlistValue> root_;
    std::optional<PlistError> error_;
};

// ------------------------------------------------------------------ writer

void append_xml_escaped(std::string& out, std::string_view s) {
    // The loop has no increment of its own, since next_code_point moves i past the character it
    // read.
    for (std::size_t i = 0; i < s.size();) {
        const char32_t cp = detail::next_code_point(s, i);
        switch (cp) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            // A raw carriage return would reach the reader as a line feed.
            case '\r': out += "&#13;"; break;
            default:
                // XML 1.0 cannot carry other control characters, not even as
                // references; they become U+FFFD so the document stays readable.
                if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF)
                    detail::append_utf8(out, 0xFFFD);
                else
                    detail::append_utf8(out, cp);
        }
    }
}

// Appends v and everything below it, indented by depth tabs. On false, error is set and out holds
// an incomplete document that the caller must discard.
bool write_value(std::string& out, const PlistValue& v, std::size_t depth, PlistError& error) {
    out.append(depth, '\t');
    switch (v.kind()) {
        case PlistKind::Array: {
            const PlistArray& a = *v.as_array();
            // Empty arrays, like empty dictionaries below, use the short form on a single line.
            if (a.empty()) {
                out += "<array/>\n";
                return true;
            }
            out += "<array>\n";
            for (const PlistValue& x : a)
                if (!write_value(out, x, depth + 1, error)) return false;
            out.append(depth, '\t');
            out += "</array>\n";
            return true;
        }
        case PlistKind::Dictionary: {
            const PlistDictionary& d = *v.as_dict();
            if (d.empty()) {
                out += "<dict/>\n";
                return true;
            }
            out += "<dict>\n";
            for (const PlistEntry& e : d) {
                out.append(depth + 1, '\t');
                out += "<key>";
                append_xml_escaped(out, e.key);
                out += "</key>\n";
                // The value goes on its own line at the same level as its key, one deeper than the
                // dict.
                if (!write_value(out, e.value, depth + 1, error)) return false;
            }
            out.append(depth, '\t');
            out += "</dict>\n";
            return true;
        }
        case PlistKind::Boolean: out += *v.as_bool() ? "<true/>\n" : "<false/>\n"; return true;
        case PlistKind::Data: {
            // base64 in lines of at most 76 characters, each indented one
            // level deeper than the element.
            const std::string b64 = detail::base64_encode(*v.as_data());
            out += "<data>\n";
            // The last append stops at the end of the text by itself: 100 characters make lines of
            // 76 and 24. Empty data produces no lines.
            for (std::size_t i = 0; i < b64.size(); i += 76) {
                out.append(depth, '\t');
                out.append(b64, i, 76);
                out += '\n';
            }
            out.append(depth, '\t');
            out += "</data>\n";
            return true;
        }
        case PlistKind::Date: out += "<date>" + v.as_date()->to_xml_text() + "</date>\n"; return true;
        case PlistKind::Real: out += "<real>" + detail::format_plist_real_text(*v.as_real()) + "</real>\n"; return true;
        case PlistKind::Integer: out += "<integer>" + v.as_integer()->to_string() + "</integer>\n"; return true;
        case PlistKind::String:
            out += "<string>";
            append_xml_escaped(out, *v.as_string());
            out += "</string>\n";
            return true;
        // This is the one kind that fails. The error passes up through the enclosing arrays and
        // dictionaries.
        case PlistKind::Uid: error = PlistError::writer("a uid cannot be written as XML"); return false;
    }
    return true;
}

}  // namespace

namespace detail {

XmlReadOutcome read_plist_xml(ByteSpan bytes) { return XmlReader(bytes).read(); }

// Takes an optional sign, then decimal digits or 0x with hexadecimal digits, so "-0x10" is -16.
// Surrounding white space must already be removed.
std::optional<PlistInteger> parse_plist_integer_text(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // At least one digit must follow the prefix. A bare "0x" stays decimal and is refused below
    // because parsing stops at the x.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // Refuses numbers beyond 64 bits and anything left over after the digits. A second sign also
    // fails here, since an unsigned parse takes none.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (!neg) return PlistInteger::from_unsigned(v);
    // "-0" is stored as plain zero, so it does not count as negative.
    if (v == 0) return PlistInteger::from_unsigned(0);
    // The most negative signed value has the magnitude 2^63, so that one is allowed and anything
    // above it is not.
    if (v > (std::uint64_t{1} << 63)) return std::nullopt;
    // Negates in unsigned arithmetic, which cannot overflow: 5 becomes 2^64 - 5, read as -5, and
    // 2^63 maps to itself, read as the lowest 64-bit integer.
    return PlistInteger::from_signed(static_cast<std::int64_t>(~v + 1));
}

// The names for NaN and infinity are matched first, in either case; the rest must be a decimal
// number that uses up the whole text.
std::optional<double> parse_plist_real_text(std::string_view s) {
    if (s.empty() || s.size() > 512) return std::nullopt;
    std::string lower;
    for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    if (lower == "nan" || lower == "+nan" || lower == "-nan") return std::nan("");
    if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity")
        return std::numeric_limits<double>::infinity();
    if (lower == "-inf" || lower == "-infinity") return -std::numeric_limits<double>::infinity();
    std::string_view t = s;
    // from_chars does not accept a leading plus sign.
    if (t[0] == '+') t.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Checked before the range error, because from_chars still points past the whole number when
    // that number is out of range. A lone "+" leaves t empty and is refused.
    if (p != t.data() + t.size() || t.empty()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Out-of-range text still names a number: overflow to infinity, underflow to zero.
        return std::strtod(std::string(t).c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

// Produces text that parse_plist_real_text reads back as the same number, including the spellings
// for infinity and NaN.
std::string format_plist_real_text(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "+infinity" : "-infinity";
    char buf[64];
    // Without a precision argument this gives the shortest text that restores the exact double,
    // which fits easily in the buffer.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    // 5.0 comes out as "5" and gets ".0" below, while a text with a point or an exponent, such as
    // "1e+30", is left as it is.
    std::string s(buf, p);
    // A whole number keeps a fractional part so that it reads back as a real.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

}  // namespace detail

PlistResult<PlistValue> parse_plist_xml(ByteSpan bytes) { return detail::read_plist_xml(bytes).result; }

PlistResult<std::vector<std::uint8_t>> try_encode_plist_xml(const PlistValue& value) {
    std::string out;
    out.reserve(8192);
    out +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    PlistError error;
    // The partly written text is dropped with the error, so callers never see half a document.
    if (!write_value(out, value, 0, error)) return veltrani::err(std::move(error));
    out += "</plist>\n";
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

// For values known to hold no uid. Anything that might contain one must go through
// try_encode_plist_xml, because failure here ends the process.
std::vector<std::uint8_t> encode_plist_xml(const PlistValue& value) {
    auto r = try_encode_plist_xml(value);
    // Only values the system builds itself come here; a uid among them is a bug.
    if (!r) std::abort();
    return std::move(r).value();
}

}  // namespace handlet
