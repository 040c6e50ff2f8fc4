/*
 * Renders a property list value as indented text for people to read, mainly through a recursive
 * walk in print. Each level appends to one shared output string and gives its children an indent
 * two spaces deeper. Both public functions produce the same layout for a dictionary, so their
 * brackets and separators have to change together. Strings and keys pass through append_escaped on
 * their way to the output.
 */
#include "handlet/plist/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "text_util.hpp"

namespace handlet {

namespace {

// Shortest round-trip digits, spelled out without an exponent.
std::string plain_real(double v) {
    // NaN and the infinities leave here because their text has no exponent for the code below to
    // split on.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that read back as the same
    // double, such as 1.25e+03 for 1250.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;
    std::string_view s(buf, static_cast<std::size_t>(p - buf));
    std::string out;
    if (s.front() == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    const std::size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits.push_back(c);
    const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // The decimal point sits after digit number exp+1.
    const long point = static_cast<long>(exp) + 1;
    // With digits 125, exponent -2 gives point -1 and 0.0125, exponent 3 gives point 4 and 1250,
    // and exponent 1 gives point 2 and 12.5. Whole numbers therefore print without a decimal
    // point.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Texts come from the device and end up in logs: control characters are
// escaped so that a log line stays one line and terminal codes stay inert.
void append_escaped(std::string& out, const std::string& s) {
    // The loop variable has to be unsigned: where char is signed, UTF-8 bytes from 0x80 up would
    // be negative and match the c < 0x20 test.
    for (unsigned char c : s) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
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
}

void append_text(std::string& out, const std::string& s) {
    out += '"';
    append_escaped(out, s);
    out += '"';
}

// n is the indent of the line the value starts on. The opening bracket isn't indented, since the
// caller has already written the spaces or the key before it; the closing one goes back to n.
void print(std::string& out, const PlistValue& v, std::size_t n) {
    switch (v.kind()) {
        case PlistKind::Array: {
            out += "[\n";
            bool first = true;
            for (const PlistValue& x : *v.as_array()) {
                // Writing the separator before an item avoids a trailing comma. An empty array
                // ends up as two brackets with a blank line between them.
                if (!first) out += ",\n";
                first = false;
                out.append(n + 2, ' ');
                print(out, x, n + 2);
            }
            out += '\n';
            out.append(n, ' ');
            out += ']';
            return;
        }
        case PlistKind::Dictionary: {
            out += "{\n";
            bool first = true;
            for (const PlistEntry& e : *v.as_dict()) {
                if (!first) out += ",\n";
                first = false;
                out.append(n + 2, ' ');
                append_escaped(out, e.key);
                out += ": ";
                print(out, e.value, n + 2);
            }
            out += '\n';
            out.append(n, ' ');
            out += '}';
            return;
        }
        case PlistKind::Boolean: out += *v.as_bool() ? "true" : "false"; return;
        case PlistKind::Data: {
            const PlistData& d = *v.as_data();
            out += "Data(";
            // Long data is cut to its first 20 bytes, but the full length is still given: 300
            // bytes print as 20 hex pairs and "... Len: 300".
            const std::size_t shown = d.size() < 20 ? d.size() : 20;
            for (std::size_t i = 0; i < shown; ++i) {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%02X", d[i]);
                if (i) out += ' ';
                out += buf;
            }
            out += d.size() > 20 ? "... Len: " : " Len: ";
            out += std::to_string(d.size());
            out += ')';
            return;
        }
        case PlistKind::Date: out += "Date(" + v.as_date()->to_xml_text() + ")"; return;
        case PlistKind::Real: out += plain_real(*v.as_real()); return;
        case PlistKind::Integer: out += v.as_integer()->to_string(); return;
        case PlistKind::String: append_text(out, *v.as_string()); return;
        case PlistKind::Uid: out += "Uid(?)"; return;
    }
}

}  // namespace

std::string format_plist_value(const PlistValue& value) {
    std::string out;
    print(out, value, 0);
    return out;
}

std::string format_plist_dictionary(const PlistDictionary& dict) {
    std::string out = "{\n";
    bool first = true;
    for (const PlistEntry& e : dict) {
        if (!first) out += ",\n";
        first = false;
        append_escaped(out, e.key);
        out += ": ";
        print(out, e.value, 2);
    }
    out += "\n}";
    return out;
}

}  // namespace handlet
