// The panel's and the wizard's page messages: texts posted by the web pages.
// Whatever decodes must decode the same again from the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "veltrani/host/page_messages.hpp"

namespace host = veltrani::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto panel = host::decode_panel_message(text);
    auto wizard = host::decode_wizard_message(text);
    if (panel) {
        auto again = host::decode_panel_message(text);
        if (!again || !(*again == *panel)) std::abort();
    }
    if (wizard) {
        auto again = host::decode_wizard_message(text);
        if (!again || !(*again == *wizard)) std::abort();
    }
    return 0;
}
