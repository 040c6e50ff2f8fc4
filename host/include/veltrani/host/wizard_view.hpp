// The set-up wizard's view document: every word, icon, button and check box
// of each stage, chosen here; the page only draws what it is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "veltrani/host/setup.hpp"

namespace veltrani::host {

inline constexpr const char* kAppleDownloadPage = "https://developer.apple.com/download/all/";

struct WizardHero {
    enum class Kind : std::uint8_t { Glyph, AppIcon };
    Kind kind = Kind::Glyph;
    std::string icon;         // Glyph: the page's icon name
    std::uint32_t size = 0;   // AppIcon: pixels

    bool operator==(const WizardHero&) const = default;
};

struct WizardStepLine {
    std::string text;
    std::optional<std::string> code;

    bool operator==(const WizardStepLine&) const = default;
};

struct WizardProgress {
    std::string message;
    std::optional<std::string> note;

    bool operator==(const WizardProgress&) const = default;
};

struct WizardChip {
    std::string waiting;
    std::string success;

    bool operator==(const WizardChip&) const = default;
};

struct WizardCheckBox {
    std::string label;
    std::string command;
    bool checked = false;

    bool operator==(const WizardCheckBox&) const = default;
};

struct WizardButton {
    enum class Style : std::uint8_t { Primary, Secondary, Link };
    std::string label;
    std::optional<std::string> command;
    std::optional<std::string> url;
    Style style = Style::Primary;

    bool operator==(const WizardButton&) const = default;
};

struct WizardMilestone {
    std::string label;
    bool done = false;
    bool current = false;

    bool operator==(const WizardMilestone&) const = default;
};

// One document's content, in the document's key order.
struct WizardContent {
    std::string stage;
    std::string layout;
    WizardHero hero;
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<std::string> body;
    std::vector<WizardStepLine> steps;
    std::optional<WizardProgress> progress;
    std::optional<WizardChip> chip;
    std::optional<WizardCheckBox> attest;
    std::optional<WizardCheckBox> autostart;
    std::vector<WizardButton> buttons;
    std::vector<WizardMilestone> milestones;
    std::optional<std::string> image_rail;
    bool step_completed = false;
    std::optional<std::string> error;
    bool show_location_hint = false;

    bool operator==(const WizardContent&) const = default;
};

struct WizardViewInputs {
    WizardStage shown = WizardStage::Welcome;
    std::optional<std::string> error;
    std::optional<WizardProgress> progress;  // an image import runs
    bool image_rail = false;
    bool step_completed = false;
    bool developer_mode_attested = false;
    bool image_answered = false;
    bool autostart = false;
    bool report_stale = false;     // no word from the doctor for a while
    bool wifi_only = false;        // seen over Wi-Fi, not on a cable
    bool slow_step = false;        // the running step has taken a while
    bool service_missing = false;  // Apple's device service is not installed
    bool chosen_image_unusable = false;  // the image folder set earlier holds no usable image
    bool image_failed = false;           // the error is a choice of image that failed
    bool image_pending = false;          // no image at hand yet, and the image step not answered
};

inline constexpr const char* kChosenImageUnusableText =
    "The developer image chosen earlier can't be used any more — it's missing or incomplete. Choose your Xcode "
    "download again, or another folder.";

WizardContent wizard_step_content(const WizardViewInputs& in);

// The compact JSON document; optional keys without a value are left out.
std::string build_wizard_view(const WizardContent& content);

// The script that hands the page its font (TrueType), app icon and location
// hint (PNG) as data URLs, answering its "ready".
std::string wizard_assets_script(std::span<const std::uint8_t> font_ttf, std::span<const std::uint8_t> brand_mark_png,
                                 std::span<const std::uint8_t> location_hint_png);

}  // namespace veltrani::host
