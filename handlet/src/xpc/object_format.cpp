// Debug forms of XPC objects and messages, for log lines only.
#include <cmath>
#include <cstdio>
#include <string>

#include "handlet/error.hpp"
#include "handlet/xpc/object.hpp"
#include "veltrani/json/json.hpp"

namespace handlet {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts the epoch to 0000-03-01, so that each counted year starts in March and a leap day
    // falls at its end. Day 0 then becomes 719468, which is era 4, day 135080 of that era, year
    // 369 and day 306 of the March year; month index 10 turns into January and the result is
    // 1970-01-01.
    z += 719468;
    // Division truncates toward zero, so a negative day is first moved down by 146096 to get the
    // floor. That keeps doe within 0 to 146096, as the unsigned arithmetic below needs.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// Splits the unsigned nanosecond count into days, time of day and a nine-digit fraction, in UTC. A
// count of 1,500,000,000 gives 1970-01-01T00:00:01.500000000Z.
std::string format_date(XpcDate date) {
    const std::uint64_t secs = date.unix_nanos / 1'000'000'000u;
    const std::uint64_t nanos = date.unix_nanos % 1'000'000'000u;
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civil_from_days(static_cast<std::int64_t>(secs / 86400), y, m, d);
    const std::uint64_t tod = secs % 86400;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%09lluZ", static_cast<long long>(y), m, d,
                  static_cast<unsigned>(tod / 3600), static_cast<unsigned>(tod / 60 % 60),
                  static_cast<unsigned>(tod % 60), static_cast<unsigned long long>(nanos));
    return buf;
}

// JSON has no spelling for NaN or the infinities, so they are named here before the JSON number
// formatter is reached.
std::string format_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return veltrani::json::format_float(v);
}

// Adds to one shared string and calls itself for nested values. Each case dereferences the
// accessor that belongs to its kind, so the two must stay paired. The switch has no default: a
// kind without a case would add nothing.
void append_object(std::string& out, const XPCObject& object) {
    switch (object.kind()) {
        case XpcKind::Null: out += "Null"; return;
        case XpcKind::Bool: out += *object.as_bool() ? "Bool(true)" : "Bool(false)"; return;
        case XpcKind::Double: out += "Double(" + format_double(*object.as_double()) + ")"; return;
        case XpcKind::Int64: out += "Int64(" + std::to_string(*object.as_int64()) + ")"; return;
        case XpcKind::UInt64: out += "UInt64(" + std::to_string(*object.as_uint64()) + ")"; return;
        case XpcKind::Date: out += "Date(" + format_date(*object.as_date()) + ")"; return;
        case XpcKind::String: out += "String(" + debug_quote(*object.as_string()) + ")"; return;
        case XpcKind::Uuid: out += "Uuid(" + format_xpc_uuid(*object.as_uuid()) + ")"; return;
        case XpcKind::Data: {
            out += "Data([";
            bool first = true;
            // Bytes come out as decimal numbers, so 1 and 255 give Data([1, 255]) and an empty
            // blob gives Data([]).
            for (auto b : *object.as_data()) {
                if (!first) out += ", ";
                first = false;
                out += std::to_string(b);
            }
            out += "])";
            return;
        }
        case XpcKind::Array: {
            out += "Array([";
            bool first = true;
            for (const auto& element : *object.as_array()) {
                if (!first) out += ", ";
                first = false;
                append_object(out, element);
            }
            out += "])";
            return;
        }
        case XpcKind::Dictionary: {
            out += "Dictionary({";
            bool first = true;
            for (const auto& [key, value] : *object.as_dictionary()) {
                if (!first) out += ", ";
                first = false;
                out += debug_quote(key);
                out += ": ";
                append_object(out, value);
            }
            out += "})";
            return;
        }
        case XpcKind::FileTransfer: {
            const auto& ft = *object.as_file_transfer();
            out += "FileTransfer { msg_id: " + std::to_string(ft.msg_id) + ", data: ";
            append_object(out, ft.data());
            out += " }";
            return;
        }
    }
}

}  // namespace

std::string format_xpc_object(const XPCObject& object) {
    std::string out;
    append_object(out, object);
    return out;
}

// Names the known bits in table order and gathers the rest into one hexadecimal Custom entry. Zero
// gives "[]". kXpcFlagSetUpUnnamed has no entry, so those of its bits that no entry covers appear
// under Custom.
std::string format_xpc_flags(std::uint32_t flags) {
    struct Named {
        std::uint32_t bit;
        const char* name;
    };
    static constexpr Named kNames[] = {
        {kXpcFlagAlwaysSet, "AlwaysSet"}, {kXpcFlagData, "DataFlag"},
        {kXpcFlagWantingReply, "WantingReply"}, {kXpcFlagReply, "Reply"},
        {kXpcFlagInitHandshake, "InitHandshake"},
    };
    std::string out = "[";
    std::uint32_t rest = flags;
    bool first = true;
    for (const auto& n : kNames) {
        if ((flags & n.bit) == 0) continue;
        if (!first) out += " | ";
        first = false;
        out += n.name;
        // Clearing a named bit keeps it from being printed a second time as part of Custom.
        rest &= ~n.bit;
    }
    if (rest != 0) {
        if (!first) out += " | ";
        // A 32-bit value needs at most eight hex digits and the terminator, so 16 characters are
        // enough.
        char buf[16];
        std::snprintf(buf, sizeof buf, "%X", rest);
        out += "Custom(0x";
        out += buf;
        out += ")";
    }
    out += "]";
    return out;
}

std::string format_xpc_message(const XPCMessage& message) {
    std::string out = "XPCMessage { flags: " + format_xpc_flags(message.flags) + ", message_id: ";
    out += message.message_id ? "Some(" + std::to_string(*message.message_id) + ")" : std::string("None");
    out += ", message: ";
    // A missing body prints None, while an empty dictionary prints Some(Dictionary({})), so the
    // log keeps the two apart.
    if (message.message) {
        out += "Some(";
        append_object(out, *message.message);
        out += ")";
    } else {
        out += "None";
    }
    out += " }";
    return out;
}

}  // namespace handlet
