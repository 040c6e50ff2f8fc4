// The odc cpio walk on raw bytes.
#include <cstddef>
#include <cstdint>

#include "ddi_extract/pbzx.hpp"

namespace {
// Drops what it is given and reports success, so a walk can stop early only because of the input,
// never because of a failed write.
struct Sink final : ddi_extract::ByteSink {
    ddi_extract::ExtractVoid write(ddi_extract::Bytes) override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ddi_extract;
    MemoryStream stream(Bytes(data, size));
    Sink sink;
    (void)extract_cpio_member(stream, "iOS_DDI.dmg", sink);
    return 0;
}
