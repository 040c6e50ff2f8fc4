// The TLS client configuration of a lockdown session or service, built from
// the host's pairing record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "handlet/error.hpp"
#include "handlet/plist/pairing_file.hpp"
#include "handlet/stream/tls_stream.hpp"

namespace handlet {

// TLS 1.3 and 1.2; the trust anchor is the record's root certificate only;
// the client identity is the host certificate with the record's host key.
// The device certificate's chain to the root is verified, its name is not
// (devices present certificates that name no host). Fails with Tls (root
// certificate unusable), PemParseFailed (no usable private key in the host
// key text) or TlsBuilderFailed (certificate or key refused, key not
// matching the certificate). Touches no connection. The contexts of the last
// few records built are reused for the same record (shared read-only); they
// are resumable (see make_tls_context_resumable).
DeviceResult<std::shared_ptr<const TlsConfig>> build_device_tls_config(const PairingFile& pairing);

// The key under which a device's TLS sessions are kept for resumption: a
// digest of the udid and the whole record (no copy of its key). Empty, so
// that nothing is kept or offered, when the udid is unknown.
std::string device_tls_session_key(std::string_view udid, const PairingFile& pairing);

// The server name every device TLS session presents.
inline constexpr const char* kDeviceTlsServerName = "Device";

}  // namespace handlet
