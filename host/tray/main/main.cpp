// veltrani_gps_tray: the notification-area front end. It starts and
// supervises the agent, shows the status panel and the set-up wizard, and
// quits from its menu.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "veltrani/tray/tray_app.hpp"
#include "veltrani/ui/gtk.hpp"
#include "veltrani/ui/lsan_window_system.hpp"

#if VELTRANI_TRAY_PAGES
#include "veltrani/tray_pages/pages.hpp"
#else
std::span<const std::uint8_t> fallback_brand_mark();
#endif

int main(int argc, char** argv) {
    using namespace veltrani;
    // Taken before the window system sees (and may rewrite) them.
    std::vector<std::string> args(argv + 1, argv + argc);
    auto platform = ui::make_gtk_platform(argc, argv);
    if (!platform) {
        const std::string line = std::string(tray::kDiagPrefix) + "no display: " + platform.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 0;
    }
    tray::TrayStartup startup;
    startup.platform = platform->get();
    startup.args = std::move(args);
#if VELTRANI_TRAY_PAGES
    startup.panel_page = tray_pages::panel_page_html();
    startup.brand_mark = tray_pages::brand_mark_png();
    startup.wizard_page = tray_pages::wizard_page_html();
    startup.brand_font = tray_pages::nunito_font_ttf();
    startup.location_hint = tray_pages::location_hint_png();
#else
    startup.brand_mark = fallback_brand_mark();
#endif
    // A terminal's Ctrl+C then reaches only the tray; the agent clears
    // through its closed pipe.
    startup.policy.own_process_group = true;
    return tray::run_tray(startup);
}
