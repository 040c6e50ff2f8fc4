// The web-view host on WebView2: one environment for the program, its user
// data inside our data folder; one controller per window, sized to the
// window's client area; the page loaded from its text with the bridge
// script added first. Every navigation away from that text and every
// new-window request is refused; the browser's context menu, developer
// tools, status bar and zoom are off.
#include <objbase.h>

#include "WebView2.h"

#include <atomic>
#include <string>
#include <utility>

#include "win_internal.hpp"

namespace veltrani::ui::win {

// Turns each value into text before posting, so TryGetWebMessageAsString on the host side can read
// it: postMessage(5) arrives as "5". The page can neither replace window.ipc nor change its
// postMessage, since the property is not writable or configurable and the object is frozen.
const wchar_t* const kBridgeScript =
    L"(function(){var w=window.chrome.webview;"
    L"Object.defineProperty(window,'ipc',{value:Object.freeze({postMessage:function(m){w.postMessage(String(m));}}),"
    L"writable:false,configurable:false,enumerable:false});})();";

namespace {

// A held COM reference.
template <class T>
class Com {
public:
    Com() = default;
    // With add_ref true the pointer is borrowed, as a callback's argument is, and gets a reference
    // of its own. With false the caller's reference is taken over, as for an object that was just
    // created with a count of one.
    explicit Com(T* p, bool add_ref = true) : p_(p) {
        if (p_ && add_ref) p_->AddRef();
    }
    Com(const Com& o) : Com(o.p_) {}
    Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // Taking the argument by value makes the new reference before the old one is let go. The swap
    // leaves the old pointer in `o`, whose destructor releases it, so assigning an object to
    // itself works too.
    Com& operator=(Com o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Com() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For calls that return an interface through an out parameter. The held reference is released
    // first, because the callee overwrites the pointer without looking at it; the reference the
    // callee hands out is then owned here without another AddRef.
    T** put() {
        *this = Com();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

// A COM callback object around a function; one interface besides IUnknown.
template <class I, class... Args>
class Handler final : public I {
public:
    // `iid` must be the identifier of `I`: QueryInterface compares against it and then hands out
    // this object as an `I`.
    Handler(REFIID iid, std::function<HRESULT(Args...)> f) : iid_(iid), f_(std::move(f)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result of the one atomic decrement is kept and tested. Reading refs_ a second time
        // could let two threads both see zero, or touch an object already deleted.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return f_ ? f_(args...) : S_OK; }

private:
    // Private, so the object can be neither a local nor deleted from outside; Release is what ends
    // it.
    ~Handler() = default;
    IID iid_;
    std::function<HRESULT(Args...)> f_;
    // The count starts at one for the creator. make_handler passes that reference to Com with
    // add_ref false; adding another there would leave the count at one after the last Com is gone,
    // and the handler would never be freed.
    std::atomic<ULONG> refs_{1};
};

// The caller spells out `I` and the argument types, which must match the interface's Invoke; `F`
// is deduced from the function given.
template <class I, class... Args, class F>
Com<I> make_handler(REFIID iid, F f) {
    return Com<I>(new Handler<I, Args...>(iid, std::function<HRESULT(Args...)>(std::move(f))), false);
}

// Takes ownership of a string the callee allocated with the COM task allocator: it is copied to
// UTF-8 and then freed. Null gives an empty text.
std::string taken_text(LPWSTR text) {
    std::string s = text ? narrow(text) : std::string();
    if (text) CoTaskMemFree(text);
    return s;
}

// Waits, one round of messages at a time, until `done` or the time is up.
template <class F>
bool pump_until(const PumpOnce& pump, DWORD timeout_ms, F done) {
    const ULONGLONG until = GetTickCount64() + timeout_ms;
    // The condition is tested before the clock, so an answer that is already there counts even
    // with a timeout of zero. The clock is read between rounds, so the wait can run over by the
    // length of one round.
    while (!done()) {
        if (GetTickCount64() >= until) return false;
        pump();
    }
    return true;
}

class WebView2View final : public WebView {
public:
    WebView2View(Com<ICoreWebView2Controller> controller, Com<ICoreWebView2> view, std::function<void(std::string)> on_message)
        : controller_(std::move(controller)), view_(std::move(view)), on_message_(std::move(on_message)) {}

    // The message and navigation handlers hold a bare `this`, so they are taken off the view
    // before anything else goes. The controller is then closed explicitly, since dropping our
    // reference alone need not end the browser view. This also runs when start() stopped halfway.
    ~WebView2View() override {
        if (view_) {
            (void)view_->remove_WebMessageReceived(message_token_);
            (void)view_->remove_NavigationStarting(navigation_token_);
            (void)view_->remove_NewWindowRequested(new_window_token_);
        }
        if (controller_) (void)controller_->Close();
    }

    // Runs once per view, in a fixed order: settings, event handlers, bridge script, page. The
    // handlers come before the load so that the load itself already passes through them. On an
    // error the caller drops the object, and its destructor undoes what was registered.
    veltrani::Result<void, UiError> start(std::string html, const PumpOnce& pump, DWORD timeout_ms) {
        Com<ICoreWebView2Settings> settings;
        if (HRESULT hr = view_->get_Settings(settings.put()); FAILED(hr) || !settings)
            return veltrani::err(UiError("the web view gave no settings: " + error_text(FAILED(hr) ? hr : E_POINTER)));
        (void)settings->put_AreDefaultContextMenusEnabled(FALSE);
        (void)settings->put_AreDevToolsEnabled(FALSE);
        (void)settings->put_IsStatusBarEnabled(FALSE);
        (void)settings->put_IsZoomControlEnabled(FALSE);

        auto on_message = make_handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                       ICoreWebView2WebMessageReceivedEventArgs*>(
            IID_ICoreWebView2WebMessageReceivedEventHandler,
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                // The text belongs to us after a successful call and taken_text frees it.
                // Returning S_OK for a message that is not a text just drops it.
                LPWSTR text = nullptr;
                // Only texts: the bridge posts String(m), anything else is not ours.
                if (!args || FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
                std::string message = taken_text(text);
                if (on_message_) on_message_(std::move(message));
                return S_OK;
            });
        if (HRESULT hr = view_->add_WebMessageReceived(on_message.get(), &message_token_); FAILED(hr))
            return veltrani::err(UiError("could not listen to the page: " + error_text(hr)));

        auto on_navigation = make_handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                          ICoreWebView2NavigationStartingEventArgs*>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                if (!args) return S_OK;
                // The one navigation allowed is the load of the page's own text.
                if (own_load_pending_) {
                    own_load_pending_ = false;
                    return S_OK;
                }
                (void)args->put_Cancel(TRUE);
                return S_OK;
            });
        if (HRESULT hr = view_->add_NavigationStarting(on_navigation.get(), &navigation_token_); FAILED(hr))
            return veltrani::err(UiError("could not watch the page's navigation: " + error_text(hr)));

        auto on_new_window = make_handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                          ICoreWebView2NewWindowRequestedEventArgs*>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                // Handled without a window given: none opens.
                if (args) (void)args->put_Handled(TRUE);
                return S_OK;
            });
        if (HRESULT hr = view_->add_NewWindowRequested(on_new_window.get(), &new_window_token_); FAILED(hr))
            return veltrani::err(UiError("could not watch the page's windows: " + error_text(hr)));

        // The bridge must be in place before the page's scripts: the page is
        // loaded only once the script is added.
        bool added = false;
        HRESULT added_hr = S_OK;
        // The call below only starts the work; this handler brings its outcome. `added_hr` means
        // something only once `added` is true, which is why it is examined after the wait.
        auto on_added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>(
            IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, [&](HRESULT hr, LPCWSTR) -> HRESULT {
                added_hr = hr;
                added = true;
                return S_OK;
            });
        if (HRESULT hr = view_->AddScriptToExecuteOnDocumentCreated(kBridgeScript, on_added.get()); FAILED(hr))
            return veltrani::err(UiError("could not add the page bridge: " + error_text(hr)));
        // The completion handler is called through this thread's message queue. A plain blocking
        // wait would keep it from ever running, so messages are pumped instead.
        if (!pump_until(pump, timeout_ms, [&] { return added; }))
            return veltrani::err(UiError("the web view did not add the page bridge in time"));
        if (FAILED(added_hr)) return veltrani::err(UiError("could not add the page bridge: " + error_text(added_hr)));

        // Set before the call, so the flag is in place whenever the navigation event comes. If the
        // call fails no load uses it up, so it is taken back below; left set, it would let some
        // later navigation through.
        own_load_pending_ = true;
        const std::wstring page = widen(html);
        if (HRESULT hr = view_->NavigateToString(page.c_str()); FAILED(hr)) {
            own_load_pending_ = false;
            return veltrani::err(UiError("could not load the page: " + error_text(hr)));
        }
        return {};
    }

    // `client` is in the parent window's client coordinates and physical pixels, as GetClientRect
    // gives it.
    void resize(const RECT& client) override {
        if (controller_) (void)controller_->put_Bounds(client);
    }
    void set_visible(bool visible) override {
        if (controller_) (void)controller_->put_IsVisible(visible ? TRUE : FALSE);
    }
    void focus() override {
        if (controller_) (void)controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
    void evaluate_script(std::string_view script) override {
        if (!view_) return;
        const std::wstring text = widen(script);
        // No handler: the outcome is not waited for.
        (void)view_->ExecuteScript(text.c_str(), nullptr);
    }

private:
    Com<ICoreWebView2Controller> controller_;
    Com<ICoreWebView2> view_;
    std::function<void(std::string)> on_message_;
    EventRegistrationToken message_token_{};
    EventRegistrationToken navigation_token_{};
    EventRegistrationToken new_window_token_{};
    bool own_load_pending_ = false;
};

}  // namespace

// Kept out of the header so that users of WebViewHost need no WebView2 types. One environment
// serves the controllers of all windows made through this host.
struct WebViewHost::State {
    WebViewOptions options;
    Com<ICoreWebView2Environment> environment;
    // Holds failures of the environment only. A controller that could not be made is reported but
    // not kept, so the next create() tries again with the same environment.
    std::optional<UiError> failure;
    bool loader_failed = false;
};

WebViewHost::WebViewHost(WebViewOptions options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
}
// Defined here because State is complete here; in the header the unique_ptr could not delete it.
WebViewHost::~WebViewHost() = default;

bool WebViewHost::loader_failed() const { return state_->loader_failed; }

// Makes the environment if there is none yet, then the controller, then the view, and starts the
// page last. Both waits pump messages, so window procedures run during this call although the
// loop's handler does not.
veltrani::Result<std::unique_ptr<WebView>, UiError> WebViewHost::create(HWND window, std::string html,
                                                                        std::function<void(std::string)> on_message) {
    State& s = *state_;
    if (s.failure) return veltrani::err(*s.failure);
    if (!s.environment) {
        bool done = false;
        HRESULT result = S_OK;
        auto on_environment = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                           ICoreWebView2Environment*>(
            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
            [&](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
                result = hr;
                // `env` is lent for the length of the callback, so Com adds a reference to keep
                // it.
                if (SUCCEEDED(hr) && env) s.environment = Com<ICoreWebView2Environment>(env);
                done = true;
                return S_OK;
            });
        std::error_code ec;
        std::filesystem::create_directories(s.options.user_data_dir, ec);
        const std::wstring folder = s.options.user_data_dir.wstring();
        // The answer tells only whether creation was started. The environment itself comes through
        // the handler, which may run inside this call, as a fake may do it, or later while
        // messages are pumped. Without a factory the host fails with E_NOTIMPL.
        const EnvironmentStart start =
            s.options.factory ? s.options.factory(folder.c_str(), on_environment.get()) : EnvironmentStart(E_NOTIMPL);
        if (FAILED(start.hr)) {
            // Set from the factory's answer alone. A timeout, or a failure the handler reports,
            // leaves it false, so loader_failed() does not blame the loader for a problem of the
            // runtime.
            s.loader_failed = start.loader_failed;
            s.failure = error_text(start.hr);
            return veltrani::err(*s.failure);
        }
        if (!pump_until(s.options.pump, s.options.create_timeout_ms, [&] { return done; })) {
            // Kept like the other failures: with the default limit of 60 seconds, a second window
            // is refused at once instead of waiting another minute.
            s.failure = UiError("the WebView2 environment was not created in time");
            return veltrani::err(*s.failure);
        }
        // Success without an object is treated as a failure too. E_POINTER takes the place of the
        // success code then, or the message would describe a success.
        if (FAILED(result) || !s.environment) {
            s.failure = error_text(FAILED(result) ? result : E_POINTER);
            return veltrani::err(*s.failure);
        }
    }

    bool done = false;
    HRESULT result = S_OK;
    Com<ICoreWebView2Controller> controller;
    auto on_controller = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                      ICoreWebView2Controller*>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [&](HRESULT hr, ICoreWebView2Controller* c) -> HRESULT {
            result = hr;
            if (SUCCEEDED(hr) && c) controller = Com<ICoreWebView2Controller>(c);
            done = true;
            return S_OK;
        });
    if (HRESULT hr = s.environment->CreateCoreWebView2Controller(window, on_controller.get()); FAILED(hr))
        return veltrani::err(error_text(hr));
    if (!pump_until(s.options.pump, s.options.create_timeout_ms, [&] { return done; }))
        return veltrani::err(UiError("the web view was not created in time"));
    if (FAILED(result) || !controller) return veltrani::err(error_text(FAILED(result) ? result : E_POINTER));

    Com<ICoreWebView2> view;
    // No WebView2View owns the controller yet, so it has to be closed by hand on this path. From
    // the construction of `page` on, that object's destructor does it.
    if (HRESULT hr = controller->get_CoreWebView2(view.put()); FAILED(hr) || !view) {
        (void)controller->Close();
        return veltrani::err(error_text(FAILED(hr) ? hr : E_POINTER));
    }
    RECT client{};
    // The window got its size before any view was attached to it, so no WM_SIZE will pass that
    // size on. The bounds are set here, before the page loads, and by resize() afterwards.
    GetClientRect(window, &client);
    (void)controller->put_Bounds(client);

    auto page = std::make_unique<WebView2View>(controller, view, std::move(on_message));
    if (auto started = page->start(std::move(html), s.options.pump, s.options.create_timeout_ms); !started)
        return veltrani::err(started.error());
    return std::unique_ptr<WebView>(std::move(page));
}

namespace {

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// GetModuleFileNameW gives the full buffer size back when the path did not fit, so only a smaller
// result is complete. The buffer doubles until then: 260, 520, 1040 units and so on. An empty path
// means the call failed.
std::filesystem::path program_folder() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::filesystem::path(buffer).parent_path();  // native path
}

}  // namespace

EnvironmentFactory system_environment_factory() {
    return [](const wchar_t* user_data_dir,
              ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) -> EnvironmentStart {
        // The loader is looked for beside this program only, by its full path.
        struct Loaded {
            HMODULE module;
            DWORD error;
        };
        // Initialised once, on the first call, and the outcome is kept with its error code: a
        // loader that was missing then is not looked for again in this process. The module is
        // never unloaded, since the environment goes on using its code.
        static const Loaded loader = [] {
            const std::filesystem::path dll = program_folder() / L"WebView2Loader.dll";
            HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            return Loaded{module, module ? 0 : GetLastError()};
        }();
        // An error code of zero is replaced because HRESULT_FROM_WIN32(0) is S_OK, and the host
        // would then wait for a handler that nobody is going to call.
        if (!loader.module) return {HRESULT_FROM_WIN32(loader.error ? loader.error : ERROR_MOD_NOT_FOUND), true};
        auto create = reinterpret_cast<CreateEnvironmentFn>(
            reinterpret_cast<void*>(GetProcAddress(loader.module, "CreateCoreWebView2EnvironmentWithOptions")));
        if (!create) return {HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), true};
        // The result converts to an EnvironmentStart with loader_failed false: from here on a
        // failure belongs to the runtime. The first null picks the installed runtime, the second
        // the default options.
        return create(nullptr, user_data_dir, nullptr, handler);
    };
}

}  // namespace veltrani::ui::win
