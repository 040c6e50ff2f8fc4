// The pretty printer for debug logs. Build these texts only after checking
// that the debug level is enabled for the target.
#pragma once

#include <string>

#include "handlet/plist/value.hpp"

namespace handlet {

// Indented multi-line text of a value at indentation 0. Texts are quoted
// with control characters escaped; reals print NaN, inf and -inf when not
// finite; data shows its first 20 bytes in hex and its length; a uid shows
// as "Uid(?)".
std::string format_plist_value(const PlistValue& value);
// The top-level dictionary form used for every logged reply:
// "{\n" entries at indentation 2 joined by ",\n" "\n}".
std::string format_plist_dictionary(const PlistDictionary& dict);

}  // namespace handlet
