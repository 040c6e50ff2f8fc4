// The web-view host against a fake WebView2 environment of our own: what it
// asks of the environment, the controller, the web view and its settings,
// and what it does with the web view's events. The fake answers the
// asynchronous calls only when the host waits (its pump), as the real one
// answers through the message loop.
#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>

#include <functional>
#include <string>
#include <vector>

#include "veltrani/ui/windows.hpp"
#include "webview2_stubs.hpp"
#include "win_internal.hpp"

namespace {

using namespace veltrani::ui;
using namespace webview2_stubs;

// The fakes hold this by reference and write into it: what the host asked for, in call order, the
// event handlers it registered, and the answers still owed to it. It has to outlive the host and
// each fake, so the tests keep it in the fixture or declare it before the platform that uses it.
struct Record {
    std::vector<std::string> calls;
    std::wstring user_data_dir;
    std::wstring bridge;
    std::wstring html;
    std::vector<std::wstring> scripts;
    // Describes the latest ExecuteScript call only; each call overwrites it.
    bool script_handler_given = false;
    RECT bounds{};
    int factory_calls = 0;
    int controllers = 0;
    int closed = 0;
    // These start at TRUE so that a FALSE in a test can only come from the host having switched
    // the setting off.
    BOOL context_menus = TRUE, dev_tools = TRUE, status_bar = TRUE, zoom = TRUE;
    // Answers held until the host pumps.
    std::vector<std::function<void()>> pending;
    // Each of these three slots owns one COM reference, taken and dropped through keep(). The raw
    // pointers have no destructor, so release_handlers() must run before the Record goes away.
    ICoreWebView2WebMessageReceivedEventHandler* on_message = nullptr;
    ICoreWebView2NavigationStartingEventHandler* on_navigation = nullptr;
    ICoreWebView2NewWindowRequestedEventHandler* on_new_window = nullptr;
    // Borrowed: the controller that made the view holds the reference. Each new controller
    // overwrites it, and it dangles once that controller is destroyed.
    ICoreWebView2* view = nullptr;
};

// Runs one round of answers. An answer can lead the host to make its next asynchronous call, which
// appends to `pending`; taking the queue out first keeps that from invalidating the loop, and
// leaves the new answer for the next pump. Environment, controller and script therefore need a
// pump each.
void pump(Record& r) {
    auto due = std::move(r.pending);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly
    // before answers add to it.
    r.pending.clear();
    for (auto& f : due) f();
}

// Replaces the handler in a slot, moving the reference count along; a null handler just empties
// the slot. AddRef comes before Release so that storing the handler already in the slot cannot
// destroy it in between.
template <class T>
void keep(T*& slot, T* handler) {
    if (handler) handler->AddRef();
    if (slot) slot->Release();
    slot = handler;
}

// Each setter uses the comma operator: the value is stored in the Record first, then S_OK is
// returned.
class FakeSettings final : public StubICoreWebView2Settings {
public:
    explicit FakeSettings(Record& r) : r_(r) {}
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL v) override { return r_.context_menus = v, S_OK; }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL v) override { return r_.dev_tools = v, S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL v) override { return r_.status_bar = v, S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL v) override { return r_.zoom = v, S_OK; }

private:
    Record& r_;
};

class FakeNavigationArgs final : public StubICoreWebView2NavigationStartingEventArgs {
public:
    explicit FakeNavigationArgs(std::wstring uri) : uri_(std::move(uri)) {}
    // Strings handed out by WebView2 are freed by the caller with CoTaskMemFree, so each call must
    // return a fresh block from CoTaskMemAlloc and not a pointer into `uri_`.
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
        *uri = static_cast<LPWSTR>(CoTaskMemAlloc((uri_.size() + 1) * sizeof(wchar_t)));
        // The range runs one past size() to take the terminating null along; the allocation above
        // has room for it.
        std::copy(uri_.c_str(), uri_.c_str() + uri_.size() + 1, *uri);
        return S_OK;
    }
    // The decision stays in the public `cancelled`, which the caller reads after Invoke returns
    // and before it drops its own reference.
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL v) override { return cancelled = v, S_OK; }
    BOOL cancelled = FALSE;

private:
    std::wstring uri_;
};

class FakeNewWindowArgs final : public StubICoreWebView2NewWindowRequestedEventArgs {
public:
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL v) override { return handled = v, S_OK; }
    BOOL handled = FALSE;
};

// Carries one posted text to the host's message handler, with the same allocation rule as the
// navigation arguments' URI.
class FakeMessageArgs final : public StubICoreWebView2WebMessageReceivedEventArgs {
public:
    explicit FakeMessageArgs(std::wstring text) : text_(std::move(text)) {}
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
        *out = static_cast<LPWSTR>(CoTaskMemAlloc((text_.size() + 1) * sizeof(wchar_t)));
        std::copy(text_.c_str(), text_.c_str() + text_.size() + 1, *out);
        return S_OK;
    }

private:
    std::wstring text_;
};

// Holds at most one handler per event: a second add replaces the first. The tokens are fixed
// numbers (1, 2 and 3), and the remove methods ignore the token they get and empty the slot.
class FakeView final : public StubICoreWebView2 {
public:
    explicit FakeView(Record& r) : r_(r) {}
    // Hands out a new object per call, whose reference passes to the caller. The settings survive
    // it because they are written to the Record.
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        *settings = new FakeSettings(r_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        keep(r_.on_message, h);
        token->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override {
        keep(r_.on_message, static_cast<ICoreWebView2WebMessageReceivedEventHandler*>(nullptr));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken* token) override {
        keep(r_.on_navigation, h);
        token->value = 2;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override {
        keep(r_.on_navigation, static_cast<ICoreWebView2NavigationStartingEventHandler*>(nullptr));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken* token) override {
        keep(r_.on_new_window, h);
        token->value = 3;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override {
        keep(r_.on_new_window, static_cast<ICoreWebView2NewWindowRequestedEventHandler*>(nullptr));
        return S_OK;
    }
    // Logs the request and its answer separately, so a test can tell whether the host waited for
    // the script to be in place before it loaded the page. The queued answer captures `this`
    // without a reference, so the view must still exist when the pump runs.
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        r_.calls.push_back("add-script");
        r_.bridge = script;
        // The answer runs after this call has returned, so the handler needs a reference of its
        // own until then; the lambda releases it after Invoke.
        handler->AddRef();
        r_.pending.push_back([this, handler] {
            r_.calls.push_back("script-added");
            handler->Invoke(S_OK, L"script-1");
            handler->Release();
        });
        return S_OK;
    }
    // Raises the navigation event before returning, so the host has to recognise its own load from
    // inside this very call. If it cancels that load, an extra entry appears in `calls`.
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override {
        r_.calls.push_back("navigate-to-string");
        r_.html = html;
        // The load of the text itself starts a navigation, as the real one's does.
        if (r_.on_navigation) {
            auto* args = new FakeNavigationArgs(L"data:text/html;charset=utf-8;base64,");
            r_.on_navigation->Invoke(this, args);
            // Read while this method still holds its reference; after the Release below the object
            // may be gone.
            if (args->cancelled) r_.calls.push_back("own-load-cancelled");
            args->Release();
        }
        return S_OK;
    }
    // Only notes whether a completion handler came along and never invokes it, so a host that
    // waited for the outcome would get no answer from this fake.
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        r_.scripts.push_back(script);
        r_.script_handler_given = handler != nullptr;
        return S_OK;
    }

private:
    Record& r_;
};

// Creates its view at once and owns the view's first reference, which the destructor drops. A
// caller of get_CoreWebView2 gets a reference of its own, so the view can outlive the controller
// while such a caller still holds it.
class FakeController final : public StubICoreWebView2Controller {
public:
    explicit FakeController(Record& r) : r_(r), view_(new FakeView(r)) { r_.view = view_; }
    ~FakeController() override { view_->Release(); }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
        view_->AddRef();
        *view = view_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        r_.calls.push_back("bounds");
        r_.bounds = bounds;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
    // Counts the call and leaves the view alone; that is released with the controller's last
    // reference.
    HRESULT STDMETHODCALLTYPE Close() override {
        ++r_.closed;
        return S_OK;
    }

private:
    Record& r_;
    FakeView* view_;
};

class FakeEnvironment final : public StubICoreWebView2Environment {
public:
    explicit FakeEnvironment(Record& r) : r_(r) {}
    // The controller is created only when the pump runs. Its creating reference is dropped
    // straight after Invoke, so the handler must take its own reference during that call to keep
    // the controller.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        r_.calls.push_back("create-controller");
        handler->AddRef();
        // Captures `this` without a reference: the environment must stay alive until this answer
        // has been pumped.
        r_.pending.push_back([this, handler] {
            ++r_.controllers;
            auto* controller = new FakeController(r_);
            handler->Invoke(S_OK, controller);
            controller->Release();
            handler->Release();
        });
        return S_OK;
    }

private:
    Record& r_;
};

// Builds the function the host calls in place of the real loader. With a failing `fail` the error
// comes back directly and the handler is never queued; otherwise the call succeeds and the
// environment arrives at the next pump. The Record is captured by reference and must outlive the
// returned function.
win::EnvironmentFactory fake_factory(Record& r, HRESULT fail = S_OK) {
    return [&r, fail](const wchar_t* folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) -> HRESULT {
        // Counted before the failure check, so failed attempts count too; the test of a missing
        // runtime relies on that to show there was no second try.
        ++r.factory_calls;
        // Constructing a wide string from a null pointer is undefined, so null is recorded as
        // empty.
        r.user_data_dir = folder ? folder : L"";
        if (FAILED(fail)) return fail;
        handler->AddRef();
        r.pending.push_back([&r, handler] {
            auto* env = new FakeEnvironment(r);
            handler->Invoke(S_OK, env);
            env->Release();
            handler->Release();
        });
        return S_OK;
    };
}

// Drops the references the Record still holds. The casts are needed because keep() deduces its
// type from both arguments, and a bare nullptr gives it none.
void release_handlers(Record& r) {
    keep(r.on_message, static_cast<ICoreWebView2WebMessageReceivedEventHandler*>(nullptr));
    keep(r.on_navigation, static_cast<ICoreWebView2NavigationStartingEventHandler*>(nullptr));
    keep(r.on_new_window, static_cast<ICoreWebView2NewWindowRequestedEventHandler*>(nullptr));
}

class WebViewHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // STATIC is a class the system registers itself, so no window procedure is needed here.
        // The 300 by 200 is the outer size; the client area is smaller by the frame and caption.
        window = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_NE(window, nullptr);
    }
    // Runs after the test body, when the local host and its views are already destroyed, so
    // nothing uses the handlers or the window any more.
    void TearDown() override {
        release_handlers(record);
        DestroyWindow(window);
    }
    // Ties a host to this fixture's Record: its factory and its pump both work on it. Calling this
    // again only builds a value; the factory count rises when a host calls the factory, not here.
    win::WebViewOptions options(HRESULT fail = S_OK) {
        win::WebViewOptions o;
        o.factory = fake_factory(record, fail);
        o.user_data_dir = std::filesystem::temp_directory_path() / L"veltrani-webview-test" / L"WebView2";
        o.pump = [this] { pump(record); };
        o.create_timeout_ms = 5000;
        return o;
    }
    Record record;
    HWND window = nullptr;
};

TEST_F(WebViewHostTest, TheBridgeIsInPlaceBeforeThePageAndTheBrowserExtrasAreOff) {
    win::WebViewHost host(options());
    std::vector<std::string> messages;
    auto view = host.create(window, "<p>caf\xC3\xA9</p>", [&](std::string m) { messages.push_back(std::move(m)); });
    ASSERT_TRUE(view) << view.error();
    // The whole log is compared, so a missing, repeated or additional step fails as well.
    // "script-added" ahead of "navigate-to-string" shows that the host pumped for the script's
    // answer before it loaded the page.
    const std::vector<std::string> order = {"create-controller", "bounds", "add-script", "script-added", "navigate-to-string"};
    EXPECT_EQ(record.calls, order);
    EXPECT_EQ(record.bridge, win::kBridgeScript);
    EXPECT_NE(record.bridge.find(L"window.chrome.webview"), std::wstring::npos);
    EXPECT_NE(record.bridge.find(L"Object.freeze"), std::wstring::npos);
    // The page goes in as UTF-8 and reaches the web view as UTF-16: the bytes C3 A9 become the
    // single unit 00E9.
    EXPECT_EQ(record.html, L"<p>caf\u00e9</p>");
    EXPECT_EQ(record.context_menus, FALSE);
    EXPECT_EQ(record.dev_tools, FALSE);
    EXPECT_EQ(record.status_bar, FALSE);
    EXPECT_EQ(record.zoom, FALSE);
    EXPECT_EQ(std::filesystem::path(record.user_data_dir), options().user_data_dir);  // native path
    RECT client{};
    GetClientRect(window, &client);
    // Compared with the client area and not with 300 by 200, which includes the window's frame.
    EXPECT_EQ(record.bounds.right - record.bounds.left, client.right - client.left);
    EXPECT_EQ(record.bounds.bottom - record.bounds.top, client.bottom - client.top);

    // A second window shares the one environment.
    auto second = host.create(window, "<p>2</p>", nullptr);
    ASSERT_TRUE(second) << second.error();
    // The count stays at 1 although create() ran twice, while each window got a controller of its
    // own.
    EXPECT_EQ(record.factory_calls, 1);
    EXPECT_EQ(record.controllers, 2);
}

TEST_F(WebViewHostTest, PostedTextsReachOnMessageAndNavigationsAwayAreRefused) {
    win::WebViewHost host(options());
    std::vector<std::string> messages;
    auto view = host.create(window, "<p>x</p>", [&](std::string m) { messages.push_back(std::move(m)); });
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(std::count(record.calls.begin(), record.calls.end(), "own-load-cancelled"), 0) << "the page's own load went";

    ASSERT_NE(record.on_message, nullptr);
    auto* message = new FakeMessageArgs(L"{\"type\":\"ready\",\"n\":\"\u00e9\"}");
    // Invoked directly with no pump afterwards, so the callback has to run inside Invoke for the
    // check below to hold.
    record.on_message->Invoke(record.view, message);
    message->Release();
    EXPECT_EQ(messages, std::vector<std::string>{"{\"type\":\"ready\",\"n\":\"\xC3\xA9\"}"});

    ASSERT_NE(record.on_navigation, nullptr);
    // The third address uses the same data: scheme as the page's own load, which was let through.
    // Judging by the scheme alone would pass it; the host has to allow its own load once and
    // refuse what follows.
    for (const wchar_t* uri : {L"https://example.com/", L"file:///C:/Windows/", L"data:text/html,<p>again</p>"}) {
        auto* args = new FakeNavigationArgs(uri);
        record.on_navigation->Invoke(record.view, args);
        EXPECT_EQ(args->cancelled, TRUE) << "not refused";
        args->Release();
    }
    ASSERT_NE(record.on_new_window, nullptr);
    auto* window_args = new FakeNewWindowArgs;
    record.on_new_window->Invoke(record.view, window_args);
    // Marking the request as handled without supplying a web view is how WebView2 is told not to
    // open a window of its own.
    EXPECT_EQ(window_args->handled, TRUE) << "a new window was let open";
    window_args->Release();
}

TEST_F(WebViewHostTest, ScriptsAreNotAwaitedAndTheControllerFollowsResizes) {
    win::WebViewHost host(options());
    auto view = host.create(window, "<p>x</p>", nullptr);
    ASSERT_TRUE(view) << view.error();
    (*view)->evaluate_script("render({\"a\":1})");
    EXPECT_EQ(record.scripts, std::vector<std::wstring>{L"render({\"a\":1})"});
    EXPECT_FALSE(record.script_handler_given) << "an outcome is waited for";
    (*view)->resize(RECT{0, 0, 640, 480});
    EXPECT_EQ(record.bounds.right, 640);
    EXPECT_EQ(record.bounds.bottom, 480);
    // Acts on the owning pointer inside the result, so the web view is destroyed here, and that
    // must close the controller exactly once.
    view->reset();
    EXPECT_EQ(record.closed, 1);
}

TEST_F(WebViewHostTest, AMissingRuntimeIsReportedWithTheSystemsTextAndKept) {
    // The macro turns Win32 error 2 into 0x80070002: the failure bit, facility 7 and the code 2.
    // That is the number looked for in the message below.
    win::WebViewHost host(options(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
    auto first = host.create(window, "<p>x</p>", nullptr);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().find("0x80070002"), std::string::npos) << first.error();
    auto second = host.create(window, "<p>x</p>", nullptr);
    ASSERT_FALSE(second);
    // The second attempt repeats the stored error without calling the factory again, hence the
    // count of 1 below.
    EXPECT_EQ(second.error(), first.error());
    EXPECT_EQ(record.factory_calls, 1);
    EXPECT_FALSE(host.loader_failed()) << "the runtime's failure, not the loader's";
}

// This test program has no WebView2Loader.dll beside it, as an installation
// that lost it would: the real factory's failure is the loader's, with the
// system's own text, and the backend says the installation is incomplete.
TEST(WindowsWebViewLoader, ALoaderThatCannotBeLoadedIsAnIncompleteInstallation) {
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    wchar_t self[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const std::filesystem::path folder = std::filesystem::path(self).parent_path();  // native path
    // A precondition: with the DLL present the load could succeed and the checks below would mean
    // nothing.
    ASSERT_FALSE(std::filesystem::exists(folder / L"WebView2Loader.dll"));
    WindowsPlatformOptions o;
    o.webview_data_dir = std::filesystem::temp_directory_path() / L"veltrani-webview-test" / L"WebView2";
    auto platform = make_windows_platform(o);
    ASSERT_TRUE(platform) << platform.error();
    // Creating the platform does not touch the loader; the flag can only change once a window asks
    // for a web view.
    EXPECT_FALSE((*platform)->web_view_installation_incomplete()) << "nothing failed yet";
    WindowSpec spec;
    spec.title = "Panel";
    spec.inner_width = 300;
    spec.inner_height = 200;
    spec.html = "<p>p</p>";
    auto window = (*platform)->create_window(std::move(spec));
    ASSERT_FALSE(window);
    // 0x8007007E wraps Win32 error 126 (hex 7E), the system's code for a module that was not
    // found.
    EXPECT_NE(window.error().find("0x8007007E"), std::string::npos) << window.error();
    EXPECT_TRUE((*platform)->web_view_installation_incomplete());
}

// Through the backend's window: its inner size is given in physical pixels
// and the web view follows the client area as the window is resized.
TEST(WindowsWebWindow, TheWebViewFollowsTheWindowsClientArea) {
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Declared before the platform so that it is destroyed after it; the factory given to the
    // platform refers to it.
    Record record;
    WindowsPlatformOptions o;
    o.webview_data_dir = std::filesystem::temp_directory_path() / L"veltrani-webview-test" / L"WebView2";
    auto platform = win::make_platform_with(o, fake_factory(record));
    ASSERT_TRUE(platform) << platform.error();
    WindowSpec spec;
    spec.title = "Wizard";
    spec.inner_width = 560;
    spec.inner_height = 640;
    spec.resizable = false;
    spec.html = "<p>w</p>";
    // The fake answers from a thread timer, which the backend's own message
    // pump runs while it waits for the web view.
    static Record* active = nullptr;
    // SetTimer takes a plain function pointer, which a lambda can only become without captures.
    // The static pointer is how the callback reaches this test's Record.
    active = &record;
    // With no window given, the timer message goes to this thread's queue, and its callback runs
    // whenever a message loop on this thread dispatches it, including the one inside
    // create_window.
    const UINT_PTR timer = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) {
        if (active) pump(*active);
    });
    auto window = (*platform)->create_window(std::move(spec));
    KillTimer(nullptr, timer);
    // KillTimer does not take back a timer message already queued. With the pointer null, a late
    // callback does nothing and does not touch a Record that may be gone.
    active = nullptr;
    ASSERT_TRUE(window) << window.error();
    // The requested 560 by 640 is the client area; the window itself is larger by its frame.
    EXPECT_EQ(record.bounds.right - record.bounds.left, 560);
    EXPECT_EQ(record.bounds.bottom - record.bounds.top, 640);
    EXPECT_FALSE((*window)->is_visible()) << "hidden at creation";
    (*window)->set_inner_size(400, 300);
    // Checked right after the call with no loop running, so the resize must reach the controller
    // before set_inner_size returns.
    EXPECT_EQ(record.bounds.right - record.bounds.left, 400);
    EXPECT_EQ(record.bounds.bottom - record.bounds.top, 300);

    // The window's close button and its activation reach the loop as its
    // own events; the window stays until the program drops it.
    HWND hwnd = FindWindowW(L"VeltraniGpsWebWindow", L"Wizard");
    ASSERT_NE(hwnd, nullptr);
    const WindowId id = (*window)->id();
    std::vector<std::string> events;
    bool asked = false;
    // The messages are posted from the first wake-up, so they are handled in order after that
    // callback returns. Four messages give three events: WA_CLICKACTIVE finds the window already
    // active and adds nothing.
    const int code = (*platform)->run([&](LoopEvent& event, ControlFlow& flow) {
        if (std::holds_alternative<WakeUp>(event) && !asked) {
            asked = true;
            PostMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
            PostMessageW(hwnd, WM_ACTIVATE, WA_CLICKACTIVE, 0);  // no change: no event
            PostMessageW(hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        } else if (auto* focus = std::get_if<FocusChanged>(&event)) {
            events.push_back(std::string(focus->focused ? "focus " : "blur ") + (focus->window == id ? "wizard" : "?"));
        } else if (auto* close = std::get_if<CloseRequested>(&event)) {
            events.push_back(std::string("close ") + (close->window == id ? "wizard" : "?"));
            flow.exit(0);
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"focus wizard", "blur wizard", "close wizard"}));
    // The default handling of WM_CLOSE destroys the window, so this shows that the backend turned
    // it into an event instead.
    EXPECT_TRUE(IsWindow(hwnd));
    // The window goes first, while the Record its web view reports to still exists; the remaining
    // handler references are dropped after that. There is no fixture here to do it.
    window->reset();
    release_handlers(record);
}

}  // namespace
