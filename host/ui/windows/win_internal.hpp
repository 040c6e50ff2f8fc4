// Pieces of the Windows backend that its tests reach directly: text
// conversion, the icon's tooltip and image, the dialogs' filters, and the
// web-view host with the environment it is given.
#pragma once

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/result.hpp"
#include "veltrani/ui/ui.hpp"
#include "veltrani/ui/windows.hpp"

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace veltrani::ui::win {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// The system's text for an HRESULT (or a Win32 error made into one), with
// the code in hex after it.
std::string error_text(HRESULT hr);

// The notification area shows at most 127 UTF-16 units of a tooltip (its
// buffer holds 128 with the terminating zero). A cut never splits a
// surrogate pair.
inline constexpr std::size_t kTooltipLimit = 127;
std::wstring cut_utf16(std::wstring text, std::size_t limit);

// A 32-bit icon from straight RGBA pixels: the colour bitmap keeps every
// pixel's alpha (the shell blends with it), the mask is all opaque.
veltrani::Result<HICON, UiError> make_icon(const RgbaImage& image);

// The file dialog's pattern list for a filter: each extension as given and
// in lower and upper case, without repeats ("*.ipa;*.IPA").
std::wstring filter_pattern(const FileFilter& filter);

// A factory's answer: the creation call's HRESULT, and whether a failure
// lies in this program's own loader (missing, or not the loader) rather
// than in the system's runtime.
struct EnvironmentStart {
    // Factories answer with the creation call's own HRESULT.
    EnvironmentStart(HRESULT result, bool loader = false) : hr(result), loader_failed(loader) {}  // NOLINT
    HRESULT hr;
    bool loader_failed;
};

// Creates the web-view environment with its user data folder; calls the
// handler when done, as CreateCoreWebView2EnvironmentWithOptions does.
using EnvironmentFactory = std::function<EnvironmentStart(const wchar_t* user_data_dir,
                                                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*)>;

// The real factory: WebView2Loader.dll from this program's folder. Fails
// with the loader's or the runtime's own text when either is missing; a
// loader that cannot be loaded or used is a loader failure.
EnvironmentFactory system_environment_factory();

// The backend with the web-view environment it is given (tests give a fake).
veltrani::Result<std::unique_ptr<Platform>, UiError> make_platform_with(veltrani::ui::WindowsPlatformOptions options,
                                                                       EnvironmentFactory factory);

// What a backend needs of the loop while it waits for the web view's
// asynchronous answers: one round of the window system's messages.
using PumpOnce = std::function<void()>;

struct WebViewOptions {
    EnvironmentFactory factory;
    std::filesystem::path user_data_dir;
    PumpOnce pump;
    // How long creation may take before it counts as failed.
    DWORD create_timeout_ms = 60'000;
};

class WebViewHost;

// One window's web view: created against the window's client area, its
// page loaded from text with the bridge in place first.
class WebView {
public:
    virtual ~WebView() = default;
    // Follows the window's client area.
    virtual void resize(const RECT& client) = 0;
    virtual void set_visible(bool visible) = 0;
    // Gives the page the keyboard focus.
    virtual void focus() = 0;
    // Starts the script and returns; its outcome is not waited for.
    virtual void evaluate_script(std::string_view script) = 0;
};

class WebViewHost {
public:
    explicit WebViewHost(WebViewOptions options);
    ~WebViewHost();
    WebViewHost(const WebViewHost&) = delete;
    WebViewHost& operator=(const WebViewHost&) = delete;

    // The environment is made on the first call (and a failure is kept and
    // given again); the controller for `window` is waited for.
    veltrani::Result<std::unique_ptr<WebView>, UiError> create(HWND window, std::string html,
                                                               std::function<void(std::string)> on_message);
    // The environment failed because the factory's loader could not be
    // loaded or used.
    bool loader_failed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The script that runs before any of the page's own: a frozen, read-only
// window.ipc whose postMessage hands a text to the program.
extern const wchar_t* const kBridgeScript;

}  // namespace veltrani::ui::win
