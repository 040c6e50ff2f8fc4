// Reading and writing property lists: the binary form ("bplist00"), the XML
// form and, for reading only, the older ASCII (OpenStep) text form. Every
// reader works on a complete buffer, bounds nesting and sizes by the input,
// and never crashes on any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "handlet/plist/plist_error.hpp"
#include "handlet/plist/value.hpp"

namespace handlet {

// Deepest nesting of arrays and dictionaries a reader accepts.
inline constexpr std::size_t kMaxPlistDepth = 512;

// Exactly one value from a complete buffer: fewer than 8 bytes fail;
// "bplist00" means binary (and only binary); anything else is XML, read again
// as the ASCII form when the XML reading fails before any document start.
// A second value after the root fails.
PlistResult<PlistValue> parse_plist_value(ByteSpan bytes);
PlistResult<PlistValue> parse_plist_value(std::string_view text);

// The root as an independent dictionary; another kind fails (wrong kind).
PlistResult<PlistDictionary> plist_value_to_dictionary(const PlistValue& value);
PlistResult<PlistDictionary> plist_value_to_dictionary(PlistValue&& value);
// parse_plist_value followed by plist_value_to_dictionary.
PlistResult<PlistDictionary> deserialize_plist_value(ByteSpan bytes);

// The single-form readers, for callers that know the form.
PlistResult<PlistValue> parse_plist_binary(ByteSpan bytes);
PlistResult<PlistValue> parse_plist_xml(ByteSpan bytes);
PlistResult<PlistValue> parse_plist_ascii(ByteSpan bytes);

// The XML document: declaration, property-list document type, <plist
// version="1.0">, one tab per nesting level, data as base64, dates in the
// XML date form, keys in insertion order. A uid cannot be written in XML:
// try_encode_plist_xml refuses it with a Writer failure; encode_plist_xml is
// for the values the system builds itself and ends the program on one.
PlistResult<std::vector<std::uint8_t>> try_encode_plist_xml(const PlistValue& value);
std::vector<std::uint8_t> encode_plist_xml(const PlistValue& value);

// The binary form (with uids and 16-byte integers for 2^63 .. 2^64-1).
std::vector<std::uint8_t> encode_plist_binary(const PlistValue& value);

}  // namespace handlet
