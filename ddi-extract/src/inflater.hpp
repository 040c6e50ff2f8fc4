// A zlib (RFC 1950) inflater that owns its state.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace ddi_extract {

class Inflater {
public:
    Inflater() { ok_ = inflateInit(&z_) == Z_OK; }
    ~Inflater() {
        if (ok_) inflateEnd(&z_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ok() const { return ok_; }
    z_stream& z() { return z_; }

    // The inflater's text for a failing return code.
    std::string error_text(int code) const {
        if (z_.msg) return z_.msg;
        if (code == Z_MEM_ERROR) return "out of memory";
        return zError(code);
    }

private:
    z_stream z_{};
    bool ok_ = false;
};

}  // namespace ddi_extract
