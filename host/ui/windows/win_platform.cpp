// The Windows backend. Posts from other threads land in one queue and wake
// the loop through a message to its message-only window; the loop sleeps in
// MsgWaitForMultipleObjectsEx until a message comes or the handler's
// wake-up instant is due. The handler runs only from the loop itself, never
// from inside a box's, a dialog's or the menu's own message loop, so it sees
// one event at a time in arrival order. The notification-area icon and the
// session's end need a top-level window (message-only windows get no
// broadcasts): a hidden one of our own.
#include <windows.h>
#include <dwmapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <windowsx.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "veltrani/ui/windows.hpp"
#include "win_internal.hpp"

namespace veltrani::ui {

namespace win {

// The first call measures, the second converts. With an explicit length no terminating zero is
// counted, so `n` is the exact size: the two bytes C3 A9 give one unit. Empty input returns early
// because the system call rejects a length of zero. Malformed bytes do not fail the call; they
// become replacement characters.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// The way back, measured and converted in the same two steps. A surrogate pair of two units
// becomes four bytes; a lone surrogate becomes the replacement character.
std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string error_text(HRESULT hr) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and writes its address through the
    // pointer argument, hence the cast; LocalFree gives it back. IGNORE_INSERTS is needed because
    // no arguments are passed for messages that contain placeholders such as %1.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) text = narrow(std::wstring_view(buffer, n));
    if (buffer) LocalFree(buffer);
    // System messages end in a full stop and a line break. Both go, so that the code in brackets
    // can follow: E_POINTER reads like "Invalid pointer (0x80004003)" on an English system.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    if (text.empty()) return std::string("error ") + code;
    return text + " (" + code + ")";
}

std::wstring cut_utf16(std::wstring text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // With a limit of 127, a pair that occupies units 126 and 127 would be cut after its first
    // half; the result is then 126 units long. A pair that ends at unit 126 stays whole.
    std::size_t n = limit;
    // A high surrogate left last would be half a character.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text.resize(n);
    return text;
}

// Repeats are dropped over the whole filter, not just within one extension: "Ipa" gives
// "*.Ipa;*.ipa;*.IPA", while "ipa" followed by "IPA" gives only "*.ipa;*.IPA". An extension that
// is empty, or that does not convert, adds nothing.
std::wstring filter_pattern(const FileFilter& filter) {
    std::vector<std::wstring> seen;
    std::wstring out;
    auto add = [&](std::wstring ext) {
        if (ext.empty() || std::find(seen.begin(), seen.end(), ext) != seen.end()) return;
        seen.push_back(ext);
        if (!out.empty()) out += L';';
        out += L"*." + ext;
    };
    for (const auto& e : filter.extensions) {
        std::wstring ext = widen(e);
        add(ext);
        std::wstring lower = ext, upper = ext;
        // Only ASCII letters change case. Other units could lie outside the range std::tolower
        // accepts, so they stay as given.
        for (auto& c : lower) c = static_cast<wchar_t>(c < 0x80 ? std::tolower(c) : c);
        for (auto& c : upper) c = static_cast<wchar_t>(c < 0x80 ? std::toupper(c) : c);
        add(lower);
        add(upper);
    }
    return out;
}

veltrani::Result<HICON, UiError> make_icon(const RgbaImage& image) {
    // The limit of 4096 keeps the later casts to LONG and int in range, and the product is formed
    // in size_t. A 16 by 16 image must bring exactly 1024 bytes; the copy loop below relies on
    // that and checks no index.
    if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
        image.pixels.size() != std::size_t{image.width} * image.height * 4)
        return veltrani::err(UiError("the icon's pixels do not match its size"));
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = static_cast<LONG>(image.width);
    header.bV5Height = -static_cast<LONG>(image.height);  // top-down rows
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    // The masks describe a pixel as a 32-bit number with alpha on top. In memory, low byte first,
    // that is blue, green, red, alpha.
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (!colour || !bits) return veltrani::err(UiError("could not make the icon's bitmap: " + error_text(HRESULT_FROM_WIN32(GetLastError()))));
    auto* out = static_cast<std::uint8_t*>(bits);
    const std::size_t count = std::size_t{image.width} * image.height;
    // Swaps red and blue on the way from RGBA to the bitmap's order: the bytes 10 20 30 40 are
    // stored as 30 20 10 40. The colours are not multiplied by alpha.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &image.pixels[i * 4];
        out[i * 4 + 0] = p[2];
        out[i * 4 + 1] = p[1];
        out[i * 4 + 2] = p[0];
        out[i * 4 + 3] = p[3];
    }
    // An all-zero AND mask: the alpha channel alone decides what shows.
    const std::size_t mask_row = ((image.width + 31) / 32) * 4;
    // One bit per pixel, rows rounded up to whole 32-bit words: a width of 16 takes 4 bytes a row,
    // a width of 33 takes 8.
    std::vector<std::uint8_t> mask_bits(mask_row * image.height, 0);
    HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, mask_bits.data());
    if (!mask) {
        DeleteObject(colour);
        return veltrani::err(UiError("could not make the icon's mask: " + error_text(HRESULT_FROM_WIN32(GetLastError()))));
    }
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour;
    info.hbmMask = mask;
    HICON icon = CreateIconIndirect(&info);
    // Read before the bitmaps are deleted, since those calls may change the last error.
    // CreateIconIndirect copies both bitmaps, so they are ours to delete whether it succeeded or
    // not. The icon returned belongs to the caller, who ends it with DestroyIcon.
    const DWORD error = GetLastError();
    DeleteObject(colour);
    DeleteObject(mask);
    if (!icon) return veltrani::err(UiError("could not make the icon: " + error_text(HRESULT_FROM_WIN32(error))));
    return icon;
}

}  // namespace win

namespace {

using win::narrow;
using win::widen;

// Carries no data. It only gets the loop out of its sleep; the events themselves are in WinQueue.
constexpr UINT kWakeMessage = WM_APP + 1;
constexpr UINT kIconMessage = WM_APP + 2;
// Identifies the icon together with the shell window's handle. The shell sends it back in the high
// word of lparam, where shell_proc compares it.
constexpr UINT kIconUid = 1;
constexpr UINT_PTR kHoverTimer = 1;
constexpr UINT_PTR kRedockTimer = 2;
// wine docks the icon into an X system tray after the add; a window mapped
// while it does (the first box or window of a start) can leave the dock's
// window at the empty tray's size, the icon clipped to nothing, and no
// redraw mends that. The icon is added afresh once, this long after the
// first window or box is up, when nothing else is being mapped. On Windows
// it is at most a flicker of the icon.
constexpr UINT kRedockMs = 1000;
// Menu commands count up from here. They must not be zero, because TrackPopupMenu answers zero
// when nothing was chosen.
constexpr UINT kFirstMenuCommand = 100;
constexpr const wchar_t* kLoopClass = L"VeltraniGpsLoop";
constexpr const wchar_t* kShellClass = L"VeltraniGpsShell";
constexpr const wchar_t* kWindowClass = L"VeltraniGpsWebWindow";

// Test-only: with VELTRANI_UI_BOX_PROBE=1 in the environment (read once),
// every message box writes its title and text to standard error and closes
// itself (OK, or Cancel where it has one) once it is shown. Off otherwise.
// With VELTRANI_UI_PROBE_HOLD naming a file as well, the creation of a
// web-view window waits until that file exists, so a test can hold the
// program where it would make its first web view; with
// VELTRANI_UI_PROBE_BOX_HOLD naming one, a box closes itself only once that
// file exists, so a test can look at the screen while a box is up. The
// probe also says on standard error when the icon is added afresh.
bool box_probe_enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("VELTRANI_UI_BOX_PROBE");
        return value && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

// True while the variable names a file that does not exist yet. A variable that is unset or empty
// holds nothing.
bool held_by(const char* variable) {
    const char* value = std::getenv(variable);
    const std::wstring hold = value && *value ? widen(value) : std::wstring();
    return !hold.empty() && GetFileAttributesW(hold.c_str()) == INVALID_FILE_ATTRIBUTES;
}

bool probe_held() { return held_by("VELTRANI_UI_PROBE_HOLD"); }
bool box_held() { return held_by("VELTRANI_UI_PROBE_BOX_HOLD"); }

// Keeps a box's text on one line of output. The backslash is doubled as well, so a real line break
// and a typed "\n" can still be told apart.
std::string escape_lines(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

// Set by run_box before its timer starts and read by the timer's callback on the same thread, so
// it needs no lock.
WPARAM g_probe_answer = IDOK;

BOOL CALLBACK close_box_window(HWND window, LPARAM) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    // "#32770" is the system's class for dialogs, message boxes included. The command is posted as
    // if the button had been pressed, so the box ends through its normal path and MessageBoxW
    // returns that answer.
    if (std::wcscmp(name, L"#32770") == 0 && IsWindowVisible(window)) PostMessageW(window, WM_COMMAND, g_probe_answer, 0);
    return TRUE;
}

void CALLBACK probe_close_boxes(HWND, UINT, UINT_PTR, DWORD) {
    // Called from the box's own message loop. The timer repeats, so a box that is still held is
    // tried again at the next tick.
    if (!box_held()) EnumThreadWindows(GetCurrentThreadId(), close_box_window, 0);
}

// The calling thread's last error; a window the system refused without one
// means it has no window station or display to give.
std::string last_error_text() {
    // Tells the truth only if the caller cleared the last error with SetLastError(0) before the
    // call that failed; otherwise an older error would be reported here.
    const DWORD error = GetLastError();
    if (error == 0) return "the system has no display for windows";
    return win::error_text(HRESULT_FROM_WIN32(error));
}

class WinPlatform;

// The one piece of the backend that other threads touch; `mutex` guards all its fields. Proxies
// share ownership of it, so a proxy that outlives the platform still finds a queue, which then
// refuses its posts.
struct WinQueue final : ProxyTarget {
    std::mutex mutex;
    std::deque<LoopEvent> events;
    bool ended = false;
    bool wake_posted = false;
    HWND target = nullptr;

    // True means the event is queued and the loop will wake for it. If the wake-up cannot be
    // posted, the event is taken out again, so a false answer never leaves one behind.
    bool post(std::unique_ptr<Posted> event) override {
        std::lock_guard lock(mutex);
        if (ended || !target) return false;
        events.emplace_back(UserEvent{std::move(event)});
        // One wake message stands for any number of events: ten posts before the loop handles it
        // queue ten events but one message. loop_proc clears the flag, and the next post sends a
        // new message.
        if (!wake_posted) {
            if (!PostMessageW(target, kWakeMessage, 0, 0)) {
                events.pop_back();
                return false;
            }
            wake_posted = true;
        }
        return true;
    }
    // For the loop's own thread, called from window procedures. It posts no wake-up, because run()
    // looks at the queue after it has pumped messages and before it sleeps.
    void push(LoopEvent event) {
        std::lock_guard lock(mutex);
        if (ended) return;
        events.push_back(std::move(event));
    }
    // The event is moved out under the lock and handled after it is released, so the handler may
    // post again without a deadlock.
    std::optional<LoopEvent> pop() {
        std::lock_guard lock(mutex);
        if (events.empty()) return std::nullopt;
        LoopEvent e = std::move(events.front());
        events.pop_front();
        return e;
    }
    bool empty() {
        std::lock_guard lock(mutex);
        return events.empty();
    }
    // Final: what is still queued is dropped, and later posts and pushes are refused. Calling it
    // twice does no harm.
    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        events.clear();
    }
};

// Owns the icon handle. A tray icon keeps only the bare handle, so the image must live for as long
// as a tray icon shows it.
class WinIconImage final : public IconImage {
public:
    explicit WinIconImage(HICON i) : icon(i) {}
    ~WinIconImage() override { DestroyIcon(icon); }
    HICON icon;
};

class WinMenu final : public Menu {
public:
    WinMenu(WinPlatform* platform, HMENU menu) : platform_(platform), menu_(menu) {}
    ~WinMenu() override { DestroyMenu(menu_); }
    veltrani::Result<std::string, UiError> append_item(std::string_view label) override;
    HMENU handle() const { return menu_; }

private:
    WinPlatform* platform_;
    HMENU menu_;
};

class WinTrayIcon;
class WinWebWindow;

// Lives on one thread; other threads reach it through WinQueue. Window procedures turn system
// messages into queued events or direct icon and menu callbacks, and run() hands the queued ones
// to the handler. The counter modal_depth_ and the flag dispatching_ keep that handler from being
// entered while it, a box, a dialog or a wait is still running. Icons, menus and windows hold a
// bare pointer back, so they must be gone before the platform is.
class WinPlatform final : public Platform {
public:
    WinPlatform(WindowsPlatformOptions options, win::EnvironmentFactory factory)
        : options_(std::move(options)), factory_(std::move(factory)), queue_(std::make_shared<WinQueue>()) {}

    // The queue gets its target only after both windows exist, so posts made before that are
    // refused. On an error the destructor destroys whatever was created up to then.
    veltrani::Result<void, UiError> open() {
        instance_ = GetModuleHandleW(nullptr);
        // The number is assigned by the system at run time. Zero means the registration failed,
        // which shell_proc checks for.
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        WNDCLASSEXW loop{};
        loop.cbSize = sizeof loop;
        loop.lpfnWndProc = &WinPlatform::loop_proc;
        loop.hInstance = instance_;
        loop.lpszClassName = kLoopClass;
        WNDCLASSEXW shell = loop;
        shell.lpfnWndProc = &WinPlatform::shell_proc;
        shell.lpszClassName = kShellClass;
        shell.style = CS_DBLCLKS;  // the icon's double clicks
        WNDCLASSEXW window = loop;
        window.lpfnWndProc = &WinPlatform::window_proc;
        window.lpszClassName = kWindowClass;
        window.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
        window.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        window.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(1));
        for (const WNDCLASSEXW* c : {&loop, &shell, &window}) {
            // A class that is already registered is accepted, so a second platform can be opened
            // in the same process.
            if (!RegisterClassExW(c) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
                return veltrani::err(UiError("could not register a window class: " + win::error_text(HRESULT_FROM_WIN32(GetLastError()))));
        }
        SetLastError(0);
        // `this` travels as the creation parameter; self_of stores it with the window, where the
        // window procedure finds it for later messages.
        loop_window_ = CreateWindowExW(0, kLoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance_, this);
        if (!loop_window_)
            return veltrani::err(UiError("could not create the loop's window: " + last_error_text()));
        SetLastError(0);
        shell_window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kShellClass, L"Veltrani GPS", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                        instance_, this);
        if (!shell_window_)
            return veltrani::err(UiError("could not create the shell's window: " + last_error_text()));
        {
            std::lock_guard lock(queue_->mutex);
            queue_->target = loop_window_;
        }
        win::WebViewOptions web;
        web.factory = factory_;
        web.user_data_dir = options_.webview_data_dir;
        // Each round waits at most 50 ms for a message, so pump_until gets to look at its clock at
        // least that often while nothing arrives.
        web.pump = [this] { pump_once(50); };
        webviews_ = std::make_unique<win::WebViewHost>(std::move(web));
        return {};
    }

    ~WinPlatform() override {
        // Posts are stopped first and the target is cleared under the lock, so no thread can post
        // to a window that is being destroyed. The web-view host goes before the windows, while
        // the thread still has them.
        queue_->end();
        {
            std::lock_guard lock(queue_->mutex);
            queue_->target = nullptr;
        }
        webviews_.reset();
        if (shell_window_) DestroyWindow(shell_window_);
        if (loop_window_) DestroyWindow(loop_window_);
    }

    Proxy proxy() override { return Proxy(queue_); }

    // Each turn runs the handler if something is due, sleeps, pumps messages, and works out
    // whether something is due again. It returns the handler's exit code, or WM_QUIT's; the queue
    // is ended first, so later posts are refused.
    int run(LoopHandler handler) override {
        handler_ = std::move(handler);
        bool due = true;  // the first batch opens the loop
        while (!exit_code_) {
            if (due) {
                dispatch();
                if (exit_code_) break;
            }
            DWORD timeout = INFINITE;
            if (wake_at_) {
                const auto left = *wake_at_ - std::chrono::steady_clock::now();
                // Rounded up: with 1.2 ms left the wait is 2 ms, while 1 ms would end before the
                // instant and cost an extra turn. An instant already past gives 0. A wait is cut
                // at one minute; if the instant is still ahead then, the loop simply sleeps again.
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
                timeout = static_cast<DWORD>(std::clamp<std::int64_t>(ms, 0, 60'000));
            }
            // Events that window procedures pushed sent no wake message, so a queue that is not
            // empty must not be slept on. MWMO_INPUTAVAILABLE also returns for messages that were
            // seen earlier but not removed; without it the loop could sleep with input waiting.
            if (timeout > 0 && queue_->empty())
                MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            // False here means WM_QUIT. As no modal loop is running at this point, exit_code_ has
            // just been set from it.
            if (!pump_messages()) break;
            due = !queue_->empty() || (wake_at_ && std::chrono::steady_clock::now() >= *wake_at_);
        }
        queue_->end();
        return exit_code_.value_or(0);
    }

    void set_icon_handler(std::function<void(const IconEvent&)> handler) override { icon_handler_ = std::move(handler); }
    void set_menu_handler(std::function<void(const std::string&)> handler) override { menu_handler_ = std::move(handler); }

    veltrani::Result<std::unique_ptr<IconImage>, UiError> icon_from_rgba(const RgbaImage& image) override {
        VELTRANI_TRY_ASSIGN(HICON icon, win::make_icon(image));
        return std::unique_ptr<IconImage>(std::make_unique<WinIconImage>(icon));
    }

    veltrani::Result<std::unique_ptr<Menu>, UiError> create_menu() override {
        HMENU menu = CreatePopupMenu();
        if (!menu) return veltrani::err(UiError("could not create the menu: " + win::error_text(HRESULT_FROM_WIN32(GetLastError()))));
        return std::unique_ptr<Menu>(std::make_unique<WinMenu>(this, menu));
    }

    veltrani::Result<std::unique_ptr<TrayIcon>, UiError> create_tray_icon(std::unique_ptr<Menu> menu,
                                                                         const TrayIconSpec& spec) override;
    veltrani::Result<std::unique_ptr<WebWindow>, UiError> create_window(WindowSpec spec) override;
    bool web_view_installation_incomplete() const override { return webviews_ && webviews_->loader_failed(); }

    void message_box(std::string_view title, std::string_view text, BoxIcon icon) override {
        const UINT kind = icon == BoxIcon::Error ? MB_ICONERROR : icon == BoxIcon::Warning ? MB_ICONWARNING : MB_ICONINFORMATION;
        (void)run_box(title, text, MB_OK | kind, IDOK);
    }

    bool ok_cancel(std::string_view title, std::string_view text) override {
        // Cancel is the default button and the probe's answer. Closing the box, or a box that
        // could not be shown, also counts as no, since only IDOK gives true.
        return run_box(title, text, MB_OKCANCEL | MB_ICONWARNING | MB_DEFBUTTON2, IDCANCEL) == IDOK;
    }

    std::optional<std::filesystem::path> pick_file(std::string_view title, const std::vector<FileFilter>& filters) override {
        return run_dialog(title, filters, false);
    }
    std::optional<std::filesystem::path> pick_folder(std::string_view title) override { return run_dialog(title, {}, true); }

    // --- for the icon, the menu and the windows
    void raise(LoopEvent event) { queue_->push(std::move(event)); }
    void icon_event(const IconEvent& e) {
        if (icon_handler_) icon_handler_(e);
    }
    // The identifier of the item behind a menu command; empty for none.
    std::string item_id(UINT command) const {
        // Command 100 is "menu-item-0", 103 is "menu-item-3". The zero of a menu closed without a
        // choice falls below the first command and gives an empty text.
        if (command < kFirstMenuCommand) return {};
        return "menu-item-" + std::to_string(command - kFirstMenuCommand);
    }
    void menu_command(UINT command) {
        const std::string id = item_id(command);
        if (!id.empty() && menu_handler_) menu_handler_(id);
    }
    // Counts over all menus of the platform and never goes back, so an identifier names one item
    // even when menus are replaced.
    UINT next_menu_command() { return kFirstMenuCommand + next_item_++; }
    WindowId next_window_id() { return next_window_++; }
    HWND shell_window() const { return shell_window_; }
    // Called as a box, dialog or window is about to be shown: the first of
    // a start has the icon added afresh a little later (see kRedockTimer).
    void window_showing() {
        // The first call uses up the chance even when there is no icon yet: an icon created after
        // the first box or window is not added a second time by the timer.
        if (first_window_shown_) return;
        first_window_shown_ = true;
        if (tray_icon) SetTimer(shell_window_, kRedockTimer, kRedockMs, nullptr);
    }
    HINSTANCE instance() const { return instance_; }
    win::WebViewHost& webviews() { return *webviews_; }
    WinTrayIcon* tray_icon = nullptr;

    // Wraps a call that runs a message loop of its own. It is a depth rather than a flag because
    // such calls nest, as when a wait pumps messages while a box is up. `run` must return a value.
    template <class F>
    auto modal(F&& run) {
        ++modal_depth_;
        auto result = run();
        --modal_depth_;
        return result;
    }

    // One round of the window system's messages, waiting at most `ms` for
    // the first; the handler is not entered.
    void pump_once(DWORD ms) {
        MsgWaitForMultipleObjectsEx(0, nullptr, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        ++modal_depth_;
        const bool alive = pump_messages();
        --modal_depth_;
        // pump_messages has taken WM_QUIT off the queue, but the raised depth kept exit_code_
        // unset. Posting it again with the same code lets run() find it once the wait is over.
        if (!alive) PostQuitMessage(quit_code_);
    }

private:
    // False once WM_QUIT came.
    bool pump_messages() {
        MSG msg;
        // Takes everything that is waiting, not just one message. The handler sees the events that
        // came of it afterwards, in one batch.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit_code_ = static_cast<int>(msg.wParam);
                if (modal_depth_ == 0) exit_code_ = quit_code_;
                return false;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        return true;
    }

    // Called by run() and by end_session(). The guards matter for the second, which can arrive
    // from inside a box, a wait or the handler itself.
    void dispatch() {
        if (!handler_ || modal_depth_ > 0 || dispatching_ || exit_code_) return;
        dispatching_ = true;
        ControlFlow flow;
        // The handler starts from the instant already set and may move or clear it. If it leaves
        // an instant that has passed, the loop finds it due again at once and does not sleep.
        flow.wake_at = wake_at_;
        // Each batch opens with a WakeUp, also when it was an event and not the clock that woke
        // the loop.
        LoopEvent wake = WakeUp{};
        handler_(wake, flow);
        while (!flow.exit_code) {
            // Taken one at a time, so events posted while the handler runs join the same batch.
            // Once an exit code is set, the rest are left and then dropped by end().
            auto event = queue_->pop();
            if (!event) break;
            handler_(*event, flow);
        }
        dispatching_ = false;
        if (flow.exit_code) {
            exit_code_ = flow.exit_code;
            queue_->end();
            return;
        }
        wake_at_ = flow.wake_at;
    }

    int run_box(std::string_view title, std::string_view text, UINT flags, WPARAM probe_answer) {
        const std::wstring t = widen(title);
        const std::wstring x = widen(text);
        UINT_PTR timer = 0;
        if (box_probe_enabled()) {
            const std::string line = "veltrani-ui: message box \"" + std::string(title) + "\": " + escape_lines(text) + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            g_probe_answer = probe_answer;
            // A timer without a window: its callback is called by whichever loop dispatches
            // messages on this thread, here the message box's own. It is stopped after the box, or
            // it would go on closing later ones.
            timer = SetTimer(nullptr, 0, 300, probe_close_boxes);
        }
        window_showing();
        const int answer = modal([&] { return MessageBoxW(nullptr, x.c_str(), t.c_str(), flags); });
        if (timer) KillTimer(nullptr, timer);
        return answer;
    }

    // Nothing is returned both when the user cancels and when the dialog cannot be made or gives
    // no path; the caller cannot tell these apart.
    std::optional<std::filesystem::path> run_dialog(std::string_view title, const std::vector<FileFilter>& filters,
                                                    bool folders) {
        IFileOpenDialog* dialog = nullptr;
        if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                    reinterpret_cast<void**>(&dialog))) ||
            !dialog)
            return std::nullopt;
        FILEOPENDIALOGOPTIONS options = 0;
        (void)dialog->GetOptions(&options);
        // Added to the dialog's default options. FORCEFILESYSTEM limits the choice to items with a
        // real path, which SIGDN_FILESYSPATH needs below; NOCHANGEDIR keeps the dialog from moving
        // the program's current directory.
        options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
        options |= folders ? FOS_PICKFOLDERS : FOS_FILEMUSTEXIST;
        (void)dialog->SetOptions(options);
        const std::wstring t = widen(title);
        (void)dialog->SetTitle(t.c_str());
        // `specs` points into these strings, so both lists are filled completely before the first
        // pointer is taken. A later push_back could move the strings and leave the pointers
        // dangling. They also have to live until Show returns.
        std::vector<std::wstring> names, patterns;
        for (const auto& f : filters) {
            names.push_back(widen(f.name));
            patterns.push_back(win::filter_pattern(f));
        }
        std::vector<COMDLG_FILTERSPEC> specs;
        for (std::size_t i = 0; i < names.size(); ++i) specs.push_back({names[i].c_str(), patterns[i].c_str()});
        if (!specs.empty()) (void)dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
        window_showing();
        // Cancelling comes back as a failed HRESULT, so the result is asked for only after
        // success.
        const HRESULT shown = modal([&] { return dialog->Show(nullptr); });
        std::optional<std::filesystem::path> chosen;
        IShellItem* item = nullptr;
        if (SUCCEEDED(shown) && SUCCEEDED(dialog->GetResult(&item)) && item) {
            wchar_t* path = nullptr;
            if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path) {
                chosen = std::filesystem::path(path);  // native path
                CoTaskMemFree(path);
            }
            item->Release();
        }
        dialog->Release();
        return chosen;
    }

    static WinPlatform* self_of(HWND window, UINT message, LPARAM lparam) {
        // WM_NCCREATE brings the pointer given to CreateWindowExW. A message that comes before it
        // finds nothing stored, so callers must be ready for null.
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        return reinterpret_cast<WinPlatform*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    }

    static LRESULT CALLBACK loop_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        WinPlatform* self = self_of(window, message, lparam);
        if (message == kWakeMessage && self) {
            std::lock_guard lock(self->queue_->mutex);
            // The flag is cleared before run() looks at the queue, so an event posted from now on
            // sends its own wake-up and none is left waiting. The events are not handled here,
            // because this procedure also runs inside boxes, dialogs and waits.
            self->queue_->wake_posted = false;
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    static LRESULT CALLBACK shell_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    // The session ends: the program is told and its loop run here, until it
    // has quit, since the process ends once this message is answered.
    void end_session() {
        // Queued first, so the event is not lost if the handler cannot be entered now: it then
        // waits until the box, wait or batch that is running has ended. Otherwise dispatch()
        // handles it before this returns.
        raise(SessionEnding{});
        if (modal_depth_ > 0 || dispatching_ || exit_code_) return;
        dispatch();
    }

    WindowsPlatformOptions options_;
    win::EnvironmentFactory factory_;
    // Shared with the proxies that proxy() gives out, which may outlive this object.
    std::shared_ptr<WinQueue> queue_;
    std::unique_ptr<win::WebViewHost> webviews_;
    LoopHandler handler_;
    std::function<void(const IconEvent&)> icon_handler_;
    std::function<void(const std::string&)> menu_handler_;
    std::optional<Instant> wake_at_;
    // Set once the program is to end, by the handler or by WM_QUIT outside any modal loop. While
    // it is set, dispatch() does nothing and run() leaves its loop.
    std::optional<int> exit_code_;
    int quit_code_ = 0;
    int modal_depth_ = 0;
    bool dispatching_ = false;
    bool first_window_shown_ = false;
    UINT next_item_ = 0;
    WindowId next_window_ = 1;
    HINSTANCE instance_ = nullptr;
    HWND loop_window_ = nullptr;
    HWND shell_window_ = nullptr;
    UINT taskbar_created_ = 0;
};

veltrani::Result<std::string, UiError> WinMenu::append_item(std::string_view label) {
    // The number is used up even if the item cannot be added, so identifiers can have gaps.
    const UINT command = platform_->next_menu_command();
    const std::wstring text = widen(label);
    if (!AppendMenuW(menu_, MF_STRING | MF_ENABLED, command, text.c_str()))
        return veltrani::err(UiError("could not add a menu item: " + win::error_text(HRESULT_FROM_WIN32(GetLastError()))));
    return platform_->item_id(command);
}

// Shows one icon through the hidden shell window, which passes the icon's messages to on_callback
// and on_hover_timer. It keeps the tooltip and the icon handle so that re_add can rebuild the icon
// as it is now. The handle is borrowed from the IconImage; the menu is owned.
class WinTrayIcon final : public TrayIcon {
public:
    WinTrayIcon(WinPlatform* platform, std::unique_ptr<Menu> menu, const TrayIconSpec& spec)
        : platform_(platform), menu_(std::move(menu)), menu_on_left_(spec.menu_on_left_click),
          tooltip_(win::cut_utf16(widen(spec.tooltip), win::kTooltipLimit)) {
        // Without an image, or with one of another backend, the icon is added with no picture;
        // full() leaves NIF_ICON out then.
        if (const auto* image = dynamic_cast<const WinIconImage*>(spec.image)) icon_ = image->icon;
    }
    ~WinTrayIcon() override {
        // The timer, the shell's icon and the platform's pointer all lead back to this object, so
        // all three are ended here. The pointer is cleared only if it is still ours, since a newer
        // icon may have taken its place.
        KillTimer(platform_->shell_window(), kHoverTimer);
        NOTIFYICONDATAW data = base();
        Shell_NotifyIconW(NIM_DELETE, &data);
        if (platform_->tray_icon == this) platform_->tray_icon = nullptr;
    }

    veltrani::Result<void, UiError> add() {
        NOTIFYICONDATAW data = full();
        if (!Shell_NotifyIconW(NIM_ADD, &data)) return veltrani::err(UiError("the notification area refused the icon"));
        // Version 4 is a must: on_callback reads the event from the low word of lparam and the
        // pointer's place from wparam, which is how that version lays them out. The version is set
        // after each add. If it is refused, the icon is removed again, so a failed add leaves
        // nothing behind.
        data.uVersion = NOTIFYICON_VERSION_4;
        if (!Shell_NotifyIconW(NIM_SETVERSION, &data)) {
            NOTIFYICONDATAW gone = base();
            Shell_NotifyIconW(NIM_DELETE, &gone);
            return veltrani::err(UiError("the notification area does not take version 4 icons"));
        }
        return {};
    }

    veltrani::Result<void, UiError> set_image(const IconImage& image) override {
        const auto* win_image = dynamic_cast<const WinIconImage*>(&image);
        if (!win_image) return veltrani::err(UiError("not an image of this window system"));
        icon_ = win_image->icon;
        NOTIFYICONDATAW data = base();
        data.uFlags = NIF_ICON;
        data.hIcon = icon_;
        if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return veltrani::err(UiError("the notification area refused the image"));
        return {};
    }
    veltrani::Result<void, UiError> set_tooltip(std::string_view text) override {
        tooltip_ = win::cut_utf16(widen(text), win::kTooltipLimit);
        NOTIFYICONDATAW data = base();
        // With version 4 the shell does not show the standard tooltip unless NIF_SHOWTIP is given.
        data.uFlags = NIF_TIP | NIF_SHOWTIP;
        copy_tip(data);
        if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return veltrani::err(UiError("the notification area refused the tooltip"));
        return {};
    }
    std::string id() const override { return "veltrani-gps-tray"; }

    // Added afresh as it is now: after Explorer restarts (the icon is gone)
    // and once after the first window (see kRedockTimer). A shell that still
    // has the icon would refuse a second add, so what it has goes first.
    void re_add() {
        NOTIFYICONDATAW gone = base();
        (void)Shell_NotifyIconW(NIM_DELETE, &gone);
        const bool added = static_cast<bool>(add());
        if (box_probe_enabled()) {
            const std::string line = std::string("veltrani-ui: tray icon added afresh: ") + (added ? "ok" : "refused") + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    }

    // Translates one shell message into an icon event. The handler is called straight from here,
    // not through the queue, so it can also run while a box or wait pumps messages.
    void on_callback(WPARAM wparam, LPARAM lparam) {
        const UINT event = LOWORD(lparam);
        IconEvent e;
        e.icon_id = id();
        // The macros read signed words: on a monitor to the left of the main one, 0xFF9C is -100.
        e.cursor = Position{static_cast<double>(GET_X_LPARAM(wparam)), static_cast<double>(GET_Y_LPARAM(wparam))};
        e.rect = rect();
        switch (event) {
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
        case WM_MBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_MBUTTONUP:
            e.kind = IconEventKind::Click;
            e.button = (event == WM_RBUTTONDOWN || event == WM_RBUTTONUP)   ? MouseButton::Right
                       : (event == WM_MBUTTONDOWN || event == WM_MBUTTONUP) ? MouseButton::Middle
                                                                            : MouseButton::Left;
            e.state = (event == WM_LBUTTONDOWN || event == WM_RBUTTONDOWN || event == WM_MBUTTONDOWN) ? ButtonState::Pressed
                                                                                                     : ButtonState::Released;
            platform_->icon_event(e);
            // The click is reported before the menu opens, because show_menu does not return until
            // the menu is closed. The right button's menu comes through WM_CONTEXTMENU instead.
            if (event == WM_LBUTTONUP && menu_on_left_) show_menu(e.cursor);
            return;
        // The second press of a double click arrives as this message in place of a button-down, so
        // no Pressed event is sent for it; its release still comes as a Click.
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDBLCLK:
        case WM_MBUTTONDBLCLK:
            e.kind = IconEventKind::DoubleClick;
            e.button = event == WM_RBUTTONDBLCLK ? MouseButton::Right : event == WM_MBUTTONDBLCLK ? MouseButton::Middle : MouseButton::Left;
            platform_->icon_event(e);
            return;
        case WM_MOUSEMOVE:
            // The first movement counts as entering and starts a check every 100 ms. Later
            // movements are reported as Move until on_hover_timer finds the pointer gone.
            e.kind = hovering_ ? IconEventKind::Move : IconEventKind::Enter;
            if (!hovering_) {
                hovering_ = true;
                SetTimer(platform_->shell_window(), kHoverTimer, 100, nullptr);
            }
            platform_->icon_event(e);
            return;
        case WM_CONTEXTMENU:
            show_menu(e.cursor);
            return;
        default:
            return;
        }
    }

    // The shell says nothing when the pointer leaves the icon: the pointer
    // is watched while it is over it.
    void on_hover_timer() {
        POINT at{};
        GetCursorPos(&at);
        const Rect r = rect();
        const bool inside = at.x >= r.left && at.y >= r.top && at.x < r.left + static_cast<LONG>(r.width) &&
                            at.y < r.top + static_cast<LONG>(r.height);
        // The right and bottom edges are outside: an icon at 100 with a width of 16 covers 100 to
        // 115. If the shell gives no rectangle, rect() is all zero and the pointer counts as gone,
        // so the timer does not run on.
        if (inside && r.width > 0) return;
        KillTimer(platform_->shell_window(), kHoverTimer);
        hovering_ = false;
        IconEvent e;
        e.kind = IconEventKind::Leave;
        e.icon_id = id();
        e.cursor = Position{static_cast<double>(at.x), static_cast<double>(at.y)};
        e.rect = r;
        platform_->icon_event(e);
    }

private:
    // The window handle and uID together name the icon to the shell, so every call about it starts
    // from here.
    NOTIFYICONDATAW base() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = platform_->shell_window();
        data.uID = kIconUid;
        return data;
    }
    void copy_tip(NOTIFYICONDATAW& data) const {
        // Bounded by the buffer itself, whose 128 units leave room for 127 and the zero, whatever
        // the length of the tooltip.
        const std::size_t n = std::min<std::size_t>(tooltip_.size(), std::size(data.szTip) - 1);
        std::copy_n(tooltip_.data(), n, data.szTip);
        data.szTip[n] = L'\0';
    }
    NOTIFYICONDATAW full() const {
        NOTIFYICONDATAW data = base();
        data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (icon_ ? NIF_ICON : 0);
        data.uCallbackMessage = kIconMessage;
        data.hIcon = icon_;
        copy_tip(data);
        return data;
    }
    Rect rect() const {
        NOTIFYICONIDENTIFIER identifier{};
        identifier.cbSize = sizeof identifier;
        identifier.hWnd = platform_->shell_window();
        identifier.uID = kIconUid;
        RECT r{};
        if (FAILED(Shell_NotifyIconGetRect(&identifier, &r))) return {};
        return Rect{r.left, r.top, static_cast<std::uint32_t>(std::max<LONG>(0, r.right - r.left)),
                    static_cast<std::uint32_t>(std::max<LONG>(0, r.bottom - r.top))};
    }
    void show_menu(Position at) {
        auto* menu = dynamic_cast<WinMenu*>(menu_.get());
        if (!menu) return;
        HWND owner = platform_->shell_window();
        // The menu closes on a click elsewhere only when its owner is the
        // foreground window; the null message after it lets it go.
        SetForegroundWindow(owner);
        // RETURNCMD makes the choice the return value, and NONOTIFY stops the shell window from
        // being told of it by message. The menu runs its own loop inside modal(), and the command
        // is reported only after that has ended.
        const UINT command = platform_->modal([&] {
            return static_cast<UINT>(TrackPopupMenu(menu->handle(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                                    static_cast<int>(at.x), static_cast<int>(at.y), 0, owner, nullptr));
        });
        PostMessageW(owner, WM_NULL, 0, 0);
        if (command) platform_->menu_command(command);
    }

    WinPlatform* platform_;
    std::unique_ptr<Menu> menu_;
    bool menu_on_left_;
    bool hovering_ = false;
    std::wstring tooltip_;
    HICON icon_ = nullptr;
};

veltrani::Result<std::unique_ptr<TrayIcon>, UiError> WinPlatform::create_tray_icon(std::unique_ptr<Menu> menu,
                                                                                  const TrayIconSpec& spec) {
    // Also refuses a missing menu. Checked here because show_menu would otherwise just do nothing
    // for one it does not know.
    if (!dynamic_cast<WinMenu*>(menu.get())) return veltrani::err(UiError("not a menu of this window system"));
    auto icon = std::make_unique<WinTrayIcon>(this, std::move(menu), spec);
    // The owner takes what the system has for it before the shell may call on it.
    pump_once(0);
    VELTRANI_TRY(icon->add());
    // Set after the add succeeded; until then shell_proc ignores messages about the icon. The
    // pointer does not own it: the caller does, and the icon's destructor clears it.
    tray_icon = icon.get();
    return std::unique_ptr<TrayIcon>(std::move(icon));
}

LRESULT CALLBACK WinPlatform::shell_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    WinPlatform* self = self_of(window, message, lparam);
    if (!self) return DefWindowProcW(window, message, wparam, lparam);
    if (message == kIconMessage) {
        if (self->tray_icon && HIWORD(lparam) == kIconUid) self->tray_icon->on_callback(wparam, lparam);
        return 0;
    }
    if (message == WM_TIMER && wparam == kHoverTimer) {
        if (self->tray_icon) self->tray_icon->on_hover_timer();
        return 0;
    }
    // Also while a box or dialog runs its own loop: the handler's ticks do
    // not run there.
    if (message == WM_TIMER && wparam == kRedockTimer) {
        // System timers repeat, so this one is stopped at its first tick to run just once.
        KillTimer(window, kRedockTimer);
        if (self->tray_icon) self->tray_icon->re_add();
        return 0;
    }
    // The test for zero matters: a failed registration would otherwise match WM_NULL, whose number
    // is 0 and which show_menu posts to this window, and the icon would be added again after each
    // menu.
    if (self->taskbar_created_ && message == self->taskbar_created_) {
        if (self->tray_icon) self->tray_icon->re_add();
        return 0;
    }
    // Agreeing commits to nothing yet. WM_ENDSESSION follows with a zero wparam if the end of the
    // session was called off, and then the program goes on.
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION) {
        if (wparam) self->end_session();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Owns the window handle and the web view inside it. Messages become queued events with the
// window's id, or are passed on to the view; the view may be missing until attach() is called, so
// each use checks for it.
class WinWebWindow final : public WebWindow {
public:
    WinWebWindow(WinPlatform* platform, HWND window, WindowId id, DWORD style, DWORD ex_style)
        : platform_(platform), window_(window), id_(id), style_(style), ex_style_(ex_style) {
        // The window was created without a parameter, so window_proc gives its messages to the
        // system's default until this pointer is stored.
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~WinWebWindow() override {
        // The view goes first, while its parent window still exists. The stored pointer is cleared
        // before DestroyWindow, because the messages that call sends would otherwise reach an
        // object that is being destroyed.
        view_.reset();
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        DestroyWindow(window_);
    }

    void attach(std::unique_ptr<win::WebView> view) { view_ = std::move(view); }

    WindowId id() const override { return id_; }
    void set_visible(bool visible) override {
        if (visible) platform_->window_showing();
        ShowWindow(window_, visible ? SW_SHOW : SW_HIDE);
        if (view_) view_->set_visible(visible);
    }
    bool is_visible() const override { return IsWindowVisible(window_) != FALSE; }
    bool is_minimized() const override { return IsIconic(window_) != FALSE; }
    bool is_foreground() const override { return GetForegroundWindow() == window_; }
    void focus() override {
        // A minimised window is restored first. The focus then goes to the window and after that
        // into the page, so that typing reaches the page and not the frame around it.
        if (IsIconic(window_)) ShowWindow(window_, SW_RESTORE);
        SetForegroundWindow(window_);
        SetFocus(window_);
        if (view_) view_->focus();
    }
    double scale_factor() const override {
        const UINT dpi = GetDpiForWindow(window_);
        // 96 DPI is a scale of one: 120 gives 1.25 and 144 gives 1.5. Zero, the answer for an
        // invalid window, counts as 1.
        return dpi ? dpi / 96.0 : 1.0;
    }
    void set_inner_size(std::uint32_t width, std::uint32_t height) override {
        RECT r{0, 0, static_cast<LONG>(std::min<std::uint32_t>(width, 16384)), static_cast<LONG>(std::min<std::uint32_t>(height, 16384))};
        // Grows the wanted client area to the whole window for its present DPI. The frame can make
        // left and top negative, so the size is taken as the difference of the edges.
        AdjustWindowRectExForDpi(&r, style_, FALSE, ex_style_, GetDpiForWindow(window_));
        SetWindowPos(window_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    veltrani::Result<void, UiError> set_outer_position(std::int32_t x, std::int32_t y) override {
        if (!SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE))
            return veltrani::err(UiError(win::error_text(HRESULT_FROM_WIN32(GetLastError()))));
        return {};
    }
    void request_redraw() override { InvalidateRect(window_, nullptr, FALSE); }
    std::optional<Rect> monitor_rect() const override {
        HMONITOR monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST);
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (!monitor || !GetMonitorInfoW(monitor, &info)) return std::nullopt;
        const RECT& m = info.rcMonitor;
        return Rect{m.left, m.top, static_cast<std::uint32_t>(std::max<LONG>(0, m.right - m.left)),
                    static_cast<std::uint32_t>(std::max<LONG>(0, m.bottom - m.top))};
    }
    void evaluate_script(std::string_view script) override {
        if (view_) view_->evaluate_script(script);
    }

    LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
        case WM_CLOSE:
            platform_->raise(CloseRequested{id_});
            return 0;  // the program decides; the window stays
        case WM_ACTIVATE: {
            // Changes only: activation comes again for clicks inside the window.
            const bool focused = LOWORD(wparam) != WA_INACTIVE;
            // focused_ starts empty and differs from both values, so the first activation message
            // is reported whichever way it goes.
            if (focused_ != focused) platform_->raise(FocusChanged{id_, focused});
            focused_ = focused;
            break;
        }
        case WM_SIZE:
            // Before attach() there is no view to resize; WebViewHost::create sets the first
            // bounds itself.
            if (view_) {
                RECT client{};
                GetClientRect(window_, &client);
                view_->resize(client);
            }
            return 0;
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            // The system suggests a rectangle that keeps the window's apparent size on the new
            // monitor. Taking it over sends WM_SIZE, which in turn resizes the view.
            SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        default:
            break;
        }
        return DefWindowProcW(window_, message, wparam, lparam);
    }

private:
    WinPlatform* platform_;
    HWND window_;
    WindowId id_;
    DWORD style_;
    DWORD ex_style_;
    std::optional<bool> focused_;
    std::unique_ptr<win::WebView> view_;
};

LRESULT CALLBACK WinPlatform::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Unlike the other two procedures, the stored pointer here is the WinWebWindow and not the
    // platform, so self_of must not be used for this class.
    auto* self = reinterpret_cast<WinWebWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self) return self->on_message(message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

// Creates the window hidden, waits for its web view and shows it last. The call can take as long
// as the web view's timeouts, and messages are pumped meanwhile. An error after the window exists
// destroys it together with `made`.
veltrani::Result<std::unique_ptr<WebWindow>, UiError> WinPlatform::create_window(WindowSpec spec) {
    if (box_probe_enabled())
        while (probe_held()) Sleep(100);
    DWORD style = 0;
    DWORD ex_style = 0;
    if (spec.decorations) {
        style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
        if (spec.resizable) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
    } else {
        style = WS_POPUP;
        if (spec.resizable) style |= WS_THICKFRAME;
        ex_style |= WS_EX_TOOLWINDOW;  // no taskbar button
    }
    if (spec.always_on_top) ex_style |= WS_EX_TOPMOST;
    const UINT dpi = GetDpiForSystem();
    // A size of zero is raised to one pixel. The system's DPI is a first estimate, since the
    // monitor the window lands on is not known before it exists.
    RECT r{0, 0, static_cast<LONG>(std::max<std::uint32_t>(1, spec.inner_width)), static_cast<LONG>(std::max<std::uint32_t>(1, spec.inner_height))};
    AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, dpi ? dpi : 96);
    const std::wstring title = widen(spec.title);
    SetLastError(0);
    HWND window = CreateWindowExW(ex_style, kWindowClass, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, r.right - r.left,
                                  r.bottom - r.top, nullptr, nullptr, instance_, nullptr);
    if (!window) return veltrani::err(UiError("could not create the window: " + last_error_text()));
    // The monitor's own DPI may differ from the system's: the inner size is
    // set again for the window's.
    auto made = std::make_unique<WinWebWindow>(this, window, next_window_id(), style, ex_style);
    made->set_inner_size(spec.inner_width, spec.inner_height);
    if (spec.rounded_corners) {
        // Windows 11's rounded corners (DWMWA_WINDOW_CORNER_PREFERENCE,
        // DWMWCP_ROUND); older systems refuse it and keep square ones.
        const DWORD attribute = 33;
        const int round = 2;
        (void)DwmSetWindowAttribute(window, attribute, &round, sizeof round);
    }
    auto view = webviews_->create(window, std::move(spec.html), std::move(spec.on_message));
    if (!view) return veltrani::err(view.error());
    // Attached before the window is shown, so set_visible reaches the view as well and the two
    // agree.
    made->attach(std::move(*view));
    if (spec.visible) made->set_visible(true);
    return std::unique_ptr<WebWindow>(std::move(made));
}

}  // namespace

namespace win {

veltrani::Result<std::unique_ptr<Platform>, UiError> make_platform_with(WindowsPlatformOptions options,
                                                                       EnvironmentFactory factory) {
    // Sizes and places in physical pixels on every monitor.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // The dialogs and the web view want a single-threaded apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // RPC_E_CHANGED_MODE means the thread already runs COM in the other mode, and the program goes
    // on with that. A thread that already uses this mode answers S_FALSE, which is not a failure.
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) return veltrani::err(UiError("could not start COM: " + win::error_text(com)));
    auto platform = std::make_unique<WinPlatform>(std::move(options), std::move(factory));
    VELTRANI_TRY(platform->open());
    return std::unique_ptr<Platform>(std::move(platform));
}

}  // namespace win

veltrani::Result<std::unique_ptr<Platform>, UiError> make_windows_platform(WindowsPlatformOptions options) {
    return win::make_platform_with(std::move(options), win::system_environment_factory());
}

}  // namespace veltrani::ui
