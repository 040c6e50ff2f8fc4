// pbzx streams and the cpio walk over what they decode.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ddi_extract/pbzx.hpp"

namespace {
struct Sink final : ddi_extract::ByteSink {
    ddi_extract::ExtractVoid write(ddi_extract::Bytes) override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ddi_extract;
    auto reader = open_pbzx_stream(std::make_unique<MemoryStream>(Bytes(data, size)));
    if (!reader) return 0;
    Sink sink;
    (void)extract_cpio_member(**reader, "iOS_DDI.dmg", sink);
    return 0;
}
