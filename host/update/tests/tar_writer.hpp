// A ustar archive written by hand, so that the entries a normal packer
// refuses to write can be tried too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::update::testing {

class TarWriter {
public:
    struct Entry {
        std::string name;
        std::string contents;
        char type = '0';
        unsigned mode = 0644;
        std::string prefix;
        std::string link;
    };

    // The header block of `e` with `size` as the stated size of its contents,
    // so that an entry bigger than anything held in memory can be described.
    static std::vector<std::uint8_t> header(const Entry& e, std::uint64_t size) {
        std::vector<std::uint8_t> block(512, 0);
        std::uint8_t* h = block.data();
        // Header fields are fixed-width, not NUL-terminated when full.
        const auto put = [h](std::size_t at, std::string_view text, std::size_t width) {
            std::copy_n(text.begin(), std::min(text.size(), width), h + at);
        };
        put(0, e.name, 100);
        std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", e.mode);
        std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
        std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
        std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011llo", static_cast<unsigned long long>(size));
        std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
        h[156] = static_cast<std::uint8_t>(e.type);
        put(157, e.link, 100);
        put(257, "ustar", 5);  // and its NUL, already there
        put(263, "00", 2);
        put(345, e.prefix, 155);
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (std::uint8_t b : block) sum += b;
        std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
        h[155] = ' ';
        return block;
    }

    // The header of a plain file (mode 0644) of `size` bytes.
    static std::vector<std::uint8_t> file_header(const std::string& name, std::uint64_t size) {
        return header({.name = name, .contents = {}, .type = '0', .mode = 0644, .prefix = {}, .link = {}}, size);
    }

    TarWriter& add(Entry e) {
        const auto h = header(e, e.contents.size());
        bytes_.insert(bytes_.end(), h.begin(), h.end());
        bytes_.insert(bytes_.end(), e.contents.begin(), e.contents.end());
        bytes_.resize((bytes_.size() + 511) / 512 * 512, 0);
        return *this;
    }
    std::vector<std::uint8_t> finish() const {
        auto out = bytes_;
        out.resize(out.size() + 1024, 0);
        return out;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace veltrani::update::testing
