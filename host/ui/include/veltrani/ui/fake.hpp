// A scripted stand-in for the window system: records what the program asks
// of it (icon images and tooltips, windows, scripts, boxes) and answers the
// modal boxes and dialogs from queues the test fills. Its loop runs on the
// calling thread; the test moves time itself.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veltrani/ui/ui.hpp"

namespace veltrani::ui {

class FakeIconImage final : public IconImage {
public:
    explicit FakeIconImage(RgbaImage image) : image(std::move(image)) {}
    RgbaImage image;
};

// What the program did to its tray icon; kept by the platform after the
// icon itself is dropped.
struct FakeIconRecord {
    std::string id;
    bool removed = false;
    std::string tooltip;
    std::vector<std::string> tooltips;          // every tooltip set, the first included
    const IconImage* image = nullptr;           // the image shown now
    std::vector<const IconImage*> images;       // every image set, the first included
    std::vector<std::string> menu_labels;
    std::vector<std::string> menu_ids;
    bool menu_on_left_click = true;
};

struct FakeWindowRecord {
    WindowId id = 0;
    WindowSpec spec;
    bool destroyed = false;
    bool visible = false;
    bool minimized = false;
    bool foreground = false;
    double scale = 1.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<Rect> monitor = Rect{0, 0, 1920, 1080};
    int focus_calls = 0;
    std::vector<std::string> scripts;
};

struct FakeBox {
    std::string title;
    std::string text;
    BoxIcon icon = BoxIcon::Information;
    bool ok_cancel = false;
};

class FakePlatform final : public Platform {
public:
    FakePlatform();
    ~FakePlatform() override;

    // --- Platform
    Proxy proxy() override;
    // Hands WakeUp and then every queued event to the handler, batch after
    // batch. When the queue is empty it calls `on_idle` (which may post,
    // move the clock or raise window events); run ends when the handler
    // asks to, or when `on_idle` is unset or returns false (then -1).
    int run(LoopHandler handler) override;
    void set_icon_handler(std::function<void(const IconEvent&)> handler) override;
    void set_menu_handler(std::function<void(const std::string&)> handler) override;
    veltrani::Result<std::unique_ptr<IconImage>, UiError> icon_from_rgba(const RgbaImage& image) override;
    veltrani::Result<std::unique_ptr<Menu>, UiError> create_menu() override;
    veltrani::Result<std::unique_ptr<TrayIcon>, UiError> create_tray_icon(std::unique_ptr<Menu> menu,
                                                                         const TrayIconSpec& spec) override;
    veltrani::Result<std::unique_ptr<WebWindow>, UiError> create_window(WindowSpec spec) override;
    bool web_view_installation_incomplete() const override { return installation_incomplete; }
    void message_box(std::string_view title, std::string_view text, BoxIcon icon) override;
    bool ok_cancel(std::string_view title, std::string_view text) override;
    std::optional<std::filesystem::path> pick_file(std::string_view title, const std::vector<FileFilter>& filters) override;
    std::optional<std::filesystem::path> pick_folder(std::string_view title) override;

    // --- The test's side
    // Queues a window-system event as the real loop would deliver it.
    void raise(LoopEvent event);
    // Calls the installed icon or menu handler, as a click would.
    void icon_event(const IconEvent& event);
    void choose_menu_item(const std::string& item_id);
    // Calls the page's message handler of a window, as its page would.
    void page_posts(WindowId window, std::string text);
    // The queued events, taken out (tests that drive the handler directly).
    std::vector<LoopEvent> take_queued();
    std::size_t queued() const;
    // Ends the proxy: later posts fail, as after the real loop has ended.
    void end_loop();

    // Scripted answers, taken front first; empty queues answer Cancel / none.
    std::deque<bool> ok_cancel_answers;
    std::deque<std::optional<std::filesystem::path>> file_answers;
    std::deque<std::optional<std::filesystem::path>> folder_answers;
    // Runs while a box or dialog is "open", with the box recorded.
    std::function<void(FakePlatform&)> while_modal;
    std::function<bool(FakePlatform&)> on_idle;

    // Injected failures (the platform's error text is "fake failure").
    bool fail_icon_image = false;
    int fail_menu_append_at = -1;  // index of the append that fails
    bool fail_tray_icon = false;
    int fail_window_at = -1;       // index of the window creation that fails
    bool installation_incomplete = false;  // what web_view_installation_incomplete says

    // Records.
    std::vector<FakeBox> boxes;
    std::vector<std::string> file_dialog_titles;
    std::vector<std::string> folder_dialog_titles;
    std::shared_ptr<FakeIconRecord> icon;                        // none until created
    std::vector<std::shared_ptr<FakeWindowRecord>> windows;      // in creation order
    std::shared_ptr<FakeWindowRecord> window(WindowId id) const;
    int modal_depth = 0;
    int handler_depth_max = 0;  // the deepest the handler was ever entered

private:
    struct Queue;
    void deliver(LoopHandler& handler, LoopEvent& event, ControlFlow& flow, int& depth);

    std::shared_ptr<Queue> queue_;
    std::function<void(const IconEvent&)> icon_handler_;
    std::function<void(const std::string&)> menu_handler_;
    int menu_items_ = 0;
    int windows_made_ = 0;
    WindowId next_window_ = 1;
};

}  // namespace veltrani::ui
