// Release versions: one to four dotted decimal numbers ("1.2.0").
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::update {

class Version {
public:
    // None for anything but 1-4 numbers of at most 9 digits each, separated by dots.
    static std::optional<Version> parse(std::string_view text);

    std::string to_string() const;
    // Missing trailing numbers count as 0: 1.2 == 1.2.0.
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }

private:
    std::vector<std::uint32_t> parts_;
};

}  // namespace veltrani::update
