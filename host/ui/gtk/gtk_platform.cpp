// The GTK backend. Every window-system signal and every post from another
// thread lands in one queue; one dispatcher hands the queue to the loop's
// handler, never while a modal box runs its own nested loop and never
// re-entrantly, so the handler sees one event at a time in arrival order.
// GtkStatusIcon is deprecated in GTK 3 but is still the one icon in the
// notification area that every X11 tray host shows.
#define GDK_DISABLE_DEPRECATION_WARNINGS 1
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "veltrani/ui/gtk.hpp"

namespace veltrani::ui {

namespace {

// Runs the program's tray icon, menus, dialogs and web windows on GTK 3 and WebKitGTK. Window
// close and focus signals and posts from other threads go into a GtkQueue; an idle source on the
// loop's thread then calls GtkPlatform::dispatch, which feeds the LoopHandler. Icon clicks, menu
// choices and page messages skip the queue and call their callbacks straight from the GTK signal.
// The icon, menu and window objects hold a plain pointer to the platform, so it must outlive them.
// Apart from posting through a proxy, everything belongs on the loop's thread.
class GtkPlatform;

// Shared between GtkPlatform, its proxies and any pending idle source, so a worker may still post
// after the platform is gone: it finds `ended` set and gets false. `mutex` guards `events` and
// `ended`.
struct GtkQueue final : ProxyTarget {
    std::mutex mutex;
    std::deque<LoopEvent> events;
    bool ended = false;
    // True from the moment an idle source is added until dispatch() starts, so a burst of 100
    // posts before that adds one source, not 100.
    std::atomic<bool> wake_scheduled{false};
    GtkPlatform* owner = nullptr;  // touched on the loop's thread only

    bool post(std::unique_ptr<Posted> event) override;
    void push(LoopEvent event) {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            events.push_back(std::move(event));
        }
        schedule();
    }
    // Hands out one event and lets the lock go before it is handled. The handler may then raise
    // events itself, which would deadlock on this non-recursive mutex if it were still held.
    std::optional<LoopEvent> pop() {
        std::lock_guard lock(mutex);
        if (events.empty()) return std::nullopt;
        LoopEvent e = std::move(events.front());
        events.pop_front();
        return e;
    }
    // Safe from any thread: g_idle_add takes the default context's lock.
    void schedule();
};

// Holds the queue of the GtkPlatform made last. schedule() has only `this`, and needs an owning
// pointer to give to the idle source.
std::shared_ptr<GtkQueue>& queue_handle() {
    static std::shared_ptr<GtkQueue> q;
    return q;
}

gboolean on_dispatch(gpointer);

void GtkQueue::schedule() {
    // exchange returns the old value: whoever finds it already true leaves, since a source that
    // has not run yet will also pick up this event.
    if (wake_scheduled.exchange(true)) return;
    // The idle source keeps the queue alive until it has run.
    auto* keep = new std::shared_ptr<GtkQueue>(queue_handle());
    // The destroy callback frees the heap-held pointer when GLib drops the source, whether it ran
    // or not. The priority is the default one, above that of ordinary idle work, so redrawing
    // cannot starve events.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_dispatch, keep,
                    [](gpointer p) { delete static_cast<std::shared_ptr<GtkQueue>*>(p); });
}

bool GtkQueue::post(std::unique_ptr<Posted> event) {
    {
        std::lock_guard lock(mutex);
        // Checked under the same lock that sets it, so an event is either queued before the end or
        // refused; a refused one is destroyed on the posting thread.
        if (ended) return false;
        events.emplace_back(UserEvent{std::move(event)});
    }
    schedule();
    return true;
}

class GtkIconImage final : public IconImage {
public:
    // Takes over the caller's reference; the destructor gives it back. Icons and windows made from
    // the pixbuf take references of their own, so an IconImage may go before them.
    explicit GtkIconImage(GdkPixbuf* p) : pixbuf(p) {}
    ~GtkIconImage() override { g_object_unref(pixbuf); }
    GdkPixbuf* pixbuf;
};

struct MenuItemData {
    GtkPlatform* platform;
    std::string id;
};

class GtkMenuImpl final : public Menu {
public:
    explicit GtkMenuImpl(GtkPlatform* platform) : platform_(platform), menu_(gtk_menu_new()) { g_object_ref_sink(menu_); }
    ~GtkMenuImpl() override { g_object_unref(menu_); }
    veltrani::Result<std::string, UiError> append_item(std::string_view label) override;
    GtkWidget* widget() const { return menu_; }

private:
    GtkPlatform* platform_;
    GtkWidget* menu_;
    // Owned through pointers so that the addresses given to GTK stay the same when the vector
    // grows. The destructor's body lets go of the menu before these are freed.
    std::vector<std::unique_ptr<MenuItemData>> items_;
};

class GtkTrayIconImpl;
class GtkWebWindow;

class GtkPlatform final : public Platform {
public:
    GtkPlatform() : queue_(std::make_shared<GtkQueue>()) {
        // The plain back pointer is what on_dispatch checks: the destructor clears it, so a source
        // still pending then finds null and does nothing.
        queue_->owner = this;
        queue_handle() = queue_;
    }
    ~GtkPlatform() override {
        {
            std::lock_guard lock(queue_->mutex);
            // Proxies may outlive this object, so the queue is closed rather than left to fill
            // with events nobody takes.
            queue_->ended = true;
            queue_->events.clear();
        }
        queue_->owner = nullptr;
        if (timer_) g_source_remove(timer_);
    }

    Proxy proxy() override { return Proxy(queue_); }

    int run(LoopHandler handler) override {
        handler_ = std::move(handler);
        // Gives the handler its first batch, which begins with a WakeUp, as soon as the loop
        // turns, even with nothing queued.
        queue_->schedule();
        gtk_main();
        {
            std::lock_guard lock(queue_->mutex);
            queue_->ended = true;
            queue_->events.clear();
        }
        return exit_code_.value_or(0);
    }

    void dispatch() {
        // Cleared before the queue is read: an event pushed from now on is either popped below or
        // adds a new source. Cleared afterwards, one pushed in between could sit there with no
        // wake-up.
        queue_->wake_scheduled = false;
        // A call refused here is not remembered, as the flag is already clear; modal() schedules
        // again when the box closes.
        if (!handler_ || modal_depth_ > 0 || dispatching_ || exit_code_) return;
        dispatching_ = true;
        ControlFlow flow;
        flow.wake_at = wake_at_;
        // Every batch opens with a WakeUp, whatever caused it, so the handler can compare the time
        // with its deadlines before the queued events.
        LoopEvent wake = WakeUp{};
        handler_(wake, flow);
        while (!flow.exit_code && modal_depth_ == 0) {
            auto event = queue_->pop();
            if (!event) break;
            handler_(*event, flow);
        }
        dispatching_ = false;
        if (flow.exit_code) {
            exit_code_ = flow.exit_code;
            {
                std::lock_guard lock(queue_->mutex);
                queue_->ended = true;
                queue_->events.clear();
            }
            // The depth is 0 here, as it was on entry, so the loop that ends is run()'s own and
            // not that of a box.
            gtk_main_quit();
            return;
        }
        // A time that is already past gives a timer of 0 ms, so a handler must replace or clear a
        // time it has served, or it is called again at once.
        wake_at_ = flow.wake_at;
        arm_timer();
        // A box opened by the handler ends the batch early, and a wake-up
        // refused while the handler ran is not repeated: what is left gets a
        // batch of its own.
        bool left;
        {
            std::lock_guard lock(queue_->mutex);
            left = !queue_->events.empty();
        }
        if (left) queue_->schedule();
    }

    void arm_timer() {
        if (timer_) g_source_remove(timer_);
        timer_ = 0;
        if (!wake_at_) return;
        const auto left = *wake_at_ - std::chrono::steady_clock::now();
        // Rounded up, so the timer does not fire before the wanted time: 0.2 ms left becomes 1 ms.
        // A negative rest becomes 0.
        const auto ms = std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
        // Waits are cut to one minute. With 90 s left the timer fires after 60 s, the handler gets
        // an early WakeUp, and arm_timer then sets the remaining 30 s; so a WakeUp does not mean
        // the time has come.
        timer_ = g_timeout_add(static_cast<guint>(std::min<std::int64_t>(ms, 60'000)),
                               [](gpointer self) -> gboolean {
                                   auto* p = static_cast<GtkPlatform*>(self);
                                   // The source is removed by the return value below; with the id
                                   // kept, arm_timer would try to remove it a second time.
                                   p->timer_ = 0;
                                   p->queue_->schedule();
                                   return G_SOURCE_REMOVE;
                               },
                               this);
    }

    void set_icon_handler(std::function<void(const IconEvent&)> handler) override { icon_handler_ = std::move(handler); }
    void set_menu_handler(std::function<void(const std::string&)> handler) override { menu_handler_ = std::move(handler); }

    veltrani::Result<std::unique_ptr<IconImage>, UiError> icon_from_rgba(const RgbaImage& image) override {
        // Both sides are limited to 4096, which keeps width * 4 well inside an int. The product is
        // taken in size_t; a 32 by 32 image needs exactly 4096 bytes.
        if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
            image.pixels.size() != std::size_t{image.width} * image.height * 4)
            return veltrani::err(UiError("the icon's pixels do not match its size"));
        // g_bytes_new copies the pixels, so `image` may go away after the call; the pixbuf then
        // holds its own reference to the copy.
        GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                      static_cast<int>(image.height), static_cast<int>(image.width * 4));
        g_bytes_unref(bytes);
        if (!pixbuf) return veltrani::err(UiError("could not make the icon image"));
        return std::unique_ptr<IconImage>(std::make_unique<GtkIconImage>(pixbuf));
    }

    veltrani::Result<std::unique_ptr<Menu>, UiError> create_menu() override {
        return std::unique_ptr<Menu>(std::make_unique<GtkMenuImpl>(this));
    }

    veltrani::Result<std::unique_ptr<TrayIcon>, UiError> create_tray_icon(std::unique_ptr<Menu> menu,
                                                                         const TrayIconSpec& spec) override;
    veltrani::Result<std::unique_ptr<WebWindow>, UiError> create_window(WindowSpec spec) override;

    void message_box(std::string_view title, std::string_view text, BoxIcon icon) override {
        const GtkMessageType type = icon == BoxIcon::Error     ? GTK_MESSAGE_ERROR
                                    : icon == BoxIcon::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
        run_box(title, text, type, GTK_BUTTONS_OK, GTK_RESPONSE_OK);
    }

    bool ok_cancel(std::string_view title, std::string_view text) override {
        // Closing the box or pressing Escape gives another response than OK, so it counts as a
        // refusal. Cancel is the default, so Enter alone does not confirm.
        return run_box(title, text, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL, GTK_RESPONSE_CANCEL) == GTK_RESPONSE_OK;
    }

    std::optional<std::filesystem::path> pick_file(std::string_view title, const std::vector<FileFilter>& filters) override {
        return run_chooser(title, GTK_FILE_CHOOSER_ACTION_OPEN, filters);
    }
    std::optional<std::filesystem::path> pick_folder(std::string_view title) override {
        return run_chooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {});
    }

    void raise(LoopEvent event) { queue_->push(std::move(event)); }
    void icon_event(const IconEvent& e) {
        if (icon_handler_) icon_handler_(e);
    }
    void menu_chosen(const std::string& id) {
        if (menu_handler_) menu_handler_(id);
    }
    // One counter for all menus of the platform, so a chosen id names one item without saying
    // which menu: menu-item-0, menu-item-1 and so on.
    std::string next_item_id() { return "menu-item-" + std::to_string(next_item_++); }
    WindowId next_window_id() { return next_window_++; }

private:
    int run_box(std::string_view title, std::string_view text, GtkMessageType type, GtkButtonsType buttons,
                int default_response) {
        const std::string t(text);
        // The text goes in through "%s", so a percent sign in it is shown and not read as a
        // format.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", t.c_str());
        const std::string ti(title);
        gtk_window_set_title(GTK_WINDOW(dialog), ti.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_response);
        const int response = modal([&] { return gtk_dialog_run(GTK_DIALOG(dialog)); });
        gtk_widget_destroy(dialog);
        return response;
    }

    std::optional<std::filesystem::path> run_chooser(std::string_view title, GtkFileChooserAction action,
                                                     const std::vector<FileFilter>& filters) {
        const std::string ti(title);
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(ti.c_str(), nullptr, action, nullptr, nullptr);
        for (const auto& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, file_filter_pattern(ext).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
        }
        const int response = modal([&] { return gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)); });
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
                chosen = std::filesystem::path(name);  // native path: GLib hands file names over in their own encoding
                g_free(name);
            }
        }
        g_object_unref(chooser);
        return chosen;
    }

    // Wraps each nested GTK loop. The depth is a count and not a flag because a callback that runs
    // inside one box may open another; only the outermost return schedules the queue again. `run`
    // must return normally, since the depth is lowered only after it.
    template <class F>
    int modal(F&& run) {
        ++modal_depth_;
        const int response = run();
        --modal_depth_;
        // What queued meanwhile is handled now, after the box.
        if (modal_depth_ == 0) queue_->schedule();
        return response;
    }

    std::shared_ptr<GtkQueue> queue_;
    LoopHandler handler_;
    std::function<void(const IconEvent&)> icon_handler_;
    std::function<void(const std::string&)> menu_handler_;
    std::optional<Instant> wake_at_;
    std::optional<int> exit_code_;
    guint timer_ = 0;
    int modal_depth_ = 0;
    bool dispatching_ = false;
    int next_item_ = 0;
    WindowId next_window_ = 1;
};

gboolean on_dispatch(gpointer data) {
    auto& q = *static_cast<std::shared_ptr<GtkQueue>*>(data);
    if (q->owner) q->owner->dispatch();
    return G_SOURCE_REMOVE;
}

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<MenuItemData*>(data);
    item->platform->menu_chosen(item->id);
}

veltrani::Result<std::string, UiError> GtkMenuImpl::append_item(std::string_view label) {
    const std::string text(label);
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    if (!item) return veltrani::err(UiError("could not make a menu item"));
    auto data = std::make_unique<MenuItemData>(MenuItemData{platform_, platform_->next_item_id()});
    g_signal_connect(item, "activate", G_CALLBACK(on_menu_item_activate), data.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    gtk_widget_show(item);
    std::string id = data->id;
    items_.push_back(std::move(data));
    return id;
}

class GtkTrayIconImpl final : public TrayIcon {
public:
    GtkTrayIconImpl(GtkPlatform* platform, std::unique_ptr<Menu> menu, const TrayIconSpec& spec)
        : platform_(platform), menu_(std::move(menu)), menu_on_left_(spec.menu_on_left_click) {
        const auto* image = dynamic_cast<const GtkIconImage*>(spec.image);
        icon_ = image ? gtk_status_icon_new_from_pixbuf(image->pixbuf) : gtk_status_icon_new();
        gtk_status_icon_set_title(icon_, "Veltrani GPS");
        gtk_status_icon_set_name(icon_, "veltrani-gps-tray");
        const std::string tip = spec.tooltip;
        gtk_status_icon_set_tooltip_text(icon_, tip.c_str());
        g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
        g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
        gtk_status_icon_set_visible(icon_, TRUE);
    }
    ~GtkTrayIconImpl() override {
        gtk_status_icon_set_visible(icon_, FALSE);
        // Disconnected before the reference is dropped: if something else still holds the icon,
        // its clicks must not reach a destroyed object.
        g_signal_handlers_disconnect_by_data(icon_, this);
        g_object_unref(icon_);
    }

    veltrani::Result<void, UiError> set_image(const IconImage& image) override {
        const auto* gtk_image = dynamic_cast<const GtkIconImage*>(&image);
        if (!gtk_image) return veltrani::err(UiError("not an image of this window system"));
        gtk_status_icon_set_from_pixbuf(icon_, gtk_image->pixbuf);
        return {};
    }
    veltrani::Result<void, UiError> set_tooltip(std::string_view text) override {
        const std::string tip(text);
        gtk_status_icon_set_tooltip_text(icon_, tip.c_str());
        return {};
    }
    std::string id() const override { return "veltrani-gps-tray"; }

private:
    static gboolean on_button(GtkStatusIcon* status_icon, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<GtkTrayIconImpl*>(data);
        IconEvent e;
        e.icon_id = self->id();
        // GDK reports logical pixels and the program works in physical ones: at scale 2, x_root
        // 100.5 becomes 201.
        const double scale = self->scale();
        e.cursor = Position{event->x_root * scale, event->y_root * scale};
        GdkRectangle area{};
        GtkOrientation orientation{};
        bool placed = gtk_status_icon_get_geometry(status_icon, nullptr, &area, &orientation);
        // A tray that has just resized the icon's window can leave the icon's
        // own geometry at its first 1x1 size for a moment: the window the
        // click landed in is where the icon really is.
        if ((!placed || area.width <= 1 || area.height <= 1) && event->window) {
            // Both the origin and the size are again logical, and are scaled together with the
            // rest below. If this window is also no bigger than 1x1, e.rect keeps its initial
            // value.
            gdk_window_get_origin(event->window, &area.x, &area.y);
            area.width = gdk_window_get_width(event->window);
            area.height = gdk_window_get_height(event->window);
            placed = area.width > 1 && area.height > 1;
        }
        if (placed)
            e.rect = Rect{static_cast<std::int32_t>(std::lround(area.x * scale)),
                          static_cast<std::int32_t>(std::lround(area.y * scale)),
                          static_cast<std::uint32_t>(std::lround(std::max(0, area.width) * scale)),
                          static_cast<std::uint32_t>(std::lround(std::max(0, area.height) * scale))};
        e.button = event->button == 3 ? MouseButton::Right : event->button == 2 ? MouseButton::Middle : MouseButton::Left;
        // GDK sends the double click in addition to the single presses, so the handler sees a
        // Click for each press as well. The triple press adds nothing the plain presses have not
        // said and is dropped.
        if (event->type == GDK_2BUTTON_PRESS) {
            e.kind = IconEventKind::DoubleClick;
        } else if (event->type == GDK_3BUTTON_PRESS) {
            return TRUE;
        } else {
            e.kind = IconEventKind::Click;
            e.state = event->type == GDK_BUTTON_PRESS ? ButtonState::Pressed : ButtonState::Released;
        }
        // The handler must leave this icon alive, since its menu is still read below.
        self->platform_->icon_event(e);
        // The menu opens on the right button's release (and on the left one's
        // only when asked to).
        const bool release = event->type == GDK_BUTTON_RELEASE;
        if (release && (e.button == MouseButton::Right || (self->menu_on_left_ && e.button == MouseButton::Left))) {
            if (auto* menu = dynamic_cast<GtkMenuImpl*>(self->menu_.get()))
                gtk_menu_popup_at_pointer(GTK_MENU(menu->widget()), reinterpret_cast<GdkEvent*>(event));
        }
        return TRUE;
    }

    double scale() const {
        GdkScreen* screen = gtk_status_icon_get_screen(icon_);
        GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
        return root ? gdk_window_get_scale_factor(root) : 1.0;
    }

    GtkPlatform* platform_;
    std::unique_ptr<Menu> menu_;
    bool menu_on_left_;
    GtkStatusIcon* icon_ = nullptr;
};

veltrani::Result<std::unique_ptr<TrayIcon>, UiError> GtkPlatform::create_tray_icon(std::unique_ptr<Menu> menu,
                                                                                  const TrayIconSpec& spec) {
    // Checked here so that on_button can count on the menu being a GtkMenuImpl; a null menu is
    // refused too. Either way the menu, passed by value, is destroyed with the error.
    if (!dynamic_cast<GtkMenuImpl*>(menu.get())) return veltrani::err(UiError("not a menu of this window system"));
    return std::unique_ptr<TrayIcon>(std::make_unique<GtkTrayIconImpl>(this, std::move(menu), spec));
}

// Before the page's own scripts: a frozen, read-only window.ipc whose one
// operation hands a text to the program.
constexpr const char* kBridgeScript =
    "(function(){var h=window.webkit.messageHandlers.veltrani;"
    "Object.defineProperty(window,'ipc',{value:Object.freeze({postMessage:function(m){h.postMessage(String(m));}}),"
    "writable:false,configurable:false,enumerable:false});})();";

// Test-only: with VELTRANI_TRAY_PAGE_PROBE=1 in the environment (read once),
// every script the program evaluates in a page is followed by a probe that
// writes the page's height, its visible text and its buttons' labels and
// places to
// standard error, one line per probe. Off otherwise: nothing of a page ever
// leaves it on its own.
bool page_probe_enabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("VELTRANI_TRAY_PAGE_PROBE");
        // Only the exact value "1" counts; "true" or "yes" leaves the probe off.
        return value && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

// x and y are the middle of each visible button within the page's view, so a test can click there:
// left 100 and width 60 give 130. JSON.stringify escapes the line breaks in `text`, which keeps
// the report on one line.
constexpr const char* kPageProbeScript =
    "JSON.stringify({height:Math.ceil(Math.max(document.body.scrollHeight,document.body.getBoundingClientRect().height)),"
    "text:(function(){var w=document.createTreeWalker(document.body,NodeFilter.SHOW_TEXT),t=[],n;"
    "while((n=w.nextNode())){var p=n.parentElement;if(!p||p.closest('script,style,[hidden]'))continue;"
    "var s=n.nodeValue.trim();if(s)t.push(s);}return t.join('\\n');})(),buttons:Array.from(document.querySelectorAll('button'))"
    ".filter(function(b){return b.offsetParent!==null;}).map(function(b){var r=b.getBoundingClientRect();"
    "return {id:b.id,label:b.getAttribute('aria-label')||b.textContent.trim(),disabled:b.disabled,"
    "x:Math.round(r.left+r.width/2),y:Math.round(r.top+r.height/2)};})})";

void on_page_probe(GObject* view, GAsyncResult* result, gpointer data) {
    // The id itself travels in the pointer, not an address, so the report can still be written
    // when the window object is gone by then.
    const auto window_id = static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(data));
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (!value) return;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        const std::string line = "veltrani-gps-tray: page probe " + std::to_string(window_id) + ": " + (text ? text : "") + "\n";
        g_free(text);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    g_object_unref(value);
}

class GtkWebWindow final : public WebWindow {
public:
    GtkWebWindow(GtkPlatform* platform, WindowSpec spec) : platform_(platform), id_(platform->next_window_id()),
                                                           on_message_(std::move(spec.on_message)) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // GTK keeps a reference of its own to a top-level window until it is destroyed; this one
        // keeps the pointer valid until our destructor is done.
        g_object_ref_sink(window_);
        gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
        // The spec is in physical pixels and GTK wants logical ones: 800 at scale 2 is asked for
        // as 400.
        const int scale = std::max(1, gtk_widget_get_scale_factor(window_));
        gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(spec.inner_width) / scale,
                                    static_cast<int>(spec.inner_height) / scale);
        gtk_window_set_resizable(GTK_WINDOW(window_), spec.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window_), spec.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(window_), spec.always_on_top);
        if (!spec.decorations) gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
        if (const auto* icon = dynamic_cast<const GtkIconImage*>(spec.icon))
            gtk_window_set_icon(GTK_WINDOW(window_), icon->pixbuf);

        manager_ = webkit_user_content_manager_new();
        // Injected into the top frame only, at document start, so window.ipc is there before the
        // page's first script and absent from inner frames.
        WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager_, bridge);
        webkit_user_script_unref(bridge);
        // The name veltrani has to match in three places: here, in the registration below and in
        // kBridgeScript. Connecting first means that no message can arrive unheard.
        g_signal_connect(manager_, "script-message-received::veltrani", G_CALLBACK(on_script_message), this);
        webkit_user_content_manager_register_script_message_handler(manager_, "veltrani");
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager_));
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // The pages are the program's own text, not a browser: no context
        // menu (its Back, Forward and Reload would replace the page, and it
        // takes the focus, which hides the panel), and no navigation but the
        // one load below, whatever asks for it (a link, a script, a dropped
        // file or link, a key).
        g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));
        // Set before the load starts, because on_decide_policy refuses about:blank as well when it
        // is false, and the window would stay empty.
        own_load_pending_ = true;
        webkit_web_view_load_html(view_, spec.html.c_str(), nullptr);

        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
        g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
        if (spec.visible) gtk_widget_show(window_);
        lay_out_while_hidden();
    }
    ~GtkWebWindow() override {
        // Cut before the window is destroyed, since that can still emit signals such as focus-out
        // into an object half torn down. The context-menu handler was given no data and stays
        // connected; it touches no member.
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(manager_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
        g_object_unref(manager_);
    }

    WindowId id() const override { return id_; }
    void set_visible(bool visible) override {
        if (visible)
            gtk_widget_show(window_);
        else
            gtk_widget_hide(window_);
    }
    bool is_visible() const override { return gtk_widget_get_visible(window_); }
    bool is_minimized() const override {
        GdkWindow* w = gtk_widget_get_window(window_);
        return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
    }
    bool is_foreground() const override { return gtk_window_is_active(GTK_WINDOW(window_)); }
    void focus() override { gtk_window_present(GTK_WINDOW(window_)); }
    double scale_factor() const override { return std::max(1, gtk_widget_get_scale_factor(window_)); }
    void set_inner_size(std::uint32_t width, std::uint32_t height) override {
        const double s = scale_factor();
        // Limited to 1 to 16384 before GTK sees it: a page that reports height 0 still gets a
        // valid size, and a huge unsigned value does not overflow the int.
        const int w = std::max(1, static_cast<int>(std::min<double>(width / s, 16384)));
        const int h = std::max(1, static_cast<int>(std::min<double>(height / s, 16384)));
        gtk_window_resize(GTK_WINDOW(window_), w, h);
        lay_out_while_hidden();
    }
    veltrani::Result<void, UiError> set_outer_position(std::int32_t x, std::int32_t y) override {
        const double s = scale_factor();
        gtk_window_move(GTK_WINDOW(window_), static_cast<int>(x / s), static_cast<int>(y / s));
        return {};
    }
    void request_redraw() override { gtk_widget_queue_draw(window_); }
    std::optional<Rect> monitor_rect() const override {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkWindow* w = gtk_widget_get_window(window_);
        // A window that was never realized has no GdkWindow; the primary monitor stands in, and
        // the first one where no primary is set.
        GdkMonitor* monitor = w ? gdk_display_get_monitor_at_window(display, w) : gdk_display_get_primary_monitor(display);
        if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle g{};
        gdk_monitor_get_geometry(monitor, &g);
        const int s = gdk_monitor_get_scale_factor(monitor);
        return Rect{g.x * s, g.y * s, static_cast<std::uint32_t>(std::max(0, g.width * s)),
                    static_cast<std::uint32_t>(std::max(0, g.height * s))};
    }
    void evaluate_script(std::string_view script) override {
        // The length is passed because a string_view need not end in a null byte. No callback is
        // given, so a script that throws goes unnoticed here.
        webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        if (page_probe_enabled())
            webkit_web_view_evaluate_javascript(view_, kPageProbeScript, -1, nullptr, nullptr, nullptr, on_page_probe,
                                                reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id_)));
    }

private:
    // A hidden window's web view gets no size of its own, and its page would
    // lay out (and report its height) for a viewport of some other width.
    // It is given the window's inner size, as a shown window would give it.
    void lay_out_while_hidden() {
        if (gtk_widget_get_visible(window_)) return;
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        GtkRequisition minimum{};
        // GTK expects a widget's preferred size to be asked for before it is given one, and not to
        // be given less than its minimum.
        gtk_widget_get_preferred_size(GTK_WIDGET(view_), &minimum, nullptr);
        GtkAllocation area{0, 0, std::max(w, minimum.width), std::max(h, minimum.height)};
        gtk_widget_size_allocate(GTK_WIDGET(view_), &area);
    }

    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;  // handled: no menu
    }
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // The page's own text loads as about:blank, once.
            const bool own = self->own_load_pending_ && uri && std::strcmp(uri, "about:blank") == 0 &&
                             webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER;
            // Three things must hold: the own load is still pending, the address is about:blank,
            // and the kind is OTHER, which a followed link or a reload is not.
            if (own) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;  // the response to the one allowed load
    }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // From the commit on, the flag stays false, so even another about:blank is refused.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkWebWindow*>(data)->own_load_pending_ = false;
    }
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // The bridge turns everything into a string, but a page can also reach the WebKit handler
        // directly, so other kinds of value are dropped here.
        if (!value || !jsc_value_is_string(value) || !self->on_message_) return;
        gchar* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);
        self->on_message_(std::move(message));
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->platform_->raise(CloseRequested{self->id_});
        return TRUE;  // the program decides; the window stays
    }
    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->platform_->raise(FocusChanged{self->id_, true});
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* self = static_cast<GtkWebWindow*>(data);
        self->platform_->raise(FocusChanged{self->id_, false});
        return FALSE;
    }

    GtkPlatform* platform_;
    WindowId id_;
    std::function<void(std::string)> on_message_;
    GtkWidget* window_ = nullptr;
    WebKitUserContentManager* manager_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool own_load_pending_ = false;
};

veltrani::Result<std::unique_ptr<WebWindow>, UiError> GtkPlatform::create_window(WindowSpec spec) {
    return std::unique_ptr<WebWindow>(std::make_unique<GtkWebWindow>(this, std::move(spec)));
}

}  // namespace

// Builds a glob that ignores ASCII letter case, because GTK 3 matches patterns case-sensitively:
// "xip" becomes *.[xX][iI][pP] and "7z" becomes *.7[zZ]. An empty extension gives "*.", which
// matches only names ending in a dot.
std::string file_filter_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (const char c : extension) {
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower >= 'a' && lower <= 'z') {
            pattern += '[';
            pattern += lower;
            pattern += static_cast<char>(lower - 'a' + 'A');
            pattern += ']';
        } else {
            // These would act as wildcards or escapes; with the backslash they match themselves.
            if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
            pattern += c;
        }
    }
    return pattern;
}

veltrani::Result<std::unique_ptr<Platform>, UiError> make_gtk_platform(int& argc, char**& argv) {
    GError* error = nullptr;
    // Unlike gtk_init, this reports a display that cannot be opened instead of ending the process.
    // It also takes GTK's own options out of argc and argv, which is why they come by reference.
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
        std::string text = error && error->message ? error->message : "cannot open the display";
        if (error) g_error_free(error);
        return veltrani::err(UiError(text));
    }
    return std::unique_ptr<Platform>(std::make_unique<GtkPlatform>());
}

}  // namespace veltrani::ui
