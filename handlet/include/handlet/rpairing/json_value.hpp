// Events of the pairing control channel travel as JSON on the JSON sockets
// and inside encrypted messages; these convert them to and from the
// property-list model the pairing steps build and read.
#pragma once

#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"
#include "veltrani/json/json.hpp"

namespace handlet {

// Dictionaries, arrays, texts, booleans, integers and finite reals. Data,
// dates, uids and non-finite reals have no JSON form and fail with Json.
DeviceResult<veltrani::json::Value> plist_to_json(const PlistValue& value);

// Objects become dictionaries (in key order), integers stay integers, other
// numbers become reals. A null anywhere fails with Json.
DeviceResult<PlistValue> json_to_plist(const veltrani::json::Value& value);

}  // namespace handlet
