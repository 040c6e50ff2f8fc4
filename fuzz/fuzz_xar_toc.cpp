// The XAR table of contents walker, on XML text directly.
#include <cstddef>
#include <cstdint>

#include "ddi_extract/xar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)ddi_extract::parse_xar_toc(ddi_extract::Bytes(data, size));
    return 0;
}
