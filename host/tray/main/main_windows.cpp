// veltrani_gps_tray.exe: the notification-area front end on Windows. The
// arguments are read from the command line as UTF-16 and handed on as UTF-8;
// only the self-update framework's start-up step reads them.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "veltrani/state/paths.hpp"
#include "veltrani/tray/tray_app.hpp"
#include "veltrani/ui/windows.hpp"

#include "veltrani/tray/handlers.hpp"
#include "startup_pages.hpp"

namespace {

std::string utf8_of(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

std::vector<std::string> program_arguments() {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv) return args;
    for (int i = 1; i < count; ++i) args.push_back(utf8_of(argv[i]));
    LocalFree(argv);
    return args;
}

}  // namespace

int main() {
    using namespace veltrani;
    // The update framework's start-up step comes before any window exists:
    // a copy started to clean up before an uninstall ends inside it.
    (void)tray::configure_update_framework(program_arguments());
    ui::WindowsPlatformOptions options;
    options.webview_data_dir = state::resolve_data_dir() / "WebView2";
    auto platform = ui::make_windows_platform(std::move(options));
    if (!platform) {
        const std::string line = std::string(tray::kDiagPrefix) + "no window system: " + platform.error() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 0;
    }
    tray::TrayStartup startup = tray::startup_with_pages(platform->get());
    return tray::run_tray(startup);
}
