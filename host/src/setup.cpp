/*
 * Chooses the setup wizard's page from the agent's report and the user's answers, runs the agent's
 * setup commands, and words their failures for the user. The doctor command's JSON becomes
 * SetupFacts, compute_setup_stage turns those into the stage the facts call for, and
 * next_wizard_stage limits how far the page moves towards it. Commands that change something
 * return an optional failure text, where empty means success. The doctor path is the reverse: an
 * empty optional means there is no report.
 */
#include "veltrani/host/setup.hpp"

#include <array>
#include <string>
#include <vector>

#include "veltrani/platform/path_text.hpp"
#include "veltrani/utf8.hpp"

namespace veltrani::host {
namespace {

std::string folder_argument(const std::filesystem::path& p) { return platform::path_text(p); }

// A missing key gives nullopt rather than false, so callers can tell "not reported" from "no".
// Most facts fold the two together, but developer_mode and device_service depend on the
// difference.
std::optional<bool> bool_member(const json::Value& report, std::string_view key) {
    const json::Value* v = report.find(key);
    if (v == nullptr) return std::nullopt;
    return v->as_bool();
}

// Replaces only the first {} and never rescans the inserted value; a pattern without {} comes back
// unchanged.
std::string fill(std::string_view pattern, std::string_view value) {
    std::string out(pattern);
    if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

}  // namespace

// DoneVerified is given 7, the first of the two "done" slots in stage_page_name's table. Other
// positions are the raw enum values, so reordering the enum changes them.
int stage_position(WizardStage stage) {
    return stage == WizardStage::DoneVerified ? 7 : static_cast<int>(stage);
}

bool is_done_stage(WizardStage stage) { return stage == WizardStage::Done || stage == WizardStage::DoneVerified; }

std::string_view stage_page_name(WizardStage stage) {
    // Indexed by the enum's value with no range check, so a new stage needs its entry at the
    // matching place. Both done stages share one page name.
    static constexpr std::array<std::string_view, 9> kNames{
        "welcome", "connect", "trust", "developer_mode", "pairing", "acquire_image", "preparing", "done", "done",
    };
    return kNames[static_cast<std::size_t>(stage)];
}

bool stage_shows_completion(WizardStage stage) {
    switch (stage) {
        case WizardStage::Connect:
        case WizardStage::Trust:
        case WizardStage::DeveloperMode:
        case WizardStage::AcquireImage:
        case WizardStage::Preparing:
            return true;
        // Stages not listed above, including any added later, show no completion.
        default:
            return false;
    }
}

SetupFacts read_setup_facts(const json::Value& report) {
    SetupFacts f;
    // A report that isn't an object yields default facts instead of an error.
    if (!report.is_object()) return f;
    f.usb_connected = bool_member(report, "usb_connected").value_or(false);
    f.cable_connected = bool_member(report, "cable_connected").value_or(false);
    f.trusted = bool_member(report, "trusted").value_or(false);
    f.ddi_source_found = bool_member(report, "ddi_source_found").value_or(false);
    f.bootstrapped = bool_member(report, "bootstrapped").value_or(false);
    f.pairing_stale = bool_member(report, "pairing_stale").value_or(false);
    // Only an explicit false counts as missing. An agent that doesn't report the key must not be
    // read as saying the service is absent.
    f.device_service_missing = bool_member(report, "device_service") == std::optional<bool>(false);
    // Kept three-valued, because compute_setup_stage lets the user's own word count only when the
    // phone's state is unknown.
    f.developer_mode = bool_member(report, "developer_mode");
    const json::Value* custom = report.find("ddi_custom_state");
    // The type check must come before the dereference, and short-circuiting guarantees it.
    f.chosen_image_unusable = custom != nullptr && custom->is_string() &&
                              (*custom->as_string() == "unusable" || *custom->as_string() == "no_image");
    return f;
}

// The first unmet requirement decides, in the order cable, trust, Developer Mode, pairing, image,
// so pulling the cable returns to Connect even when the later facts still hold. Without facts the
// answer is Connect once the welcome page is acknowledged. With cable and trust present but
// Developer Mode unreported, the user's tick decides whether to move past that page.
SetupTarget compute_setup_stage(const std::optional<SetupFacts>& facts, bool welcome_acknowledged,
                                bool developer_mode_attested, ImageAnswer image) {
    if (!welcome_acknowledged) return {WizardStage::Welcome, false};
    if (!facts) return {WizardStage::Connect, false};
    const SetupFacts& f = *facts;

    WizardStage stage;
    if (!f.cable_connected) {
        stage = WizardStage::Connect;
    } else if (!f.trusted) {
        stage = WizardStage::Trust;
    } else if (f.developer_mode == std::optional<bool>(false) || (!f.developer_mode && !developer_mode_attested)) {
        // What the phone says wins over what the user ticked.
        stage = WizardStage::DeveloperMode;
    } else if (!f.bootstrapped || f.pairing_stale) {
        stage = WizardStage::Pairing;
    } else if (image == ImageAnswer::Verified) {
        // An image answer is tested before ddi_source_found, so once there is one, the image
        // source no longer matters.
        stage = WizardStage::DoneVerified;
    } else if (image == ImageAnswer::Answered) {
        stage = WizardStage::Done;
    } else if (f.ddi_source_found) {
        stage = WizardStage::Preparing;
    } else {
        stage = WizardStage::AcquireImage;
    }
    // True when an image will still have to be found but an earlier requirement holds the wizard
    // back. With the image pending and no source, the chain above would end at AcquireImage, so
    // this can only be true from Connect to Pairing.
    const bool rail = image == ImageAnswer::Pending && !f.ddi_source_found && stage != WizardStage::AcquireImage;
    return {stage, rail};
}

// A target that isn't ahead is taken at once, so falling back is immediate, while moving forward
// goes a page at a time. From Connect towards Done, repeated calls give Trust, DeveloperMode,
// AcquireImage, Preparing and then Done.
WizardStage next_wizard_stage(WizardStage shown, WizardStage target) {
    if (!stage_ahead(target, shown)) return target;
    switch (shown) {
        case WizardStage::Welcome: return WizardStage::Connect;
        case WizardStage::Connect: return WizardStage::Trust;
        case WizardStage::Trust: return WizardStage::DeveloperMode;
        case WizardStage::DeveloperMode:
            // Pairing is shown only when it is the target itself; a target further on means
            // pairing is already settled, so its page is skipped.
            return target == WizardStage::Pairing ? WizardStage::Pairing : WizardStage::AcquireImage;
        case WizardStage::Pairing: return WizardStage::AcquireImage;
        case WizardStage::AcquireImage: return WizardStage::Preparing;
        default: return target;  // Preparing: on to the done stage
    }
}

// ---------------------------------------------------------------------------

namespace {

constexpr std::string_view kVerifyPrefix = "verify failed: ";
constexpr std::string_view kBootstrapPrefix = "bootstrap failed: ";

// An empty result means either that the prefix is absent or that nothing follows it.
// wizard_failure_text treats both as no match, so a bare prefix is kept as the cause.
std::string_view after_prefix(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : std::string_view();
}

// What happened, for the agent's error kinds (its device selection's and its
// controller's, each known by the text it begins with), and what to do.
std::optional<std::string_view> kind_lead(std::string_view cause) {
    if (cause.starts_with("no device connected") || cause.starts_with("no connected device matches"))
        return "We can't see your iPhone on the cable any more. Plug it in, unlock it, and try again.";
    if (cause.starts_with("multiple devices connected"))
        return "More than one iPhone is connected. Unplug the others while you set up this one, then try again.";
    if (cause.starts_with("device is not trusted"))
        return "Your iPhone doesn't trust this computer yet. Unlock it and tap Trust, then try again.";
    if (cause.starts_with("Developer Mode is disabled"))
        return "Developer Mode is off on your iPhone. Turn it on in Settings ▸ Privacy & Security ▸ Developer Mode, "
               "then try again.";
    if (cause.starts_with("the operation timed out"))
        return "Your iPhone took too long to answer. Keep it unlocked and connected, then try again.";
    if (cause.starts_with("failed to mount the Developer Disk Image"))
        return "We couldn't install Apple's developer image on your iPhone. Keep it unlocked and connected, and check "
               "you're online.";
    if (cause.starts_with("cannot create device dir"))
        return "We couldn't save your iPhone's pairing on this PC: its folder in Veltrani GPS's data folder can't be "
               "made.";
    return std::nullopt;
}

// The kinds that say only where it failed; the step's own sentence goes with
// them.
bool is_other_kind(std::string_view cause) {
    // "Developer Disk Image is not mounted" starts with a capital, so without this list
    // wizard_failure_text would take it for a finished sentence and show it alone.
    for (std::string_view lead : {"Developer Disk Image is not mounted", "failed to establish the device tunnel: ",
                                  "location service unavailable: ", "iOS version not supported yet: ",
                                  "device I/O error: "}) {
        if (cause.starts_with(lead)) return true;
    }
    return false;
}

// Looks at a plain A to Z only, so it doesn't depend on the locale.
bool begins_with_capital(std::string_view text) { return !text.empty() && text.front() >= 'A' && text.front() <= 'Z'; }

}  // namespace

// Tries the most specific wording first: a known kind, then a sentence already fit to show, then
// the step's own text. So "verify failed: the operation timed out" gets the timeout advice,
// followed by the full original text in brackets.
std::string wizard_failure_text(std::string_view step, std::string failure) {
    // A view into failure, which must stay unmodified for as long as cause is in use.
    std::string_view cause = failure;
    // Prefixes are peeled in this order, so a verify prefix wrapped around a bootstrap one loses
    // both, while the opposite nesting loses only the outer one.
    for (std::string_view prefix : {kVerifyPrefix, kBootstrapPrefix}) {
        if (const auto rest = after_prefix(cause, prefix); !rest.empty()) cause = rest;
    }
    // Quotes the whole failure, prefix included, so the agent's exact words stay available next to
    // the advice.
    const auto with_agent_words = [&failure](std::string_view lead) {
        std::string text(lead);
        text += " (";
        text += failure;
        text += ")";
        return text;
    };
    if (const auto lead = kind_lead(cause)) return with_agent_words(*lead);
    // Written for the user: the agent's sentences (a developer image it
    // cannot find or use), set-ddi-dir's refusals, the tray's own texts.
    if (!is_other_kind(cause) && begins_with_capital(cause)) return std::string(cause);
    if (step == "bootstrap") {
        // The phone may well trust this PC and take locations already: the
        // agent's cause, not a guess at one.
        std::string text = "We couldn't finish pairing with your iPhone: ";
        text += cause;
        // Causes may or may not end in a full stop; this avoids doubling it before the next
        // sentence.
        if (!text.ends_with('.')) text += '.';
        text += " Keep it unlocked and connected, then try again.";
        return text;
    }
    if (step == "verify")
        return with_agent_words(
            "We couldn't reach your iPhone's location service. Keep it unlocked and connected, then try again.");
    // Any step other than bootstrap and verify ends here, so a new step needs its own branch or it
    // will be described as a folder problem.
    return with_agent_words("We couldn't save the folder you chose.");
}

// Trims the raw bytes before decoding. The characters removed are all single-byte ASCII, so the
// cut can't split a multi-byte UTF-8 character. Output made only of spaces gives an empty string,
// which callers take to mean the agent said nothing.
std::string trimmed_output_text(std::string_view bytes) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = bytes.size();
    while (b < e && is_space(bytes[b])) ++b;
    while (e > b && is_space(bytes[e - 1])) --e;
    return utf8::lossy(bytes.substr(b, e - b));
}

std::optional<json::Value> parse_doctor_output(std::string_view output) {
    // Valid JSON that isn't an object still passes here; read_setup_facts is what handles it.
    auto parsed = json::parse(output);
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
}

std::optional<json::Value> run_agent_doctor(const std::filesystem::path& agent) {
    const std::vector<std::string> args{"doctor"};
    auto run = platform::run_captured_within(agent, args, kDoctorTimeLimit);
    // A failed launch, a timeout and unparsable output all end as nullopt. The exit status isn't
    // consulted, so a report is used even when doctor exits with an error.
    if (!run || run->timed_out) return std::nullopt;
    return parse_doctor_output(run->stdout_bytes);
}

// Prefers the most direct account: the launch error if the process never ran, then what the agent
// wrote to stderr, and a generic sentence naming the step only when stderr was blank.
std::optional<std::string> setup_step_failure(std::string_view step,
                                              const Result<platform::ProcessOutput, platform::OsError>& run) {
    if (!run) {
        std::string text = fill("Could not run the {} step: ", step);
        text += run.error().to_string();
        return text;
    }
    if (run->success()) return std::nullopt;
    std::string said = trimmed_output_text(run->stderr_bytes);
    if (!said.empty()) return said;
    return fill("The {} step didn't complete. Open Logs for details.", step);
}

// Passes no time limit, unlike the doctor and set-ddi-dir runs, so the call lasts as long as the
// step does.
std::optional<std::string> run_agent_setup_step(const std::filesystem::path& agent, std::string_view step) {
    const std::vector<std::string> args{std::string(step)};
    return setup_step_failure(step, platform::run_captured(agent, args));
}

std::optional<std::string> run_agent_set_ddi_dir(const std::filesystem::path& agent,
                                                 const std::filesystem::path& folder, std::string_view fallback) {
    const std::vector<std::string> args{"set-ddi-dir", folder_argument(folder)};
    auto run = platform::run_captured_within(agent, args, kSetDdiDirTimeLimit);
    if (!run) return "Could not set the folder: " + run.error().to_string();
    // Tested before the exit status, so a run that was cut short is reported as a timeout and not
    // by whatever it had written so far.
    if (run->timed_out) return std::string("Could not set the folder: the agent did not answer in time.");
    if (run->success()) return std::nullopt;
    std::string said = trimmed_output_text(run->stderr_bytes);
    if (!said.empty()) return said;
    // Reached only when the agent ran, failed and left stderr blank, so the caller's wording never
    // hides the agent's own.
    return std::string(fallback);
}

}  // namespace veltrani::host
