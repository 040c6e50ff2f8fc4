// The self-update front end as the loop sees it.
#include "veltrani/tray/tray_app.hpp"

namespace veltrani::tray {

void configure_update_framework() {}

bool updates_supported() { return false; }

bool update_check_due(const TrayApp&) { return false; }

void start_update_check(TrayApp&) {}

void on_update_result(TrayApp& app, UpdateFinished) {
    app.update_in_flight = false;
    refresh_panel(app);
}

}  // namespace veltrani::tray
