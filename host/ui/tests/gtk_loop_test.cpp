// The GTK backend's loop on a real (virtual) display: posts from other
// threads arrive in order, and while a modal box runs its own loop nothing
// reaches the handler, which is therefore never entered twice.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "veltrani/testing/temp_dir.hpp"
#include "veltrani/ui/gtk.hpp"
#include "xvfb_support.hpp"

namespace {

using namespace veltrani;
using namespace std::chrono_literals;

// The handler casts posted events to this type unchecked, so nothing else may be posted in this
// test.
struct Named final : ui::Posted {
    explicit Named(std::string n) : name(std::move(n)) {}
    std::string name;
};

// Closes every open message box, as a user pressing OK would.
gboolean close_boxes(gpointer) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
    g_list_free(windows);
    // Removes the timer source, so the boxes are closed once per g_timeout_add.
    return G_SOURCE_REMOVE;
}

TEST(GtkLoop, EventsWaitForAModalBoxAndTheHandlerIsNeverReentered) {
    // Missing tools skip the test, while a display that does not start fails it.
    if (auto missing = xvfb_test::missing_tools({"Xvfb", "xdotool"}); !missing.empty())
        GTEST_SKIP() << "no display stack for the GTK backend (missing: " << missing << ")";
    veltrani::testing::TempDir dir;
    // Declared before the platform, so it is destroyed after it and the display outlasts its user.
    xvfb_test::Display display(dir.path());
    ASSERT_TRUE(display.ok()) << display.why();

    // GTK may remove arguments it recognises, hence a changeable count and a null-ended array that
    // live as long as the platform.
    int argc = 1;
    char arg0[] = "gtk_loop_test";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    auto made = ui::make_gtk_platform(argc, argv);
    ASSERT_TRUE(made) << made.error();
    ui::Platform& platform = **made;
    ui::Proxy proxy = platform.proxy();

    std::vector<std::string> seen;
    int depth = 0;
    int max_depth = 0;
    bool in_box = false;
    int wakeups_in_box = 0;
    int wakeups = 0;
    // Lives outside the handler because the second thread may still be running when the event that
    // started it has been handled.
    std::thread poster;

    const int code = platform.run([&](ui::LoopEvent& event, ui::ControlFlow& flow) {
        ++depth;
        max_depth = std::max(max_depth, depth);
        // Asks for a wake-up every 20 ms, so about twenty would fall due during the 400 ms box.
        // That gives the check for none inside it something to catch.
        flow.wait_until(std::chrono::steady_clock::now() + 20ms);
        if (std::holds_alternative<ui::WakeUp>(event)) {
            ++wakeups;
            if (in_box) ++wakeups_in_box;
            if (wakeups == 1)
                poster = std::thread([proxy] { (void)proxy.post(std::make_unique<Named>("open-box")); });
        } else if (auto* user = std::get_if<ui::UserEvent>(&event)) {
            const std::string name = static_cast<Named*>(user->posted.get())->name;
            seen.push_back(name);
            if (name == "open-box") {
                // Assigning to a thread that is still joinable ends the process, so the first one
                // is joined before it is replaced.
                poster.join();
                // Posted while the box is open, from another thread and from this one.
                poster = std::thread([proxy] {
                    (void)proxy.post(std::make_unique<Named>("b"));
                    (void)proxy.post(std::make_unique<Named>("c"));
                });
                // Must be armed before message_box, which blocks until the box closes; the box's
                // own loop runs the timer. The delay leaves the thread time to post "b" and "c"
                // while the box is open.
                g_timeout_add(400, close_boxes, nullptr);
                in_box = true;
                platform.message_box("Modal test", "Close me", ui::BoxIcon::Information);
                in_box = false;
                seen.push_back("box-closed");
            } else if (name == "c") {
                // Has to follow the wait_until above, which clears the exit code.
                flow.exit(7);
            }
        }
        --depth;
    });
    // Needed also when the loop ends early: destroying a joinable thread would end the process
    // before the checks could report.
    if (poster.joinable()) poster.join();

    EXPECT_EQ(code, 7);
    EXPECT_EQ(max_depth, 1);
    EXPECT_EQ(wakeups_in_box, 0);
    // "box-closed" ahead of "b" shows that both posts waited for the box, and "b" before "c" that
    // their order was kept.
    EXPECT_EQ(seen, (std::vector<std::string>{"open-box", "box-closed", "b", "c"}));
    // The loop has ended: posts now fail.
    EXPECT_FALSE(proxy.post(std::make_unique<Named>("late")));
}

TEST(GtkLoop, TheTimerWakesTheLoopAtTheAskedInstant) {
    if (auto missing = xvfb_test::missing_tools({"Xvfb", "xdotool"}); !missing.empty())
        GTEST_SKIP() << "no display stack for the GTK backend (missing: " << missing << ")";
    veltrani::testing::TempDir dir;
    xvfb_test::Display display(dir.path());
    ASSERT_TRUE(display.ok()) << display.why();
    int argc = 1;
    char arg0[] = "gtk_loop_test";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    auto made = ui::make_gtk_platform(argc, argv);
    ASSERT_TRUE(made) << made.error();

    std::vector<std::chrono::steady_clock::time_point> ticks;
    const auto start = std::chrono::steady_clock::now();
    (*made)->run([&](ui::LoopEvent& event, ui::ControlFlow& flow) {
        // Other events are left out, so the gaps measured are between wake-ups alone.
        if (!std::holds_alternative<ui::WakeUp>(event)) return;
        ticks.push_back(std::chrono::steady_clock::now());
        // Four ticks give three timed gaps; the first tick comes from the loop starting, not from
        // a timer.
        if (ticks.size() == 4) return flow.exit(0);
        flow.wait_until(ticks.back() + 150ms);
    });
    // Stops the test here on a wrong count, before ticks[0] is read.
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_LT(ticks[0] - start, 500ms);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        // Allows 5 ms below the 150 asked for timer rounding; the wide upper bound leaves room for
        // a busy machine.
        EXPECT_GE(ticks[i] - ticks[i - 1], 145ms);
        EXPECT_LT(ticks[i] - ticks[i - 1], 600ms);
    }
}

}  // namespace
