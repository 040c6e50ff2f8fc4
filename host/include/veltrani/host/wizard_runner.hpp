// The set-up wizard's step runner: re-reads the doctor report while the
// wizard is open, walks the stage on screen toward the stage the facts call
// for (holding each satisfied stage a moment), runs the two set-up steps
// (bootstrap while pairing, verify while preparing), watches for steps that
// hang and for a doctor that has gone quiet, probes in the background whether
// the iPhone can already be driven, and renders the view after each pass.
//
// All of it runs on the tray's loop thread. Long work goes to worker threads
// through `WizardHost`; each worker carries a sequence number and reports
// back through the matching `on_*` function, and only the current run's
// result is taken: a step abandoned by the time-out or a reset cannot pose as
// the step running now.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/host/setup.hpp"
#include "veltrani/host/wizard_view.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/result.hpp"

namespace veltrani::host {

using WizardInstant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds kDoctorInterval{2};
inline constexpr std::chrono::nanoseconds kStageHold{1'900'000'000};
inline constexpr std::chrono::seconds kReportStaleAfter{12};
inline constexpr std::chrono::seconds kStepTimeout{240};
inline constexpr std::chrono::seconds kSlowStepAfter{6};
inline constexpr std::uint8_t kMaxStepTries = 2;

inline constexpr const char* kStepTimeoutText =
    "This is taking longer than it should. Check your iPhone is connected and unlocked, then try again.";
inline constexpr const char* kLostContactText =
    "We've lost contact with your iPhone. Reconnect it — a cable is the most reliable — and setup will carry on by "
    "itself.";
inline constexpr const char* kUnconfirmedText =
    "This step finished but we couldn't confirm it. You can continue — if your GPS doesn't move, open Logs and get "
    "in touch.";
inline constexpr const char* kStepStartFailedText = "Could not start setup step.";

// What the runner needs from the tray. The `start_*` calls each start one
// detached worker that reports back with the same sequence number; they fail
// with the system's text when no thread could be started.
class WizardHost {
public:
    virtual ~WizardHost() = default;
    virtual WizardInstant now() const = 0;

    // "doctor" -> on_doctor_result
    virtual Result<void, std::string> start_doctor(std::uint64_t seq) = 0;
    // "bootstrap" or "verify" for `stage` -> on_step_finished
    virtual Result<void, std::string> start_step(WizardStage stage, std::string_view step, std::uint64_t seq) = 0;
    // the background "verify" -> on_probe_finished
    virtual Result<void, std::string> start_probe(std::uint64_t seq) = 0;
    // "set-ddi-dir <folder>" -> on_ddi_dir_set
    virtual Result<void, std::string> start_set_ddi_dir(const std::filesystem::path& folder, std::string_view fallback,
                                                        std::uint64_t seq) = 0;

    // "onboarding-done" exists as a file in the data folder.
    virtual bool onboarding_done() const = 0;
    // Whether a Run value exists (for this program or another path); none
    // when this program's own path is unknown.
    virtual std::optional<bool> open_at_login_registered() const = 0;
    // Reports its own failure to the user.
    virtual void set_open_at_login(bool enabled) = 0;

    // Hands the compact view document to the page ("window.render(...)").
    virtual void push_view(const std::string& document) = 0;
    // A line for standard error, not shown to the user.
    virtual void diagnostic(std::string_view line) = 0;
};

// The wizard's run state (its window, and whether it is shown, live with
// the tray).
struct WizardRun {
    std::optional<std::string> error;
    // The error as it was set by a choice of image that failed (a folder the
    // agent refused, an import): while `error` is still this text, the way on
    // is another image.
    std::optional<std::string> image_error;
    std::optional<WizardContent> last_view;
    std::optional<WizardInstant> hold_until;
    std::optional<WizardInstant> doctor_started_at;
    std::optional<WizardInstant> last_report_at;
    std::optional<WizardInstant> step_started_at;
    std::optional<SetupFacts> facts;
    bool welcome_acknowledged = false;
    bool developer_mode_attested = false;
    bool image_answered = false;
    bool verified = false;
    bool autostart = false;
    bool completion_handled = false;
    bool probe_started = false;
    bool doctor_running = false;
    // An image import runs and shows these texts.
    std::optional<WizardProgress> import_progress;
    WizardStage shown_stage = WizardStage::Welcome;
    std::optional<WizardStage> running_step;
    std::uint8_t step_tries = 0;

    // Sequence numbers of the last run started of each kind; 0 before any.
    std::uint64_t doctor_seq = 0;
    std::uint64_t step_seq = 0;
    std::uint64_t probe_seq = 0;
    std::uint64_t ddi_dir_seq = 0;
    // After a step succeeded, the next try waits for a report from a doctor
    // run numbered at least this (one started after the success).
    std::optional<std::uint64_t> confirm_after_doctor;
};

ImageAnswer image_answer(const WizardRun& run);

// Starts a doctor run unless one, or a set-up step, is running.
void start_doctor(WizardRun& run, WizardHost& host);
// The tray's once-a-second hook while the wizard is open.
void wizard_tick(WizardRun& run, WizardHost& host);
// One pass of the runner; ends with a render.
void advance_setup_wizard(WizardRun& run, WizardHost& host);
// Builds the view and pushes it when it differs from the last one pushed.
void render_wizard(WizardRun& run, WizardHost& host);
// Back to the welcome screen for a new walk through set-up (keeps the
// welcome answer, the facts and anything still running).
void reset_wizard_run(WizardRun& run);
// Hands a folder to the agent; its answer arrives at on_ddi_dir_set. Does
// not advance the wizard.
void set_agent_ddi_dir(WizardRun& run, WizardHost& host, const std::filesystem::path& folder,
                       std::string_view fallback);
// An image import failed with `text`.
void on_import_failed(WizardRun& run, std::string text);

// The workers' reports.
void on_doctor_result(WizardRun& run, WizardHost& host, std::uint64_t seq, std::optional<json::Value> report);
void on_step_finished(WizardRun& run, WizardHost& host, WizardStage stage, std::uint64_t seq,
                      std::optional<std::string> failure);
void on_probe_finished(WizardRun& run, WizardHost& host, std::uint64_t seq, bool success);
void on_ddi_dir_set(WizardRun& run, WizardHost& host, std::uint64_t seq, std::optional<std::string> failure);

// The view inputs for the current state (exposed for tests).
WizardViewInputs wizard_view_inputs(const WizardRun& run, WizardInstant now);

}  // namespace veltrani::host
