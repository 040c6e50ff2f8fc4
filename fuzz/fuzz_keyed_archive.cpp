// Keyed archives (the instruments messages' data parts). A decoded value
// that archives again must unarchive to the same value, but for the text
// "$null": archived, it is the null object, which unarchives as an empty
// dictionary (and as a key, as that dictionary's printed form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "handlet/plist/codec.hpp"
#include "keyed_archive/keyed_archive.hpp"

namespace {

using handlet::PlistArray;
using handlet::PlistDictionary;
using handlet::PlistValue;

PlistValue as_archived(const PlistValue& v) {
    if (const std::string* s = v.as_string(); s && *s == "$null") return PlistValue(PlistDictionary{});
    if (const PlistArray* a = v.as_array()) {
        PlistArray out;
        for (const PlistValue& e : *a) out.push_back(as_archived(e));
        return PlistValue(std::move(out));
    }
    if (const PlistDictionary* d = v.as_dict()) {
        static const std::string null_key = keyed_archive::debug_plist_value(PlistValue(PlistDictionary{}));
        PlistDictionary out;
        for (const auto& e : *d) out.insert(e.key == "$null" ? null_key : e.key, as_archived(e.value));
        return PlistValue(std::move(out));
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = keyed_archive::decode_keyed_archive(std::span<const std::uint8_t>(data, size));
    if (!value) return 0;
    (void)keyed_archive::debug_plist_value(*value);
    auto archived = keyed_archive::encode_keyed_archive(keyed_archive::copy_plist_value(*value));
    if (!archived) return 0;
    auto back = keyed_archive::decode_keyed_archive(*archived);
    if (!back || handlet::encode_plist_binary(*back) != handlet::encode_plist_binary(as_archived(*value))) std::abort();
    return 0;
}
