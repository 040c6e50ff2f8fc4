// Reading the console's standard input.
#pragma once

namespace veltrani::platform {

// Blocks until standard input gives a line break, ends, or fails; the
// content is discarded.
void wait_for_stdin_line();

}  // namespace veltrani::platform
