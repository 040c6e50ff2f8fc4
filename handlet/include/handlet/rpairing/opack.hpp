// OPACK, the compact binary encoding in which host and device describe
// themselves during pair-setup, read into and written from the shared
// property-list value model. Only the subset the pairing exchange uses is
// supported: booleans, unsigned integers, reals, texts, byte strings, arrays
// and dictionaries with text keys. Integers and length fields are
// little-endian; reals are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "handlet/plist/value.hpp"
#include "veltrani/result.hpp"

namespace handlet {

// Deepest nesting of arrays and dictionaries the reader accepts; the device's
// description is one flat dictionary.
inline constexpr std::size_t kMaxOpackDepth = 64;

enum class OpackErrorKind {
    Truncated,       // the bytes end inside a value
    Terminator,      // a terminator where a value belongs
    UnsupportedTag,
    InvalidUtf8,     // a text that is not UTF-8
    TooDeep,         // nesting past kMaxOpackDepth
    KeyNotText,      // a dictionary key that is not a text
    TrailingBytes,   // bytes left after the one value
    NoOpackForm,     // (writing) a value OPACK cannot carry
};

struct OpackError {
    OpackErrorKind kind;
    std::string message;

    const std::string& to_string() const { return message; }
    bool operator==(const OpackError&) const = default;
};

using OpackResult = veltrani::Result<PlistValue, OpackError>;

// Exactly one value; bytes left after it fail ("unexpected trailing bytes
// after OPACK payload: N").
OpackResult decode_opack(std::span<const std::uint8_t> bytes);

// The one value starting at `pos`; `pos` moves past it on success.
OpackResult read_opack_value(std::span<const std::uint8_t> bytes, std::size_t& pos);

// Appends the encoding of `value`. Dates, uids and negative integers have no
// OPACK form: try_encode_opack refuses them (leaving `out` with whatever it
// had appended); encode_opack is for values the system builds itself and ends
// the program on one.
veltrani::Result<void, OpackError> try_encode_opack(const PlistValue& value, std::vector<std::uint8_t>& out);
void encode_opack(const PlistValue& value, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> opack_to_bytes(const PlistValue& value);

}  // namespace handlet
