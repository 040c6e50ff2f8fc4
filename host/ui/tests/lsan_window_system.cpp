#include "veltrani/ui/lsan_window_system.hpp"
