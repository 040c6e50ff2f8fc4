// The GTK 3 backend: GtkStatusIcon for the notification area, WebKitGTK 4.1
// for the windows. Needs a display; none is an error carrying GTK's reason.
#pragma once

#include <memory>

#include "veltrani/result.hpp"
#include "veltrani/ui/ui.hpp"

namespace veltrani::ui {

veltrani::Result<std::unique_ptr<Platform>, UiError> make_gtk_platform(int& argc, char**& argv);

}  // namespace veltrani::ui
