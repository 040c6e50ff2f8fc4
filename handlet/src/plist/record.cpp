/*
 * Decodes dictionaries against a table of declared keys and converts single values to C++ types.
 * decode_plist_record finds the entries and calls the handler with a table index; the handler then
 * picks one of the decode_plist_*_field functions. Errors are returned at the first problem, and a
 * kind that doesn't fit gives a wrong_kind error.
 */
#include "handlet/plist/record.hpp"

#include "text_util.hpp"

namespace handlet {

// Fields are handled in the dictionary's order, not the table's. Missing keys are looked for only
// after that, so a bad value is reported ahead of a missing key.
PlistResult<void> decode_plist_record(const PlistValue& value, std::span<const PlistRecordKey> keys,
                                      const PlistFieldHandler& on_field) {
    const PlistDictionary* dict = value.as_dict();
    if (!dict) return veltrani::err(PlistError::wrong_kind(plist_kind_name(value.kind()), "a dictionary"));
    std::vector<bool> seen(keys.size(), false);
    const std::vector<std::string>& repeated = dict->repeated_keys();
    for (const PlistEntry& e : *dict) {
        // keys.size() stands for "not found", as no valid index reaches it.
        std::size_t index = keys.size();
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (keys[k].name == e.key) {
                index = k;
                break;
            }
        }
        if (index == keys.size()) continue;  // undeclared: skipped with its whole value
        // Repetition is an error only for declared keys, and is checked before the handler sees
        // the value.
        for (const std::string& r : repeated)
            if (r == e.key) return veltrani::err(PlistError::duplicate_key(e.key));
        seen[index] = true;
        auto r = on_field(index, e.value);
        if (!r) return r;
    }
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (keys[k].required && !seen[k]) return veltrani::err(PlistError::missing_key(keys[k].name));
    return {};
}

// Data is accepted as text if it is valid UTF-8, and a date is given in its XML spelling.
PlistResult<std::string> decode_plist_text_field(const PlistValue& value) {
    if (const std::string* s = value.as_string()) return *s;
    if (const PlistData* d = value.as_data()) {
        if (!detail::is_valid_utf8(*d)) return veltrani::err(PlistError::invalid_value("data is not valid UTF-8 text"));
        return std::string(d->begin(), d->end());
    }
    if (auto date = value.as_date()) return date->to_xml_text();
    return veltrani::err(PlistError::wrong_kind(plist_kind_name(value.kind()), "a string"));
}

// Returns a copy, so the caller may wipe or release the value afterwards.
PlistResult<std::vector<std::uint8_t>> decode_plist_bytes_field(const PlistValue& value) {
    if (const PlistData* d = value.as_data()) return *d;
    return veltrani::err(PlistError::wrong_kind(plist_kind_name(value.kind()), "a byte array"));
}

// Takes integers and uids. The limit is inclusive: with max 255, 255 passes and 256 fails with
// "integer 256 exceeds 255".
PlistResult<std::uint64_t> decode_plist_unsigned_field(const PlistValue& value, std::uint64_t max) {
    std::optional<std::uint64_t> n;
    if (auto i = value.as_integer()) {
        if (i->is_negative())
            return veltrani::err(PlistError::invalid_value("integer " + i->to_string() + " is negative for an unsigned field"));
        n = i->as_unsigned();
    } else if (auto u = value.as_uid()) {
        n = *u;
    } else {
        return veltrani::err(PlistError::wrong_kind(plist_kind_name(value.kind()), "an integer"));
    }
    if (*n > max)
        return veltrani::err(PlistError::invalid_value("integer " + std::to_string(*n) + " exceeds " + std::to_string(max)));
    return *n;
}

PlistResult<std::int64_t> decode_plist_signed_field(const PlistValue& value, std::int64_t min, std::int64_t max) {
    PlistInteger n;
    if (auto i = value.as_integer()) {
        n = *i;
    } else if (auto u = value.as_uid()) {
        n = PlistInteger::from_unsigned(*u);
    } else {
        return veltrani::err(PlistError::wrong_kind(plist_kind_name(value.kind()), "an integer"));
    }
    auto s = n.as_signed();
    // as_signed may yield nothing, so that is tested before the bounds read the number. Both
    // bounds are inclusive.
    if (!s || *s < min || *s > max)
        return veltrani::err(PlistError::invalid_value("integer " + n.to_string() + " is out of the field's range"));
    return *s;
}

PlistResult<bool> decode_plist_bool_field(const PlistValue& value) {
    if (auto b = value.as_bool()) return *b;
    return veltrani::err(PlistError::wrong_kind(plist_kind_name(value.kind()), "a boolean"));
}

// There is no fallback to as_integer, as there is none for booleans.
PlistResult<double> decode_plist_real_field(const PlistValue& value) {
    if (auto r = value.as_real()) return *r;
    return veltrani::err(PlistError::wrong_kind(plist_kind_name(value.kind()), "a real"));
}

}  // namespace handlet
