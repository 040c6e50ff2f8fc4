// Shared between the XML reader, the dispatch and the ASCII reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "handlet/plist/codec.hpp"

namespace handlet::detail {

struct XmlReadOutcome {
    PlistResult<PlistValue> result;
    bool started = false;  // the reader had found the start of an XML document
};

XmlReadOutcome read_plist_xml(ByteSpan bytes);

std::optional<PlistInteger> parse_plist_integer_text(std::string_view text);
std::optional<double> parse_plist_real_text(std::string_view text);
std::string format_plist_real_text(double v);

}  // namespace handlet::detail
