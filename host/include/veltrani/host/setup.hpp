// What the set-up wizard knows and where set-up stands: the stages in their
// order of progress, the yes/no facts read from the agent's doctor report,
// the rule that turns facts and the user's answers into the stage set-up has
// reached, and the rule that picks the next stage on screen on the way there.
// Also the blocking runs of the agent's one-shot set-up commands, for the
// wizard's worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/json/json.hpp"
#include "veltrani/platform/os_error.hpp"
#include "veltrani/platform/process.hpp"
#include "veltrani/result.hpp"

namespace veltrani::host {

// In order of progress. `Done` is reached without a confirming verify run
// (the user skipped the image step or vouched for it), `DoneVerified` with
// one; both sit at the last position.
enum class WizardStage : std::uint8_t {
    Welcome = 0,
    Connect = 1,
    Trust = 2,
    DeveloperMode = 3,
    Pairing = 4,
    AcquireImage = 5,
    Preparing = 6,
    Done = 7,
    DoneVerified = 8,
};

// 0 (Welcome) to 7 (both done stages).
int stage_position(WizardStage stage);
// `a` lies further along than `b`.
inline bool stage_ahead(WizardStage a, WizardStage b) { return stage_position(a) > stage_position(b); }
bool is_done_stage(WizardStage stage);
// The name the wizard page knows the stage by ("welcome" ... "done").
std::string_view stage_page_name(WizardStage stage);
// Stages whose satisfied state stays on screen for a moment before moving on.
bool stage_shows_completion(WizardStage stage);

struct SetupFacts {
    bool usb_connected = false;
    bool cable_connected = false;
    bool trusted = false;
    bool ddi_source_found = false;
    bool bootstrapped = false;
    bool pairing_stale = false;
    // Only an explicit `"device_service": false` counts as missing.
    bool device_service_missing = false;
    // None when the agent could not tell.
    std::optional<bool> developer_mode;
    // The developer image folder set earlier holds no image any more, or one
    // that cannot be used ("ddi_custom_state"). Chooses a text; never changes
    // the stage.
    bool chosen_image_unusable = false;

    bool operator==(const SetupFacts&) const = default;
};

// Each fact from its key when that holds a boolean, else its default; a
// report that is not an object gives all defaults.
SetupFacts read_setup_facts(const json::Value& report);

enum class ImageAnswer : std::uint8_t {
    Pending = 0,   // nothing yet
    Answered = 1,  // skipped, or "already prepared" ticked
    Verified = 2,  // a verify run succeeded
};

struct SetupTarget {
    WizardStage stage = WizardStage::Welcome;
    // The image step still lies ahead and no image is at hand yet.
    bool image_rail = false;

    bool operator==(const SetupTarget&) const = default;
};

// The stage the facts and answers call for. `facts` is none until the first
// report of this process has arrived.
SetupTarget compute_setup_stage(const std::optional<SetupFacts>& facts, bool welcome_acknowledged,
                                bool developer_mode_attested, ImageAnswer image);

// The stage to show next when `shown` is on screen and set-up has reached
// `target`: forward one stage at a time (pairing only when it is the
// target), backward and sideways at once.
WizardStage next_wizard_stage(WizardStage shown, WizardStage target);

// ---------------------------------------------------------------------------
// The agent's one-shot commands, run to their end (blocking: worker threads
// only). The children inherit this process's environment and folder.

inline constexpr std::chrono::seconds kDoctorTimeLimit{60};
inline constexpr std::chrono::seconds kSetDdiDirTimeLimit{30};

// The doctor's standard output as one JSON value with only white space
// around it; none for anything else (empty, trailing text, not JSON).
std::optional<json::Value> parse_doctor_output(std::string_view output);

// Runs "doctor"; none when it cannot start, outlives kDoctorTimeLimit (it is
// then ended) or prints no report. Its exit status does not matter.
std::optional<json::Value> run_agent_doctor(const std::filesystem::path& agent);

// What a finished step run means: none for success (exit status 0), else
// the text to show: the agent's trimmed standard error, or a sentence of our
// own when it said nothing or could not start.
std::optional<std::string> setup_step_failure(std::string_view step,
                                              const Result<platform::ProcessOutput, platform::OsError>& run);

// Runs "bootstrap" or "verify"; none on success, else the failure text.
std::optional<std::string> run_agent_setup_step(const std::filesystem::path& agent, std::string_view step);

// Runs "set-ddi-dir <folder>" under kSetDdiDirTimeLimit; none on success,
// else the text to show (`fallback` when the agent refused without a word).
std::optional<std::string> run_agent_set_ddi_dir(const std::filesystem::path& agent,
                                                 const std::filesystem::path& folder, std::string_view fallback);

// The text the wizard shows for a step's or set-ddi-dir's failure. An error
// of one of the agent's kinds ("verify failed: location service
// unavailable: ...") becomes a sentence saying what happened and what to do,
// followed by the agent's words in parentheses for the logs and support; a
// failed bootstrap names the agent's cause in its sentence. What the agent
// wrote for the user (its sentences begin with a capital, as the tray's own
// texts do) is shown as it is, without the command's prefix.
std::string wizard_failure_text(std::string_view step, std::string failure);

// Trimmed of ASCII white space at both ends, invalid UTF-8 replaced.
std::string trimmed_output_text(std::string_view bytes);

}  // namespace veltrani::host
