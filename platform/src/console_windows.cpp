#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "veltrani/platform/console.hpp"
#include "veltrani/platform/console_input.hpp"

namespace veltrani::platform {
namespace {

struct Listener {
    std::function<void()> on_ctrl_c;
    std::function<void()> on_console_end;  // may be empty
};

struct Listeners {
    std::mutex mutex;
    bool installed = false;
    // Released slots stay empty, so a slot number stays valid for its owner.
    std::vector<std::shared_ptr<Listener>> slots;
};

Listeners& listeners() {
    static Listeners* l = new Listeners();  // outlives static destruction: the handler may run at exit
    return *l;
}

bool is_console_end(DWORD event) {
    return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI on_console_event(DWORD event) {
    const bool end = is_console_end(event);
    if (event != CTRL_C_EVENT && !end) return FALSE;
    std::vector<std::shared_ptr<Listener>> callbacks;
    {
        Listeners& l = listeners();
        std::lock_guard lock(l.mutex);
        for (const auto& s : l.slots)
            if (s && (!end || s->on_console_end)) callbacks.push_back(s);
    }
    // No listener: the default handling ends the process.
    if (callbacks.empty()) return FALSE;
    // Each console-end callback returns once its work is done; the system
    // ends the process after the handler returns.
    for (const auto& c : callbacks) {
        if (end) c->on_console_end();
        else c->on_ctrl_c();
    }
    return TRUE;
}

void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf16_to_utf8_keeping_lone_surrogates(const wchar_t* w) {
    std::string out;
    for (; *w; ++w) {
        std::uint32_t c = static_cast<std::uint16_t>(*w);
        if (c >= 0xD800 && c < 0xDC00 && w[1] >= 0xDC00 && w[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint16_t>(w[1]) - 0xDC00);
            ++w;
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace

std::vector<std::string> command_line_utf8(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(utf16_to_utf8_keeping_lone_surrogates(wide[i]));
    ::LocalFree(wide);
    return out;
}

void use_utf8_console() { ::SetConsoleOutputCP(CP_UTF8); }

bool is_terminal(int fd) { return ::_isatty(fd) != 0; }

void read_until_end_of_input(int fd) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;  // no input at all: already ended
    char buffer[64];
    for (;;) {
        DWORD n = 0;
        // A closed pipe fails with ERROR_BROKEN_PIPE: the end, like any failure.
        if (!::ReadFile(handle, buffer, sizeof buffer, &n, nullptr) || n == 0) return;
    }
}

void wait_for_stdin_line() {
    const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;  // no input at all: already ended
    char c = 0;
    for (;;) {
        DWORD n = 0;
        // A console in line mode hands the line over on Enter; a closed pipe
        // fails with ERROR_BROKEN_PIPE: the end, like any failure.
        if (!::ReadFile(handle, &c, 1, &n, nullptr) || n == 0 || c == '\n') return;
    }
}

Result<CtrlCListener, int> CtrlCListener::listen(std::function<void()> on_ctrl_c,
                                                 std::function<void()> on_console_end) {
    Listeners& l = listeners();
    std::lock_guard lock(l.mutex);
    if (!l.installed) {
        if (!::SetConsoleCtrlHandler(&on_console_event, TRUE)) return err(static_cast<int>(::GetLastError()));
        l.installed = true;
    }
    l.slots.push_back(std::make_shared<Listener>(Listener{std::move(on_ctrl_c), std::move(on_console_end)}));
    return CtrlCListener(static_cast<int>(l.slots.size() - 1));
}

CtrlCListener& CtrlCListener::operator=(CtrlCListener&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
}

void CtrlCListener::release() {
    if (slot_ < 0) return;
    Listeners& l = listeners();
    std::lock_guard lock(l.mutex);
    l.slots[static_cast<std::size_t>(slot_)].reset();
    slot_ = -1;
}

}  // namespace veltrani::platform
#endif
