/*
 * Turns raw property list bytes into a value, or into a dictionary when the root has to be one.
 * The form is chosen in a fixed order: binary by its 8-byte prefix, then XML, then ASCII as the
 * last resort. Failures travel up as PlistError results.
 */
#include <cstring>

#include "handlet/plist/codec.hpp"
#include "xml_internal.hpp"

namespace handlet {

PlistResult<PlistValue> parse_plist_value(ByteSpan bytes) {
    // Must come before memcmp, which reads 8 bytes.
    if (bytes.size() < 8) return veltrani::err(PlistError::reader("property list shorter than its 8-byte header", 0));
    if (std::memcmp(bytes.data(), "bplist00", 8) == 0) return parse_plist_binary(bytes);
    detail::XmlReadOutcome xml = detail::read_plist_xml(bytes);
    // Once started is set, an XML error is final and the ASCII parser isn't tried.
    if (xml.result.ok() || xml.started) return std::move(xml.result);
    return parse_plist_ascii(bytes);
}

PlistResult<PlistValue> parse_plist_value(std::string_view text) {
    return parse_plist_value(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

PlistResult<PlistDictionary> plist_value_to_dictionary(const PlistValue& value) {
    if (const PlistDictionary* d = value.as_dict()) return PlistDictionary(*d);
    return veltrani::err(PlistError::wrong_kind(plist_kind_name(value.kind()), "a dictionary"));
}

// Moves the dictionary out, sparing a copy of the tree.
PlistResult<PlistDictionary> plist_value_to_dictionary(PlistValue&& value) {
    if (PlistDictionary* d = value.as_dict()) return PlistDictionary(std::move(*d));
    return veltrani::err(PlistError::wrong_kind(plist_kind_name(value.kind()), "a dictionary"));
}

PlistResult<PlistDictionary> deserialize_plist_value(ByteSpan bytes) {
    auto v = parse_plist_value(bytes);
    if (!v) return veltrani::err(std::move(v).error());
    return plist_value_to_dictionary(std::move(v).value());
}

}  // namespace handlet
