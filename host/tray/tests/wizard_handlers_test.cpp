// The wizard's handlers in the tray, against the scripted window system and
// small shell-script agents: real worker threads, real child processes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "veltrani/host/open_at_login.hpp"
#include "veltrani/testing/manual_clock.hpp"
#include "veltrani/testing/temp_dir.hpp"
#include "veltrani/tray/tray_app.hpp"
#include "veltrani/ui/fake.hpp"

namespace {

namespace fs = std::filesystem;
using namespace veltrani;
using namespace std::chrono_literals;
using host::WizardStage;

// Tests the set-up wizard's handlers without a real window: a fake platform records the scripts
// sent to the page, the dialogs and the message boxes, while the agent is a shell script run as a
// real child process. A test posts a JSON message as the page would, dispatch() hands the queued
// events to handle_tray_event, and the outcome is read from app_.wizard.run, the recorded scripts
// and the files left behind. Workers report back through the same queue, so a test must keep
// pumping until their results are in. The wizard's clock is manual; waiting uses real time.
fs::path write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

// A file that can't be opened reads as an empty string, so a missing marker fails a comparison
// with its expected text instead of throwing.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fake agent: the doctor reports by what the set-up steps left in its
// folder; bootstrap pairs; verify succeeds once paired; set-ddi-dir accepts
// folders whose name starts with "good".
const char* kAgent = R"SH(D="$(dirname "$0")"
echo "$1" >> "$D/calls"
case "$1" in
doctor)
  if [ -f "$D/paired" ]; then b=true; else b=false; fi
  echo "{\"device_service\":true,\"usb_connected\":true,\"cable_connected\":true,\"trusted\":true,"
  echo " \"developer_mode\":true,\"bootstrapped\":$b,\"ddi_source_found\":true}" ;;
bootstrap) touch "$D/paired" ;;
verify) [ -f "$D/paired" ] && exit 0; echo "verify failed: not paired" >&2; exit 1 ;;
set-ddi-dir)
  case "$(basename "$2")" in good*) echo "developer image folder set: $2"; exit 0 ;; esac
  echo "That folder doesn't contain a developer image. Expected Image.dmg." >&2; exit 1 ;;
esac
)SH";

class WizardHandlersTest : public ::testing::Test {
protected:
    // XDG_CONFIG_HOME is moved into the temporary folder before anything registers Open at Login,
    // so the autostart entry lands there and not in the user's own settings.
    void SetUp() override {
        saved_path_ = getenv("PATH") ? getenv("PATH") : "";
        saved_xdg_ = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        data_ = dir_.path() / "data";
        fs::create_directories(data_);
        app_.platform = &ui_;
        app_.clock = &clock_;
        app_.agent_path = write_script(dir_.path() / "agent" / "veltrani-gps-agent", kAgent);
        app_.supervisor = std::make_unique<host::AgentSupervisor>(app_.agent_path, data_);
        app_.proxy = tray::TrayProxy(ui_.proxy());
        app_.brand_mark = mark_;
        app_.brand_font = font_;
        app_.location_hint = hint_;
        app_.tick_deadline = clock_.steady_now() + 1h;  // no ticks unless a test asks
        auto wizard = tray::create_wizard_window(ui_, app_.proxy, "<html>wizard</html>");
        ASSERT_TRUE(wizard);
        app_.wizard = std::move(*wizard);
        window_ = ui_.windows.back();
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        if (saved_xdg_.empty()) ::unsetenv("XDG_CONFIG_HOME");
        else ::setenv("XDG_CONFIG_HOME", saved_xdg_.c_str(), 1);
    }

    // Plays the page's part: posts one message and handles the batch it lands in. A step the
    // handler starts on a worker reports later, and needs another dispatch.
    void page(const std::string& text) {
        ui_.page_posts(window_->id, text);
        dispatch();
    }
    // Hands the queued events to the loop's handler.
    void dispatch() {
        for (auto& e : ui_.take_queued()) {
            ui::ControlFlow flow;
            tray::handle_tray_event(app_, e, flow);
        }
    }
    // Dispatches until `done` holds (real time: the workers run agents).
    void pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
        // The deadline is on the real clock: clock_ moves only when a test advances it, so a wait
        // measured on it would never end.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            dispatch();
            std::this_thread::sleep_for(5ms);
        }
        // One more round, so what was queued around the moment `done` came true is handled too;
        // the check after it then sees the settled state.
        dispatch();
        // A failed ASSERT here leaves only this helper; the calling test runs on, with the failure
        // recorded.
        ASSERT_TRUE(done());
    }
    std::string last_script() const { return window_->scripts.empty() ? "" : window_->scripts.back(); }
    host::WizardRun& run() { return app_.wizard.run; }

    veltrani::testing::TempDir dir_;
    fs::path data_;
    veltrani::testing::ManualClock clock_;
    ui::FakePlatform ui_;
    // Declared after clock_ and ui_, which it points to: members are destroyed in reverse order,
    // so app_ goes while both still exist.
    tray::TrayApp app_;
    std::shared_ptr<ui::FakeWindowRecord> window_;
    std::string saved_path_, saved_xdg_;
    const std::uint8_t mark_[3] = {1, 2, 3};
    const std::uint8_t font_[2] = {4, 5};
    const std::uint8_t hint_[1] = {6};
};

TEST_F(WizardHandlersTest, WalksFromWelcomeToDoneWithTheAgent) {
    app_.exe_path = dir_.path() / "bin" / "veltrani_gps_tray";
    tray::start_doctor(app_);
    tray::show_wizard(app_);
    EXPECT_TRUE(window_->visible);
    page(R"({"cmd":"ready"})");
    ASSERT_GE(window_->scripts.size(), 2u);
    EXPECT_EQ(window_->scripts[0].rfind("window.setBrandFont(\"data:font/ttf;base64,", 0), 0u) << window_->scripts[0];
    EXPECT_NE(last_script().find(R"("stage":"welcome")"), std::string::npos);
    page(R"({"cmd":"acknowledge_welcome"})");

    // Each round is one second of wizard time. The bound of 60 makes a walk that gets stuck fail
    // on the stage list below instead of looping for ever.
    for (int i = 0; i < 60 && run().shown_stage != WizardStage::DoneVerified; ++i) {
        clock_.advance(1s);
        tray::drive_wizard_on_tick(app_);
        // Both the doctor and the step must be finished before the next tick, so how fast the
        // child processes run does not change the walk.
        pump_until([&] { return !run().doctor_running && !run().running_step; });
    }
    // The stages as the page was shown them.
    std::vector<std::string> stages;
    for (const auto& script : window_->scripts) {
        const auto at = script.find(R"("stage":")");
        if (at == std::string::npos) continue;
        // The searched text "stage":" is 9 characters long, so at + 9 is the first letter of the
        // name; for "stage":"trust" the next quote is 5 further on and substr takes those 5.
        const auto from = at + 9;
        const std::string name = script.substr(from, script.find('"', from) - from);
        // Only neighbouring repeats are folded: welcome, welcome, connect gives two entries, but
        // welcome, connect, welcome gives three, so a fall back to an earlier stage fails the
        // comparison.
        if (stages.empty() || stages.back() != name) stages.push_back(name);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"welcome", "connect", "trust", "developer_mode", "pairing",
                                                "acquire_image", "preparing", "done"}));
    EXPECT_EQ(run().error, std::nullopt);
    EXPECT_NE(last_script().find("You're all set!"), std::string::npos) << last_script();
    EXPECT_EQ(last_script().rfind("window.render({", 0), 0u);

    // One bootstrap and one verify; the doctor never ran beside them.
    const std::string calls = read_text(app_.agent_path.parent_path() / "calls");
    std::size_t bootstraps = 0, verifies = 0;
    std::istringstream lines(calls);
    for (std::string l; std::getline(lines, l);) {
        bootstraps += l == "bootstrap";
        verifies += l == "verify";
    }
    EXPECT_EQ(bootstraps, 1u) << calls;
    EXPECT_EQ(verifies, 1u) << calls;

    // The first completion switched Open at Login on, and the box shows it.
    EXPECT_TRUE(run().autostart);
    EXPECT_TRUE(fs::exists(host::autostart_entry_path()));

    page(R"({"cmd":"finish"})");
    EXPECT_EQ(read_text(data_ / "onboarding-done"), "1");
    EXPECT_FALSE(app_.wizard.open);
    EXPECT_FALSE(window_->visible);
}

TEST_F(WizardHandlersTest, AnswersAndUndecodableMessages) {
    tray::show_wizard(app_);
    struct Case {
        const char* message;
        std::function<bool(const host::WizardRun&)> holds;
    };
    // The cases run in this order on one WizardRun: each `true` answer comes before its `false`,
    // so the second has something to take back.
    const std::vector<Case> cases = {
        {R"({"cmd":"attest_developer_mode","value":true})", [](auto& r) { return r.developer_mode_attested; }},
        {R"({"cmd":"attest_developer_mode","value":false})", [](auto& r) { return !r.developer_mode_attested; }},
        {R"({"cmd":"attest_image","value":true})", [](auto& r) { return r.image_answered; }},
        {R"({"cmd":"attest_image","value":false})", [](auto& r) { return !r.image_answered; }},
        {R"({"cmd":"skip_image_step"})", [](auto& r) { return r.image_answered && !r.error; }},
        {R"({"cmd":"retry"})", [](auto& r) { return r.step_tries == 0 && !r.error && r.doctor_running; }},
    };
    for (const auto& c : cases) {
        // Put in place before each message so that a handler that clears them shows: retry must
        // bring the count from 2 to 0 and drop the error.
        run().error = "old";
        run().step_tries = 2;
        if (std::string(c.message).find("attest_image") != std::string::npos) run().error.reset();
        page(c.message);
        EXPECT_TRUE(c.holds(run())) << c.message;
        // Retry starts a doctor run. Waiting for it here keeps its late report out of the next
        // case and out of the script count taken below.
        pump_until([&] { return !run().doctor_running; });
    }

    // Undecodable or unknown messages change nothing and send nothing.
    const auto sent = window_->scripts.size();
    // In turn: a string where a boolean belongs, text that is no JSON, a command in the wrong
    // letter case, and a key given twice. The last two would close the wizard if they were taken
    // for "finish".
    for (const char* bad : {R"({"cmd":"attest_image","value":"true"})", "not json", R"({"cmd":"Finish"})",
                            R"({"cmd":"finish","cmd":"finish"})"}) {
        page(bad);
    }
    EXPECT_EQ(window_->scripts.size(), sent);
    EXPECT_TRUE(app_.wizard.open);

    page(R"({"cmd":"close"})");
    EXPECT_FALSE(app_.wizard.open);
    EXPECT_FALSE(fs::exists(data_ / "onboarding-done")) << "only finish writes the marker";
}

TEST_F(WizardHandlersTest, OpenUrlOnlyForSecureLinksAsOneArgument) {
    const fs::path seen = dir_.path() / "opened";
    // Each argument is written with a bar after it, so a link split into two would leave two bars.
    // printf is built into the shell, which matters because PATH is cut down to this folder next.
    write_script(dir_.path() / "bin" / "xdg-open", "printf '%s|' \"$@\" >> '" + seen.string() + "'\n");
    ::setenv("PATH", (dir_.path() / "bin").c_str(), 1);
    // Nothing is checked right after these: a link that got through would add to the same file, so
    // the single comparison at the end covers them too.
    for (const char* url : {"HTTPS://example.com/", "http://example.com/", "https:/", "javascript:alert(1)",
                            "file:///etc/passwd"}) {
        page(std::string(R"({"cmd":"open_url","url":")") + url + R"("})");
    }
    // The J delimiter is needed because the text itself holds )" after $(id, which would end a
    // plain raw string early.
    page(R"J({"cmd":"open_url","url":"https://developer.apple.com/download/all/?q=a b;$(id)"})J");
    for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(10ms);
    // The redirection creates the file before printf writes to it, so seeing it exist is not
    // enough; the pause also lets a link that should have been refused show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_text(seen), "https://developer.apple.com/download/all/?q=a b;$(id)|");
}

TEST_F(WizardHandlersTest, ChosenFolderGoesToTheAgentOffTheLoop) {
    tray::show_wizard(app_);
    page(R"({"cmd":"choose_image_folder"})");  // cancelled
    ASSERT_EQ(ui_.folder_dialog_titles, std::vector<std::string>{"Choose a folder containing a developer image"});
    EXPECT_EQ(run().ddi_dir_seq, 0u);

    // Counted by the doctor runs started, not by one running: the one that
    // follows a success may already have reported by the time this looks.
    const std::uint64_t doctors = run().doctor_seq;
    ui_.folder_answers.push_back(dir_.path() / "not an image");
    page(R"({"cmd":"choose_image_folder"})");
    pump_until([&] { return run().error.has_value(); });
    EXPECT_EQ(run().error, "That folder doesn't contain a developer image. Expected Image.dmg.");
    EXPECT_EQ(run().doctor_seq, doctors);

    ui_.folder_answers.push_back(dir_.path() / "good images");
    page(R"({"cmd":"choose_image_folder"})");
    // The refusal's error is still set here, so its clearing marks the agent's success.
    pump_until([&] { return !run().error.has_value(); });
    EXPECT_GT(run().doctor_seq, doctors) << "the new image source shows in the next report";
}

TEST_F(WizardHandlersTest, ImportOfABrokenDownload) {
    tray::show_wizard(app_);
    page(R"({"cmd":"choose_xcode_archive"})");  // cancelled
    EXPECT_EQ(ui_.file_dialog_titles.size(), 1u);
    EXPECT_FALSE(run().import_progress);

    const fs::path download = dir_.path() / "Xcode.xip";
    std::ofstream(download) << "not an archive";
    ui_.file_answers.push_back(download);
    page(R"({"cmd":"choose_xcode_archive"})");
    ASSERT_TRUE(run().import_progress);
    EXPECT_EQ(run().import_progress->message, "Opening the Xcode download…");
    EXPECT_NE(last_script().find(R"("progress":{"message":"Opening the Xcode download…"})"), std::string::npos);

    // A second choice while the import runs: not even a dialog.
    ui_.raise(ui::WakeUp{});  // keep the import's own events queued behind
    ui_.page_posts(window_->id, R"({"cmd":"choose_xcode_archive"})");
    for (auto& e : ui_.take_queued()) {
        ui::ControlFlow flow;
        tray::handle_tray_event(app_, e, flow);
        // If the import has already ended, a choice handled now would rightly open a dialog, so
        // the rest of the batch is dropped and the count below still holds.
        if (run().import_progress == std::nullopt) break;
    }
    EXPECT_EQ(ui_.file_dialog_titles.size(), 2u);

    pump_until([&] { return !run().import_progress; });
    ASSERT_TRUE(run().error);
    EXPECT_FALSE(run().error->empty());
    EXPECT_FALSE(fs::exists(data_ / "extract-tmp"));
    // A late progress event after the end is ignored.
    tray::on_import_progress(app_, tray::ImportProgress{ddi_extract::ExtractStage::SavingImage});
    EXPECT_FALSE(run().import_progress);
}

TEST_F(WizardHandlersTest, AutostartAndInstallerFailures) {
    tray::show_wizard(app_);
    // Own path unknown: the switch says why and the box stays unticked.
    page(R"({"cmd":"set_autostart","enabled":true})");
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].title, "Veltrani GPS");
    EXPECT_EQ(ui_.boxes[0].text,
              "Could not change Open at Login.\n\nthis application's location could not be determined");
    EXPECT_FALSE(run().autostart);

    app_.exe_path = dir_.path() / "bin" / "veltrani_gps_tray";
    page(R"({"cmd":"set_autostart","enabled":true})");
    EXPECT_TRUE(run().autostart);
    EXPECT_EQ(ui_.boxes.size(), 1u);

    ::setenv("PATH", (dir_.path() / "empty").c_str(), 1);
    // The folder PATH now names was never created, so no program is found by name and starting the
    // installer fails.
    page(R"({"cmd":"install_device_service"})");
    ASSERT_TRUE(run().error);
    // The reason in the brackets is left out of the comparison; only the text before and after it
    // is fixed.
    EXPECT_EQ(run().error->rfind("Couldn't start the installer (", 0), 0u) << *run().error;
    EXPECT_NE(run().error->find("). Open PowerShell and run: winget install --id Apple.AppleMobileDeviceSupport -e"),
              std::string::npos);
}

TEST_F(WizardHandlersTest, ShowingTheWizardReadsOpenAtLoginAfresh) {
    app_.exe_path = dir_.path() / "bin" / "veltrani_gps_tray";
    // Set directly through the host library, behind the wizard's back, as another program would do
    // it.
    ASSERT_TRUE(host::register_open_at_login(*app_.exe_path, true));
    tray::show_wizard(app_);
    EXPECT_TRUE(run().autostart);
    tray::close_wizard(app_);
    // Switched off while the wizard was closed (the panel's switch, another
    // program): the Done screen's box shows it off when the wizard returns.
    ASSERT_TRUE(host::register_open_at_login(*app_.exe_path, false));
    tray::show_wizard(app_);
    EXPECT_FALSE(run().autostart);
    tray::close_wizard(app_);
    ASSERT_TRUE(host::register_open_at_login(*app_.exe_path, true));
    tray::show_wizard(app_);
    EXPECT_TRUE(run().autostart);
}

TEST_F(WizardHandlersTest, ImportProgressTexts) {
    using S = ddi_extract::ExtractStage;
    EXPECT_EQ(tray::import_progress_texts(S::OpeningDownload).message, "Opening the Xcode download…");
    EXPECT_EQ(tray::import_progress_texts(S::ScanningXcode).note,
              "This usually takes a minute or two — Xcode is a big file. You can leave this open.");
    EXPECT_EQ(tray::import_progress_texts(S::ExtractingImage).message, "Extracting the developer image…");
    EXPECT_EQ(tray::import_progress_texts(S::ReadingImage).message, "Reading the developer image…");
    EXPECT_EQ(tray::import_progress_texts(S::SavingImage).message, "Saving the developer image…");
    EXPECT_EQ(tray::import_progress_texts(S::SavingImage).note, std::nullopt);
}

}  // namespace
