// The wizard's view documents, compared whole.
#include <gtest/gtest.h>

#include <string>

#include "veltrani/host/wizard_view.hpp"

namespace {

using namespace veltrani::host;

// Pins down the exact JSON text that the wizard's view builder yields for chosen inputs. A case
// takes its inputs from at(), sets the fields it is about, and runs them through this helper,
// which feeds the result of wizard_step_content into build_wizard_view. The results are compared
// as strings, so key order, punctuation and the absence of a key count as much as the values.
// milestones() and kRail supply fragments that recur in several expected documents. The last case
// leaves the view path and checks the script that carries the font and images.
std::string view(const WizardViewInputs& in) { return build_wizard_view(wizard_step_content(in)); }

// Fields other than the stage keep the defaults of WizardViewInputs, and the expected texts rely
// on them: a case that doesn't set step_completed, for example, expects it to come out as false.
// Changing a default there can therefore break cases here that never mention the field.
WizardViewInputs at(WizardStage stage) {
    WizardViewInputs in;
    in.shown = stage;
    return in;
}

// The milestone rail with `current` (0-4) current, those before it done; 5:
// all done.
std::string milestones(int current) {
    // The position in this array is the milestone number used by the callers, and the loop bound
    // below must stay equal to the number of labels.
    static const char* labels[] = {"Connect", "Trust", "Developer Mode", "Image", "Prepare"};
    std::string out = R"("milestones":[)";
    for (int i = 0; i < 5; ++i) {
        if (i) out += ",";
        // With current = 2, Connect and Trust come out done, Developer Mode is current but not
        // done, and the last two are neither. With 5, each index is below current, so all are done
        // and none is current. The std::string around the first literal is needed because two C
        // strings can't be joined with +, and the parentheses because ?: binds more loosely than
        // +.
        out += std::string(R"({"label":")") + labels[i] + R"(","done":)" + (i < current ? "true" : "false") +
               R"(,"current":)" + (i == current ? "true" : "false") + "}";
    }
    // There is no trailing comma, so whatever follows in an expected document must bring its own.
    return out + "]";
}

// Unlike milestones(), this fragment ends in a comma. It sits between the milestones and
// step_completed, so callers write milestones(n) + "," + kRail and go straight on with the next
// key.
const std::string kRail =
    R"("image_rail":"You'll also need Apple's developer image — we'll walk you through it at the end.",)";

// Welcome stands outside the milestone rail: the array is present but empty, which is why
// milestones() isn't used. There is no body or chip key either; unused parts are left out rather
// than written as null.
TEST(WizardView, Welcome) {
    EXPECT_EQ(view(at(WizardStage::Welcome)),
              R"({"stage":"welcome","layout":"welcome","hero":{"kind":"app-icon","size":176},)"
              R"("title":"Welcome to Veltrani GPS","subtitle":"Let's get your iPhone set up — it only takes a few minutes.",)"
              R"("buttons":[{"label":"Get Started","command":"acknowledge_welcome","style":"primary"}],)"
              R"("milestones":[],"step_completed":false,"show_location_hint":false})");
}

// Three situations share the Connect stage: nothing seen yet, a phone seen over Wi-Fi, and the
// device service missing. The first two differ in their body text and share head and tail, while
// the third replaces the hero, title, subtitle and chip too.
TEST(WizardView, ConnectVariants) {
    const std::string head = R"({"stage":"connect","layout":"standard","hero":{"kind":"glyph","icon":"iphone"},)"
                             R"("title":"Connect your iPhone",)"
                             R"("subtitle":"Plug it into this PC with a cable, unlock it, and tap Trust if it asks.",)";
    const std::string tail = R"("chip":{"waiting":"Waiting…","success":"iPhone connected"},"buttons":[],)" +
                             milestones(0);
    EXPECT_EQ(view(at(WizardStage::Connect)),
              head +
                  R"("body":"Already plugged in? Look at your iPhone and tap Trust — until you do, it stays invisible )"
                  R"(to this PC. No prompt? Some cables only charge, so try another cable or USB port.",)" +
                  tail + R"(,"step_completed":false,"show_location_hint":false})");

    // Wi-Fi alone swaps the body. The other two flags are set along with it to show that the rail
    // text lands after the milestones and that step_completed is passed on without altering the
    // rest of the page.
    WizardViewInputs wifi = at(WizardStage::Connect);
    wifi.wifi_only = true;
    wifi.image_rail = true;
    wifi.step_completed = true;
    EXPECT_EQ(view(wifi), head +
                              R"("body":"We can see your iPhone over Wi-Fi, but setup needs a cable — pairing can only )"
                              R"(be set up over one. You can go wireless once setup is done.",)" +
                              tail + "," + kRail + R"("step_completed":true,"show_location_hint":false})");

    // Both conditions are set on purpose: the missing service must win over wifi_only, so the
    // Wi-Fi body must not appear. The milestone stays at 0, because this is still the Connect
    // stage.
    WizardViewInputs missing = at(WizardStage::Connect);
    missing.service_missing = true;
    missing.wifi_only = true;
    // The error is carried word for word into its own key between step_completed and
    // show_location_hint. It doesn't displace the step, whose code field holds the same command,
    // or the install button.
    missing.error = "Couldn't start the installer (No such file). Open PowerShell and run: winget install --id "
                    "Apple.AppleMobileDeviceSupport -e";
    EXPECT_EQ(view(missing),
              R"({"stage":"connect","layout":"standard","hero":{"kind":"glyph","icon":"warning"},)"
              R"("title":"One thing to install first","subtitle":"Windows talks to iPhones through Apple's device )"
              R"(service. It isn't here yet, so nothing on this PC can see your iPhone.",)"
              R"("body":"One-time step, and we'll pick up the moment it finishes. If we still can't see your iPhone )"
              R"(afterwards, restarting Windows settles it.",)"
              R"("steps":[{"text":"Install Apple's device service. We can run it for you — Windows will ask for )"
              R"(permission first, because it installs for every user on this PC.",)"
              R"("code":"winget install --id Apple.AppleMobileDeviceSupport -e"}],)"
              R"("chip":{"waiting":"Waiting for Apple's device service…","success":"Apple's device service found"},)"
              R"("buttons":[{"label":"Install it for me","command":"install_device_service","style":"primary"}],)" +
                  milestones(0) +
                  R"(,"step_completed":false,"error":"Couldn't start the installer (No such file). Open PowerShell )"
                  R"(and run: winget install --id Apple.AppleMobileDeviceSupport -e","show_location_hint":false})");
}

// On this stage an error leaves the shield icon, title, body and chip as they are and offers no
// retry button. Pairing and Preparing behave differently, turning the page into a "try again"
// page.
TEST(WizardView, ErrorOnTrustOnlyAddsTheErrorLine) {
    WizardViewInputs in = at(WizardStage::Trust);
    in.error = "We've lost contact with your iPhone.";
    in.image_rail = true;
    EXPECT_EQ(view(in), R"({"stage":"trust","layout":"standard","hero":{"kind":"glyph","icon":"shield"},)"
                        R"("title":"Trust this computer","subtitle":"On your iPhone, tap Trust and enter your passcode.",)"
                        R"("body":"No prompt? Keep the phone unlocked, then unplug and replug the cable.",)"
                        R"("chip":{"waiting":"Waiting…","success":"Trusted"},"buttons":[],)" +
                            milestones(1) + "," + kRail +
                            R"("step_completed":false,"error":"We've lost contact with your iPhone.",)"
                            R"("show_location_hint":false})");
}

// The user's own statement ticks the checkbox, but step_completed stays false: the two are
// separate inputs, and attesting doesn't mark the step complete in the view.
TEST(WizardView, DeveloperModeAttested) {
    WizardViewInputs in = at(WizardStage::DeveloperMode);
    in.developer_mode_attested = true;
    EXPECT_EQ(view(in),
              R"({"stage":"developer_mode","layout":"standard","hero":{"kind":"glyph","icon":"hammer"},)"
              R"("title":"Enable Developer Mode","subtitle":"On your iPhone: Settings ▸ Privacy & Security ▸ Developer )"
              R"(Mode, then restart.","body":"It only appears after your iPhone has connected to this PC once. )"
              R"(Turning it on restarts the phone.",)"
              R"("chip":{"waiting":"Waiting for Developer Mode…","success":"Developer Mode on"},)"
              R"("attest":{"label":"I've turned on Developer Mode","command":"attest_developer_mode","checked":true},)"
              R"("buttons":[],)" +
                  milestones(2) + R"(,"step_completed":false,"show_location_hint":false})");
}

// Pairing is shown at milestone 4, the same "Prepare" entry that Preparing uses, so moving between
// these two stages doesn't move the rail.
TEST(WizardView, PairingPlainAndWithError) {
    const std::string pairing_head = R"({"stage":"pairing","layout":"standard",)";
    EXPECT_EQ(view(at(WizardStage::Pairing)),
              pairing_head + R"("hero":{"kind":"glyph","icon":"gear"},"title":"Finishing setup",)"
                             R"("body":"Keep your iPhone unlocked and connected while this runs.",)"
                             R"("chip":{"waiting":"Pairing with your iPhone…","success":"Paired"},"buttons":[],)" +
                  milestones(4) + R"(,"step_completed":false,"show_location_hint":false})");

    // An error here replaces the page's content: the gear becomes a warning, the title changes,
    // the body and chip disappear, and a retry button fills the formerly empty list.
    WizardViewInputs in = at(WizardStage::Pairing);
    in.error = "bootstrap failed: no device connected";
    EXPECT_EQ(view(in), pairing_head + R"("hero":{"kind":"glyph","icon":"warning"},"title":"Let's try that again",)"
                                       R"("buttons":[{"label":"Try again","command":"retry","style":"primary"}],)" +
                            milestones(4) +
                            R"(,"step_completed":false,"error":"bootstrap failed: no device connected",)"
                            R"("show_location_hint":false})");
}

// Shared by the idle and the importing form of the page, and so it stops after the body's comma:
// the next key is "steps" in one and "progress" in the other.
const std::string kAcquireHead =
    R"({"stage":"acquire_image","layout":"standard","hero":{"kind":"glyph","icon":"box"},"title":"One last file",)"
    R"("subtitle":"Your iPhone needs Apple's developer image — just once.",)"
    R"("body":"Apple ships it only inside Xcode, and only Apple can hand it out. Download that file once and we'll )"
    R"(pull out the 23 MB your iPhone needs — then you can delete the download and never think about this again.",)";

// image_answered shows up as the ticked attest box, and the error as its own line while the normal
// icon, steps and buttons remain. The link button carries a url where the other two carry a
// command.
TEST(WizardView, AcquireImage) {
    WizardViewInputs in = at(WizardStage::AcquireImage);
    in.image_answered = true;
    in.error = "That folder doesn't contain a developer image.";
    EXPECT_EQ(view(in),
              kAcquireHead +
                  R"("steps":[{"text":"Open Apple's download page and sign in with your normal Apple Account. The )"
                  R"(site promotes the paid Developer Program, but Xcode downloads don't need it — and if it asks you )"
                  R"(to register as a developer, that's free too."},)"
                  R"({"text":"Find the newest Xcode and download its .xip file. Newest is always safe — you don't )"
                  R"(need to match your iOS version, and anything older than Xcode 16 won't work.",)"
                  R"("code":"Xcode_26.x_Universal.xip"},)"
                  R"({"text":"It's around 2.8 GB, so give it time. When it finishes, come back and choose it below."}],)"
                  R"("attest":{"label":"My iPhone is already prepared","command":"attest_image","checked":true},)"
                  R"("buttons":[{"label":"Choose your Xcode download…","command":"choose_xcode_archive",)"
                  R"("style":"primary"},{"label":"Open Apple's download page",)"
                  R"("url":"https://developer.apple.com/download/all/","style":"link"},)"
                  R"({"label":"I already have the image…","command":"choose_image_folder","style":"secondary"}],)" +
                  milestones(3) +
                  R"(,"step_completed":false,"error":"That folder doesn't contain a developer image.",)"
                  R"("show_location_hint":false})");
}

// While an import runs, the progress object takes the place of the steps and the attest box, and
// the button list is empty, so the page offers nothing that could start a second action.
TEST(WizardView, ImportProgressReplacesWhatCanBeActedOn) {
    WizardViewInputs in = at(WizardStage::AcquireImage);
    // Set so that the comparison proves an earlier error is held back while progress is present;
    // the expected text has no error key.
    in.error = "left over";
    in.progress = WizardProgress{"Looking inside Xcode… this is the slow part",
                                 "This usually takes a minute or two — Xcode is a big file. You can leave this open."};
    EXPECT_EQ(view(in), kAcquireHead +
                            R"("progress":{"message":"Looking inside Xcode… this is the slow part",)"
                            R"("note":"This usually takes a minute or two — Xcode is a big file. You can leave this )"
                            R"(open."},"buttons":[],)" +
                            milestones(3) + R"(,"step_completed":false,"show_location_hint":false})");

    // Without a note the key is dropped, so the object closes right after the message. Checking
    // this fragment is enough, since the rest of the page was compared above; the document is
    // printed on failure because a failed find wouldn't show it.
    in.progress = WizardProgress{"Opening the Xcode download…", std::nullopt};
    const std::string doc = view(in);
    EXPECT_NE(doc.find(R"("progress":{"message":"Opening the Xcode download…"},"buttons":[])"), std::string::npos)
        << doc;
}

// Covers three forms of Preparing: slow but running, failed, and failed with a stale report.
TEST(WizardView, PreparingSlowAndFailing) {
    const std::string head = R"({"stage":"preparing","layout":"standard",)";
    WizardViewInputs slow = at(WizardStage::Preparing);
    slow.slow_step = true;
    slow.step_completed = true;
    EXPECT_EQ(view(slow), head + R"("hero":{"kind":"glyph","icon":"gear"},"title":"Finishing setup",)"
                                 R"("body":"Still working. On an iPhone we haven't set up before, this installs )"
                                 R"(Apple's developer image — that needs a round trip to Apple and can take a minute )"
                                 R"(or two. You can leave this window open.",)"
                                 R"("chip":{"waiting":"Checking your iPhone…","success":"Ready to move your GPS"},)"
                                 R"("buttons":[],)" +
                              milestones(4) + R"(,"step_completed":true,"show_location_hint":false})");

    // slow_step stays set to show that the error takes precedence: the "Still working" body and
    // the chip give way to the failure text, and "Continue anyway" is offered beside the retry.
    WizardViewInputs failed = at(WizardStage::Preparing);
    failed.error = "verify failed: timed out";
    failed.slow_step = true;
    const std::string warn = R"("hero":{"kind":"glyph","icon":"warning"},"title":"Let's try that again",)";
    EXPECT_EQ(view(failed),
              head + warn +
                  R"("body":"Keep your iPhone unlocked and connected, and check you're online — installing the )"
                  R"(developer image has to reach Apple to sign it for your iPhone.",)"
                  R"("buttons":[{"label":"Try again","command":"retry","style":"primary"},)"
                  R"({"label":"Continue anyway","command":"skip_image_step","style":"secondary"}],)" +
                  milestones(4) + R"(,"step_completed":false,"error":"verify failed: timed out",)"
                                  R"("show_location_hint":false})");

    // Same inputs plus a stale report. The body and the "Continue anyway" button both go, leaving
    // retry as the one way forward, while the error text is still shown.
    failed.report_stale = true;
    EXPECT_EQ(view(failed), head + warn + R"("buttons":[{"label":"Try again","command":"retry","style":"primary"}],)" +
                                milestones(4) + R"(,"step_completed":false,"error":"verify failed: timed out",)"
                                                R"("show_location_hint":false})");
}

// Two enum values end up as the same stage name, "done", and differ in title and subtitle alone.
// Both have milestones(5), so the whole rail is done, and both turn show_location_hint on while
// step_completed remains false.
TEST(WizardView, DoneBothWays) {
    const std::string tail =
        R"("body":"Pick your location in the Veltrani app on your iPhone, and this keeps your iPhone in sync. )"
        R"(If the app isn't there yet, install it and open it once.",)"
        R"("autostart":{"label":"Start Veltrani GPS when I sign in","command":"set_autostart","checked":true},)"
        R"("buttons":[{"label":"Done","command":"finish","style":"primary"}],)" +
        milestones(5) + R"(,"step_completed":false,"show_location_hint":true})";
    const std::string head = R"({"stage":"done","layout":"standard","hero":{"kind":"app-icon","size":84},)";

    WizardViewInputs verified = at(WizardStage::DoneVerified);
    verified.autostart = true;
    // Only what the check showed: the location moved from this PC, nothing
    // about the companion app.
    EXPECT_EQ(view(verified), head + R"("title":"You're all set!","subtitle":"We confirmed this PC can move )"
                                     R"(your iPhone's GPS.",)" +
                                  tail);

    // Plain Done is the unconfirmed ending, so its wording must not claim that the GPS can be
    // moved; DoneVerified above is the one that may.
    WizardViewInputs answered = at(WizardStage::Done);
    answered.autostart = true;
    EXPECT_EQ(view(answered), head + R"("title":"Looks ready!","subtitle":"We couldn't confirm we can move your )"
                                     R"(iPhone's GPS — if it doesn't move, come back to setup and run the check )"
                                     R"(again.",)" +
                                  tail);
}

// The input holds real quotes, a real line break and one backslash. The expected raw string shows
// each of them as a two-character JSON escape, so the line break becomes a backslash followed by
// n.
TEST(WizardView, TextsAreEscaped) {
    WizardViewInputs in = at(WizardStage::Trust);
    in.error = "agent said \"no\"\n\\ </script>";
    const std::string doc = view(in);
    EXPECT_NE(doc.find(R"("error":"agent said \"no\"\n\\ </script>")"), std::string::npos) << doc;
}

// The input lengths exercise base64 padding: 5 bytes leave a remainder of 2 after groups of three
// and end in one =, 4 bytes leave 1 and end in two, and 2 bytes give three characters and one =.
TEST(WizardView, AssetsScript) {
    const std::uint8_t font[] = {0x00, 0x01, 0x00, 0x00, 0x10};
    const std::uint8_t mark[] = {0x89, 'P', 'N', 'G'};
    const std::uint8_t hint[] = {'h', 'i'};
    // The argument order matters: the first array goes to setBrandFont as a font, and the next two
    // to setAssets as images, in the order given. The two calls follow each other with no
    // separator beyond the semicolon.
    EXPECT_EQ(wizard_assets_script(font, mark, hint),
              R"(window.setBrandFont("data:font/ttf;base64,AAEAABA=");)"
              R"(window.setAssets("data:image/png;base64,iVBORw==","data:image/png;base64,aGk=");)");
}

}  // namespace
