// Everything of the property-list module in one include.
#pragma once

#include "handlet/plist/codec.hpp"
#include "handlet/plist/format.hpp"
#include "handlet/plist/pairing_file.hpp"
#include "handlet/plist/plist_error.hpp"
#include "handlet/plist/record.hpp"
#include "handlet/plist/value.hpp"
