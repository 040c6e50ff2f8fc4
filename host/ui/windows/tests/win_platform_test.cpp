// The Windows backend under wine: the loop's posts and wake-ups, the
// icon's tooltip and image, the menu's identifiers and the dialogs' filters.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "veltrani/ui/windows.hpp"
#include "win_internal.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltrani::ui;
using Clock = std::chrono::steady_clock;

// A posted event that carries its sender and position. The loop hands it back as a Posted, and the
// tests recover these numbers with dynamic_cast.
struct Numbered final : Posted {
    Numbered(int t, int n) : thread(t), seq(n) {}
    int thread;
    int seq;
};

// Returns null on failure. ASSERT macros can only be used in functions returning void, so this one
// records the failure with EXPECT and each caller stops on its own ASSERT_TRUE.
std::unique_ptr<Platform> open_platform() {
    WindowsPlatformOptions options;
    options.webview_data_dir = std::filesystem::temp_directory_path() / "veltrani-ui-windows-test";
    auto platform = make_windows_platform(options);
    EXPECT_TRUE(platform) << (platform ? "" : platform.error());
    return platform ? std::move(*platform) : nullptr;
}

// Four threads post 200 events each, and the loop ends itself at the 800th. Order is promised per
// thread only; how the threads interleave is left open.
TEST(WindowsLoop, PostsFromOtherThreadsArriveInOrderAndWakeTheLoop) {
    auto platform = open_platform();
    ASSERT_TRUE(platform);
    constexpr int kThreads = 4, kEach = 200;
    Proxy proxy = platform->proxy();
    std::vector<std::thread> posters;
    std::map<int, std::vector<int>> seen;
    int total = 0;
    bool started = false;
    const int code = platform->run([&](LoopEvent& event, ControlFlow& flow) {
        // The first wake-up comes without any post and starts the threads; `started` keeps later
        // wake-ups from starting them again.
        if (std::holds_alternative<WakeUp>(event) && !started) {
            started = true;
            // The loop sleeps with no instant to wake at: only the posts wake it.
            for (int t = 0; t < kThreads; ++t)
                posters.emplace_back([proxy, t] {
                    for (int n = 0; n < kEach; ++n) {
                        EXPECT_TRUE(proxy.post(std::make_unique<Numbered>(t, n)));
                        // Pauses after posts 0, 50, 100 and 150, which gives the loop a chance to
                        // run dry and fall asleep so that a later post has to wake it.
                        if (n % 50 == 0) std::this_thread::sleep_for(2ms);
                    }
                });
            return;
        }
        if (auto* user = std::get_if<UserEvent>(&event)) {
            auto* numbered = dynamic_cast<Numbered*>(user->posted.get());
            // Inside the lambda a failed ASSERT leaves only this callback, not the test.
            ASSERT_NE(numbered, nullptr);
            seen[numbered->thread].push_back(numbered->seq);
            if (++total == kThreads * kEach) flow.exit(7);
        }
    });
    // Joined before the checks: destroying a thread that is still joinable would end the whole
    // program.
    for (auto& t : posters) t.join();
    EXPECT_EQ(code, 7);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach)) << "thread " << t;
        for (int n = 0; n < kEach; ++n) ASSERT_EQ(seen[t][static_cast<std::size_t>(n)], n) << "thread " << t;
    }
    // After the loop has ended a post fails and drops its event.
    EXPECT_FALSE(proxy.post(std::make_unique<Numbered>(0, 0)));
}

// The instant is set once, at the first wake-up. The post at about 100 ms causes a second wake-up
// that sets nothing, so the third one at 400 ms only comes if the loop kept the instant.
TEST(WindowsLoop, TheWakeUpInstantIsKeptAcrossPosts) {
    auto platform = open_platform();
    ASSERT_TRUE(platform);
    Proxy proxy = platform->proxy();
    const auto start = Clock::now();
    const auto instant = start + 400ms;
    std::thread poster;
    // Tells the poster that the loop is over. Without it the thread would wait out its 300 steps
    // of 10 ms, and the join would take about three seconds.
    std::atomic<bool> ended{false};
    std::vector<Clock::duration> wake_ups;
    int posts = 0;
    const int code = platform->run([&](LoopEvent& event, ControlFlow& flow) {
        if (std::holds_alternative<WakeUp>(event)) {
            wake_ups.push_back(Clock::now() - start);
            if (wake_ups.size() == 1) {
                flow.wait_until(instant);
                // A post well before the instant: its batch leaves the instant as it was.
                poster = std::thread([proxy, &ended] {
                    std::this_thread::sleep_for(100ms);
                    EXPECT_TRUE(proxy.post(std::make_unique<Numbered>(0, 0)));
                    // Should the instant be lost, this ends the loop (and fails
                    // the test) instead of leaving it asleep.
                    for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(10ms);
                    if (!ended) (void)proxy.post(std::make_unique<Numbered>(0, 9));
                });
            } else if (Clock::now() >= instant) {
                flow.exit(0);
            }
            return;
        }
        if (auto* user = std::get_if<UserEvent>(&event)) {
            // Number 9 is the rescue post; exit code 99 then fails the check for 0 below.
            if (dynamic_cast<Numbered&>(*user->posted).seq == 9) return flow.exit(99);
            ++posts;
        }
    });
    ended = true;
    poster.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(posts, 1);
    ASSERT_EQ(wake_ups.size(), 3u) << "the first batch, the post's, the instant's";
    // A second wake-up before 400 ms can only be the post's; one that came at the instant would
    // mean the post had not woken the loop.
    EXPECT_LT(wake_ups[1], 400ms);
    EXPECT_GE(wake_ups[2], 400ms);
    EXPECT_LT(wake_ups[2], 1500ms) << "woken late";
}

// Both events are queued before the loop starts. The handler exits on the first, so the second
// must not be delivered even though it was already waiting.
TEST(WindowsLoop, AnExitEndsTheBatchAndTheLoop) {
    auto platform = open_platform();
    ASSERT_TRUE(platform);
    Proxy proxy = platform->proxy();
    ASSERT_TRUE(proxy.post(std::make_unique<Numbered>(0, 1)));
    ASSERT_TRUE(proxy.post(std::make_unique<Numbered>(0, 2)));
    std::vector<int> handled;
    const int code = platform->run([&](LoopEvent& event, ControlFlow& flow) {
        if (auto* user = std::get_if<UserEvent>(&event)) {
            handled.push_back(dynamic_cast<Numbered&>(*user->posted).seq);
            flow.exit(3);
        }
    });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(handled, std::vector<int>{1});
}

// Log-off: the session's end is agreed to, and when it comes the program's
// handler runs at once, before the message is answered (the process may be
// ended right after).
TEST(WindowsLoop, TheSessionsEndRunsTheHandlerBeforeItIsAnswered) {
    auto platform = open_platform();
    ASSERT_TRUE(platform);
    // The window exists as soon as the platform does, before run() is called, so it can be looked
    // up here.
    HWND shell = FindWindowW(L"VeltraniGpsShell", nullptr);
    ASSERT_NE(shell, nullptr);
    // Atomic because the loop's thread writes it and the session thread reads it.
    std::atomic<bool> session_ended_seen{false};
    // Starts at -1, which is neither TRUE nor FALSE, so a question that was never answered cannot
    // pass for agreement.
    std::atomic<LRESULT> agreed{-1};
    std::thread session;
    const int code = platform->run([&](LoopEvent& event, ControlFlow& flow) {
        // The thread becomes joinable once started, so later wake-ups do not start a second one.
        if (std::holds_alternative<WakeUp>(event) && !session.joinable()) {
            // The system asks from outside the loop, and waits for each answer.
            session = std::thread([&, shell] {
                // SendMessage from another thread blocks until the loop's thread has processed the
                // message, so the next line runs only after the answer is there.
                agreed = SendMessageW(shell, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
                SendMessageW(shell, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
                // Answered: by now the handler has run.
                EXPECT_TRUE(session_ended_seen.load());
            });
            return;
        }
        if (std::holds_alternative<SessionEnding>(event)) {
            session_ended_seen = true;
            flow.exit(5);
        }
    });
    session.join();
    EXPECT_EQ(agreed.load(), TRUE);
    EXPECT_TRUE(session_ended_seen.load());
    EXPECT_EQ(code, 5);
}

TEST(WindowsText, TooltipsAreCutAt127Utf16Units) {
    struct Case {
        std::wstring text;
        std::size_t kept;
    };
    // Written as one character but stored as a surrogate pair, so after 126 letters its halves
    // would be units 127 and 128, and after 125 letters it fits exactly.
    const std::wstring pair = L"\U0001F4CD";  // two UTF-16 units
    const std::vector<Case> cases = {
        {std::wstring(127, L'a'), 127},
        {std::wstring(300, L'a'), 127},
        {std::wstring(10, L'a'), 10},
        // A pair across the limit is dropped whole, never split.
        {std::wstring(126, L'a') + pair + L"b", 126},
        {std::wstring(125, L'a') + pair + L"b", 127},
    };
    for (const auto& c : cases) {
        const std::wstring cut = win::cut_utf16(c.text, win::kTooltipLimit);
        EXPECT_EQ(cut.size(), c.kept);
        // The result must be an unchanged prefix; a right length alone would not show that.
        EXPECT_EQ(cut, c.text.substr(0, c.kept));
    }
    // UTF-8 in, UTF-16 units counted: 127 letters of two bytes each are kept.
    std::string accented;
    // 130 letters make 260 bytes. A limit applied to the bytes would keep only 63 whole letters,
    // while counting UTF-16 units keeps 127.
    for (int i = 0; i < 130; ++i) accented += "\xC3\xA9";
    EXPECT_EQ(win::cut_utf16(win::widen(accented), win::kTooltipLimit).size(), 127u);
}

TEST(WindowsText, FilterPatternsMatchAnyLetterCase) {
    EXPECT_EQ(win::filter_pattern({"Disk images", {"dmg"}}), L"*.dmg;*.DMG");
    // Each extension is listed as written, then in lower and upper case, leaving out a form that
    // repeats an earlier one. "Ipa" gives three patterns; "zip" is already lower case and gives
    // two.
    EXPECT_EQ(win::filter_pattern({"Mixed", {"Ipa", "zip"}}), L"*.Ipa;*.ipa;*.IPA;*.zip;*.ZIP");
    EXPECT_EQ(win::filter_pattern({"None", {}}), L"");
}

TEST(WindowsText, SystemErrorsCarryTheirText) {
    const std::string text = win::error_text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(text.find("0x80070002"), std::string::npos) << text;
    // The suffix with the code is 13 characters long, so a longer message must hold some text from
    // the system as well.
    EXPECT_GT(text.size(), std::string(" (0x80070002)").size()) << text;
}

TEST(WindowsIcon, RgbaToIconKeepsEveryPixelsAlpha) {
    RgbaImage image;
    image.width = 3;
    image.height = 2;
    // Straight RGBA: opaque red, half-clear green, clear blue / three greys.
    image.pixels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 1, 40, 50, 60, 77, 70, 80, 90, 254};
    auto icon = win::make_icon(image);
    ASSERT_TRUE(icon) << icon.error();
    ICONINFO info{};
    // GetIconInfo creates copies of the colour and mask bitmaps that belong to the caller, which
    // is why both are deleted below in addition to the icon.
    ASSERT_TRUE(GetIconInfo(*icon, &info));
    BITMAPINFO header{};
    header.bmiHeader.biSize = sizeof header.bmiHeader;
    header.bmiHeader.biWidth = 3;
    // A negative height asks for rows from top to bottom, the order of the source image; a
    // positive one would return them upside down.
    header.bmiHeader.biHeight = -2;
    header.bmiHeader.biPlanes = 1;
    header.bmiHeader.biBitCount = 32;
    header.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint8_t> bgra(3 * 2 * 4);
    HDC dc = GetDC(nullptr);
    const int rows = GetDIBits(dc, info.hbmColor, 0, 2, bgra.data(), &header, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(*icon);
    // Checked only after everything has been released, so a failure here leaks no handles.
    ASSERT_EQ(rows, 2);
    for (std::size_t i = 0; i < 6; ++i) {
        const std::uint8_t* want = &image.pixels[i * 4];
        const std::uint8_t* got = &bgra[i * 4];
        // Windows stores the bytes as blue, green, red, alpha, so red and blue change places: 10,
        // 20, 30, 1 comes back as 30, 20, 10, 1. Colours must not be multiplied by alpha, or that
        // pixel would shrink to almost nothing.
        EXPECT_EQ(got[2], want[0]) << "pixel " << i;
        EXPECT_EQ(got[1], want[1]) << "pixel " << i;
        EXPECT_EQ(got[0], want[2]) << "pixel " << i;
        EXPECT_EQ(got[3], want[3]) << "alpha of pixel " << i;
    }
}

TEST(WindowsIcon, PixelsThatDoNotMatchTheSizeAreRefused) {
    // One pixel needs four bytes and only three are given. In the next case zero bytes do match a
    // size of 0 by 0, yet an empty image is refused too.
    EXPECT_FALSE(win::make_icon(RgbaImage{{1, 2, 3}, 1, 1}));
    EXPECT_FALSE(win::make_icon(RgbaImage{{}, 0, 0}));
}

// The icon's menu, opened as the shell asks for it, with its second item
// chosen by the keyboard: the handler hears that item's identifier.
TEST(WindowsMenu, TheChosenItemsIdentifierComesBack) {
    auto platform = open_platform();
    ASSERT_TRUE(platform);
    std::vector<std::string> chosen;
    platform->set_menu_handler([&](const std::string& id) { chosen.push_back(id); });
    auto menu = platform->create_menu();
    ASSERT_TRUE(menu) << menu.error();
    std::vector<std::string> ids;
    for (const char* label : {"Set up\xE2\x80\xA6", "About", "Quit Veltrani GPS"}) {
        auto id = (*menu)->append_item(label);
        ASSERT_TRUE(id) << id.error();
        ids.push_back(*id);
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    auto image = platform->icon_from_rgba(RgbaImage{std::vector<std::uint8_t>(16 * 16 * 4, 200), 16, 16});
    ASSERT_TRUE(image) << image.error();
    TrayIconSpec spec;
    spec.tooltip = "Veltrani GPS";
    // The spec holds a plain pointer; `image` keeps the ownership and lives until the test ends.
    spec.image = image->get();
    // The menu is moved into the icon here, which is why the identifiers were copied to `ids`
    // beforehand.
    auto icon = platform->create_tray_icon(std::move(*menu), spec);
    if (!icon) GTEST_SKIP() << "no notification area here: " << icon.error();

    HWND shell = FindWindowW(L"VeltraniGpsShell", nullptr);
    ASSERT_NE(shell, nullptr);
    std::atomic<bool> picked{false};
    // The message sent below does not return while the menu is open, so the keys have to come from
    // another thread. It gives up after 100 looks 50 ms apart, about five seconds.
    std::thread chooser([&] {
        for (int i = 0; i < 100 && !picked; ++i) {
            std::this_thread::sleep_for(50ms);
            // #32768 is the system's own window class for popup menus.
            HWND popup = FindWindowW(L"#32768", nullptr);
            if (!popup || !IsWindowVisible(popup)) continue;
            // Nothing is selected when the menu opens: the first Down selects the first item, the
            // second Down the second, and Return chooses it, hence ids[1] below.
            for (WPARAM key : {VK_DOWN, VK_DOWN, VK_RETURN}) {
                PostMessageW(popup, WM_KEYDOWN, key, 0);
                std::this_thread::sleep_for(30ms);
            }
            picked = true;
        }
    });
    // The shell's version-4 callback for the context menu, at (40, 40).
    SendMessageW(shell, WM_APP + 2, MAKEWPARAM(40, 40), MAKELPARAM(WM_CONTEXTMENU, 1));
    // Stops the chooser if no menu ever appeared, so that the join does not wait out its remaining
    // tries.
    picked = true;
    chooser.join();
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], ids[1]);
}

}  // namespace
