// The small window-system interface the tray program is written against: an
// event loop that other threads post into, the notification-area icon with
// its menu, web-view windows and the modal boxes and dialogs. One backend per
// window system fills it (GTK on Linux); tests use the scripted fake.
//
// Everything here is called on the loop's thread, except Proxy::post, which
// any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrani/result.hpp"

namespace veltrani::ui {

using Instant = std::chrono::steady_clock::time_point;
// Platform failures carry the platform's own text; callers word them.
using UiError = std::string;

// Something posted into the loop from any thread; the loop owns it once the
// post succeeded and hands it to the handler as a UserEvent.
class Posted {
public:
    virtual ~Posted() = default;
};

class ProxyTarget;

// A handle for posting into the loop. Cheap to copy; every poster keeps its
// own copy.
class Proxy {
public:
    Proxy() = default;
    explicit Proxy(std::shared_ptr<ProxyTarget> target) : target_(std::move(target)) {}
    // False when the loop has ended (or refused the wake-up): the event is
    // dropped here, with its payload.
    bool post(std::unique_ptr<Posted> event) const;

private:
    std::shared_ptr<ProxyTarget> target_;
};

// What a backend implements behind Proxy. Must be safe from any thread.
class ProxyTarget {
public:
    virtual ~ProxyTarget() = default;
    virtual bool post(std::unique_ptr<Posted> event) = 0;
};

using WindowId = std::uint64_t;

// Opens every batch of events, whatever woke the loop.
struct WakeUp {};
struct CloseRequested {
    WindowId window = 0;
};
struct FocusChanged {
    WindowId window = 0;
    bool focused = false;
};
struct UserEvent {
    std::unique_ptr<Posted> posted;
};
// The user's session is ending (log-off, shut-down): the program quits as
// it would from its menu; the process may be ended once the handler returns.
struct SessionEnding {};
using LoopEvent = std::variant<WakeUp, CloseRequested, FocusChanged, UserEvent, SessionEnding>;

// The handler's answer after each event: sleep until an instant (unless
// events come first), or end the loop with an exit code.
struct ControlFlow {
    std::optional<Instant> wake_at;
    std::optional<int> exit_code;

    void wait_until(Instant t) {
        wake_at = t;
        exit_code.reset();
    }
    void exit(int code) { exit_code = code; }
};

using LoopHandler = std::function<void(LoopEvent&, ControlFlow&)>;

// Physical pixels.
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Rect&) const = default;
};

struct Position {
    double x = 0;
    double y = 0;
    bool operator==(const Position&) const = default;
};

// What the tray icon reports.
enum class IconEventKind : std::uint8_t { Click = 0, DoubleClick = 1, Enter = 2, Move = 3, Leave = 4 };
enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };
enum class ButtonState : std::uint8_t { Released = 0, Pressed = 1 };

struct IconEvent {
    IconEventKind kind = IconEventKind::Click;
    std::string icon_id;
    Position cursor;
    Rect rect;
    MouseButton button = MouseButton::Left;  // clicks and double clicks
    ButtonState state = ButtonState::Released;  // clicks only
};

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// An image the tray icon can show, made once by the backend.
class IconImage {
public:
    virtual ~IconImage() = default;
};

class TrayIcon {
public:
    // Dropping the icon removes it from the notification area.
    virtual ~TrayIcon() = default;
    virtual veltrani::Result<void, UiError> set_image(const IconImage& image) = 0;
    virtual veltrani::Result<void, UiError> set_tooltip(std::string_view text) = 0;
    virtual std::string id() const = 0;
};

// The icon's menu, built before the icon. Items are appended in order; each
// gets an identifier the menu handler reports when it is chosen.
class Menu {
public:
    virtual ~Menu() = default;
    virtual veltrani::Result<std::string, UiError> append_item(std::string_view label) = 0;
};

struct TrayIconSpec {
    std::string tooltip;
    const IconImage* image = nullptr;
    // The menu opens on the right button's release; false: never on the left.
    bool menu_on_left_click = false;
};

struct WindowSpec {
    std::string title;
    std::uint32_t inner_width = 0;   // physical pixels
    std::uint32_t inner_height = 0;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool visible = false;
    bool rounded_corners = false;
    // The window's icon, copied when the window is made; none: the system's
    // default.
    const IconImage* icon = nullptr;
    // The page, loaded once from text; the bridge is in place before its
    // scripts run.
    std::string html;
    // Called on the loop's thread, inside the web view's callback, with each
    // text the page posts through window.ipc.postMessage.
    std::function<void(std::string)> on_message;
};

// A top-level window holding one web view.
class WebWindow {
public:
    virtual ~WebWindow() = default;
    virtual WindowId id() const = 0;
    virtual void set_visible(bool visible) = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_foreground() const = 0;
    // Raises the window and gives it the keyboard focus.
    virtual void focus() = 0;
    virtual double scale_factor() const = 0;
    virtual void set_inner_size(std::uint32_t width, std::uint32_t height) = 0;
    // Moves the window's outer top-left corner, keeping size and z-order.
    virtual veltrani::Result<void, UiError> set_outer_position(std::int32_t x, std::int32_t y) = 0;
    virtual void request_redraw() = 0;
    // The full rectangle of the monitor nearest the window; none when the
    // system cannot say.
    virtual std::optional<Rect> monitor_rect() const = 0;
    // Runs a script in the page without waiting for it or its outcome.
    virtual void evaluate_script(std::string_view script) = 0;
};

enum class BoxIcon : std::uint8_t { Information, Error, Warning };

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; any letter case matches
};

class Platform {
public:
    virtual ~Platform() = default;

    virtual Proxy proxy() = 0;
    // Runs the loop until the handler asks to end it; returns that exit
    // code. Events posted or raised while a modal box or dialog is open wait
    // until it closes: the handler is never entered twice at once.
    virtual int run(LoopHandler handler) = 0;

    virtual void set_icon_handler(std::function<void(const IconEvent&)> handler) = 0;
    virtual void set_menu_handler(std::function<void(const std::string& item_id)> handler) = 0;

    virtual veltrani::Result<std::unique_ptr<IconImage>, UiError> icon_from_rgba(const RgbaImage& image) = 0;
    virtual veltrani::Result<std::unique_ptr<Menu>, UiError> create_menu() = 0;
    virtual veltrani::Result<std::unique_ptr<TrayIcon>, UiError> create_tray_icon(std::unique_ptr<Menu> menu,
                                                                                 const TrayIconSpec& spec) = 0;
    virtual veltrani::Result<std::unique_ptr<WebWindow>, UiError> create_window(WindowSpec spec) = 0;
    // After a window failed: whether it failed because a part of this
    // program's own installation could not be loaded (on Windows the WebView2
    // loader beside the program), rather than for want of the system's web
    // view. Reinstalling is then the cure.
    virtual bool web_view_installation_incomplete() const { return false; }

    // Modal; block the calling (loop) thread until closed.
    virtual void message_box(std::string_view title, std::string_view text, BoxIcon icon) = 0;
    // OK and Cancel, warning icon, Cancel the default; true only for OK.
    virtual bool ok_cancel(std::string_view title, std::string_view text) = 0;
    virtual std::optional<std::filesystem::path> pick_file(std::string_view title, const std::vector<FileFilter>& filters) = 0;
    virtual std::optional<std::filesystem::path> pick_folder(std::string_view title) = 0;
};

}  // namespace veltrani::ui
