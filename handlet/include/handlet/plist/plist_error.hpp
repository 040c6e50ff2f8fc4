// The one failure type of the property-list readers, writers and record
// decoders. `DeviceError::Plist` carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/result.hpp"

namespace handlet {

// A text in double quotes with backslash escapes for quotes, backslashes and
// control characters (the diagnostic form of a text payload).
std::string debug_quote(std::string_view text);

enum class PlistErrorKind : std::uint8_t {
    Reader,        // malformed input, as the reader found it (position set when known)
    UnexpectedEnd, // the input ended inside an open array or dictionary
    FurtherValue,  // another value follows the root value
    WrongKind,     // a root, record or field of another kind than expected
    InvalidValue,  // right kind, unusable content (non-UTF-8 text, integer out of range)
    DuplicateKey,  // a declared record key occurs twice in one dictionary
    MissingKey,    // a required record key is absent
    Writer,        // the value cannot be written in the requested form (a uid in XML)
};

std::string_view plist_error_kind_name(PlistErrorKind kind);

struct PlistError {
    PlistErrorKind kind = PlistErrorKind::Reader;
    std::string message;
    std::optional<std::size_t> position;  // byte offset in the input, when the reader knows it

    static PlistError reader(std::string message, std::optional<std::size_t> position = std::nullopt);
    static PlistError unexpected_end(std::optional<std::size_t> position = std::nullopt);
    static PlistError further_value(std::optional<std::size_t> position = std::nullopt);
    // `found` and `expected` are kind descriptions such as "array" and "a dictionary".
    static PlistError wrong_kind(std::string_view found, std::string_view expected);
    static PlistError invalid_value(std::string message);
    static PlistError duplicate_key(std::string_view key);
    static PlistError missing_key(std::string_view key);
    static PlistError writer(std::string message);

    // A one-line description for messages and logs, e.g. "missing key `HostID`".
    std::string to_string() const;
    // The diagnostic form: PlistError { kind: MissingKey, message: "...", position: 12 }.
    std::string debug_string() const;

    bool operator==(const PlistError&) const = default;
};

template <class T>
using PlistResult = veltrani::Result<T, PlistError>;

}  // namespace handlet
