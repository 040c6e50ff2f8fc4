/*
 * Converts property-list values to JSON and back by walking the tree recursively, with one
 * function for each direction. The first value without a counterpart stops the walk, and its error
 * passes up unchanged through the enclosing levels, so a caller gets a whole tree or an error. The
 * directions do not mirror each other: data, dates, uids and non-finite reals fail on the way to
 * JSON, and null fails on the way back.
 */
#include "handlet/rpairing/json_value.hpp"

#include <cmath>

namespace handlet {

namespace json = veltrani::json;

DeviceResult<json::Value> plist_to_json(const PlistValue& value) {
    switch (value.kind()) {
        case PlistKind::Dictionary: {
            json::Value out = json::Value::object();
            for (const auto& entry : *value.as_dict()) {
                auto v = plist_to_json(entry.value);
                if (!v) return v;
                out[entry.key] = std::move(v).value();
            }
            return out;
        }
        case PlistKind::Array: {
            json::Value out = json::Value::array();
            for (const auto& item : *value.as_array()) {
                auto v = plist_to_json(item);
                if (!v) return v;
                out.push_back(std::move(v).value());
            }
            return out;
        }
        case PlistKind::String:
            return json::Value(*value.as_string());
        case PlistKind::Boolean:
            return json::Value(*value.as_bool());
        case PlistKind::Integer: {
            const auto n = *value.as_integer();
            // Trying the unsigned view first keeps numbers above the signed maximum, such as 2^63,
            // intact. What remains is negative and is recovered by reading the raw bits as a
            // signed number.
            if (auto u = n.as_unsigned()) return json::Value(*u);
            return json::Value(static_cast<std::int64_t>(n.raw_bits()));
        }
        case PlistKind::Real: {
            const double d = *value.as_real();
            // JSON has no spelling for NaN or infinity, so these are refused here and not left for
            // a writer to meet.
            if (!std::isfinite(d)) return veltrani::err(DeviceError::json("a non-finite real has no JSON form"));
            return json::Value(d);
        }
        case PlistKind::Data:
            return veltrani::err(DeviceError::json("a data value has no JSON form"));
        case PlistKind::Date:
            return veltrani::err(DeviceError::json("a date has no JSON form"));
        case PlistKind::Uid:
            return veltrani::err(DeviceError::json("a uid has no JSON form"));
    }
    // The switch has no default, so a compiler can warn when a new kind is not handled. This line
    // catches a kind outside the listed ones.
    return veltrani::err(DeviceError::json("unknown value kind"));
}

DeviceResult<PlistValue> json_to_plist(const json::Value& value) {
    switch (value.kind()) {
        case json::Value::Kind::Null:
            return veltrani::err(DeviceError::json("a JSON null has no property-list form"));
        case json::Value::Kind::Bool:
            return PlistValue(*value.as_bool());
        case json::Value::Kind::Number:
            // Integers stay integers, and a number such as 2.5 becomes a real.
            if (value.is_integer()) {
                if (auto u = value.as_u64()) return PlistValue(PlistInteger::from_unsigned(*u));
                // The signed view is read without a test: an integer that did not fit the unsigned
                // view is taken to be negative and to fit here.
                return PlistValue(PlistInteger::from_signed(*value.as_i64()));
            }
            return PlistValue(*value.as_f64());
        case json::Value::Kind::String:
            return PlistValue(*value.as_string());
        case json::Value::Kind::Array: {
            PlistArray out;
            for (const auto& item : *value.as_array()) {
                auto v = json_to_plist(item);
                if (!v) return v;
                out.push_back(std::move(v).value());
            }
            return PlistValue(std::move(out));
        }
        case json::Value::Kind::Object: {
            PlistDictionary out;
            for (const auto& [key, member] : *value.as_object()) {
                auto v = json_to_plist(member);
                if (!v) return v;
                out.insert(key, std::move(v).value());
            }
            return PlistValue(std::move(out));
        }
    }
    return veltrani::err(DeviceError::json("unknown JSON kind"));
}

}  // namespace handlet
