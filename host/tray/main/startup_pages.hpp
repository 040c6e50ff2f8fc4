// The tray's start-up with its pages and their assets, as both programs
// (the GTK one and the Windows one) begin it.
#pragma once

#include "veltrani/tray/tray_app.hpp"
#include "veltrani/tray_pages/pages.hpp"

namespace veltrani::tray {

inline TrayStartup startup_with_pages(ui::Platform* platform) {
    TrayStartup startup;
    startup.platform = platform;
    startup.panel_page = tray_pages::panel_page_html();
    startup.brand_mark = tray_pages::brand_mark_png();
    startup.wizard_page = tray_pages::wizard_page_html();
    startup.brand_font = tray_pages::nunito_font_ttf();
    startup.location_hint = tray_pages::location_hint_png();
    return startup;
}

}  // namespace veltrani::tray
