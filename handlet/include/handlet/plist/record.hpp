// Decoding typed records from property-list dictionaries:
// - the value must be a dictionary (wrong kind otherwise);
// - undeclared keys are skipped with their whole value;
// - a declared key that a reader met twice fails (duplicate key);
// - each declared key's value is decoded by the field's type;
// - afterwards the first missing required key, in declared order, fails.
// The first failure ends the decode.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/plist/plist_error.hpp"
#include "handlet/plist/value.hpp"

namespace handlet {

struct PlistRecordKey {
    std::string_view name;
    bool required = true;
};

// Called once for each declared key present, in the dictionary's order, with
// the key's index in `keys`.
using PlistFieldHandler = std::function<PlistResult<void>(std::size_t key_index, const PlistValue& value)>;

PlistResult<void> decode_plist_record(const PlistValue& value, std::span<const PlistRecordKey> keys,
                                      const PlistFieldHandler& on_field);

// Field decoders.
// Text: a string; data holding valid UTF-8; a date as its XML date text.
PlistResult<std::string> decode_plist_text_field(const PlistValue& value);
// Byte string: data only.
PlistResult<std::vector<std::uint8_t>> decode_plist_bytes_field(const PlistValue& value);
// Whole numbers: an integer (or a uid, as its unsigned number) within the bounds.
PlistResult<std::uint64_t> decode_plist_unsigned_field(const PlistValue& value, std::uint64_t max);
PlistResult<std::int64_t> decode_plist_signed_field(const PlistValue& value, std::int64_t min, std::int64_t max);
PlistResult<bool> decode_plist_bool_field(const PlistValue& value);
PlistResult<double> decode_plist_real_field(const PlistValue& value);

template <std::integral T>
    requires(!std::same_as<T, bool>)
PlistResult<T> decode_plist_integer_field(const PlistValue& value) {
    if constexpr (std::is_unsigned_v<T>) {
        auto r = decode_plist_unsigned_field(value, std::numeric_limits<T>::max());
        if (!r) return veltrani::err(std::move(r).error());
        return static_cast<T>(*r);
    } else {
        auto r = decode_plist_signed_field(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        if (!r) return veltrani::err(std::move(r).error());
        return static_cast<T>(*r);
    }
}

// A list: the value must be an array; each element through `element`
// (a callable PlistValue -> PlistResult<T>), in order.
template <class T, class F>
PlistResult<std::vector<T>> decode_plist_list_field(const PlistValue& value, F&& element) {
    const PlistArray* array = value.as_array();
    if (!array) return veltrani::err(PlistError::wrong_kind(plist_kind_name(value.kind()), "an array"));
    std::vector<T> out;
    out.reserve(array->size());
    for (const PlistValue& item : *array) {
        PlistResult<T> r = element(item);
        if (!r) return veltrani::err(std::move(r).error());
        out.push_back(std::move(r).value());
    }
    return out;
}

}  // namespace handlet
