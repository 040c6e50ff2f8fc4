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

#include "startup_pages.hpp"

int main(int argc, char** argv) {
    using namespace veltrani;
    // The update framework's start-up step comes first, and GTK sees only
    // what it leaves: GTK refuses the framework's own arguments, so a copy
    // restarted by an update, or started to clean up before an uninstall,
    // would end at once.
    std::vector<std::string> args = tray::configure_update_framework(
        argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{});
    static char program_name[] = "veltrani_gps_tray";
    std::vector<char*> gtk_args{argc > 0 && argv[0] ? argv[0] : program_name};
    for (std::string& a : args) gtk_args.push_back(a.data());
    gtk_args.push_back(nullptr);
    int gtk_argc = static_cast<int>(gtk_args.size()) - 1;
    char** gtk_argv = gtk_args.data();
    auto platform = ui::make_gtk_platform(gtk_argc, gtk_argv);
    if (!platform) {
        const std::string line = std::string(tray::kDiagPrefix) + "no display: " + platform.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 0;
    }
    tray::TrayStartup startup = tray::startup_with_pages(platform->get());
    // A terminal's Ctrl+C then reaches only the tray; the agent clears
    // through its closed pipe.
    startup.policy.own_process_group = true;
    return tray::run_tray(startup);
}
