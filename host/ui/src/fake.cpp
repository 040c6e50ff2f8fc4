/*
 * Stands in for a window system with plain memory: a locked event queue, and records that keep
 * what the program did to its icon, windows and boxes. The platform shares these records with the
 * objects it hands out, so they can still be read after the program has dropped the object. run()
 * drains the queue into the handler on the calling thread and asks on_idle for more when nothing
 * is left. Failures and dialog answers are set beforehand through fields, and modal calls return
 * at once after running the while_modal hook.
 */
#include "veltrani/ui/fake.hpp"

#include <algorithm>
#include <utility>

namespace veltrani::ui {

// Held by shared_ptr from the platform and its proxies, so a proxy kept after the platform is gone
// still has a valid target and gets false from post.
struct FakePlatform::Queue final : ProxyTarget {
    mutable std::mutex mutex;
    std::deque<LoopEvent> events;
    bool ended = false;

    bool post(std::unique_ptr<Posted> event) override {
        std::lock_guard lock(mutex);
        if (ended) return false;
        events.emplace_back(UserEvent{std::move(event)});
        return true;
    }
    // Unlike post, this does not look at `ended`: an event pushed after the loop has ended stays
    // queued.
    void push(LoopEvent event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Moves the event out and releases the mutex before the caller handles it, so a handler may
    // itself post without deadlocking.
    std::optional<LoopEvent> pop() {
        std::lock_guard lock(mutex);
        if (events.empty()) return std::nullopt;
        LoopEvent e = std::move(events.front());
        events.pop_front();
        return e;
    }
};

namespace {

UiError fake_failure() { return "fake failure"; }

class FakeMenu final : public Menu {
public:
    // The counter belongs to the platform and is taken by reference, so numbering runs on across
    // the menus one platform makes.
    FakeMenu(FakePlatform& platform, int& counter, int fail_at) : platform_(platform), counter_(counter), fail_at_(fail_at) {}
    veltrani::Result<std::string, UiError> append_item(std::string_view label) override {
        // A failed append uses up its number too: with fail_at 1 the first item is "item-0", the
        // second fails and the third is "item-2".
        const int index = counter_++;
        if (index == fail_at_) return veltrani::err(fake_failure());
        labels.emplace_back(label);
        ids.push_back("item-" + std::to_string(index));
        (void)platform_;
        return ids.back();
    }
    std::vector<std::string> labels;
    std::vector<std::string> ids;

private:
    FakePlatform& platform_;
    int& counter_;
    int fail_at_;
};

class FakeTrayIcon final : public TrayIcon {
public:
    explicit FakeTrayIcon(std::shared_ptr<FakeIconRecord> record) : record_(std::move(record)) {}
    ~FakeTrayIcon() override { record_->removed = true; }
    veltrani::Result<void, UiError> set_image(const IconImage& image) override {
        // The image's address is kept, not a copy, so a record can tell which image was set but
        // does not keep it alive.
        record_->image = &image;
        record_->images.push_back(&image);
        return {};
    }
    veltrani::Result<void, UiError> set_tooltip(std::string_view text) override {
        record_->tooltip = std::string(text);
        record_->tooltips.emplace_back(text);
        return {};
    }
    std::string id() const override { return record_->id; }

private:
    std::shared_ptr<FakeIconRecord> record_;
};

class FakeWindow final : public WebWindow {
public:
    explicit FakeWindow(std::shared_ptr<FakeWindowRecord> record) : r_(std::move(record)) {}
    ~FakeWindow() override { r_->destroyed = true; }
    WindowId id() const override { return r_->id; }
    void set_visible(bool visible) override {
        r_->visible = visible;
        // Hiding takes the foreground away; showing does not give it back, that takes focus().
        if (!visible) r_->foreground = false;
    }
    bool is_visible() const override { return r_->visible; }
    bool is_minimized() const override { return r_->minimized; }
    bool is_foreground() const override { return r_->foreground; }
    void focus() override {
        ++r_->focus_calls;
        r_->foreground = true;
    }
    double scale_factor() const override { return r_->scale; }
    void set_inner_size(std::uint32_t width, std::uint32_t height) override {
        r_->width = width;
        r_->height = height;
    }
    veltrani::Result<void, UiError> set_outer_position(std::int32_t x, std::int32_t y) override {
        r_->x = x;
        r_->y = y;
        return {};
    }
    void request_redraw() override {}
    std::optional<Rect> monitor_rect() const override { return r_->monitor; }
    void evaluate_script(std::string_view script) override { r_->scripts.emplace_back(script); }

private:
    std::shared_ptr<FakeWindowRecord> r_;
};

}  // namespace

FakePlatform::FakePlatform() : queue_(std::make_shared<Queue>()) {}

FakePlatform::~FakePlatform() { end_loop(); }

Proxy FakePlatform::proxy() { return Proxy(queue_); }

// `depth` counts the handler calls now on the stack within one run; its peak stays in
// handler_depth_max, where more than 1 means the handler was re-entered.
void FakePlatform::deliver(LoopHandler& handler, LoopEvent& event, ControlFlow& flow, int& depth) {
    ++depth;
    handler_depth_max = std::max(handler_depth_max, depth);
    handler(event, flow);
    --depth;
}

// Nothing sleeps and wake_at is not read: a round is one WakeUp plus whatever is queued, including
// events posted during the round. on_idle returning true starts another round at once.
int FakePlatform::run(LoopHandler handler) {
    ControlFlow flow;
    int depth = 0;
    for (;;) {
        LoopEvent wake = WakeUp{};
        deliver(handler, wake, flow, depth);
        if (flow.exit_code) break;
        while (auto event = queue_->pop()) {
            deliver(handler, *event, flow, depth);
            if (flow.exit_code) break;
        }
        // The break above leaves just the inner loop, so the exit code is tested again before
        // on_idle can run.
        if (flow.exit_code) break;
        if (!on_idle || !on_idle(*this)) break;
    }
    end_loop();
    // -1 tells that the script ran out without the handler asking to exit.
    return flow.exit_code.value_or(-1);
}

void FakePlatform::set_icon_handler(std::function<void(const IconEvent&)> handler) { icon_handler_ = std::move(handler); }
void FakePlatform::set_menu_handler(std::function<void(const std::string&)> handler) { menu_handler_ = std::move(handler); }

veltrani::Result<std::unique_ptr<IconImage>, UiError> FakePlatform::icon_from_rgba(const RgbaImage& image) {
    if (fail_icon_image) return veltrani::err(fake_failure());
    // Four bytes a pixel, so 3 by 2 needs 24. Widening before the product keeps large sizes from
    // wrapping in 32 bits where size_t is wider.
    if (image.pixels.size() != std::size_t{image.width} * image.height * 4) return veltrani::err(UiError("bad icon size"));
    return std::unique_ptr<IconImage>(std::make_unique<FakeIconImage>(image));
}

veltrani::Result<std::unique_ptr<Menu>, UiError> FakePlatform::create_menu() {
    return std::unique_ptr<Menu>(std::make_unique<FakeMenu>(*this, menu_items_, fail_menu_append_at));
}

veltrani::Result<std::unique_ptr<TrayIcon>, UiError> FakePlatform::create_tray_icon(std::unique_ptr<Menu> menu,
                                                                                   const TrayIconSpec& spec) {
    if (fail_tray_icon) return veltrani::err(fake_failure());
    auto record = std::make_shared<FakeIconRecord>();
    record->id = "tray-icon";
    // Labels and identifiers are copied because the menu is destroyed when this call returns; a
    // null menu leaves both lists empty.
    if (auto* m = dynamic_cast<FakeMenu*>(menu.get())) {
        record->menu_labels = m->labels;
        record->menu_ids = m->ids;
    }
    record->menu_on_left_click = spec.menu_on_left_click;
    record->tooltip = spec.tooltip;
    // The histories start with the values from the spec, so the first set_tooltip or set_image
    // adds a second entry.
    record->tooltips.push_back(spec.tooltip);
    record->image = spec.image;
    record->images.push_back(spec.image);
    icon = record;
    return std::unique_ptr<TrayIcon>(std::make_unique<FakeTrayIcon>(record));
}

veltrani::Result<std::unique_ptr<WebWindow>, UiError> FakePlatform::create_window(WindowSpec spec) {
    // Counts attempts from 0, failed ones included: with fail_window_at 1 the first window is
    // made, the second fails and the third is made. A failed attempt uses no window id.
    if (windows_made_++ == fail_window_at) return veltrani::err(fake_failure());
    auto record = std::make_shared<FakeWindowRecord>();
    record->id = next_window_++;
    record->width = spec.inner_width;
    record->height = spec.inner_height;
    record->visible = spec.visible;
    // Moved last, since the sizes and visibility above are read from it.
    record->spec = std::move(spec);
    windows.push_back(record);
    return std::unique_ptr<WebWindow>(std::make_unique<FakeWindow>(record));
}

void FakePlatform::message_box(std::string_view title, std::string_view text, BoxIcon icon_kind) {
    boxes.push_back(FakeBox{std::string(title), std::string(text), icon_kind, false});
    // The hook plays what happens while the box is open. Events it posts stay queued until the
    // running handler returns, as no nested loop is run here.
    ++modal_depth;
    if (while_modal) while_modal(*this);
    --modal_depth;
}

bool FakePlatform::ok_cancel(std::string_view title, std::string_view text) {
    boxes.push_back(FakeBox{std::string(title), std::string(text), BoxIcon::Warning, true});
    ++modal_depth;
    if (while_modal) while_modal(*this);
    --modal_depth;
    // Read after the hook, which may therefore still supply the answer. With none left the result
    // is false, as for Cancel.
    if (ok_cancel_answers.empty()) return false;
    const bool ok = ok_cancel_answers.front();
    ok_cancel_answers.pop_front();
    return ok;
}

// Answers are used up in order, one a call; an empty list acts as a cancelled dialog. The filters
// are ignored.
std::optional<std::filesystem::path> FakePlatform::pick_file(std::string_view title, const std::vector<FileFilter>&) {
    file_dialog_titles.emplace_back(title);
    if (file_answers.empty()) return std::nullopt;
    auto answer = file_answers.front();
    file_answers.pop_front();
    return answer;
}

std::optional<std::filesystem::path> FakePlatform::pick_folder(std::string_view title) {
    folder_dialog_titles.emplace_back(title);
    if (folder_answers.empty()) return std::nullopt;
    auto answer = folder_answers.front();
    folder_answers.pop_front();
    return answer;
}

void FakePlatform::raise(LoopEvent event) { queue_->push(std::move(event)); }

void FakePlatform::icon_event(const IconEvent& event) {
    if (icon_handler_) icon_handler_(event);
}

void FakePlatform::choose_menu_item(const std::string& item_id) {
    if (menu_handler_) menu_handler_(item_id);
}

void FakePlatform::page_posts(WindowId id, std::string text) {
    auto w = window(id);
    // The record outlives its window and still holds the callback, so a destroyed window has to be
    // ruled out here: what the callback refers to may be gone.
    if (w && !w->destroyed && w->spec.on_message) w->spec.on_message(std::move(text));
}

// Hands over the waiting events without passing them to a handler, leaving the queue empty.
std::vector<LoopEvent> FakePlatform::take_queued() {
    std::vector<LoopEvent> out;
    while (auto e = queue_->pop()) out.push_back(std::move(*e));
    return out;
}

std::size_t FakePlatform::queued() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->events.size();
}

// Flag and clearing share one lock, so a post from another thread either lands before and is
// dropped, or comes after and returns false. Calling it again does no harm, as the destructor does
// after run().
void FakePlatform::end_loop() {
    std::lock_guard lock(queue_->mutex);
    queue_->ended = true;
    queue_->events.clear();
}

// Finds records of destroyed windows too; callers that care check `destroyed`.
std::shared_ptr<FakeWindowRecord> FakePlatform::window(WindowId id) const {
    for (const auto& w : windows)
        if (w->id == id) return w;
    return nullptr;
}

}  // namespace veltrani::ui
