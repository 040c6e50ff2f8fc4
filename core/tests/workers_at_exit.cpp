// The program's session workers end before it does.
#include "veltrani/core/session_worker.hpp"
#include "veltrani/testing/exit_wait.hpp"

namespace {

const bool workers_end_before_the_program = veltrani::testing::wait_at_exit_until(
    [] { return veltrani::core::live_session_workers() == 0; }, std::chrono::seconds(10));

}  // namespace
