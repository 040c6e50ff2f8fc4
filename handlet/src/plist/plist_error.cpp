/*
 * Builds the errors shared by the property list code and turns them into text. Named constructors
 * pair each kind with its message, so callers supply just the varying part. Two renderings exist:
 * to_string gives the message for a reader, while debug_string shows the kind and position too and
 * quotes the message through debug_quote.
 */
#include "handlet/plist/plist_error.hpp"

#include <cstdio>

namespace handlet {

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            // Quotes and backslashes are escaped as well, so the closing quote can't be confused
            // with one from the text.
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += '"';
    return out;
}


std::string_view plist_error_kind_name(PlistErrorKind kind) {
    switch (kind) {
        case PlistErrorKind::Reader: return "Reader";
        case PlistErrorKind::UnexpectedEnd: return "UnexpectedEnd";
        case PlistErrorKind::FurtherValue: return "FurtherValue";
        case PlistErrorKind::WrongKind: return "WrongKind";
        case PlistErrorKind::InvalidValue: return "InvalidValue";
        case PlistErrorKind::DuplicateKey: return "DuplicateKey";
        case PlistErrorKind::MissingKey: return "MissingKey";
        case PlistErrorKind::Writer: return "Writer";
    }
    // Reached only for a value outside the enumerators.
    return "Reader";
}

// The position is a byte offset. Errors about content, such as wrong_kind or missing_key, carry
// none.
PlistError PlistError::reader(std::string message, std::optional<std::size_t> position) {
    return PlistError{PlistErrorKind::Reader, std::move(message), position};
}
PlistError PlistError::unexpected_end(std::optional<std::size_t> position) {
    return PlistError{PlistErrorKind::UnexpectedEnd, "unexpected end of property list", position};
}
PlistError PlistError::further_value(std::optional<std::size_t> position) {
    return PlistError{PlistErrorKind::FurtherValue, "a further value follows the root value", position};
}
// Both arguments go into the message as given, so the caller supplies the article: "a dictionary",
// not "dictionary".
PlistError PlistError::wrong_kind(std::string_view found, std::string_view expected) {
    return PlistError{PlistErrorKind::WrongKind,
                      "found " + std::string(found) + ", expected " + std::string(expected), std::nullopt};
}
PlistError PlistError::invalid_value(std::string message) {
    return PlistError{PlistErrorKind::InvalidValue, std::move(message), std::nullopt};
}
PlistError PlistError::duplicate_key(std::string_view key) {
    return PlistError{PlistErrorKind::DuplicateKey, "duplicate key `" + std::string(key) + "`", std::nullopt};
}
PlistError PlistError::missing_key(std::string_view key) {
    return PlistError{PlistErrorKind::MissingKey, "missing key `" + std::string(key) + "`", std::nullopt};
}
PlistError PlistError::writer(std::string message) {
    return PlistError{PlistErrorKind::Writer, std::move(message), std::nullopt};
}

std::string PlistError::to_string() const {
    std::string s = message;
    // Position is optional, so offset 0 is still printed: the short-input error from
    // parse_plist_value ends in "at byte 0".
    if (position) s += " at byte " + std::to_string(*position);
    return s;
}

std::string PlistError::debug_string() const {
    std::string s = "PlistError { kind: ";
    s += plist_error_kind_name(kind);
    s += ", message: " + debug_quote(message);
    if (position) s += ", position: " + std::to_string(*position);
    s += " }";
    return s;
}

}  // namespace handlet
