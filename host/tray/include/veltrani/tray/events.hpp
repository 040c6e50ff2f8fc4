// The events posted into the tray's loop. Tags 0-14 name them in logs and
// tests: 0-4 the icon's mouse events, 5 the menu, 6/7 the pages' messages,
// 8-14 the worker threads' reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "ddi_extract/error.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/result.hpp"
#include "veltrani/ui/ui.hpp"

namespace veltrani::host {
// The wizard's stages (defined with the wizard's view).
enum class WizardStage : std::uint8_t;
}  // namespace veltrani::host

namespace veltrani::tray {

// 0-4: what the tray icon reported (ui::IconEvent's kind is the tag).
struct IconMouse {
    ui::IconEvent event;
};
// 5
struct MenuChosen {
    std::string item_id;
};
// 6
struct PanelMessage {
    std::string text;
};
// 7
struct WizardMessage {
    std::string text;
};
// 8: none when the doctor did not start or printed no JSON. Each run of a
// worker carries the sequence number it was started with, so that only the
// current run's report counts.
struct DoctorFinished {
    std::optional<json::Value> report;
    std::uint64_t seq = 0;
};
// 9: the stage whose step ran (Pairing for bootstrap, Preparing for
// verify); success, or the failure text.
struct StepFinished {
    host::WizardStage stage;
    veltrani::Result<void, std::string> outcome;
    std::uint64_t seq = 0;
};
// 10
struct ImportProgress {
    ddi_extract::ExtractStage stage;
};
// 11: the folder to hand to the agent, or the user's error text.
struct ImportFinished {
    veltrani::Result<std::filesystem::path, std::string> outcome;
};
// 12: whether the background verify succeeded.
struct ProbeFinished {
    bool success = false;
    std::uint64_t seq = 0;
};
// 13
struct UpdateFinished {
    enum class Kind : std::uint8_t { Check = 0, Download = 1 };
    Kind kind = Kind::Check;
    bool failed = false;
    // A check: the version found, if any; a download: the version
    // downloaded; a failure: its text.
    std::optional<std::string> text;
};

// 14: the agent's answer to the wizard's "set-ddi-dir" (run off the loop):
// none, or the text to show.
struct DdiDirSet {
    std::optional<std::string> failure;
    std::uint64_t seq = 0;
};

using TrayEvent = std::variant<IconMouse, MenuChosen, PanelMessage, WizardMessage, DoctorFinished, StepFinished,
                               ImportProgress, ImportFinished, ProbeFinished, UpdateFinished, DdiDirSet>;

// The event's tag, 0-14.
std::uint8_t tray_event_tag(const TrayEvent& event);

// Posts TrayEvents into the loop from any thread; every poster keeps its own
// copy. A post into an ended loop is dropped with its payload.
class TrayProxy {
public:
    TrayProxy() = default;
    explicit TrayProxy(ui::Proxy proxy) : proxy_(std::move(proxy)) {}
    bool post(TrayEvent event) const;

private:
    ui::Proxy proxy_;
};

// How a TrayEvent travels through the window system's loop.
struct PostedTrayEvent final : ui::Posted {
    explicit PostedTrayEvent(TrayEvent e) : event(std::move(e)) {}
    TrayEvent event;
};

}  // namespace veltrani::tray
