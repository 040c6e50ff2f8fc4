// NSKeyedArchiver archives as the instruments service exchanges them: one
// property-list value in, a binary property list holding the archive out, and
// back. The codec keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "handlet/plist/value.hpp"
#include "veltrani/result.hpp"

namespace keyed_archive {

using handlet::PlistArray;
using handlet::PlistDictionary;
using handlet::PlistValue;

// Kinds in their fixed order (the order is the kind's number). The codec
// itself only produces InvalidObjectEncoding; its number tells what failed.
enum class KeyedArchiveErrorKind : std::uint8_t {
    PlistError,                  // text
    WrongValueType,              // text, text2
    MissingHeaderKey,            // text
    UnsupportedArchiver,         //
    UnsupportedArchiverVersion,  //
    InvalidObjectReference,      // number
    InvalidObjectEncoding,       // number
    InvalidClassReference,       // text
    ExpectedUIDValue,            // text
};

struct KeyedArchiveError {
    KeyedArchiveErrorKind kind = KeyedArchiveErrorKind::InvalidObjectEncoding;
    std::uint64_t number = 0;
    std::string text;
    std::string text2;

    static KeyedArchiveError invalid_object_encoding(std::uint64_t n) {
        return {KeyedArchiveErrorKind::InvalidObjectEncoding, n, {}, {}};
    }

    // What the user reads for every kind: "NSKeyedArchive error".
    std::string to_string() const;
    // The diagnostic form: InvalidObjectEncoding(3), WrongValueType("a", "b") ...
    std::string debug_string() const;

    bool operator==(const KeyedArchiveError&) const = default;
};

template <class T>
using ArchiveResult = veltrani::Result<T, KeyedArchiveError>;

// Bounds of decoding. A UID chain longer than the object table must loop; a
// nesting deeper than kMaxArchiveDepth or a graph that expands to more than
// kMaxArchiveObjects decoded objects or about kMaxArchiveCopyBytes of copied
// contents (shared sub-objects are decoded again at each reference) is
// refused with InvalidObjectEncoding.
inline constexpr std::size_t kMaxArchiveDepth = 256;
inline constexpr std::size_t kMaxArchiveObjects = 1u << 18;
inline constexpr std::size_t kMaxArchiveCopyBytes = 256u << 20;

// The archive of `value` as binary property-list bytes. Fails only when the
// value is or holds a uid (InvalidObjectEncoding(0)).
ArchiveResult<std::vector<std::uint8_t>> encode_keyed_archive(PlistValue value);

// The value an archive holds (binary property list, or the XML/ASCII forms).
ArchiveResult<PlistValue> decode_keyed_archive(std::span<const std::uint8_t> bytes);

// --- the inner steps, exposed for tests and for callers that build archives
// by hand ---

// The archive dictionary ("$archiver", "$version", "$top", "$objects").
ArchiveResult<PlistDictionary> build_keyed_archive(PlistValue value);
// Appends what `value` needs to the object table; the index that stands for it.
ArchiveResult<std::uint64_t> archive_value(const PlistValue& value, PlistArray& objects);
ArchiveResult<std::uint64_t> archive_dictionary(const PlistDictionary& dict, PlistArray& objects);
// The index of the class entry named `name`, appended when there is none yet.
std::uint64_t archive_class_entry(std::string_view name, PlistArray& objects);

// The root object of an archive dictionary, fully decoded.
ArchiveResult<PlistValue> unarchive_root(const PlistValue& archive);
// The object at `index` of the table, fully decoded.
ArchiveResult<PlistValue> unarchive_object(const PlistArray& objects, std::uint64_t index);

PlistValue copy_plist_value(const PlistValue& value);

// The diagnostic rendering of a value: the kind's name and the value in
// parentheses, e.g. Boolean(true), Data([1, 2]), Uid(3).
std::string debug_plist_value(const PlistValue& value);

}  // namespace keyed_archive
