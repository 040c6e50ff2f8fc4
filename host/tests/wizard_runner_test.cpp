// The wizard's step runner on a hand-moved clock, with the workers replaced
// by a recording host: each test plays the workers' reports itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrani/host/wizard_runner.hpp"
#include "veltrani/testing/manual_clock.hpp"

namespace {

using namespace veltrani;
using namespace std::chrono_literals;
using host::WizardRun;
using host::WizardStage;

struct StepStart {
    WizardStage stage;
    std::string step;
    std::uint64_t seq;
};

class FakeHost final : public host::WizardHost {
public:
    explicit FakeHost(const veltrani::testing::ManualClock& clock) : clock_(clock) {}

    host::WizardInstant now() const override { return clock_.steady_now(); }
    Result<void, std::string> start_doctor(std::uint64_t seq) override {
        if (fail_threads) return err(std::string("no threads"));
        doctors.push_back(seq);
        return {};
    }
    Result<void, std::string> start_step(WizardStage stage, std::string_view step, std::uint64_t seq) override {
        if (fail_threads) return err(std::string("no threads"));
        steps.push_back({stage, std::string(step), seq});
        return {};
    }
    Result<void, std::string> start_probe(std::uint64_t seq) override {
        if (fail_threads) return err(std::string("no threads"));
        probes.push_back(seq);
        return {};
    }
    Result<void, std::string> start_set_ddi_dir(const std::filesystem::path& folder, std::string_view fallback,
                                                std::uint64_t seq) override {
        ddi_dirs.push_back({folder, std::string(fallback), seq});
        return {};
    }
    bool onboarding_done() const override { return onboarding; }
    std::optional<bool> open_at_login_registered() const override { return registered; }
    void set_open_at_login(bool enabled) override {
        login_switches.push_back(enabled);
        if (registered) registered = enabled;
    }
    void push_view(const std::string& document) override { views.push_back(document); }
    void diagnostic(std::string_view line) override { diagnostics.emplace_back(line); }

    std::string last_view() const { return views.empty() ? "" : views.back(); }

    bool fail_threads = false;
    bool onboarding = false;
    std::optional<bool> registered = false;
    std::vector<std::uint64_t> doctors;
    std::vector<StepStart> steps;
    std::vector<std::uint64_t> probes;
    struct DdiDir {
        std::filesystem::path folder;
        std::string fallback;
        std::uint64_t seq;
    };
    std::vector<DdiDir> ddi_dirs;
    std::vector<bool> login_switches;
    std::vector<std::string> views;
    std::vector<std::string> diagnostics;

private:
    const veltrani::testing::ManualClock& clock_;
};

json::Value report(const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

const char* kNoCable = R"({"device_service":true,"usb_connected":false,"cable_connected":false})";
const char* kNeedsPairing =
    R"({"cable_connected":true,"usb_connected":true,"trusted":true,"developer_mode":true,"bootstrapped":false})";
const char* kNeedsImage =
    R"({"cable_connected":true,"usb_connected":true,"trusted":true,"developer_mode":true,"bootstrapped":true})";
const char* kHasImage = R"({"cable_connected":true,"usb_connected":true,"trusted":true,"developer_mode":true,)"
                        R"("bootstrapped":true,"ddi_source_found":true})";

class WizardRunnerTest : public ::testing::Test {
protected:
    // The doctor that the runner started last reports `text` (none: no report).
    void doctor_reports(const char* text) {
        ASSERT_TRUE(run_.doctor_running);
        std::optional<json::Value> r;
        if (text) r = report(text);
        host::on_doctor_result(run_, host_, run_.doctor_seq, std::move(r));
    }
    // Opens the wizard past the welcome with the given report in.
    void start_at(const char* text) {
        run_.welcome_acknowledged = true;
        host::start_doctor(run_, host_);
        doctor_reports(text);
    }
    // Ticks once a second until `stage` is on screen, at most `limit` ticks.
    void tick_until(WizardStage stage, int limit = 30) {
        for (int i = 0; i < limit && run_.shown_stage != stage; ++i) {
            clock_.advance(1s);
            host::wizard_tick(run_, host_);
        }
        ASSERT_EQ(run_.shown_stage, stage);
    }
    void finish_step(std::optional<std::string> failure) {
        ASSERT_FALSE(host_.steps.empty());
        const auto& s = host_.steps.back();
        host::on_step_finished(run_, host_, s.stage, s.seq, std::move(failure));
    }

    veltrani::testing::ManualClock clock_;
    FakeHost host_{clock_};
    WizardRun run_;
};

TEST_F(WizardRunnerTest, DoctorEveryTwoSecondsAndNeverBesideAStep) {
    host::wizard_tick(run_, host_);
    ASSERT_EQ(host_.doctors.size(), 1u);
    clock_.advance(1s);
    host::wizard_tick(run_, host_);
    EXPECT_EQ(host_.doctors.size(), 1u) << "one doctor at a time";
    doctor_reports(kNoCable);
    clock_.advance(900ms);
    host::wizard_tick(run_, host_);
    EXPECT_EQ(host_.doctors.size(), 1u) << "1.9 s after the last start";
    clock_.advance(100ms);
    host::wizard_tick(run_, host_);
    EXPECT_EQ(host_.doctors.size(), 2u);

    // While a step runs no doctor starts, and silence is not lost contact.
    run_ = WizardRun{};
    host_.doctors.clear();
    start_at(kNeedsPairing);
    tick_until(WizardStage::Pairing);
    if (run_.doctor_running) doctor_reports(kNeedsPairing);
    clock_.advance(1s);
    host::wizard_tick(run_, host_);
    ASSERT_EQ(host_.steps.size(), 1u);
    const auto doctors = host_.doctors.size();
    for (int i = 0; i < 30; ++i) {
        clock_.advance(1s);
        host::wizard_tick(run_, host_);
    }
    EXPECT_EQ(host_.doctors.size(), doctors);
    EXPECT_EQ(run_.error, std::nullopt);
}

TEST_F(WizardRunnerTest, WalksForwardHoldingEachSatisfiedStage) {
    start_at(kNeedsImage);
    // From the welcome the screen steps through every stage but pairing,
    // each held 1.9 s with its chip showing success.
    std::vector<std::pair<WizardStage, bool>> seen;
    for (int i = 0; i < 100; ++i) {
        if (seen.empty() || seen.back().first != run_.shown_stage)
            seen.emplace_back(run_.shown_stage, run_.hold_until.has_value());
        if (run_.shown_stage == WizardStage::AcquireImage) break;
        clock_.advance(100ms);
        host::advance_setup_wizard(run_, host_);
    }
    const std::vector<std::pair<WizardStage, bool>> want = {
        {WizardStage::Connect, true},
        {WizardStage::Trust, true},
        {WizardStage::DeveloperMode, true},
        {WizardStage::AcquireImage, false},
    };
    EXPECT_EQ(seen, want);
    EXPECT_NE(host_.last_view().find(R"("stage":"acquire_image")"), std::string::npos);
    EXPECT_NE(host_.last_view().find(R"("step_completed":false)"), std::string::npos);
}

TEST_F(WizardRunnerTest, HoldLastsOnePointNineSeconds) {
    start_at(kNoCable);
    ASSERT_EQ(run_.shown_stage, WizardStage::Connect) << "welcome -> connect, which is the target";
    ASSERT_FALSE(run_.hold_until);
    host::start_doctor(run_, host_);
    clock_.advance(2s);
    doctor_reports(R"({"cable_connected":true})");
    // Connect is satisfied: it stays with its success chip.
    EXPECT_EQ(run_.shown_stage, WizardStage::Connect);
    EXPECT_NE(host_.last_view().find(R"("step_completed":true)"), std::string::npos);
    clock_.advance(1899ms);
    host::advance_setup_wizard(run_, host_);
    EXPECT_EQ(run_.shown_stage, WizardStage::Connect);
    clock_.advance(1ms);
    host::advance_setup_wizard(run_, host_);
    EXPECT_EQ(run_.shown_stage, WizardStage::Trust);
    EXPECT_NE(host_.last_view().find(R"("step_completed":false)"), std::string::npos);
}

// A stage whose check no longer holds is never shown as satisfied: falling
// back is immediate, from any stage, also in the middle of a hold.
TEST_F(WizardRunnerTest, FallingBackIsImmediateAndNeverTicksTheStage) {
    start_at(kHasImage);
    tick_until(WizardStage::Preparing);
    finish_step("verify failed: no device");  // so no success moves us on
    run_.error.reset();
    // Cable pulled at Preparing: Connect at once, no success chip on the way.
    const auto views = host_.views.size();
    host::start_doctor(run_, host_);
    doctor_reports(kNoCable);
    EXPECT_EQ(run_.shown_stage, WizardStage::Connect);
    EXPECT_FALSE(run_.hold_until);
    for (auto i = views; i < host_.views.size(); ++i)
        EXPECT_EQ(host_.views[i].find(R"("step_completed":true)"), std::string::npos) << host_.views[i];

    // From Pairing, which has no completion pause, the same.
    run_ = WizardRun{};
    start_at(kNeedsPairing);
    tick_until(WizardStage::Pairing);
    finish_step("bootstrap failed: x");
    host::start_doctor(run_, host_);
    doctor_reports(kNoCable);
    EXPECT_EQ(run_.shown_stage, WizardStage::Connect);
    EXPECT_FALSE(run_.hold_until);
    EXPECT_EQ(run_.error, std::nullopt) << "a new stage clears the error";

    // Connect held with its success chip, then the cable is pulled again:
    // the hold ends and Connect waits again.
    host::start_doctor(run_, host_);
    doctor_reports(R"({"cable_connected":true})");
    ASSERT_TRUE(run_.hold_until);
    host::start_doctor(run_, host_);
    clock_.advance(500ms);
    doctor_reports(kNoCable);
    EXPECT_EQ(run_.shown_stage, WizardStage::Connect);
    EXPECT_FALSE(run_.hold_until);
    EXPECT_NE(host_.last_view().find(R"("step_completed":false)"), std::string::npos);
}

TEST_F(WizardRunnerTest, BootstrapIsRetriedOnlyAfterAFreshReport) {
    start_at(kNeedsPairing);
    tick_until(WizardStage::Pairing);
    if (host_.steps.empty()) host::advance_setup_wizard(run_, host_);
    ASSERT_EQ(host_.steps.size(), 1u);
    EXPECT_EQ(host_.steps[0].step, "bootstrap");
    EXPECT_EQ(host_.steps[0].stage, WizardStage::Pairing);

    // A doctor that was already out when the step succeeded does not count.
    const bool old_doctor_out = run_.doctor_running;
    finish_step(std::nullopt);
    EXPECT_EQ(host_.steps.size(), 1u) << "no second bootstrap on the old facts";
    if (old_doctor_out) {
        doctor_reports(kNeedsPairing);
        EXPECT_EQ(host_.steps.size(), 1u) << "a report started before the success";
        clock_.advance(2s);
        host::wizard_tick(run_, host_);
    }
    ASSERT_TRUE(run_.doctor_running);
    clock_.advance(1s);
    host::advance_setup_wizard(run_, host_);
    EXPECT_EQ(host_.steps.size(), 1u);

    // A fresh report still calls for pairing: one more try.
    doctor_reports(kNeedsPairing);
    ASSERT_EQ(host_.steps.size(), 2u);
    finish_step(std::nullopt);
    doctor_reports(kNeedsPairing);
    EXPECT_EQ(host_.steps.size(), 2u) << "two tries per visit";
    EXPECT_EQ(run_.error, host::kUnconfirmedText);
    EXPECT_NE(host_.last_view().find("Let's try that again"), std::string::npos);

    // Retry counts a new round.
    run_.error.reset();
    run_.step_tries = 0;
    host::advance_setup_wizard(run_, host_);
    EXPECT_EQ(host_.steps.size(), 3u);

    // Once the report shows the pairing done the screen moves on; a late
    // result of the bootstrap still out is taken.
    clock_.advance(2s);
    host::wizard_tick(run_, host_);
    EXPECT_FALSE(run_.doctor_running) << "no doctor beside a step";
}

TEST_F(WizardRunnerTest, TimedOutStepsResultIsNotTakenForTheNextOne) {
    start_at(kNeedsPairing);
    tick_until(WizardStage::Pairing);
    if (host_.steps.empty()) host::advance_setup_wizard(run_, host_);
    ASSERT_EQ(host_.steps.size(), 1u);
    const StepStart first = host_.steps[0];

    clock_.advance(239s);
    host::advance_setup_wizard(run_, host_);
    EXPECT_EQ(run_.error, std::nullopt);
    clock_.advance(1s);
    host::advance_setup_wizard(run_, host_);
    EXPECT_EQ(run_.error, host::kStepTimeoutText);
    EXPECT_FALSE(run_.running_step);

    // Try again starts a fresh step; the old one finishing now is dropped.
    run_.error.reset();
    run_.step_tries = 0;
    host::advance_setup_wizard(run_, host_);
    ASSERT_EQ(host_.steps.size(), 2u);
    host::on_step_finished(run_, host_, first.stage, first.seq, std::string("bootstrap failed: stale"));
    EXPECT_TRUE(run_.running_step);
    EXPECT_EQ(run_.error, std::nullopt);
    // A result for another stage is dropped too.
    host::on_step_finished(run_, host_, WizardStage::Preparing, host_.steps[1].seq, std::nullopt);
    EXPECT_TRUE(run_.running_step);
    finish_step("bootstrap failed: really");
    EXPECT_EQ(run_.error, host::wizard_failure_text("bootstrap", "bootstrap failed: really"));
}

TEST_F(WizardRunnerTest, LostContactAfterTwelveSilentSeconds) {
    start_at(kNoCable);
    for (int i = 1; i <= 11; ++i) {
        clock_.advance(1s);
        host::wizard_tick(run_, host_);
        if (run_.doctor_running) doctor_reports(nullptr);  // runs, prints nothing
    }
    EXPECT_EQ(run_.error, std::nullopt);
    clock_.advance(1s);
    host::wizard_tick(run_, host_);
    if (run_.doctor_running) doctor_reports(nullptr);
    EXPECT_EQ(run_.error, host::kLostContactText);
    // A report does not clear it by itself; a move of the stage does.
    host::start_doctor(run_, host_);
    doctor_reports(kNoCable);
    EXPECT_EQ(run_.error, host::kLostContactText);
    host::start_doctor(run_, host_);
    clock_.advance(2s);
    doctor_reports(R"({"cable_connected":true})");
    clock_.advance(2s);
    host::advance_setup_wizard(run_, host_);
    EXPECT_EQ(run_.shown_stage, WizardStage::Trust);
    EXPECT_EQ(run_.error, std::nullopt);
}

TEST_F(WizardRunnerTest, VerifyAtPreparingLeadsToDoneAndSwitchesLoginOnOnce) {
    start_at(kHasImage);
    tick_until(WizardStage::Preparing);
    if (host_.steps.empty()) host::advance_setup_wizard(run_, host_);
    ASSERT_EQ(host_.steps.size(), 1u);
    EXPECT_EQ(host_.steps[0].step, "verify");
    clock_.advance(6s);
    host::advance_setup_wizard(run_, host_);
    EXPECT_NE(host_.last_view().find("Still working."), std::string::npos);

    finish_step(std::nullopt);
    EXPECT_TRUE(run_.verified);
    EXPECT_EQ(run_.shown_stage, WizardStage::Preparing) << "held with its success chip";
    EXPECT_NE(host_.last_view().find(R"("step_completed":true)"), std::string::npos);
    clock_.advance(1900ms);
    host::advance_setup_wizard(run_, host_);
    EXPECT_EQ(run_.shown_stage, WizardStage::DoneVerified);
    EXPECT_EQ(host_.login_switches, std::vector<bool>{true});
    EXPECT_TRUE(run_.autostart);
    EXPECT_NE(host_.last_view().find(R"("checked":true)"), std::string::npos);

    // A second walk in the same process leaves Open at Login alone.
    host_.registered = false;
    host::reset_wizard_run(run_);
    if (run_.doctor_running) doctor_reports(kHasImage);
    host::start_doctor(run_, host_);
    doctor_reports(kHasImage);  // started after the success: it confirms
    tick_until(WizardStage::Preparing);
    ASSERT_EQ(host_.steps.size(), 2u);
    finish_step(std::nullopt);
    clock_.advance(1900ms);
    host::advance_setup_wizard(run_, host_);
    EXPECT_EQ(run_.shown_stage, WizardStage::DoneVerified);
    EXPECT_EQ(host_.login_switches, std::vector<bool>{true});
}

TEST_F(WizardRunnerTest, FirstCompletionRespectsWhatIsThere) {
    struct Case {
        const char* name;
        bool onboarding;
        std::optional<bool> registered;
        std::vector<bool> switches;
        bool autostart;
    };
    const std::vector<Case> cases = {
        {"run value present", false, true, {}, true},
        {"already onboarded", true, false, {}, false},
        {"own path unknown", false, std::nullopt, {true}, false},
    };
    for (const auto& c : cases) {
        run_ = WizardRun{};
        host_.onboarding = c.onboarding;
        host_.registered = c.registered;
        host_.login_switches.clear();
        start_at(kNeedsImage);
        run_.image_answered = true;
        tick_until(WizardStage::Done);
        EXPECT_EQ(host_.login_switches, c.switches) << c.name;
        EXPECT_EQ(run_.autostart, c.autostart) << c.name;
    }
}

TEST_F(WizardRunnerTest, ImageProbeOncePerVisit) {
    start_at(kNeedsImage);
    tick_until(WizardStage::AcquireImage);
    ASSERT_EQ(host_.probes.size(), 1u);
    for (int i = 0; i < 5; ++i) {
        clock_.advance(1s);
        host::wizard_tick(run_, host_);
        if (run_.doctor_running) doctor_reports(kNeedsImage);
    }
    EXPECT_EQ(host_.probes.size(), 1u);

    // Leaving the image step and coming back probes again.
    host::start_doctor(run_, host_);
    doctor_reports(kNoCable);
    host::start_doctor(run_, host_);
    doctor_reports(kNeedsImage);
    EXPECT_EQ(host_.probes.size(), 2u);

    // A probe of a walk that was reset does not count.
    const auto old = host_.probes.back();
    host::reset_wizard_run(run_);
    host::on_probe_finished(run_, host_, old, true);
    EXPECT_FALSE(run_.verified);

    // The current probe's success goes to Done via Preparing, held 1.9 s.
    tick_until(WizardStage::AcquireImage);
    ASSERT_EQ(host_.probes.size(), 3u);
    host::on_probe_finished(run_, host_, host_.probes.back(), false);
    EXPECT_FALSE(run_.verified);
    host::on_probe_finished(run_, host_, host_.probes.back(), true);
    EXPECT_TRUE(run_.verified);
    EXPECT_EQ(run_.shown_stage, WizardStage::Preparing);
    EXPECT_TRUE(run_.hold_until);
    EXPECT_TRUE(host_.steps.empty()) << "no verify while held";
    tick_until(WizardStage::DoneVerified, 3);
}

TEST_F(WizardRunnerTest, ThreadFailures) {
    host_.fail_threads = true;
    run_.welcome_acknowledged = true;
    host::wizard_tick(run_, host_);
    EXPECT_FALSE(run_.doctor_running);
    ASSERT_FALSE(host_.diagnostics.empty());
    EXPECT_EQ(host_.diagnostics[0], "could not spawn the doctor thread: no threads");

    host_.fail_threads = false;
    clock_.advance(2s);
    host::wizard_tick(run_, host_);
    doctor_reports(kNeedsPairing);
    host_.fail_threads = true;
    tick_until(WizardStage::Pairing);
    host::advance_setup_wizard(run_, host_);
    EXPECT_EQ(run_.error, host::kStepStartFailedText);
    EXPECT_FALSE(run_.running_step);
}

TEST_F(WizardRunnerTest, FolderAnswersOnlyFromTheLatestRequest) {
    start_at(kNeedsImage);
    tick_until(WizardStage::AcquireImage);
    host::set_agent_ddi_dir(run_, host_, "/a", "fallback a");
    host::set_agent_ddi_dir(run_, host_, "/b", "fallback b");
    ASSERT_EQ(host_.ddi_dirs.size(), 2u);
    EXPECT_EQ(host_.ddi_dirs[1].fallback, "fallback b");
    host::on_ddi_dir_set(run_, host_, host_.ddi_dirs[0].seq, std::string("refused a"));
    EXPECT_EQ(run_.error, std::nullopt);
    host::on_ddi_dir_set(run_, host_, host_.ddi_dirs[1].seq, std::string("refused b"));
    EXPECT_EQ(run_.error, host::wizard_failure_text("set-ddi-dir", "refused b"));

    host::set_agent_ddi_dir(run_, host_, "/c", "fallback");
    if (run_.doctor_running) doctor_reports(kNeedsImage);
    const auto doctors = host_.doctors.size();
    host::on_ddi_dir_set(run_, host_, host_.ddi_dirs.back().seq, std::nullopt);
    EXPECT_EQ(run_.error, std::nullopt);
    EXPECT_EQ(host_.doctors.size(), doctors + 1) << "the new image shows in the next report";
}

TEST_F(WizardRunnerTest, UnchangedViewIsSentOnce) {
    start_at(kNoCable);
    const auto sent = host_.views.size();
    host::render_wizard(run_, host_);
    host::render_wizard(run_, host_);
    EXPECT_EQ(host_.views.size(), sent);
    run_.last_view.reset();  // the page's "ready"
    host::render_wizard(run_, host_);
    EXPECT_EQ(host_.views.size(), sent + 1);
}

}  // namespace

namespace {

const char* kUnusable = R"({"cable_connected":true,"usb_connected":true,"trusted":true,"developer_mode":true,)"
                        R"("bootstrapped":true,"ddi_custom_dir":"/data/developer-image","ddi_source":null,)"
                        R"("ddi_source_found":false,"ddi_custom_state":"unusable"})";

const std::string kNamed =
    "The developer image in /data/developer-image can't be used: its BuildManifest.plist doesn't name the "
    "personalised image (PersonalizedDMG). Import it again from your Xcode download, or choose another folder.";

// Buttons of the last view, by command.
bool offers(const std::string& view, const char* command) {
    return view.find(std::string(R"("command":")") + command + "\"") != std::string::npos;
}

// An image that verify cannot mount from: its sentence shows as the agent
// wrote it, and once the doctor says so in its fields (the same test of the
// image) the wizard is back at "One last file" at once, saying why.
TEST_F(WizardRunnerTest, AnUnusableImageLeadsBackToTheImageStep) {
    start_at(kHasImage);
    tick_until(WizardStage::Preparing);
    ASSERT_TRUE(run_.running_step);
    finish_step("verify failed: " + kNamed);
    EXPECT_EQ(run_.error, kNamed) << "the agent's sentence, without its command's prefix";

    doctor_reports(kUnusable);
    EXPECT_EQ(run_.shown_stage, WizardStage::AcquireImage) << "no pause on the way back";
    const std::string image = host_.last_view();
    EXPECT_NE(image.find(R"("title":"One last file")"), std::string::npos) << image;
    EXPECT_NE(image.find(std::string(R"("error":")") + host::kChosenImageUnusableText + "\""), std::string::npos)
        << image;
    EXPECT_TRUE(offers(image, "choose_image_folder")) << image;
    EXPECT_TRUE(offers(image, "choose_xcode_archive")) << image;

    // A folder set earlier that lost its image says the same.
    host::start_doctor(run_, host_);
    doctor_reports(R"({"cable_connected":true,"usb_connected":true,"trusted":true,"developer_mode":true,)"
                   R"("bootstrapped":true,"ddi_custom_state":"no_image"})");
    EXPECT_NE(host_.last_view().find(std::string(R"("error":")") + host::kChosenImageUnusableText + "\""),
              std::string::npos)
        << host_.last_view();
    // A chosen image that is fine says nothing.
    host::start_doctor(run_, host_);
    doctor_reports(R"({"cable_connected":true,"usb_connected":true,"trusted":true,"developer_mode":true,)"
                   R"("bootstrapped":true,"ddi_custom_dir":"/d","ddi_source":"xcode","ddi_custom_state":"usable"})");
    EXPECT_EQ(host_.last_view().find(R"("error")"), std::string::npos) << host_.last_view();
}

// Without an image the pairing step does not pass the image milestone off as
// done, though it comes under "Prepare"; with one at hand it does.
TEST_F(WizardRunnerTest, PairingTicksTheImageOnlyWhenThereIsOne) {
    start_at(kNeedsPairing);
    tick_until(WizardStage::Pairing);
    const std::string without = host_.last_view();
    EXPECT_NE(without.find(R"({"label":"Image","done":false,"current":false})"), std::string::npos) << without;
    EXPECT_NE(without.find(R"({"label":"Prepare","done":false,"current":true})"), std::string::npos) << without;
    EXPECT_NE(without.find(R"({"label":"Developer Mode","done":true,"current":false})"), std::string::npos) << without;

    run_ = WizardRun{};
    start_at(R"({"cable_connected":true,"usb_connected":true,"trusted":true,"developer_mode":true,)"
             R"("bootstrapped":false,"ddi_source_found":true})");
    tick_until(WizardStage::Pairing);
    EXPECT_NE(host_.last_view().find(R"({"label":"Image","done":true,"current":false})"), std::string::npos)
        << host_.last_view();
}

// The way back to the image after two failed tries: a folder refused for
// holding no image keeps the choice of another one on screen, and an image
// chosen next is checked afresh rather than given up on.
TEST_F(WizardRunnerTest, TheWayBackToTheImageAfterTwoFailedTries) {
    const char* refused =
        "That folder doesn't contain a developer image. Expected Image.dmg (with BuildManifest.plist and "
        "Image.dmg.trustcache) or an Xcode Restore bundle (BuildManifest.plist).";
    start_at(kHasImage);
    tick_until(WizardStage::Preparing);
    ASSERT_EQ(host_.steps.size(), 1u);

    // Two tries, each failing, each followed by another image the agent took.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        finish_step("verify failed: failed to mount the Developer Disk Image: the image doesn't match this iPhone");
        ASSERT_TRUE(run_.error) << attempt;
        if (run_.doctor_running) doctor_reports(kHasImage);
        host::set_agent_ddi_dir(run_, host_, "/images/" + std::to_string(attempt), "fallback");
        host::on_ddi_dir_set(run_, host_, host_.ddi_dirs.back().seq, std::nullopt);
        EXPECT_EQ(run_.error, std::nullopt) << attempt;
        ASSERT_EQ(host_.steps.size(), 1u + attempt) << "the new image is checked";
        EXPECT_EQ(host_.steps.back().step, "verify");
    }
    finish_step("verify failed: failed to mount the Developer Disk Image: the image doesn't match this iPhone");
    if (run_.doctor_running) doctor_reports(kHasImage);

    // A folder without an image: refused, and the choice of another stays.
    host::set_agent_ddi_dir(run_, host_, "/downloads", "That folder doesn't contain a developer image.");
    host::on_ddi_dir_set(run_, host_, host_.ddi_dirs.back().seq, std::string(refused));
    EXPECT_EQ(run_.error, refused);
    std::string view = host_.last_view();
    EXPECT_TRUE(offers(view, "choose_image_folder")) << view;
    EXPECT_TRUE(offers(view, "choose_xcode_archive")) << view;
    // So does a failed import.
    host::on_import_failed(run_, "That download isn't an Xcode archive.");
    host::render_wizard(run_, host_);
    EXPECT_TRUE(offers(host_.last_view(), "choose_image_folder")) << host_.last_view();
    // An ordinary failure of the step offers trying again instead.
    run_.error = "We couldn't reach your iPhone's location service.";
    host::render_wizard(run_, host_);
    EXPECT_FALSE(offers(host_.last_view(), "choose_image_folder")) << host_.last_view();
    EXPECT_TRUE(offers(host_.last_view(), "retry")) << host_.last_view();

    // A good image after all that: checked, not "couldn't confirm".
    host::set_agent_ddi_dir(run_, host_, "/images/good", "fallback");
    host::on_ddi_dir_set(run_, host_, host_.ddi_dirs.back().seq, std::nullopt);
    EXPECT_NE(run_.error, std::optional<std::string>(host::kUnconfirmedText));
    ASSERT_EQ(host_.steps.size(), 4u);
    finish_step(std::nullopt);
    clock_.advance(1900ms);
    host::advance_setup_wizard(run_, host_);
    EXPECT_EQ(run_.shown_stage, WizardStage::DoneVerified);

    // The way back through the image step itself, twice over.
    run_ = WizardRun{};
    host_.steps.clear();
    start_at(kHasImage);
    tick_until(WizardStage::Preparing);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        finish_step("verify failed: " + kNamed);
        doctor_reports(kUnusable);
        ASSERT_EQ(run_.shown_stage, WizardStage::AcquireImage) << attempt;
        host::set_agent_ddi_dir(run_, host_, "/downloads", "That folder doesn't contain a developer image.");
        host::on_ddi_dir_set(run_, host_, host_.ddi_dirs.back().seq, std::string(refused));
        EXPECT_TRUE(offers(host_.last_view(), "choose_image_folder")) << attempt;
        host::set_agent_ddi_dir(run_, host_, "/images/good", "fallback");
        host::on_ddi_dir_set(run_, host_, host_.ddi_dirs.back().seq, std::nullopt);
        doctor_reports(kHasImage);
        tick_until(WizardStage::Preparing);
        if (host_.steps.size() < 1u + attempt) host::advance_setup_wizard(run_, host_);
        ASSERT_EQ(host_.steps.size(), 1u + attempt) << attempt;
        EXPECT_EQ(run_.error, std::nullopt) << attempt;
    }
}

}  // namespace
