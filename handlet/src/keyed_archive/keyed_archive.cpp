/*
 * Converts plist values to and from the flat keyed-archive form, in which objects sit in one table
 * and refer to each other by UID. Encoding walks the value depth first in Encoder, which appends
 * children before their container and returns indexes; build_keyed_archive adds the header and
 * root, and encode_keyed_archive serialises the result. Decoding parses the bytes, finds the root
 * UID in unarchive_root and lets Decoder follow the references recursively. Limits on depth,
 * visited objects and copied bytes bound what an archive can expand to. Both classes borrow the
 * table, which must outlive them.
 */
#include "keyed_archive/keyed_archive.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <string_view>
#include <utility>

#include "handlet/plist/codec.hpp"

namespace keyed_archive {

namespace {

using handlet::PlistKind;
using handlet::PlistUid;

// This marker fills slot 0 of a table from build_keyed_archive. Encoder sends an equal string to
// index 0 without storing it, and Decoder turns the marker into an empty dictionary.
constexpr std::string_view kNull = "$null";

// There is no default label, so a compiler can warn when a new kind lacks its case; the return
// after the switch serves values outside the enum.
std::string kind_name(KeyedArchiveErrorKind kind) {
    switch (kind) {
        case KeyedArchiveErrorKind::PlistError: return "PlistError";
        case KeyedArchiveErrorKind::WrongValueType: return "WrongValueType";
        case KeyedArchiveErrorKind::MissingHeaderKey: return "MissingHeaderKey";
        case KeyedArchiveErrorKind::UnsupportedArchiver: return "UnsupportedArchiver";
        case KeyedArchiveErrorKind::UnsupportedArchiverVersion: return "UnsupportedArchiverVersion";
        case KeyedArchiveErrorKind::InvalidObjectReference: return "InvalidObjectReference";
        case KeyedArchiveErrorKind::InvalidObjectEncoding: return "InvalidObjectEncoding";
        case KeyedArchiveErrorKind::InvalidClassReference: return "InvalidClassReference";
        case KeyedArchiveErrorKind::ExpectedUIDValue: return "ExpectedUIDValue";
    }
    return "Unknown";
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters without this cast.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\u{";
            if (u >= 0x10) out += hex[u >> 4];
            out += hex[u & 0xf];
            out += '}';
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Plain decimal, the fewest digits that read back as the same number, never
// an exponent: 1.5, 2, 0.0001.
std::string plain_real(double r) {
    if (std::isnan(r)) return "NaN";
    if (std::isinf(r)) return r < 0 ? "-inf" : "inf";
    // Fixed notation can be long: 1e308 takes 309 characters and 5e-324 takes 326, so 400 holds
    // either with a sign.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
    if (res.ec != std::errc()) return "0";
    return std::string(buf, res.ptr);
}

PlistValue uid(std::uint64_t n) { return PlistValue(PlistUid{n}); }

// Entries are appended and never moved or removed, so an index stays valid once returned. If
// encoding fails halfway, what was already appended stays in the table.
class Encoder {
public:
    explicit Encoder(PlistArray& objects) : objects_(objects) {}

    // Returns the index of the entry that stands for the value. Equal values are not shared: two
    // strings "a" take two slots.
    ArchiveResult<std::uint64_t> value(const PlistValue& v) {
        switch (v.kind()) {
            case PlistKind::Dictionary: return dictionary(*v.as_dict());
            // With only the null marker in the table, the array ["a"] puts "a" in slot 1, the
            // NSArray class in slot 2 and the array itself in slot 3, so its NS.objects holds UID
            // 1 and its $class UID 2.
            case PlistKind::Array: {
                PlistArray refs;
                refs.reserve(v.as_array()->size());
                for (const PlistValue& element : *v.as_array()) {
                    auto index = value(element);
                    if (!index) return veltrani::err(std::move(index).error());
                    refs.push_back(uid(*index));
                }
                // The class comes before the push because it may append an entry of its own;
                // afterwards the array must be the last element for size() - 1 to name it.
                std::uint64_t cls = class_entry("NSArray");
                objects_.push_back(PlistDictionary{{"$class", uid(cls)}, {"NS.objects", std::move(refs)}});
                return objects_.size() - 1;
            }
            case PlistKind::String:
                // Nothing is appended here, so the result is right only if the caller's table
                // already has the null marker in slot 0.
                if (*v.as_string() == kNull) return std::uint64_t{0};
                [[fallthrough]];
            case PlistKind::Boolean:
            case PlistKind::Data:
            case PlistKind::Date:
            case PlistKind::Real:
            case PlistKind::Integer:
                objects_.push_back(v);
                return objects_.size() - 1;
            // A UID has meaning only inside an archive's own table, so it is refused as input. The
            // 0 in the error does not name a slot.
            case PlistKind::Uid: break;
        }
        return veltrani::err(KeyedArchiveError::invalid_object_encoding(0));
    }

    // Keys and values go into two parallel lists, where position i of one belongs to position i of
    // the other. For {"a": 1} after the null marker, the key takes slot 1, the value 2, the class
    // 3 and the dictionary 4.
    ArchiveResult<std::uint64_t> dictionary(const PlistDictionary& dict) {
        PlistArray keys;
        PlistArray values;
        keys.reserve(dict.size());
        values.reserve(dict.size());
        for (const auto& entry : dict) {
            auto key = value(PlistValue(entry.key));
            if (!key) return veltrani::err(std::move(key).error());
            keys.push_back(uid(*key));
            auto val = value(entry.value);
            if (!val) return veltrani::err(std::move(val).error());
            values.push_back(uid(*val));
        }
        std::uint64_t cls = class_entry("NSDictionary");
        objects_.push_back(PlistDictionary{
            {"$class", uid(cls)}, {"NS.keys", std::move(keys)}, {"NS.objects", std::move(values)}});
        return objects_.size() - 1;
    }

    // Only class entries can match a class name (values never go into the
    // table as dictionaries), so remembering the ones we appended is the
    // same as scanning the table each time.
    std::uint64_t class_entry(std::string_view name) {
        auto it = classes_.find(name);
        if (it != classes_.end()) return it->second;
        // The first miss for a name scans the table, so a class entry that an earlier call left
        // there is reused rather than doubled.
        std::uint64_t index = archive_class_entry(name, objects_);
        classes_.emplace(std::string(name), index);
        return index;
    }

private:
    PlistArray& objects_;
    std::map<std::string, std::uint64_t, std::less<>> classes_;
};

// Its counters run across the whole recursion, so one instance stands for one decode and its
// limits cover the complete result, not each branch.
class Decoder {
public:
    explicit Decoder(const PlistArray& objects) : objects_(objects) {}

    ArchiveResult<PlistValue> object(std::uint64_t index, std::size_t depth) {
        // A shared object counts again at each visit. Containers that refer back to themselves are
        // not detected as such; they end here when the depth runs out. A depth equal to the limit
        // still passes.
        if (depth > kMaxArchiveDepth || ++decoded_ > kMaxArchiveObjects) {
            return veltrani::err(KeyedArchiveError::invalid_object_encoding(index));
        }
        // Follow UID entries; a chain longer than the table must be a loop.
        std::size_t steps = 0;
        while (index < objects_.size() && objects_[index].is(PlistKind::Uid)) {
            if (++steps > objects_.size()) return veltrani::err(KeyedArchiveError::invalid_object_encoding(index));
            index = *objects_[index].as_uid();
        }
        // The loop above also ends when a UID points past the table, so the range has to be
        // checked once more before indexing.
        if (index >= objects_.size()) return veltrani::err(KeyedArchiveError::invalid_object_encoding(index));

        const PlistValue& entry = objects_[index];
        switch (entry.kind()) {
            case PlistKind::String:
                if (*entry.as_string() == kNull) return PlistValue(PlistDictionary{});
                return copy(entry, index);
            case PlistKind::Boolean:
            case PlistKind::Data:
            case PlistKind::Date:
            case PlistKind::Real:
            case PlistKind::Integer:
            case PlistKind::Uid:  // not reached: UIDs were followed above
                return copy(entry, index);
            // A bare array has its direct UID elements resolved. Other elements are copied as they
            // are, and UIDs nested inside those stay unresolved.
            case PlistKind::Array: {
                PlistArray out;
                for (const PlistValue& element : *entry.as_array()) {
                    if (auto ref = element.as_uid()) {
                        auto v = object(*ref, depth + 1);
                        if (!v) return v;
                        out.push_back(std::move(v).value());
                    } else {
                        auto v = copy(element, index);
                        if (!v) return v;
                        out.push_back(std::move(v).value());
                    }
                }
                return PlistValue(std::move(out));
            }
            case PlistKind::Dictionary: return dictionary_object(*entry.as_dict(), index, depth);
        }
        return veltrani::err(KeyedArchiveError::invalid_object_encoding(index));
    }

private:
    // An empty result covers each broken link: no $class, not a UID, out of range, not a
    // dictionary, no name. No word matches an empty name, so dictionary_object then copies the
    // entry unchanged.
    std::string class_name(const PlistDictionary& dict) const {
        const PlistValue* cls = dict.get("$class");
        if (!cls) return {};
        auto ref = cls->as_uid();
        if (!ref || *ref >= objects_.size()) return {};
        const PlistDictionary* entry = objects_[*ref].as_dict();
        if (!entry) return {};
        const std::string* name = entry->get_string("$classname");
        return name ? *name : std::string();
    }

    // Plist dictionary keys must be text, so integer 7 becomes "7", real 1.5 becomes "1.5" and
    // other kinds take their debug form. Integer 7 and string "7" therefore end up with the same
    // key.
    static std::string key_text(const PlistValue& key) {
        if (const std::string* s = key.as_string()) return *s;
        if (auto n = key.as_integer()) return n->to_string();
        if (auto r = key.as_real()) return plain_real(*r);
        return debug_plist_value(key);
    }

    // Shared entries are copied once per reference, so what a small archive
    // can expand to is bounded by the weight of everything copied out.
    static std::size_t weight(const PlistDictionary& d) {
        // The flat 32 makes empty values count as well. {"ab": "xyz"} weighs 32 + 2 for the
        // dictionary and key plus 32 + 3 for the string, 69 in all.
        std::size_t w = 32;
        for (const auto& e : d) w += e.key.size() + weight(e.value);
        return w;
    }
    static std::size_t weight(const PlistValue& v) {
        if (const PlistDictionary* d = v.as_dict()) return weight(*d);
        std::size_t w = 32;
        if (const std::string* s = v.as_string()) w += s->size();
        else if (const handlet::PlistData* d = v.as_data()) w += d->size();
        else if (const PlistArray* a = v.as_array()) for (const PlistValue& e : *a) w += weight(e);
        return w;
    }

    template <class V>
    ArchiveResult<PlistValue> copy(const V& v, std::uint64_t index) {
        // The weight is charged before the copy is made, so a value that would break the limit is
        // never duplicated. The index only labels the error.
        copied_ += weight(v);
        if (copied_ > kMaxArchiveCopyBytes) return veltrani::err(KeyedArchiveError::invalid_object_encoding(index));
        return PlistValue(v);
    }

    // Chooses by words inside the class name, so NSMutableDictionary is handled like NSDictionary.
    // The order of the tests decides for a name that holds several of the words. A String or Data
    // class whose content is absent or of another type falls through to the later tests and, if
    // none matches, to the plain copy at the end.
    ArchiveResult<PlistValue> dictionary_object(const PlistDictionary& dict, std::uint64_t index, std::size_t depth) {
        const std::string name = class_name(dict);
        auto has = [&](std::string_view word) { return name.find(word) != std::string::npos; };

        if (has("String")) {
            if (const PlistValue* s = dict.get("NS.string"); s && s->as_string()) return copy(*s, index);
        }
        if (has("Data")) {
            if (const PlistValue* d = dict.get("NS.data"); d && d->as_data()) return copy(*d, index);
        }
        if (has("Dictionary")) {
            const PlistArray* keys = dict.get_array("NS.keys");
            const PlistArray* values = dict.get_array("NS.objects");
            PlistDictionary out;
            // A dictionary entry that lacks either list decodes as empty, not as an error.
            if (!keys || !values) return PlistValue(std::move(out));
            // Surplus entries in the longer list are ignored: three keys and two objects give two
            // pairs.
            std::size_t n = std::min(keys->size(), values->size());
            for (std::size_t i = 0; i < n; ++i) {
                auto key_ref = (*keys)[i].as_uid();
                auto value_ref = (*values)[i].as_uid();
                // A pair that is not made of two UIDs is skipped, whereas a UID that fails to
                // decode ends the whole decode.
                if (!key_ref || !value_ref) continue;
                auto key = object(*key_ref, depth + 1);
                if (!key) return key;
                auto value = object(*value_ref, depth + 1);
                if (!value) return value;
                out.insert(key_text(*key), std::move(value).value());
            }
            return PlistValue(std::move(out));
        }
        // Sets come out as arrays in stored order. Elements that are not UIDs are left out here,
        // unlike those of a bare array, which are copied.
        if (has("Array") || has("Set")) {
            PlistArray out;
            if (const PlistArray* elements = dict.get_array("NS.objects")) {
                for (const PlistValue& element : *elements) {
                    auto ref = element.as_uid();
                    if (!ref) continue;
                    auto v = object(*ref, depth + 1);
                    if (!v) return v;
                    out.push_back(std::move(v).value());
                }
            }
            return PlistValue(std::move(out));
        }
        // A class with no special treatment keeps its raw fields, $class included, and the UIDs in
        // it stay unresolved.
        return copy(dict, index);
    }

    const PlistArray& objects_;
    std::size_t decoded_ = 0;
    std::size_t copied_ = 0;
};

// Appends to out, so nested calls build one string: {"a": 1} gives Dictionary({"a": Integer(1)}).
// Past the depth limit it prints dots and carries on with the siblings, since debug text has no
// way to report an error.
void debug_into(const PlistValue& v, std::string& out, std::size_t depth) {
    if (depth > kMaxArchiveDepth) {
        out += "...";
        return;
    }
    switch (v.kind()) {
        case PlistKind::Array: {
            out += "Array([";
            bool first = true;
            for (const PlistValue& e : *v.as_array()) {
                if (!first) out += ", ";
                first = false;
                debug_into(e, out, depth + 1);
            }
            out += "])";
            return;
        }
        case PlistKind::Dictionary: {
            out += "Dictionary({";
            bool first = true;
            for (const auto& e : *v.as_dict()) {
                if (!first) out += ", ";
                first = false;
                out += quote(e.key);
                out += ": ";
                debug_into(e.value, out, depth + 1);
            }
            out += "})";
            return;
        }
        case PlistKind::Boolean: out += *v.as_bool() ? "Boolean(true)" : "Boolean(false)"; return;
        case PlistKind::Data: {
            out += "Data([";
            bool first = true;
            for (std::uint8_t b : *v.as_data()) {
                if (!first) out += ", ";
                first = false;
                out += std::to_string(b);
            }
            out += "])";
            return;
        }
        case PlistKind::Date: out += "Date(" + v.as_date()->to_xml_text() + ")"; return;
        case PlistKind::Real: out += "Real(" + plain_real(*v.as_real()) + ")"; return;
        case PlistKind::Integer: out += "Integer(" + v.as_integer()->to_string() + ")"; return;
        case PlistKind::String: out += "String(" + quote(*v.as_string()) + ")"; return;
        case PlistKind::Uid: out += "Uid(" + std::to_string(*v.as_uid()) + ")"; return;
    }
}

}  // namespace

// The text is the same for each kind; the kind and its details appear only in debug_string.
std::string KeyedArchiveError::to_string() const { return "NSKeyedArchive error"; }

// Which fields are printed depends on the kind, as in InvalidObjectEncoding(3). The two
// unsupported kinds print their name alone.
std::string KeyedArchiveError::debug_string() const {
    std::string out = kind_name(kind);
    switch (kind) {
        case KeyedArchiveErrorKind::PlistError:
        case KeyedArchiveErrorKind::MissingHeaderKey:
        case KeyedArchiveErrorKind::InvalidClassReference:
        case KeyedArchiveErrorKind::ExpectedUIDValue: out += "(" + quote(text) + ")"; break;
        case KeyedArchiveErrorKind::WrongValueType: out += "(" + quote(text) + ", " + quote(text2) + ")"; break;
        case KeyedArchiveErrorKind::InvalidObjectReference:
        case KeyedArchiveErrorKind::InvalidObjectEncoding: out += "(" + std::to_string(number) + ")"; break;
        case KeyedArchiveErrorKind::UnsupportedArchiver:
        case KeyedArchiveErrorKind::UnsupportedArchiverVersion: break;
    }
    return out;
}

// Finds a class by the first name in $classes; $classname is not consulted. A new entry lists just
// the class itself, without its parents. The append may reallocate the table, so pointers into it
// do not survive this call.
std::uint64_t archive_class_entry(std::string_view name, PlistArray& objects) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const PlistDictionary* dict = objects[i].as_dict();
        if (!dict) continue;
        const PlistArray* classes = dict->get_array("$classes");
        if (!classes || classes->empty()) continue;
        const std::string* first = classes->front().as_string();
        if (first && *first == name) return i;
    }
    objects.push_back(PlistDictionary{{"$classes", PlistArray{PlistValue(name)}}, {"$classname", PlistValue(name)}});
    return objects.size() - 1;
}

// The table belongs to the caller and should already hold the null marker in slot 0. Several
// values can be archived into one table: each call starts a new Encoder, whose scan finds the
// class entries of earlier calls.
ArchiveResult<std::uint64_t> archive_value(const PlistValue& value, PlistArray& objects) {
    return Encoder(objects).value(value);
}

ArchiveResult<std::uint64_t> archive_dictionary(const PlistDictionary& dict, PlistArray& objects) {
    return Encoder(objects).dictionary(dict);
}

ArchiveResult<PlistDictionary> build_keyed_archive(PlistValue value) {
    // The marker must be in place before encoding starts, so that the first real object gets index
    // 1 and index 0 keeps its meaning.
    PlistArray objects{PlistValue(kNull)};
    PlistDictionary archive{{"$archiver", "NSKeyedArchiver"}, {"$version", 100000}};
    auto root = Encoder(objects).value(value);
    if (!root) return veltrani::err(std::move(root).error());
    // For the string "hi" the table is the null marker followed by "hi", and root is UID 1.
    archive.insert("$top", PlistDictionary{{"root", uid(*root)}});
    archive.insert("$objects", std::move(objects));
    return archive;
}

ArchiveResult<std::vector<std::uint8_t>> encode_keyed_archive(PlistValue value) {
    auto archive = build_keyed_archive(std::move(value));
    if (!archive) return veltrani::err(std::move(archive).error());
    return handlet::encode_plist_binary(PlistValue(std::move(archive).value()));
}

// The number in these errors names the failed step, not a slot: 0 for no dictionary, 1 for
// $objects, 2 for $top, 3 for root. $archiver and $version are not checked.
ArchiveResult<PlistValue> unarchive_root(const PlistValue& archive) {
    const PlistDictionary* dict = archive.as_dict();
    if (!dict) return veltrani::err(KeyedArchiveError::invalid_object_encoding(0));
    const PlistArray* objects = dict->get_array("$objects");
    if (!objects) return veltrani::err(KeyedArchiveError::invalid_object_encoding(1));
    const PlistDictionary* top = dict->get_dict("$top");
    if (!top) return veltrani::err(KeyedArchiveError::invalid_object_encoding(2));
    const PlistValue* root = top->get("root");
    if (!root || !root->as_uid()) return veltrani::err(KeyedArchiveError::invalid_object_encoding(3));
    return Decoder(*objects).object(*root->as_uid(), 0);
}

// Decodes a single slot with fresh limits, for callers that hold a table without the surrounding
// archive.
ArchiveResult<PlistValue> unarchive_object(const PlistArray& objects, std::uint64_t index) {
    return Decoder(objects).object(index, 0);
}

ArchiveResult<PlistValue> decode_keyed_archive(std::span<const std::uint8_t> bytes) {
    auto parsed = handlet::parse_plist_value(bytes);
    // The number here is the length of the parser's message, not an index into a table.
    if (!parsed) return veltrani::err(KeyedArchiveError::invalid_object_encoding(parsed.error().to_string().size()));
    return unarchive_root(*parsed);
}

PlistValue copy_plist_value(const PlistValue& value) { return value; }

std::string debug_plist_value(const PlistValue& value) {
    std::string out;
    debug_into(value, out, 0);
    return out;
}

}  // namespace keyed_archive
