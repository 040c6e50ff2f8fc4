// The GTK 3 backend: GtkStatusIcon for the notification area, WebKitGTK 4.1
// for the windows. Needs a display; none is an error carrying GTK's reason.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "veltrani/result.hpp"
#include "veltrani/ui/ui.hpp"

namespace veltrani::ui {

veltrani::Result<std::unique_ptr<Platform>, UiError> make_gtk_platform(int& argc, char**& argv);

// The file chooser's pattern for names ending in "." + `extension`, in any
// letter case (GTK's own patterns match the case exactly).
std::string file_filter_pattern(std::string_view extension);

}  // namespace veltrani::ui
