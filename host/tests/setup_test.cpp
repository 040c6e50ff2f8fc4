/*
 * Pins down the setup wizard's logic without starting an agent: doctor output is parsed into a
 * JSON value, the value is reduced to facts, and the facts together with the user's answers select
 * a stage. The stage shown then moves towards that target by its own rules, which are tested apart
 * from the choice of target. A last group turns an agent's error line into the sentence the user
 * reads. The tests are tables of inputs and exact results and share no state, so a changed rule
 * shows up as the rows that name it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "veltrani/host/setup.hpp"

namespace {

using namespace veltrani;
using host::ImageAnswer;
using host::SetupFacts;
using host::WizardStage;

// Parses the text and reads the facts from it. The EXPECT reports a mistyped test report without
// ending the test; a default JSON value is then read in its place, so the failed parse is never
// dereferenced.
SetupFacts facts_from(const std::string& json_text) {
    auto v = json::parse(json_text);
    EXPECT_TRUE(v) << json_text;
    return host::read_setup_facts(v ? *v : json::Value());
}

TEST(SetupFacts, ReadsOnlyBooleans) {
    const SetupFacts all = facts_from(
        R"({"device_service":true,"usb_connected":true,"cable_connected":true,"device_name":"X","trusted":true,)"
        R"("developer_mode":true,"ddi_source":"xcode","ddi_source_found":true,"bootstrapped":true,)"
        R"("pairing_stale":true,"wifi_debugging":true,"wifi_connections":3,"ready":true})");
    // The initialiser is positional, so reordering the struct's fields changes what these rows
    // mean. The third value is trusted, the seventh is the missing device service and the eighth
    // is Developer Mode. The seventh is the inverse of its key: device_service true gives false
    // here.
    EXPECT_EQ(all, (SetupFacts{true, true, true, true, true, true, false, true}));

    struct Case {
        const char* report;
        SetupFacts want;
    };
    // Only a literal false for device_service marks the service as missing; the string "false" and
    // an absent key do not. Developer Mode has three states: true, false and unknown, and null
    // reads as unknown. A trusted key nested inside another object is not found, which is why the
    // last row needs its own at the top level.
    const std::vector<Case> cases = {
        // Wrong types and missing keys read as the defaults.
        {R"({"usb_connected":"yes","trusted":1,"cable_connected":null})", SetupFacts{}},
        {R"({"device_service":false})", SetupFacts{false, false, false, false, false, false, true, std::nullopt}},
        {R"({"device_service":"false"})", SetupFacts{}},
        {R"({"developer_mode":null})", SetupFacts{}},
        {R"({"developer_mode":false})", SetupFacts{false, false, false, false, false, false, false, false}},
        // Not an object at all.
        {R"([true,true])", SetupFacts{}},
        {R"("ready")", SetupFacts{}},
        // Unknown keys change nothing.
        {R"({"extra":{"trusted":true},"trusted":true})", SetupFacts{false, false, true, false, false, false, false,
                                                                    std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(facts_from(c.report), c.want) << c.report;
}

TEST(SetupFacts, DoctorOutputIsExactlyOneValue) {
    EXPECT_TRUE(host::parse_doctor_output("{\n  \"trusted\": true\n}\n"));
    // Whitespace around the value is allowed, including carriage returns and tabs.
    EXPECT_TRUE(host::parse_doctor_output(" \t\r\n{}\n"));
    EXPECT_TRUE(host::parse_doctor_output("[1]"));  // any value; the facts cope
    EXPECT_FALSE(host::parse_doctor_output(""));
    EXPECT_FALSE(host::parse_doctor_output("   \n"));
    // A valid value followed by further text is refused, and so is a second value, so a report
    // can't be taken from the front of mixed output.
    EXPECT_FALSE(host::parse_doctor_output("{}\nwarning: something\n"));
    EXPECT_FALSE(host::parse_doctor_output("{} {}"));
    EXPECT_FALSE(host::parse_doctor_output("doctor: no device"));
}

// A phone that has passed the cable, trust, Developer Mode and pairing checks. No image source is
// set, so with the image still pending the stage computed from it is AcquireImage.
SetupFacts ready_facts() {
    SetupFacts f;
    f.usb_connected = f.cable_connected = f.trusted = f.bootstrapped = true;
    f.developer_mode = true;
    return f;
}

TEST(SetupStage, ComputedFromFactsAndAnswers) {
    // Copies the ready facts and applies the change to the copy, so a row differs from a ready
    // phone in just what its lambda sets.
    auto with = [](auto change) {
        SetupFacts f = ready_facts();
        change(f);
        return std::optional<SetupFacts>(f);
    };
    struct Case {
        const char* name;
        // Empty means that no doctor report has arrived, which is different from a report full of
        // defaults: both lead to Connect, but the rail stays off without a report.
        std::optional<SetupFacts> facts;
        bool welcome;
        // The user's word that Developer Mode is on. It counts when the phone's own answer is
        // unknown and loses to a reported false.
        bool attested;
        ImageAnswer image;
        WizardStage want;
        // In these rows the rail is on when a report exists, the stage lies between Connect and
        // Pairing, the image is still pending and no image source was found. An answered or
        // verified image, or a source at hand, turns it off.
        bool rail;
    };
    const auto none = std::optional<SetupFacts>();
    // The checks run in wizard order and the first unmet one decides: welcome, cable, trust,
    // Developer Mode, pairing, then the image. So a stale pairing sends the user back to Pairing
    // even when the image is already verified. Past pairing, Verified gives DoneVerified and
    // Answered gives Done; a pending image gives Preparing if a source was found and AcquireImage
    // if not.
    const std::vector<Case> cases = {
        {"welcome first", ready_facts(), false, true, ImageAnswer::Verified, WizardStage::Welcome, false},
        {"no report yet", none, true, false, ImageAnswer::Pending, WizardStage::Connect, false},
        {"no cable", with([](SetupFacts& f) { f.cable_connected = false; }), true, false, ImageAnswer::Pending,
         WizardStage::Connect, true},
        {"wifi only", with([](SetupFacts& f) { f.cable_connected = false; }), true, false, ImageAnswer::Answered,
         WizardStage::Connect, false},
        {"not trusted", with([](SetupFacts& f) { f.trusted = false; }), true, false, ImageAnswer::Pending,
         WizardStage::Trust, true},
        {"dev mode off beats attestation", with([](SetupFacts& f) { f.developer_mode = false; }), true, true,
         ImageAnswer::Pending, WizardStage::DeveloperMode, true},
        {"dev mode unknown", with([](SetupFacts& f) { f.developer_mode.reset(); }), true, false, ImageAnswer::Pending,
         WizardStage::DeveloperMode, true},
        {"dev mode unknown, attested", with([](SetupFacts& f) { f.developer_mode.reset(); }), true, true,
         ImageAnswer::Pending, WizardStage::AcquireImage, false},
        {"not bootstrapped", with([](SetupFacts& f) { f.bootstrapped = false; }), true, false, ImageAnswer::Pending,
         WizardStage::Pairing, true},
        {"stale pairing", with([](SetupFacts& f) { f.pairing_stale = true; }), true, false, ImageAnswer::Verified,
         WizardStage::Pairing, false},
        {"pairing with image at hand", with([](SetupFacts& f) { f.bootstrapped = false; f.ddi_source_found = true; }),
         true, false, ImageAnswer::Pending, WizardStage::Pairing, false},
        {"verified", ready_facts(), true, false, ImageAnswer::Verified, WizardStage::DoneVerified, false},
        {"answered", ready_facts(), true, false, ImageAnswer::Answered, WizardStage::Done, false},
        {"image found", with([](SetupFacts& f) { f.ddi_source_found = true; }), true, false, ImageAnswer::Pending,
         WizardStage::Preparing, false},
        {"image needed", ready_facts(), true, false, ImageAnswer::Pending, WizardStage::AcquireImage, false},
        {"service missing does not move the stage",
         with([](SetupFacts& f) { f.device_service_missing = true; f.usb_connected = false; }), true, false,
         ImageAnswer::Pending, WizardStage::AcquireImage, false},
    };
    for (const auto& c : cases) {
        // The last row also clears usb_connected and still passes the connect check, because the
        // stage depends on cable_connected.
        const auto got = host::compute_setup_stage(c.facts, c.welcome, c.attested, c.image);
        EXPECT_EQ(got.stage, c.want) << c.name;
        EXPECT_EQ(got.image_rail, c.rail) << c.name;
    }
}

TEST(SetupStage, NextStageWalksForwardOneAtATime) {
    using S = WizardStage;
    struct Case {
        S shown, target, want;
    };
    // Pairing is the exception to the single steps: it is entered only when it is the target
    // itself. From DeveloperMode a target of DoneVerified therefore gives AcquireImage, not
    // Pairing. Preparing is not passed over in this way: from AcquireImage a target of Done still
    // gives Preparing first.
    const std::vector<Case> cases = {
        {S::Welcome, S::DoneVerified, S::Connect},
        {S::Connect, S::Preparing, S::Trust},
        {S::Trust, S::AcquireImage, S::DeveloperMode},
        {S::DeveloperMode, S::Pairing, S::Pairing},
        {S::DeveloperMode, S::DoneVerified, S::AcquireImage},
        {S::DeveloperMode, S::Preparing, S::AcquireImage},
        {S::Pairing, S::Done, S::AcquireImage},
        {S::AcquireImage, S::Done, S::Preparing},
        {S::Preparing, S::DoneVerified, S::DoneVerified},
        {S::Preparing, S::Done, S::Done},
        // Back, staying and switching between the done stages are immediate.
        {S::Preparing, S::Trust, S::Trust},
        {S::DoneVerified, S::Connect, S::Connect},
        {S::Pairing, S::Pairing, S::Pairing},
        {S::Done, S::DoneVerified, S::DoneVerified},
        {S::DoneVerified, S::Done, S::Done},
    };
    // To walk the whole way a caller repeats the call with its result as the new shown stage.
    // Welcome to DoneVerified starts with Connect, and the walk ends when the result equals the
    // target.
    for (const auto& c : cases) {
        EXPECT_EQ(host::next_wizard_stage(c.shown, c.target), c.want)
            << host::stage_page_name(c.shown) << " -> " << host::stage_page_name(c.target);
    }
}

TEST(SetupStage, NamesAndCompletionPause) {
    using S = WizardStage;
    // The bool tells whether the stage shows its completion before the wizard moves on. Both done
    // stages share one page name, so the name alone can't tell them apart.
    const std::vector<std::pair<S, std::pair<const char*, bool>>> table = {
        {S::Welcome, {"welcome", false}},      {S::Connect, {"connect", true}},
        {S::Trust, {"trust", true}},           {S::DeveloperMode, {"developer_mode", true}},
        {S::Pairing, {"pairing", false}},      {S::AcquireImage, {"acquire_image", true}},
        {S::Preparing, {"preparing", true}},   {S::Done, {"done", false}},
        {S::DoneVerified, {"done", false}},
    };
    for (const auto& [stage, want] : table) {
        EXPECT_EQ(host::stage_page_name(stage), want.first);
        EXPECT_EQ(host::stage_shows_completion(stage), want.second) << want.first;
    }
    // Equal positions are what make a switch between the two done stages immediate: neither lies
    // ahead of the other, so there is nothing to walk through.
    EXPECT_EQ(host::stage_position(S::Done), host::stage_position(S::DoneVerified));
    EXPECT_FALSE(host::stage_ahead(S::DoneVerified, S::Done));
}

}  // namespace

namespace {

// Whether the image chosen earlier can still be used comes from the doctor's
// field of its own, not from how the other keys read.
TEST(SetupFacts, ChosenImageVerdictFromItsOwnField) {
    // The second row has a working Xcode source and is still true, since the verdict is about the
    // chosen folder and not about whether some image can be found. A state outside the known ones,
    // such as "broken", reads as false.
    const std::vector<std::pair<const char*, bool>> cases = {
        {R"({"ddi_custom_dir":"/d","ddi_source":null,"ddi_custom_state":"unusable"})", true},
        {R"({"ddi_custom_dir":"/d","ddi_source":"xcode","ddi_source_found":true,"ddi_custom_state":"no_image"})", true},
        {R"({"ddi_custom_dir":"/d","ddi_source":"custom","ddi_custom_state":"usable"})", false},
        // The older keys alone decide nothing; odd values read as nothing.
        {R"({"ddi_custom_dir":"/d","ddi_source":null,"ddi_source_found":false})", false},
        {R"({"ddi_custom_state":"broken"})", false},
        {R"({"ddi_custom_state":null})", false},
    };
    for (const auto& [report, expected] : cases) EXPECT_EQ(facts_from(report).chosen_image_unusable, expected) << report;
}

// The agent's error lines reach the user as a sentence of what happened and
// what to do, the agent's words kept after it; texts already written for the
// user pass unchanged.
TEST(WizardFailureText, AgentLinesBecomeSentences) {
    // This sentence is already fit for the user. The table feeds it in behind "verify failed: "
    // and expects that prefix to be cut off and nothing to be added.
    const std::string unusable =
        "The developer image in /data/developer-image can't be used: its BuildManifest.plist doesn't name the "
        "personalised image (PersonalizedDMG). Import it again from your Xcode download, or choose another folder.";
    struct Case {
        // The step matters as well as the text. "location service unavailable" under verify gives
        // the location service advice, while under bootstrap it is quoted as the cause of a failed
        // pairing.
        const char* step;
        std::string agent;
        std::string shown;
    };
    // Specific causes go before the general one of their step: a timeout or a missing trust has
    // its own sentence, and other bootstrap failures fall to the pairing sentence. That one puts
    // the cause in its middle without the "bootstrap failed: " prefix; the others keep the agent's
    // whole line in brackets at the end. A failure to mount the image differs from a line saying
    // that it is not mounted, so a match on the image's name alone would mix the two up.
    const std::vector<Case> cases = {
        {"verify", "verify failed: location service unavailable: device socket io failed",
         "We couldn't reach your iPhone's location service. Keep it unlocked and connected, then try again. (verify "
         "failed: location service unavailable: device socket io failed)"},
        {"bootstrap", "cannot create device dir: Not a directory (os error 20)",
         "We couldn't save your iPhone's pairing on this PC: its folder in Veltrani GPS's data folder can't be made. "
         "(cannot create device dir: Not a directory (os error 20))"},
        {"bootstrap", "bootstrap failed: the operation timed out",
         "Your iPhone took too long to answer. Keep it unlocked and connected, then try again. (bootstrap failed: the "
         "operation timed out)"},
        // A failed pairing names the agent's cause, and guesses at none (the
        // phone may trust this PC and take locations already).
        {"bootstrap", "bootstrap failed: device I/O error: broken pipe",
         "We couldn't finish pairing with your iPhone: device I/O error: broken pipe. Keep it unlocked and "
         "connected, then try again."},
        {"bootstrap", "bootstrap failed: location service unavailable: remote pairing setup: the device refused the pairing",
         "We couldn't finish pairing with your iPhone: location service unavailable: remote pairing setup: the device "
         "refused the pairing. Keep it unlocked and connected, then try again."},
        {"bootstrap", "bootstrap failed: device is not trusted",
         "Your iPhone doesn't trust this computer yet. Unlock it and tap Trust, then try again. (bootstrap failed: "
         "device is not trusted)"},
        {"verify", "verify failed: Developer Disk Image is not mounted",
         "We couldn't reach your iPhone's location service. Keep it unlocked and connected, then try again. (verify "
         "failed: Developer Disk Image is not mounted)"},
        {"verify", "no device connected — connect the device you're setting up with a cable",
         "We can't see your iPhone on the cable any more. Plug it in, unlock it, and try again. (no device connected "
         "— connect the device you're setting up with a cable)"},
        {"verify", "verify failed: Developer Mode is disabled on the device",
         "Developer Mode is off on your iPhone. Turn it on in Settings ▸ Privacy & Security ▸ Developer Mode, then "
         "try again. (verify failed: Developer Mode is disabled on the device)"},
        {"verify", "verify failed: failed to mount the Developer Disk Image: device is Locked",
         "We couldn't install Apple's developer image on your iPhone. Keep it unlocked and connected, and check "
         "you're online. (verify failed: failed to mount the Developer Disk Image: device is Locked)"},
        {"set-ddi-dir", "could not save the folder: Permission denied (os error 13)",
         "We couldn't save the folder you chose. (could not save the folder: Permission denied (os error 13))"},
        // Written for the user already.
        {"verify", "verify failed: " + unusable, unusable},
        {"verify", "verify failed: No developer image found. Install Xcode…", "No developer image found. Install Xcode…"},
        {"set-ddi-dir", "That folder doesn't contain a developer image. Expected Image.dmg.",
         "That folder doesn't contain a developer image. Expected Image.dmg."},
        {"verify", "The verify step didn't complete. Open Logs for details.",
         "The verify step didn't complete. Open Logs for details."},
        {"verify", "Could not run the verify step: No such file or directory (os error 2)",
         "Could not run the verify step: No such file or directory (os error 2)"},
    };
    // The comparison is exact, so punctuation, the typographic arrows and the bracketed tail are
    // part of what is fixed here.
    for (const auto& c : cases) EXPECT_EQ(host::wizard_failure_text(c.step, c.agent), c.shown) << c.agent;
}

}  // namespace
