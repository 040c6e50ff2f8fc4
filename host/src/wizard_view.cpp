/*
 * Decides what one page of the setup wizard says and offers, and writes that decision as JSON.
 * wizard_step_content fills a WizardContent in layers: defaults, then the stage's own texts and
 * buttons from fill_stage, then changes for a failed step, then changes for running progress, with
 * a later layer replacing what an earlier one set. build_wizard_view turns the result into JSON
 * without choosing any wording. wizard_assets_script stands apart and builds the script that hands
 * the page its font and pictures. Nothing is kept between calls.
 */
#include "veltrani/host/wizard_view.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "veltrani/host/tray_icon.hpp"
#include "veltrani/json/json.hpp"

namespace veltrani::host {
namespace {

// The 0 here and the empty icon in app_icon are fillers: build_wizard_view writes the icon for a
// glyph and the size for an app icon, not both.
WizardHero glyph(const char* icon) { return WizardHero{WizardHero::Kind::Glyph, icon, 0}; }
WizardHero app_icon(std::uint32_t size) { return WizardHero{WizardHero::Kind::AppIcon, {}, size}; }

// Leaves the URL empty, so the button sends a command to the host. A button that opens a page has
// to be built by hand, with a URL and no command.
WizardButton command_button(const char* label, const char* command, WizardButton::Style style) {
    return WizardButton{label, std::string(command), std::nullopt, style};
}

// The order matters: current_milestone returns positions in this array and kImageMilestone names
// one, so inserting or moving a label means changing both.
constexpr std::array<const char*, 5> kMilestones{"Connect", "Trust", "Developer Mode", "Image", "Prepare"};

// Index of the stage's current milestone; none for the done stages, where
// every milestone is done.
std::optional<std::size_t> current_milestone(WizardStage stage) {
    switch (stage) {
        case WizardStage::Connect: return 0;
        case WizardStage::Trust: return 1;
        case WizardStage::DeveloperMode: return 2;
        case WizardStage::AcquireImage: return 3;
        case WizardStage::Pairing:
        case WizardStage::Preparing: return 4;
        default: return std::nullopt;
    }
}

// Position of "Image" in kMilestones.
constexpr std::size_t kImageMilestone = 3;

// With no current milestone the whole list is done. Otherwise the entries before the current one
// are done, except the image while it is pending. Pairing with image_pending set gives current 4:
// entries 0 to 2 are done, 3 is neither done nor current, and 4 is current.
std::vector<WizardMilestone> milestones_for(WizardStage stage, bool image_pending) {
    std::vector<WizardMilestone> out;
    const auto current = current_milestone(stage);
    for (std::size_t i = 0; i < kMilestones.size(); ++i) {
        // Pairing comes under "Prepare" but may come before any image: the
        // image milestone is not passed off as done then.
        const bool done = !current || (i < *current && !(i == kImageMilestone && image_pending));
        out.push_back(WizardMilestone{kMilestones[i], done, current && i == *current});
    }
    return out;
}

// Sets what differs from the defaults wizard_step_content has already put in c, so a field a case
// leaves alone keeps its default. It also reads c.error, which must be filled in before the call.
void fill_stage(WizardContent& c, const WizardViewInputs& in) {
    using Style = WizardButton::Style;
    switch (in.shown) {
        case WizardStage::Welcome:
            c.layout = "welcome";
            c.hero = app_icon(176);
            c.title = "Welcome to Veltrani GPS";
            c.subtitle = "Let's get your iPhone set up — it only takes a few minutes.";
            // Welcome has no current milestone, so milestones_for marked all five as done. Without
            // this the first page would show a finished setup.
            c.milestones.clear();
            c.buttons = {command_button("Get Started", "acknowledge_welcome", Style::Primary)};
            return;
        case WizardStage::Connect:
            // Checked before wifi_only and returns early: while the device service is missing,
            // advice about cables or Trust would not help.
            if (in.service_missing) {
                c.hero = glyph("warning");
                c.title = "One thing to install first";
                c.subtitle =
                    "Windows talks to iPhones through Apple's device service. It isn't here yet, so nothing on this "
                    "PC can see your iPhone.";
                c.body =
                    "One-time step, and we'll pick up the moment it finishes. If we still can't see your iPhone "
                    "afterwards, restarting Windows settles it.";
                c.steps = {WizardStepLine{
                    "Install Apple's device service. We can run it for you — Windows will ask for permission first, "
                    "because it installs for every user on this PC.",
                    "winget install --id Apple.AppleMobileDeviceSupport -e"}};
                // Both texts of a chip go to the page in the same JSON, the first for while the
                // wait lasts and the second for when it ends.
                c.chip = WizardChip{"Waiting for Apple's device service…", "Apple's device service found"};
                c.buttons = {command_button("Install it for me", "install_device_service", Style::Primary)};
                return;
            }
            c.hero = glyph("iphone");
            c.title = "Connect your iPhone";
            c.subtitle = "Plug it into this PC with a cable, unlock it, and tap Trust if it asks.";
            c.body = in.wifi_only
                         ? "We can see your iPhone over Wi-Fi, but setup needs a cable — pairing can only be set up "
                           "over one. You can go wireless once setup is done."
                         : "Already plugged in? Look at your iPhone and tap Trust — until you do, it stays invisible "
                           "to this PC. No prompt? Some cables only charge, so try another cable or USB port.";
            // This page has no button: plugging in and trusting happen on the phone and the cable,
            // not in the wizard.
            c.chip = WizardChip{"Waiting…", "iPhone connected"};
            return;
        case WizardStage::Trust:
            c.hero = glyph("shield");
            c.title = "Trust this computer";
            c.subtitle = "On your iPhone, tap Trust and enter your passcode.";
            c.body = "No prompt? Keep the phone unlocked, then unplug and replug the cable.";
            c.chip = WizardChip{"Waiting…", "Trusted"};
            return;
        case WizardStage::DeveloperMode:
            c.hero = glyph("hammer");
            c.title = "Enable Developer Mode";
            c.subtitle = "On your iPhone: Settings ▸ Privacy & Security ▸ Developer Mode, then restart.";
            c.body = "It only appears after your iPhone has connected to this PC once. Turning it on restarts the phone.";
            c.chip = WizardChip{"Waiting for Developer Mode…", "Developer Mode on"};
            // The tick reflects the answer held in the inputs, so rebuilding the page does not
            // lose it.
            c.attest = WizardCheckBox{"I've turned on Developer Mode", "attest_developer_mode",
                                      in.developer_mode_attested};
            return;
        case WizardStage::Pairing:
            c.hero = glyph("gear");
            c.title = "Finishing setup";
            c.body = "Keep your iPhone unlocked and connected while this runs.";
            c.chip = WizardChip{"Pairing with your iPhone…", "Paired"};
            return;
        case WizardStage::AcquireImage:
            c.hero = glyph("box");
            c.title = "One last file";
            c.subtitle = "Your iPhone needs Apple's developer image — just once.";
            c.body =
                "Apple ships it only inside Xcode, and only Apple can hand it out. Download that file once and we'll "
                "pull out the 23 MB your iPhone needs — then you can delete the download and never think about this "
                "again.";
            c.steps = {
                WizardStepLine{"Open Apple's download page and sign in with your normal Apple Account. The site "
                               "promotes the paid Developer Program, but Xcode downloads don't need it — and if it "
                               "asks you to register as a developer, that's free too.",
                               std::nullopt},
                WizardStepLine{"Find the newest Xcode and download its .xip file. Newest is always safe — you don't "
                               "need to match your iOS version, and anything older than Xcode 16 won't work.",
                               "Xcode_26.x_Universal.xip"},
                WizardStepLine{"It's around 2.8 GB, so give it time. When it finishes, come back and choose it below.",
                               std::nullopt},
            };
            // The middle button carries a URL in place of a command, which is why it is not made
            // with command_button.
            c.buttons = {
                command_button("Choose your Xcode download…", "choose_xcode_archive", Style::Primary),
                WizardButton{"Open Apple's download page", std::nullopt, std::string(kAppleDownloadPage), Style::Link},
                command_button("I already have the image…", "choose_image_folder", Style::Secondary),
            };
            c.attest = WizardCheckBox{"My iPhone is already prepared", "attest_image", in.image_answered};
            // Back here because the image chosen before cannot be used: say so,
            // rather than only asking for an image again.
            if (!c.error && in.chosen_image_unusable) c.error = kChosenImageUnusableText;
            return;
        case WizardStage::Preparing:
            c.hero = glyph("gear");
            c.title = "Finishing setup";
            // The longer explanation appears once the step has proved slow. Before that the page
            // has no body, just the title and the chip.
            if (in.slow_step) {
                c.body =
                    "Still working. On an iPhone we haven't set up before, this installs Apple's developer image — "
                    "that needs a round trip to Apple and can take a minute or two. You can leave this window open.";
            }
            c.chip = WizardChip{"Checking your iPhone…", "Ready to move your GPS"};
            return;
        case WizardStage::Done:
        case WizardStage::DoneVerified:
            c.hero = app_icon(84);
            // Both done stages share everything but the title and subtitle. Only DoneVerified may
            // claim that moving the location was confirmed.
            if (in.shown == WizardStage::DoneVerified) {
                c.title = "You're all set!";
                // The check set a location from this PC; whether the app is
                // there to pick one is not something it saw.
                c.subtitle = "We confirmed this PC can move your iPhone's GPS.";
            } else {
                c.title = "Looks ready!";
                c.subtitle =
                    "We couldn't confirm we can move your iPhone's GPS — if it doesn't move, come back to setup and "
                    "run the check again.";
            }
            c.body = "Pick your location in the Veltrani app on your iPhone, and this keeps your iPhone in sync. "
                     "If the app isn't there yet, install it and open it once.";
            c.show_location_hint = true;
            c.autostart = WizardCheckBox{"Start Veltrani GPS when I sign in", "set_autostart", in.autostart};
            c.buttons = {command_button("Done", "finish", Style::Primary)};
            return;
    }
}

// The page receives these exact words, so renaming one means changing the page's styling too. Link
// takes the default branch.
std::string_view style_name(WizardButton::Style s) {
    switch (s) {
        case WizardButton::Style::Primary: return "primary";
        case WizardButton::Style::Secondary: return "secondary";
        default: return "link";
    }
}

// Writes the box as an object under the given key. The caller tests that the box is present, so an
// absent one leaves no key behind.
void write_check_box(json::Writer& w, std::string_view key, const WizardCheckBox& box) {
    w.key(key).begin_object();
    w.field("label", box.label).field("command", box.command).field("checked", box.checked);
    w.end_object();
}

}  // namespace

WizardContent wizard_step_content(const WizardViewInputs& in) {
    WizardContent c;
    c.stage = std::string(stage_page_name(in.shown));
    c.layout = "standard";
    c.hero = glyph("gear");
    c.milestones = milestones_for(in.shown, in.image_pending);
    if (in.image_rail) c.image_rail = "You'll also need Apple's developer image — we'll walk you through it at the end.";
    c.step_completed = in.step_completed;
    // Has to come before fill_stage. The AcquireImage case adds its text about an unusable image
    // only when no error is set, so an error passed in wins; assigning it afterwards would wipe
    // that text out.
    c.error = in.error;
    c.progress = in.progress;

    fill_stage(c, in);

    // These two stages run by themselves and have no buttons of their own, so a failure needs a
    // page with a way forward. On other stages the error is shown along with the stage's usual
    // content.
    const bool step_stage = in.shown == WizardStage::Pairing || in.shown == WizardStage::Preparing;
    if (in.error && step_stage) {
        // Skipping concerns the image step, so a Pairing failure offers just "Try again". So does
        // a Preparing failure whose report is stale.
        const bool offer_skip = in.shown == WizardStage::Preparing && !in.report_stale;
        c.hero = glyph("warning");
        c.title = "Let's try that again";
        // The chip says that something is being waited for, which no longer holds once the step
        // has failed. The body goes as well, because it describes the step as still running.
        c.chip.reset();
        c.body.reset();
        if (offer_skip) {
            c.body =
                "Keep your iPhone unlocked and connected, and check you're online — installing the developer image "
                "has to reach Apple to sign it for your iPhone.";
        }
        c.buttons = {command_button("Try again", "retry", WizardButton::Style::Primary)};
        if (offer_skip) c.buttons.push_back(command_button("Continue anyway", "skip_image_step", WizardButton::Style::Secondary));
        // Runs after the general failure page and replaces its buttons, so "Continue anyway"
        // disappears even if offer_skip was true. "Try again" stays, but moves last and drops to
        // the Link style; it still carries a command, not a URL.
        if (in.shown == WizardStage::Preparing && in.image_failed) {
            // The image is the cause: trying again cannot help, another image can.
            c.body.reset();
            c.buttons = {
                command_button("Choose your Xcode download…", "choose_xcode_archive", WizardButton::Style::Primary),
                command_button("I already have the image…", "choose_image_folder", WizardButton::Style::Secondary),
                command_button("Try again", "retry", WizardButton::Style::Link),
            };
        }
    }

    // Comes last so that it also removes buttons added by the failure branch above. The title,
    // body and chip stay, and build_wizard_view adds the progress message.
    if (c.progress) {
        // The import's progress stands in for everything the user could act on.
        c.steps.clear();
        c.buttons.clear();
        c.attest.reset();
        c.error.reset();
    }
    return c;
}

// Keys for steps, progress, chip, attest and autostart are left out when there is nothing to show,
// while buttons and milestones are written even as empty arrays. The page can loop over those two
// without checking, but must test for the others.
std::string build_wizard_view(const WizardContent& c) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.field("stage", c.stage);
    w.field("layout", c.layout);
    w.key("hero").begin_object();
    // The page tells the two hero forms apart by "kind", and finds either "icon" or "size" beside
    // it.
    if (c.hero.kind == WizardHero::Kind::Glyph) {
        w.field("kind", "glyph").field("icon", c.hero.icon);
    } else {
        w.field("kind", "app-icon").field("size", c.hero.size);
    }
    w.end_object();
    w.field("title", c.title);
    w.field_if_present("subtitle", c.subtitle);
    w.field_if_present("body", c.body);
    if (!c.steps.empty()) {
        w.key("steps").begin_array();
        for (const auto& s : c.steps) {
            w.begin_object().field("text", s.text).field_if_present("code", s.code).end_object();
        }
        w.end_array();
    }
    if (c.progress) {
        w.key("progress").begin_object();
        w.field("message", c.progress->message).field_if_present("note", c.progress->note);
        w.end_object();
    }
    if (c.chip) {
        w.key("chip").begin_object().field("waiting", c.chip->waiting).field("success", c.chip->success).end_object();
    }
    if (c.attest) write_check_box(w, "attest", *c.attest);
    if (c.autostart) write_check_box(w, "autostart", *c.autostart);
    w.key("buttons").begin_array();
    for (const auto& b : c.buttons) {
        // A button normally has either a command or a URL, and the page learns which from the key
        // that is there.
        w.begin_object().field("label", b.label).field_if_present("command", b.command).field_if_present("url", b.url);
        w.field("style", style_name(b.style)).end_object();
    }
    w.end_array();
    w.key("milestones").begin_array();
    for (const auto& m : c.milestones) {
        w.begin_object().field("label", m.label).field("done", m.done).field("current", m.current).end_object();
    }
    w.end_array();
    w.field_if_present("image_rail", c.image_rail);
    w.field("step_completed", c.step_completed);
    w.field_if_present("error", c.error);
    w.field("show_location_hint", c.show_location_hint);
    w.end_object();
    return w.take();
}

// Returns two calls for the page to run, the font first and then the pictures. The brand mark must
// come before the location hint, since setAssets tells them apart by position.
std::string wizard_assets_script(std::span<const std::uint8_t> font_ttf, std::span<const std::uint8_t> brand_mark_png,
                                 std::span<const std::uint8_t> location_hint_png) {
    // Borrows the PNG encoder for the font bytes and then swaps the media type at the front. The
    // replacement covers the 15 characters of "data:image/png;" with the 14 of "data:font/ttf;"
    // and leaves the encoded data after them untouched. It relies on png_data_url starting with
    // exactly that prefix.
    std::string font = png_data_url(font_ttf);
    static constexpr std::string_view kPng = "data:image/png;";
    font.replace(0, kPng.size(), "data:font/ttf;");
    return "window.setBrandFont(" + json::quote(font) + ");window.setAssets(" + json::quote(png_data_url(brand_mark_png)) +
           "," + json::quote(png_data_url(location_hint_png)) + ");";
}

}  // namespace veltrani::host
