// The GTK backend's web window on a real (virtual) display: it carries the
// icon it was made with, and its page is the program's own text and stays it. A right click opens no menu, and nothing
// navigates the page away: not a script, a link, a reload, a new window, nor
// a load of a file such as a drop asks for.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <string>
#include <vector>

#include "veltrani/testing/temp_dir.hpp"
#include "veltrani/ui/gtk.hpp"
#include "xvfb_support.hpp"

namespace {

using namespace veltrani;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Page test";

GtkWindow* toplevel_titled(const char* title) {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        const gchar* t = gtk_window_get_title(GTK_WINDOW(w->data));
        if (t && std::string(t) == title) found = GTK_WINDOW(w->data);
    }
    g_list_free(windows);
    return found;
}

// A shown pop-up window: what a context menu opens.
bool popup_shown() {
    bool shown = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (gtk_window_get_window_type(GTK_WINDOW(w->data)) == GTK_WINDOW_POPUP && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            shown = true;
    g_list_free(windows);
    return shown;
}

TEST(GtkWebWindow, CarriesItsIconAndItsPageHasNoMenuAndIsNeverNavigatedAway) {
    if (auto missing = xvfb_test::missing_tools({"Xvfb", "xdotool"}); !missing.empty())
        GTEST_SKIP() << "no display stack for the GTK backend (missing: " << missing << ")";
    veltrani::testing::TempDir dir;
    xvfb_test::Display display(dir.path());
    ASSERT_TRUE(display.ok()) << display.why();

    // Where a navigation would land: a page that says so through the bridge,
    // which every top frame gets.
    const auto away = dir.path() / "away.html";
    std::ofstream(away) << "<!doctype html><body><script>window.ipc.postMessage('away')</script></body>";
    gchar* away_uri_c = g_filename_to_uri(away.c_str(), nullptr, nullptr);
    const std::string away_uri = away_uri_c;
    g_free(away_uri_c);

    int argc = 1;
    char arg0[] = "gtk_web_window_test";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    auto made = ui::make_gtk_platform(argc, argv);
    ASSERT_TRUE(made) << made.error();
    ui::Platform& platform = **made;

    std::vector<std::string> messages;
    auto icon = platform.icon_from_rgba(ui::RgbaImage{std::vector<std::uint8_t>(3 * 2 * 4, 200), 3, 2});
    ASSERT_TRUE(icon) << icon.error();
    ui::WindowSpec spec;
    spec.icon = icon->get();
    spec.title = kTitle;
    spec.inner_width = 400;
    spec.inner_height = 300;
    spec.visible = true;
    spec.html = "<!doctype html><body data-mark='own' style='margin:0;height:100vh'>"
                "<a id='link' href='" + away_uri + "' style='display:block;height:100%'>a link</a>"
                "<script>window.ipc.postMessage('page '+document.body.dataset.mark)</script></body>";
    spec.on_message = [&](std::string m) { messages.push_back(std::move(m)); };
    auto window = platform.create_window(std::move(spec));
    ASSERT_TRUE(window) << window.error();
    icon->reset();  // the window keeps a copy of its own
    {
        GtkWindow* made = toplevel_titled(kTitle);
        ASSERT_NE(made, nullptr);
        GdkPixbuf* shown_icon = gtk_window_get_icon(made);
        ASSERT_NE(shown_icon, nullptr) << "the window has no icon";
        EXPECT_EQ(gdk_pixbuf_get_width(shown_icon), 3);
        EXPECT_EQ(gdk_pixbuf_get_height(shown_icon), 2);
    }

    enum class Step { Loading, MenuShown, Navigated, Done } step = Step::Loading;
    bool menu_seen = false;
    std::chrono::steady_clock::time_point step_at{};
    const auto start = std::chrono::steady_clock::now();
    const int code = platform.run([&](ui::LoopEvent& event, ui::ControlFlow& flow) {
        if (!std::holds_alternative<ui::WakeUp>(event)) return;
        const auto now = std::chrono::steady_clock::now();
        flow.wait_until(now + 100ms);
        if (now - start > 30s) return flow.exit(1);
        switch (step) {
        case Step::Loading:
            if (messages.empty()) return;
            // A right click on the page (on its link, where a browser offers
            // the most).
            xvfb_test::x_command(display.name(), std::string("xdotool search --sync --onlyvisible --name '^") + kTitle +
                                                     "$' mousemove --window %1 200 150 click 3");
            step = Step::MenuShown;
            step_at = now;
            return;
        case Step::MenuShown:
            if (now - step_at < 800ms) return;
            menu_seen = popup_shown();
            if (menu_seen) xvfb_test::x_command(display.name(), "xdotool key Escape");
            // Every way away from the page.
            (*window)->evaluate_script("location.href='" + away_uri + "'");
            (*window)->evaluate_script("document.getElementById('link').click()");
            (*window)->evaluate_script("location.reload()");
            (*window)->evaluate_script("window.open('" + away_uri + "')");
            // A dropped file makes the web view load it, as this does.
            if (GtkWindow* w = toplevel_titled(kTitle))
                webkit_web_view_load_uri(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w))), away_uri.c_str());
            xvfb_test::x_command(display.name(), std::string("xdotool search --onlyvisible --name '^") + kTitle +
                                                     "$' mousemove --window %1 200 150 click 1");
            step = Step::Navigated;
            step_at = now;
            return;
        case Step::Navigated:
            if (now - step_at < 2000ms) return;
            (*window)->evaluate_script("window.ipc.postMessage('still '+document.body.dataset.mark)");
            step = Step::Done;
            return;
        case Step::Done:
            if (messages.size() > 1 && messages.back().rfind("still", 0) == 0) return flow.exit(0);
            return;
        }
    });
    window->reset();

    EXPECT_EQ(code, 0) << "the page stopped answering";
    EXPECT_FALSE(menu_seen) << "a right click opened the web engine's menu";
    EXPECT_EQ(messages, (std::vector<std::string>{"page own", "still own"}));
}

// The import's file dialog offers the downloads in whatever letter case
// they were saved; GTK's own matching is the judge.
TEST(GtkFileFilter, ExtensionsMatchInAnyLetterCase) {
    GtkFileFilter* filter = gtk_file_filter_new();
    g_object_ref_sink(filter);
    for (const char* ext : {"xip", "pkg", "dmg"}) gtk_file_filter_add_pattern(filter, ui::file_filter_pattern(ext).c_str());
    auto shown = [&](const char* name) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        return gtk_file_filter_filter(filter, &info) == TRUE;
    };
    for (const char* name : {"Xcode_16.xip", "Xcode_16.XIP", "Xcode_16.Xip", "Xcode 16.1.beta.xIP", "Core.PKG", "a.Dmg"})
        EXPECT_TRUE(shown(name)) << name;
    for (const char* name : {"Xcode_16.zip", "Xcode_16.xips", "xip", "Xcode_16.xi", "Xcode_16.xip.part", "a.dm g"})
        EXPECT_FALSE(shown(name)) << name;
    g_object_unref(filter);
    EXPECT_EQ(ui::file_filter_pattern("x*1"), "*.[xX]\\*1");
}

}  // namespace
