/*
 * Opens a xar archive and streams single members out of it. open_xar_archive checks the header,
 * inflates the zlib-compressed table of contents and has TocWalker flatten its nested XML into a
 * list of members with full paths; find_xar_member picks one and open_xar_member returns a stream
 * over its bytes in the heap, the area behind the table. Those streams keep a reference to the
 * SeekableInput and read from its current position, so the file must outlive them and be used for
 * nothing else while one is being read.
 */
#include "ddi_extract/xar.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "be.hpp"
#include "inflater.hpp"

namespace ddi_extract {

namespace {

// The fields used here end at byte 16, but a file without all 28 bytes is refused as truncated.
constexpr std::size_t kHeaderRead = 28;
constexpr std::size_t kXarInflateInput = 32768;

// Drops a namespace prefix: "xar:file" becomes "file".
std::string_view local_name(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// An optional "+" and decimal digits within 64 bits; anything else reads as 0.
std::uint64_t parse_decimal(std::string_view text) {
    // "+12" gives 12, while "12a" and a number past 64 bits give 0. A length read as 0 keeps its
    // member off the list.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        if (!mul_u64(v, 10, v) || !add_u64(v, static_cast<std::uint64_t>(c - '0'), v)) return 0;
    }
    return v;
}

// Strips just the four characters XML counts as white space. The result points into s and lives no
// longer than it.
std::string_view trim_xml_space(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Walks the table of contents as a flat sequence of events: start, empty
// element, end and trimmed non-empty text.
class TocWalker {
public:
    // Each member's path joins the names of every folder around it, so deep
    // nesting would make the paths grow with the square of the TOC; together
    // they may take no more than the TOC itself and a little.
    explicit TocWalker(Bytes xml) : xml_(xml), path_budget_(xml.size() + (std::size_t{1} << 20)) {}

    // Drives expat over the document and returns the members in the order in which their elements
    // close. Good for one call: the list is moved out and the path budget is spent.
    ExtractResult<std::vector<XarMember>> run() {
        XML_Parser p = XML_ParserCreate(nullptr);
        if (!p) return veltrani::err(DdiExtractError::xml("out of memory"));
        parser_ = p;
        // expat calls plain functions, which get the walker back from this pointer through self().
        XML_SetUserData(p, this);
        XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetElementHandler(p, &on_start, &on_end);
        XML_SetCharacterDataHandler(p, &on_text);
        XML_SetCdataSectionHandler(p, &on_cdata_start, &on_cdata_end);
        XML_SetCommentHandler(p, &on_comment);
        XML_SetProcessingInstructionHandler(p, &on_pi);
        // Declared entities could expand to far more text than the table itself holds, so the
        // first declaration ends the parse.
        XML_SetEntityDeclHandler(p, &on_entity);
        XML_SetSkippedEntityHandler(p, &on_skipped_entity);

        // Fed in pieces: the parser takes an int length.
        constexpr std::size_t kPiece = 1 << 20;
        std::size_t off = 0;
        bool failed = false;
        // Runs at least once, so an empty document still gets its final call and expat reports
        // that it has no element.
        do {
            const std::size_t n = std::min(kPiece, xml_.size() - off);
            const bool last = off + n == xml_.size();
            if (XML_Parse(p, reinterpret_cast<const char*>(xml_.data() + off), static_cast<int>(n), last) ==
                XML_STATUS_ERROR) {
                failed = true;
                break;
            }
            off += n;
        } while (off < xml_.size());
        std::string message;
        // When stop() ended the parse, expat would only say that it was aborted, so our own
        // message takes precedence. The position must be read before the parser is freed.
        if (failed && !error_) {
            message = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                      std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
                      std::to_string(XML_GetCurrentColumnNumber(p));
        }
        XML_ParserFree(p);
        parser_ = nullptr;
        if (error_) return veltrani::err(DdiExtractError::xml(*error_));
        if (failed) return veltrani::err(DdiExtractError::xml(message));
        return std::move(members_);
    }

private:
    // What has been gathered about one file element. name_taken says whether this element put a
    // name on names_, and so whether its end must take one off.
    struct Record {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::optional<XarEncoding> encoding;
        bool is_file = false;
        bool name_taken = false;
    };

    // A start tag held back until the next event shows whether the element is empty. The strings
    // are copies, since expat's pointers hold only during the callback.
    struct PendingStart {
        std::string name;
        std::vector<std::pair<std::string, std::string>> attributes;
    };

    static TocWalker& self(void* ud) { return *static_cast<TocWalker*>(ud); }

    // Ends the parse for good. expat may still make some callbacks after this, so the first
    // message is the one kept.
    void stop(std::string message) {
        if (!error_) error_ = std::move(message);
        XML_StopParser(parser_, XML_FALSE);
    }

    // Markup other than text ends the text gathered so far.
    void flush_text() {
        if (text_.empty()) return;
        // The text is moved out and text_ cleared explicitly, since a moved-from string has no
        // promised content.
        std::string t = std::move(text_);
        text_.clear();
        const std::string_view trimmed = trim_xml_space(t);
        if (!trimmed.empty()) on_text_event(trimmed);
    }

    // Reports the held start tag as an ordinary start. The attributes are dropped, as only empty
    // elements have theirs looked at.
    void flush_pending() {
        if (!pending_) return;
        PendingStart s = std::move(*pending_);
        pending_.reset();
        on_start_event(local_name(s.name));
    }

    // Ends whatever came before, then holds this tag back. Text and a held tag never exist
    // together: text releases the tag, and a new tag ends the text.
    static void on_start(void* ud, const XML_Char* name, const XML_Char** attrs) {
        TocWalker& w = self(ud);
        w.flush_text();
        w.flush_pending();
        PendingStart s;
        s.name = name;
        // expat passes names and values in turn, closed by a null pointer.
        for (std::size_t i = 0; attrs[i] && attrs[i + 1]; i += 2) s.attributes.emplace_back(attrs[i], attrs[i + 1]);
        w.pending_ = std::move(s);
    }

    static void on_end(void* ud, const XML_Char* name) {
        TocWalker& w = self(ud);
        w.flush_text();
        // The end tag of a self-closing element has no bytes of its own.
        if (w.pending_ && XML_GetCurrentByteCount(w.parser_) == 0) {
            PendingStart s = std::move(*w.pending_);
            w.pending_.reset();
            // An empty element is one event with no end event after it, so it changes neither
            // field_ nor ea_depth_.
            w.on_empty_event(local_name(s.name), s.attributes);
            return;
        }
        w.flush_pending();
        w.on_end_event(local_name(name));
    }

    // expat may cut one text into several calls, at the end of a fed piece for example, so the
    // parts are joined: "10" and "24" must read as 1024. Text inside CDATA sections is left out.
    static void on_text(void* ud, const XML_Char* s, int len) {
        TocWalker& w = self(ud);
        if (w.in_cdata_) return;
        w.flush_pending();
        w.text_.append(s, static_cast<std::size_t>(len));
    }
    // A CDATA section divides the text: what stands before and after it makes two events.
    static void on_cdata_start(void* ud) {
        TocWalker& w = self(ud);
        w.flush_text();
        w.flush_pending();
        w.in_cdata_ = true;
    }
    static void on_cdata_end(void* ud) { self(ud).in_cdata_ = false; }
    static void on_comment(void* ud, const XML_Char*) {
        TocWalker& w = self(ud);
        w.flush_text();
        w.flush_pending();
    }
    static void on_pi(void* ud, const XML_Char*, const XML_Char*) {
        TocWalker& w = self(ud);
        w.flush_text();
        w.flush_pending();
    }
    static void on_entity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
        self(ud).stop("entity declarations are not accepted");
    }
    static void on_skipped_entity(void* ud, const XML_Char*, int) { self(ud).stop("unknown entity"); }

    // --- the walk proper ---

    void on_start_event(std::string_view name) {
        if (ea_depth_ > 0) {
            // Inside such a block only the depth is counted, so that the matching end tag is
            // recognised whatever is nested in it.
            ++ea_depth_;
            return;
        }
        if (name == "file") {
            // Files nest as folders do: the parent's record waits here while the child fills a
            // fresh one.
            saved_.push_back(record_);
            record_ = Record{};
        } else if (name == "data") {
            in_data_ = true;
        } else if (name == "ea" && !saved_.empty()) {
            // Extended-attribute blocks carry their own name, offset and
            // encoding; they describe no member.
            ea_depth_ = 1;
        } else {
            // Only the element opened last is remembered, not a stack. Its end clears the field,
            // so text that follows in the parent belongs to no field.
            field_ = std::string(name);
        }
    }

    void on_empty_event(std::string_view name, const std::vector<std::pair<std::string, std::string>>& attrs) {
        if (ea_depth_ > 0 || name != "encoding") return;
        for (const auto& [key, value] : attrs) {
            if (local_name(key) != "style") continue;
            // The gzip style is read as a plain zlib stream here. A style we don't know does not
            // fail the parse; the member is refused when it is opened.
            if (value == "application/x-gzip") record_.encoding = XarEncoding::ZlibCompressed;
            else if (value == "application/octet-stream") record_.encoding = XarEncoding::Stored;
            else record_.encoding = XarEncoding::Other;
        }
    }

    void on_text_event(std::string_view text) {
        if (ea_depth_ > 0 || !field_) return;
        const std::string& f = *field_;
        if (f == "name") {
            // Only the first name counts. A second would push another entry on names_ while the
            // end of the file pops just one, and later paths would carry the leftover.
            if (!record_.name_taken) {
                names_.emplace_back(text);
                record_.name_taken = true;
            }
        } else if (f == "type") {
            record_.is_file = text == "file";
        } else if (f == "offset" && in_data_) {
            record_.offset = parse_decimal(text);
        } else if (f == "length" && in_data_) {
            record_.length = parse_decimal(text);
        }
    }

    // The counterpart of on_start_event: each branch undoes what the start of the same element
    // did.
    void on_end_event(std::string_view name) {
        if (ea_depth_ > 0) {
            --ea_depth_;
            return;
        }
        if (name == "data") {
            in_data_ = false;
        } else if (name == "file") {
            // Folders and empty files are not listed, though their names still form part of the
            // paths of what lies inside them.
            if (record_.is_file && record_.length != 0) {
                // One separator fewer than names, plus the names: "a" and "bc" give 1 + 1 + 2 = 4
                // for "a/bc". The size is known before the path is built, so an oversized one
                // costs nothing.
                std::size_t path_size = names_.empty() ? 0 : names_.size() - 1;
                for (const auto& n : names_) path_size += n.size();
                if (path_size > path_budget_) {
                    stop("the member paths are longer than we read");
                    return;
                }
                // Cannot wrap, as path_size was just compared with what is left.
                path_budget_ -= path_size;
                std::string path;
                path.reserve(path_size);
                for (std::size_t i = 0; i < names_.size(); ++i) {
                    if (i) path += '/';
                    path += names_[i];
                }
                // A member without a recorded encoding is taken as stored.
                members_.push_back(XarMember{std::move(path), record_.offset, record_.length,
                                             record_.encoding.value_or(XarEncoding::Stored)});
            }
            // Only a name that this element pushed is removed; a file without a name must not take
            // its parent's.
            if (record_.name_taken && !names_.empty()) names_.pop_back();
            if (saved_.empty()) {
                record_ = Record{};
            } else {
                // The parent goes on where it stopped, so fields that stand after its children
                // still reach its own record.
                record_ = saved_.back();
                saved_.pop_back();
            }
        } else {
            field_.reset();
        }
    }

    // A view only: the caller keeps the bytes alive during run().
    Bytes xml_;
    // What the remaining paths may still take. A table of 2 MiB starts with 3 MiB.
    std::size_t path_budget_;
    // Set only while run() is parsing; the callbacks need it to stop the parser and to ask for
    // byte counts.
    XML_Parser parser_ = nullptr;
    std::optional<std::string> error_;
    std::string text_;
    std::optional<PendingStart> pending_;
    bool in_cdata_ = false;

    // The file element being read now, or a blank record outside any file.
    Record record_;
    std::vector<Record> saved_;
    // The names of the file elements now open, outermost first.
    std::vector<std::string> names_;
    bool in_data_ = false;
    // 0 outside extended-attribute blocks, otherwise the number of open elements from the block
    // inward.
    std::size_t ea_depth_ = 0;
    std::optional<std::string> field_;
    std::vector<XarMember> members_;
};

}  // namespace

namespace {

// One inflation of the whole TOC, each piece handed to `take` as it comes;
// an error of `take` ends it.
template <class Take>
ExtractVoid inflate_toc_pass(Bytes compressed, Take take) {
    // A fresh inflater for each pass, so the second starts again from the first byte.
    Inflater inf;
    if (!inf.ok()) return veltrani::err(toc_inflate_error("out of memory"));
    z_stream& z = inf.z();
    std::array<std::uint8_t, 65536> piece{};
    std::size_t in_off = 0;
    for (;;) {
        if (z.avail_in == 0 && in_off < compressed.size()) {
            const std::size_t n = std::min(kXarInflateInput, compressed.size() - in_off);
            z.next_in = const_cast<Bytef*>(compressed.data() + in_off);
            z.avail_in = static_cast<uInt>(n);
            in_off += n;
        }
        z.next_out = piece.data();
        z.avail_out = static_cast<uInt>(piece.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Handed over before rc is looked at, because the call that ends the stream can still
        // bring its last bytes. The piece points into a local buffer that the next round
        // overwrites, so take must copy what it keeps.
        VELTRANI_TRY(take(Bytes(piece.data(), piece.size() - z.avail_out)));
        if (rc == Z_STREAM_END) return {};
        // No input is left and zlib still wants more: the table is cut short.
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && in_off == compressed.size()) {
            return veltrani::err(toc_inflate_error("unexpected end of compressed data"));
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return veltrani::err(toc_inflate_error(inf.error_text(rc)));
    }
}

}  // namespace

ExtractResult<std::vector<std::uint8_t>> inflate_xar_toc(Bytes compressed, std::uint64_t limit) {
    // Inflated twice: first only to count, then into a buffer of exactly that
    // size. A TOC near the cap so costs about the cap, never a grown buffer's
    // copy beside its old one; and one over the cap is refused before any of
    // it is held.
    std::uint64_t total = 0;
    VELTRANI_TRY(inflate_toc_pass(compressed, [&](Bytes piece) -> ExtractVoid {
        // total never exceeds limit, so the subtraction cannot wrap. With a limit of 100 and 90
        // counted, a piece of 10 passes and one of 11 does not.
        if (piece.size() > limit - total) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::TocTooLarge));
        total += piece.size();
        return {};
    }));
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(total));
    VELTRANI_TRY(inflate_toc_pass(compressed, [&](Bytes piece) -> ExtractVoid {
        // The same bytes again; never more than counted.
        if (piece.size() > total - out.size()) return veltrani::err(toc_inflate_error("inflated differently twice"));
        // Stays within the reserved size thanks to the check above, so the vector never
        // reallocates.
        out.insert(out.end(), piece.begin(), piece.end());
        return {};
    }));
    return out;
}

namespace {

// Passes a stored member's bytes through unchanged and stops after its length. It does not seek:
// the file must already stand at the member's start.
class StoredMemberStream final : public ByteStream {
public:
    StoredMemberStream(SeekableInput& file, std::uint64_t length) : file_(file), remaining_(length) {}
    ExtractResult<std::size_t> read(MutableBytes dst) override {
        if (remaining_ == 0 || dst.empty()) return std::size_t{0};
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), remaining_));
        auto n = file_.read(dst.first(want));
        if (!n) return n;
        remaining_ -= *n;
        return *n;
    }

private:
    SeekableInput& file_;
    std::uint64_t remaining_;
};

// Inflates a member as it is read. Input that zlib has not used yet stays in input_ between calls,
// so that buffer is refilled only once avail_in is 0.
class ZlibMemberStream final : public ByteStream {
public:
    ZlibMemberStream(SeekableInput& file, std::uint64_t length) : file_(file), remaining_(length) {}

    ExtractResult<std::size_t> read(MutableBytes dst) override {
        if (done_ || dst.empty()) return std::size_t{0};
        // A constructor cannot return an error, so a failed set-up of the inflater shows up at the
        // first read.
        if (!inf_.ok()) return veltrani::err(DdiExtractError::io("xar member: out of memory"));
        z_stream& z = inf_.z();
        // Goes on until there is at least one byte, the end or an error. zlib can take in a whole
        // piece without giving output, and returning 0 then would look like the end.
        for (;;) {
            if (z.avail_in == 0 && remaining_ > 0) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), remaining_));
                VELTRANI_TRY_ASSIGN(auto n, read_fully(file_, MutableBytes(input_.data(), want)));
                // The member lies inside the file (checked at open); a short
                // read means the file shrank under us.
                if (n != want) return veltrani::err(DdiExtractError::io("failed to fill whole buffer"));
                remaining_ -= want;
                z.next_in = input_.data();
                z.avail_in = static_cast<uInt>(want);
            }
            z.next_out = dst.data();
            z.avail_out = static_cast<uInt>(std::min<std::size_t>(dst.size(), UINT32_MAX));
            const int rc = inflate(&z, Z_NO_FLUSH);
            const std::size_t produced = std::min<std::size_t>(dst.size(), UINT32_MAX) - z.avail_out;
            if (rc == Z_STREAM_END) {
                // This call still returns the last bytes; the next one returns 0.
                done_ = true;
                return produced;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return veltrani::err(DdiExtractError::io("xar member: " + inf_.error_text(rc)));
            }
            if (produced > 0) return produced;
            if (z.avail_in == 0 && remaining_ == 0) {
                // The member's bytes ran out inside the zlib stream: a cut
                // member is not read as a complete one.
                return veltrani::err(DdiExtractError::io("xar member: unexpected end of compressed data"));
            }
        }
    }

private:
    SeekableInput& file_;
    std::uint64_t remaining_;
    Inflater inf_;
    std::vector<std::uint8_t> input_ = std::vector<std::uint8_t>(kXarInflateInput);
    bool done_ = false;
};

}  // namespace

DdiExtractError toc_inflate_error(const std::string& text) { return DdiExtractError::decompress("xar toc: " + text); }

ExtractResult<std::vector<XarMember>> parse_xar_toc(Bytes xml) { return TocWalker(xml).run(); }

// Reads the header and the table of contents; no member data is touched. The file's size is kept
// in the archive, so that open_xar_member can tell when a member reaches past it.
ExtractResult<XarArchive> open_xar_archive(SeekableInput& file) {
    VELTRANI_TRY_ASSIGN(auto size, file.size());
    if (size == 0) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::EmptyFile));
    VELTRANI_TRY(file.seek(0));

    std::array<std::uint8_t, kHeaderRead> header{};
    auto n = read_fully(file, header);
    if (!n || *n != header.size()) return veltrani::err(DdiExtractError::truncated("xar header"));
    if (std::memcmp(header.data(), "xar!", 4) != 0) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::NotXar));
    const std::uint16_t header_size = load_be16(header.data() + 4);
    const std::uint64_t toc_length = load_be64(header.data() + 8);
    // A zero or implausibly large length is taken as a sign that this is no xar file, and nothing
    // is allocated for it.
    if (toc_length == 0 || toc_length > kMaxCompressedToc) {
        return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::NotXar));
    }

    // The table starts where the header says it ends, which need not be at the 28 bytes read
    // above.
    VELTRANI_TRY(file.seek(header_size));
    // Bounded by the file before the buffer is sized.
    if (toc_length > size - std::min<std::uint64_t>(header_size, size)) {
        return veltrani::err(DdiExtractError::truncated("xar table of contents"));
    }
    std::vector<std::uint8_t> compressed(static_cast<std::size_t>(toc_length));
    auto got = read_fully(file, compressed);
    if (!got || *got != compressed.size()) return veltrani::err(DdiExtractError::truncated("xar table of contents"));

    VELTRANI_TRY_ASSIGN(auto xml, inflate_xar_toc(compressed));
    // Not needed for the parse, so it is released first.
    compressed = {};
    VELTRANI_TRY_ASSIGN(auto members, parse_xar_toc(xml));
    // Member offsets count from the heap, right behind the compressed table: a 28-byte header and
    // a table of 1000 bytes put it at 1028.
    return XarArchive{std::move(members), header_size + toc_length, size};
}

// An exact path wins over a mere ending, wherever the two stand in the list; among endings the
// first wins. The pointer leads into archive.members and is valid only as long as that vector is
// left alone. Null means no match.
const XarMember* find_xar_member(const XarArchive& archive, std::string_view name) {
    for (const auto& m : archive.members) {
        if (m.path == name) return &m;
    }
    for (const auto& m : archive.members) {
        if (std::string_view(m.path).ends_with(name)) return &m;
    }
    return nullptr;
}

// Moves the file to the member's first byte and returns a stream that reads on from there. Opening
// another member on the same file moves that position for the earlier stream too.
ExtractResult<std::unique_ptr<ByteStream>> open_xar_member(const XarArchive& archive, SeekableInput& file,
                                                           const XarMember& member) {
    if (member.encoding == XarEncoding::Other) {
        return veltrani::err(DdiExtractError::unsupported_run("an archive compression we don't read"));
    }
    std::uint64_t start = 0, end = 0;
    // An overflowing sum becomes the largest value, so it fails the comparison with the file's
    // size instead of wrapping to a small offset.
    if (!add_u64(archive.heap_start, member.offset, start)) start = UINT64_MAX;
    if (!add_u64(start, member.length, end)) end = UINT64_MAX;
    // The error carries the number of bytes that are lacking: a member ending at 5000 in a file of
    // 4200 bytes gives 800.
    if (end > archive.file_size) return veltrani::err(DdiExtractError::incomplete_download(end - archive.file_size));
    VELTRANI_TRY(file.seek(start));
    if (member.encoding == XarEncoding::Stored) {
        return std::unique_ptr<ByteStream>(std::make_unique<StoredMemberStream>(file, member.length));
    }
    return std::unique_ptr<ByteStream>(std::make_unique<ZlibMemberStream>(file, member.length));
}

}  // namespace ddi_extract
