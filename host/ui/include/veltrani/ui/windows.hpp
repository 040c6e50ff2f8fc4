// The Windows backend: the notification-area icon through the shell, native
// boxes and dialogs, and WebView2 for the windows. The process is made per-
// monitor DPI aware, so every size and place is in physical pixels.
#pragma once

#include <filesystem>
#include <memory>

#include "veltrani/result.hpp"
#include "veltrani/ui/ui.hpp"

namespace veltrani::ui {

struct WindowsPlatformOptions {
    // The web view's own data (cache, cookies) lives here; made when the
    // first window is.
    std::filesystem::path webview_data_dir;
};

veltrani::Result<std::unique_ptr<Platform>, UiError> make_windows_platform(WindowsPlatformOptions options);

}  // namespace veltrani::ui
