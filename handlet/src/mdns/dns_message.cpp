/*
 * Converts DNS messages, with the multicast DNS use of the top class bit, between wire bytes and a
 * Message, and offers helpers for comparing and splitting dotted names. Decoding moves one Reader
 * cursor through the header, questions and records, and each step checks the remaining length
 * before reading, since the integer reads do no checks themselves. Encoding appends to one Writer
 * buffer in the same order and writes names without compression. Both directions share one text
 * form, in which a dot or backslash inside a label is escaped with a backslash. The first error
 * ends the call, so callers never get a partial message.
 */
#include "handlet/mdns/dns_message.hpp"

#include <algorithm>

namespace handlet::mdns {
namespace {

using veltrani::err;
using veltrani::Result;

// The header is six 16-bit fields: id, flags and four section counts.
constexpr std::size_t kHeaderSize = 12;

// Big-endian cursor over a byte span. The integer reads do not check bounds, so call has() first
// for the whole group of fields about to be read.
struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    // The subtraction is unsigned and relies on pos never passing bytes.size(). Writing it this
    // way also avoids an overflow that pos + n could have.
    bool has(std::size_t n) const { return bytes.size() - pos >= n; }
    std::uint8_t u8() { return bytes[pos++]; }
    std::uint16_t u16() {
        const auto v = static_cast<std::uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
        pos += 2;
        return v;
    }
    std::uint32_t u32() {
        const std::uint32_t v = (std::uint32_t{bytes[pos]} << 24) | (std::uint32_t{bytes[pos + 1]} << 16) |
                                (std::uint32_t{bytes[pos + 2]} << 8) | std::uint32_t{bytes[pos + 3]};
        pos += 4;
        return v;
    }
};

// Appends one label and its closing dot. Escaping keeps label boundaries recoverable: the single
// label "a.b" becomes "a\.b.", which split_labels turns back into one label, not two. Other bytes
// pass through unchanged.
void append_label_text(std::string& out, std::span<const std::uint8_t> label) {
    for (auto b : label) {
        const char c = static_cast<char>(b);
        if (c == '.' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('.');
}

// Reads a possibly compressed name at `pos` inside the whole message. Every
// pointer must point before the label that holds it, so a chain of pointers
// always ends; the name's wire length is bounded as the standard bounds it.
Result<std::string, DecodeError> read_name(std::span<const std::uint8_t> msg, std::size_t& pos) {
    std::string out;
    std::size_t at = pos;
    std::size_t wire_length = 0;
    bool jumped = false;
    // Holds the start of the run of labels being read, not the position of the latest label. It
    // drops with each jump, so targets strictly decrease and the loop cannot revisit a pointer.
    std::size_t limit = at;  // a pointer must point below this
    for (;;) {
        if (at >= msg.size()) return err(DecodeError::Truncated);
        const std::uint8_t len = msg[at];
        if ((len & 0xC0) == 0xC0) {
            if (at + 1 >= msg.size()) return err(DecodeError::Truncated);
            // The low six bits of the first byte and the whole second byte form an offset from the
            // start of the message: C0 0C gives 12, the first byte after the header.
            const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | msg[at + 1];
            // Only the first pointer sets the caller's position, because the name ends there in
            // the original stream. Labels read after the jump belong to earlier bytes.
            if (!jumped) pos = at + 2;
            if (target >= std::min(at, limit)) return err(DecodeError::BadName);
            limit = target;
            at = target;
            jumped = true;
            continue;
        }
        // The top bits 01 and 10 are neither a plain label nor a pointer. Rejecting them also
        // leaves len at 63 or less.
        if ((len & 0xC0) != 0) return err(DecodeError::BadName);
        // Counts the length byte with the label, and the final zero byte as 1. Pointer bytes are
        // not counted, so the limit applies to the expanded name.
        wire_length += 1 + len;
        if (wire_length > kMaxNameWireLength) return err(DecodeError::BadName);
        if (len == 0) {
            if (!jumped) pos = at + 1;
            break;
        }
        if (at + 1 + len > msg.size()) return err(DecodeError::Truncated);
        append_label_text(out, msg.subspan(at + 1, len));
        at += 1 + len;
    }
    // Only the root name produces no labels. Every other name already ends in a dot here.
    if (out.empty()) out = ".";
    return out;
}

Result<Question, DecodeError> read_question(std::span<const std::uint8_t> msg, Reader& r) {
    Question q;
    auto name = read_name(msg, r.pos);
    if (!name) return err(name.error());
    q.name = std::move(*name);
    // Covers the type and class fields, two bytes each.
    if (!r.has(4)) return err(DecodeError::Truncated);
    q.type = r.u16();
    const std::uint16_t cls = r.u16();
    // The top bit of the class is a flag, not part of the class: 0x8001 gives unicast_response
    // true and qclass 1.
    q.unicast_response = (cls & 0x8000) != 0;
    q.qclass = cls & 0x7FFF;
    return q;
}

Result<ResourceRecord, DecodeError> read_record(std::span<const std::uint8_t> msg, Reader& r) {
    ResourceRecord rr;
    auto name = read_name(msg, r.pos);
    if (!name) return err(name.error());
    rr.name = std::move(*name);
    // Ten bytes are the fixed part after the name: type 2, class 2, ttl 4 and data length 2.
    if (!r.has(10)) return err(DecodeError::Truncated);
    rr.type = r.u16();
    const std::uint16_t cls = r.u16();
    rr.cache_flush = (cls & 0x8000) != 0;
    rr.rclass = cls & 0x7FFF;
    rr.ttl = r.u32();
    const std::uint16_t rdlength = r.u16();
    // Guarantees that end lies within the message, which the copies and the subspan below depend
    // on.
    if (!r.has(rdlength)) return err(DecodeError::Truncated);
    const std::size_t start = r.pos;
    const std::size_t end = start + rdlength;
    // Names inside the data may point anywhere before them, but must not run
    // past the data's own end.
    const auto bounded = msg.first(end);
    switch (rr.type) {
        case kTypeA: {
            if (rdlength != 4) return err(DecodeError::BadRecord);
            Ipv4Bytes a{};
            std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(start), 4, a.begin());
            rr.data = a;
            break;
        }
        case kTypeAaaa: {
            if (rdlength != 16) return err(DecodeError::BadRecord);
            Ipv6Bytes a{};
            std::copy_n(msg.begin() + static_cast<std::ptrdiff_t>(start), 16, a.begin());
            rr.data = a;
            break;
        }
        case kTypePtr: {
            std::size_t at = start;
            auto target = read_name(bounded, at);
            // Running out of bytes here means the name crossed the end of the record data, not of
            // the message, so it is reported as a bad record.
            if (!target) return err(target.error() == DecodeError::Truncated ? DecodeError::BadRecord : target.error());
            // The name must fill the data exactly; leftover bytes make the record malformed.
            if (at != end) return err(DecodeError::BadRecord);
            rr.data = PtrData{std::move(*target)};
            break;
        }
        case kTypeSrv: {
            // Six bytes of fixed fields plus at least one byte for the shortest name, the root.
            // This check is what makes the three u16 reads below valid.
            if (rdlength < 7) return err(DecodeError::BadRecord);
            Reader fixed{bounded, start};
            SrvData srv;
            srv.priority = fixed.u16();
            srv.weight = fixed.u16();
            srv.port = fixed.u16();
            auto target = read_name(bounded, fixed.pos);
            if (!target) return err(target.error() == DecodeError::Truncated ? DecodeError::BadRecord : target.error());
            if (fixed.pos != end) return err(DecodeError::BadRecord);
            srv.target = std::move(*target);
            rr.data = std::move(srv);
            break;
        }
        // The data is a run of strings, each led by a length byte: 03 61 3D 62 is the one string
        // "a=b". A string that would cross end is rejected, and a zero data length gives an empty
        // list.
        case kTypeTxt: {
            TxtData txt;
            std::size_t at = start;
            while (at < end) {
                const std::size_t len = msg[at];
                if (at + 1 + len > end) return err(DecodeError::BadRecord);
                txt.strings.emplace_back(reinterpret_cast<const char*>(msg.data() + at + 1), len);
                at += 1 + len;
            }
            rr.data = std::move(txt);
            break;
        }
        // Unknown types keep their raw bytes, so a record can be encoded again unchanged. Names
        // are not expanded, so any pointers inside still refer to offsets in the message they came
        // from.
        default:
            rr.data = OpaqueData(msg.begin() + static_cast<std::ptrdiff_t>(start),
                                 msg.begin() + static_cast<std::ptrdiff_t>(end));
            break;
    }
    // The cases read through their own positions, so the shared cursor is moved past the data here
    // for every type.
    r.pos = end;
    return rr;
}

// Splits dotted text into labels; "." alone is the root.
Result<std::vector<std::string>, EncodeError> split_labels(std::string_view name) {
    std::vector<std::string> labels;
    if (name == "." || name.empty()) return labels;
    std::string current;
    bool escaped = false;
    // Starts at 1 for the closing zero byte. "a.b." then adds 2 for each label and reaches 5, the
    // size that Writer::name emits.
    std::size_t wire = 1;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (escaped) {
            current.push_back(c);
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '.') {
            // An empty label, as in "a..b" or ".a", is refused, since a zero length byte would end
            // the name early on the wire.
            if (current.empty() || current.size() > kMaxLabelLength) return err(EncodeError::BadName);
            wire += 1 + current.size();
            labels.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // label is collected.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // A backslash at the very end has nothing to escape.
    if (escaped) return err(EncodeError::BadName);
    // Accepts a last label without its closing dot, so "a.b" and "a.b." encode alike.
    if (!current.empty()) {
        if (current.size() > kMaxLabelLength) return err(EncodeError::BadName);
        wire += 1 + current.size();
        labels.push_back(std::move(current));
    }
    if (wire > kMaxNameWireLength) return err(EncodeError::BadName);
    return labels;
}

struct Writer {
    std::vector<std::uint8_t> out;
    void u8(std::uint8_t v) { out.push_back(v); }
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    // Splits and checks the whole text before writing, so a rejected name adds no bytes to the
    // buffer.
    Result<void, EncodeError> name(std::string_view text) {
        auto labels = split_labels(text);
        if (!labels) return err(labels.error());
        for (const auto& l : *labels) {
            u8(static_cast<std::uint8_t>(l.size()));
            out.insert(out.end(), l.begin(), l.end());
        }
        u8(0);
        return {};
    }
};

// Writes one record. The type field comes from rr.type but the data layout follows the alternative
// held in rr.data, so the caller must keep the two in agreement. On error the buffer holds a
// partial record and must be discarded.
Result<void, EncodeError> write_record(Writer& w, const ResourceRecord& rr) {
    if (auto n = w.name(rr.name); !n) return n;
    w.u16(rr.type);
    w.u16(static_cast<std::uint16_t>((rr.rclass & 0x7FFF) | (rr.cache_flush ? 0x8000 : 0)));
    w.u32(rr.ttl);
    const std::size_t length_at = w.out.size();
    // Placeholder for the data length, which is known only after the data is written. It is filled
    // in below through the saved index, which stays valid when the vector reallocates.
    w.u16(0);
    const std::size_t start = w.out.size();
    Result<void, EncodeError> written;
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, OpaqueData>) {
                w.out.insert(w.out.end(), d.begin(), d.end());
            } else if constexpr (std::is_same_v<T, Ipv4Bytes> || std::is_same_v<T, Ipv6Bytes>) {
                w.out.insert(w.out.end(), d.begin(), d.end());
            } else if constexpr (std::is_same_v<T, PtrData>) {
                written = w.name(d.target);
            } else if constexpr (std::is_same_v<T, SrvData>) {
                w.u16(d.priority);
                w.u16(d.weight);
                w.u16(d.port);
                written = w.name(d.target);
            } else if constexpr (std::is_same_v<T, TxtData>) {
                for (const auto& s : d.strings) {
                    if (s.size() > 255) {
                        written = err(EncodeError::TooLong);
                        // Leaves only the visitor; the error travels out through written, which is
                        // tested after the visit.
                        return;
                    }
                    w.u8(static_cast<std::uint8_t>(s.size()));
                    w.out.insert(w.out.end(), s.begin(), s.end());
                }
            }
        },
        rr.data);
    if (!written) return written;
    const std::size_t length = w.out.size() - start;
    if (length > 0xFFFF) return err(EncodeError::TooLong);
    // Stores the length high byte first: 300 is written as 01 2C.
    w.out[length_at] = static_cast<std::uint8_t>(length >> 8);
    w.out[length_at + 1] = static_cast<std::uint8_t>(length);
    return {};
}

// Folds A to Z only and ignores the locale, so bytes of non-ASCII text are never altered.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The returned views refer to string literals and stay valid for the whole run. The last return
// covers a value outside the enumerators.
std::string_view decode_error_text(DecodeError e) {
    switch (e) {
        case DecodeError::TooLong: return "message too long";
        case DecodeError::Truncated: return "message truncated";
        case DecodeError::BadName: return "malformed name";
        case DecodeError::BadRecord: return "malformed record";
    }
    return "malformed message";
}

Result<Message, DecodeError> decode_message(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxMessageSize) return err(DecodeError::TooLong);
    if (bytes.size() < kHeaderSize) return err(DecodeError::Truncated);
    Reader r{bytes, 0};
    Message m;
    m.id = r.u16();
    m.flags = r.u16();
    // A braced list is evaluated left to right, so the four reads follow wire order.
    const std::size_t counts[4] = {r.u16(), r.u16(), r.u16(), r.u16()};
    // A question takes at least 5 bytes and a record 11, so the counts are
    // checked against what is left before anything is reserved.
    const std::size_t left = bytes.size() - kHeaderSize;
    // One question and two records need at least 5 + 22 = 27 bytes after the header. This is only
    // a lower bound, so the readers still check each field.
    if (counts[0] * 5 + (counts[1] + counts[2] + counts[3]) * 11 > left) return err(DecodeError::Truncated);
    m.questions.reserve(counts[0]);
    for (std::size_t i = 0; i < counts[0]; ++i) {
        auto q = read_question(bytes, r);
        if (!q) return err(q.error());
        m.questions.push_back(std::move(*q));
    }
    // Listed in wire order; counts[0] belongs to the questions, hence the s + 1 below.
    std::vector<ResourceRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s) {
        sections[s]->reserve(counts[s + 1]);
        for (std::size_t i = 0; i < counts[s + 1]; ++i) {
            auto rr = read_record(bytes, r);
            if (!rr) return err(rr.error());
            sections[s]->push_back(std::move(*rr));
        }
    }
    // Bytes left after the last counted record are ignored.
    return m;
}

Result<std::vector<std::uint8_t>, EncodeError> encode_message(const Message& message) {
    const std::size_t counts[4] = {message.questions.size(), message.answers.size(), message.authorities.size(),
                                   message.additionals.size()};
    for (auto c : counts) {
        // Each count must fit its 16-bit header field; the cast below would otherwise cut it
        // short.
        if (c > 0xFFFF) return err(EncodeError::TooLong);
    }
    Writer w;
    w.u16(message.id);
    w.u16(message.flags);
    for (auto c : counts) w.u16(static_cast<std::uint16_t>(c));
    for (const auto& q : message.questions) {
        if (auto n = w.name(q.name); !n) return err(n.error());
        w.u16(q.type);
        w.u16(static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
        // Checking after each entry stops a large message early, with the buffer past the limit by
        // at most one entry.
        if (w.out.size() > kMaxMessageSize) return err(EncodeError::TooLong);
    }
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        for (const auto& rr : *section) {
            if (auto written = write_record(w, rr); !written) return err(written.error());
            if (w.out.size() > kMaxMessageSize) return err(EncodeError::TooLong);
        }
    }
    // w.out is a member, not a local variable, so without std::move it would be copied.
    return std::move(w.out);
}

// Only the questions are filled in; id and flags keep the defaults of Message.
Result<std::vector<std::uint8_t>, EncodeError> encode_query(const std::vector<Question>& questions) {
    Message m;
    m.questions = questions;
    return encode_message(m);
}

// Compares the text byte by byte apart from ASCII case, so "a.local" and "a.local." differ. Both
// names should be in the same form, such as the dotted, escaped one that decoding produces.
bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Two names have the same key exactly when names_equal accepts them, so the key suits map lookups.
std::string name_key(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Returns the label with its escapes removed: "a\.b.local." gives "a.b". The root name gives an
// empty string.
std::string first_label(std::string_view name) {
    std::string out;
    bool escaped = false;
    for (char c : name) {
        if (escaped) {
            out.push_back(c);
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '.') {
            break;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Returns what follows the first unescaped dot, with escapes left in place: "a\.b.local." gives
// "local.". The result is empty when no such dot exists or nothing follows it. It is a view into
// the caller's text and must not outlive it.
std::string_view after_first_label(std::string_view name) {
    bool escaped = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '.') return name.substr(i + 1);
    }
    return {};
}

}  // namespace handlet::mdns
