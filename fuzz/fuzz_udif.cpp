// UDIF images: trailer, block map and runs.
#include <cstddef>
#include <cstdint>

#include "ddi_extract/udif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ddi_extract;
    MemoryInput in(Bytes(data, size));
    (void)read_udif_image(in);
    (void)parse_block_table(Bytes(data, size));
    return 0;
}
