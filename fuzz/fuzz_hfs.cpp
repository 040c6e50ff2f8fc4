// HFS+ volumes: header, catalog walk, path lookup and data forks. The copy
// itself writes files, so it is left to the tests; its cycle check is here.
#include <cstddef>
#include <cstdint>

#include "ddi_extract/hfs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ddi_extract;
    const Bytes disk(data, size);
    auto volume = open_hfs_volume(disk);
    if (!volume) return 0;
    auto entries = read_catalog(disk, *volume);
    if (!entries) return 0;
    (void)find_catalog_path(*entries, "Restore");
    for (const auto& e : *entries) {
        if (e.data_fork) (void)read_fork_data(disk, volume->block_size, *e.data_fork);
    }
    return 0;
}
