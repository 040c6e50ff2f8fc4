// XAR archives: header, table of contents and member streams.
#include <cstddef>
#include <cstdint>

#include "ddi_extract/xar.hpp"

// Opens the input as an archive and reads its members in turn through one buffer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ddi_extract;
    MemoryInput in(Bytes(data, size));
    auto archive = open_xar_archive(in);
    if (!archive) return 0;
    std::uint8_t buf[4096];
    for (const auto& m : archive->members) {
        auto stream = open_xar_member(*archive, in, m);
        if (!stream) continue;
        // At most 256 reads of 4096 bytes, 1 MiB, per member, so a long stream cannot stall the
        // run.
        for (int i = 0; i < 256; ++i) {
            auto n = (*stream)->read(buf);
            if (!n || *n == 0) break;
        }
    }
    return 0;
}
