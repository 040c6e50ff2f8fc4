// The program entry: the multi-threaded runtime and the one command run on it.
#include <asio/co_spawn.hpp>

#ifndef _WIN32
#include <csignal>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "veltrani/agent/commands.hpp"
#include "veltrani/agent/console.hpp"
#include "veltrani/agent/fatal.hpp"
#include "veltrani/agent/usb_listing.hpp"
#include "veltrani/async/threads.hpp"
#include "veltrani/platform/console.hpp"

namespace veltrani::agent {
namespace {

// Two threads: the home one for the command and the run loop (its tick,
// listings and shutdown watch), and one for every device's passes and hold
// tasks. The device work of eight phones is a few percent of one core, all
// of it waiting on sockets; spread over more threads the same work costs a
// fifth more in sleeps and wake-ups, and gains nothing.
constexpr unsigned kRuntimeThreads = 2;

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

int agent_main(int argc, char** argv) {
    install_fatal_handling();
#ifndef _WIN32
    // A closed pipe must surface as a failed write, not end the process quietly.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    std::vector<std::string> args = platform::command_line_utf8(argc, argv);
    platform::use_utf8_console();

    // Never destroyed: a blocking job that outlived its wait (a mount, a
    // minting) still holds a runtime executor when it finishes, possibly
    // after the command has ended; it must find a stopped runtime, not freed
    // memory. Reachable through this static until the process is gone.
    static async::ThreadRuntime* runtime_ptr = nullptr;
    try {
        runtime_ptr = new async::ThreadRuntime(kRuntimeThreads);
    } catch (const std::exception& e) {
        platform::fatal(std::string("Failed building the Runtime: ") + e.what());
    }
    async::ThreadRuntime& runtime = *runtime_ptr;
    async::set_process_runtime(&runtime);

    auto lister = make_usbmux_lister();
    StdConsole console;
    std::promise<int> done;
    asio::co_spawn(runtime.home(), dispatch_agent_command(std::move(args), *lister, console),
                   [&done](std::exception_ptr e, int status) {
                       // An exception out of a command is an internal invariant
                       // that failed.
                       if (e) platform::fatal(exception_text(e));
                       done.set_value(status);
                   });
    const int status = done.get_future().get();

    runtime.stop_and_join();
    // Session workers are never joined: a controller released by the
    // command leaves its worker tearing its session down. Running the
    // static destructors under it would pull shared state (error
    // categories, the blocking pool) from beneath a live thread, so the
    // program ends here; every stream is flushed line by line already.
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

}  // namespace veltrani::agent
