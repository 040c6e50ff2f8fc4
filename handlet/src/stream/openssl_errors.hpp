// The TLS library's error queue as text, for the failures of this module.
#pragma once

#include <openssl/err.h>

#include <string>

namespace handlet::detail {

// Drains the calling thread's error queue; entries joined by "; ".
inline std::string drain_openssl_errors() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

}  // namespace handlet::detail
