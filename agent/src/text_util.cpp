/*
 * Trims ASCII white space by narrowing the caller's view without copying, so the result is valid
 * only as long as the text behind it; UTF-8 work goes to the library.
 */
#include "text_util.hpp"

#include "veltrani/utf8.hpp"

#include <cstdint>

namespace veltrani::agent {

std::string_view trim_ascii(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

bool is_valid_utf8(std::string_view s) {
    return veltrani::utf8::is_valid(s);
}

std::string utf8_lossy(std::string_view s) {
    return veltrani::utf8::lossy(s);
}

}  // namespace veltrani::agent
