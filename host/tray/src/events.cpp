#include "veltrani/tray/events.hpp"

namespace veltrani::tray {

std::uint8_t tray_event_tag(const TrayEvent& event) {
    if (const auto* icon = std::get_if<IconMouse>(&event)) return static_cast<std::uint8_t>(icon->event.kind);
    // The variants after IconMouse take the tags 5 to 14 in order.
    return static_cast<std::uint8_t>(event.index() + 4);
}

bool TrayProxy::post(TrayEvent event) const { return proxy_.post(std::make_unique<PostedTrayEvent>(std::move(event))); }

}  // namespace veltrani::tray
