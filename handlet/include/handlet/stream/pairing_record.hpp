// Reading a stored lockdown pairing record into the form the device
// connection uses, with the failure a device step reports.
#pragma once

#include <functional>

#include "handlet/error.hpp"
#include "handlet/plist/pairing_file.hpp"
#include "veltrani/result.hpp"

namespace handlet {

// The stored record (a property-list dictionary, XML or binary) to a
// PairingFile. Fails with UnexpectedResponse "failed to parse raw pairing file
// from bytes" or "failed to convert raw pairing file into pairing file"; the
// cause goes only to a warning on `handlet::pairing_file`. The last few
// records read are kept by a digest of their bytes and handed out again.
veltrani::Result<PairingFile, DeviceError> parse_pairing_file(ByteSpan bytes);

// A reply that carries a record (usbmux's ReadPairRecord), read by `read`
// only when the same bytes were not read before: the records of the last
// few replies are kept by a digest of the reply's bytes. What `read` refuses
// is not kept.
veltrani::Result<PairingFile, DeviceError> read_pairing_reply(
    ByteSpan reply, const std::function<veltrani::Result<PairingFile, DeviceError>(ByteSpan)>& read);

}  // namespace handlet
