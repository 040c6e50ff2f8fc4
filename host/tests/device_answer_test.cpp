// One status, one answer: the panel row, the tray's tooltip and the console
// host say the same thing about a device, decided by the kind of cause the
// status names rather than by its wording.
#include <gtest/gtest.h>

#include <fstream>

#include "veltrani/host/console_text.hpp"
#include "veltrani/host/device_answer.hpp"
#include "veltrani/host/panel_view.hpp"
#include "veltrani/host/tray_icon.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

using namespace veltrani;
using host::AgentFacts;
using host::AgentState;
using host::DeviceSnapshot;
using state::SessionState;
using state::StatusCause;

// The expected tooltips and console blocks are built around this name, so it must match what
// phone() puts in the device summary. Its 11 characters also fix the padding in kBlockLead.
const std::string kName = "Fake iPhone";
const std::string kTooltipLead = "Veltrani GPS \u2014 Fake iPhone \u2014 ";
// The console pads a device label to 24 columns and then adds one space: "Fake iPhone" is 11
// characters, so 13 spaces fill the column. A name of another length needs another count here, or
// each console comparison in the table fails.
const std::string kBlockLead = "agent: running\n  Fake iPhone" + std::string(13, ' ') + " ";
// The panel and the console use this sentence with the phone's name in it. The tooltip carries the
// name in its first line already, and its second line says "Your device" instead.
const std::string kNotUpdated = "Fake iPhone isn't receiving updates from this PC";

// Baseline for the rows: a named phone with no cause, advice, error or mark set, so whatever a
// test adds is the one thing that can change the answer. The transport follows the connection,
// which is why rows built with connected = false expect "Unknown" in the console text.
DeviceSnapshot phone(SessionState session = SessionState::Idle, bool connected = true) {
    DeviceSnapshot d;
    d.status.udid = "00008110-000C2D3E4F5A";
    d.status.report.device = state::DeviceSummary{kName, "iPhone15,2", "17.4"};
    d.status.report.connected = connected;
    d.status.report.session = session;
    d.status.report.transport = connected ? state::Transport::Usb : state::Transport::Unknown;
    return d;
}

// One device state with the exact text expected from each front end. A row that changes one string
// usually has to change the other two, since they are meant to express the same answer.
struct Row {
    // More than a label for failure messages: ReadyOnlyWhenThePhoneCanBeMoved decides from this
    // text whether the row counts as ready. Renaming "ready", or starting another name with
    // "earlier location", changes what that test expects.
    const char* fault;
    DeviceSnapshot device;
    std::string panel;    // the row's detail
    // The first line is the headline after kTooltipLead, and an optional second line carries the
    // advice. The test passes this through truncate_tooltip before comparing, so long advice can
    // be written in full here.
    std::string tooltip;  // whole, before truncation is needed
    // The state line comes first, then "->" with the advice, then "!" with the raw error. A part
    // with nothing to say leaves no blank line behind.
    std::string console;  // the device's lines of the block, after its label
};

std::vector<Row> table() {
    std::vector<Row> rows;
    {
        // The phone has not trusted this PC: the app's copy cannot be written
        // either, which is only a consequence.
        auto d = phone();
        // The cause supplies the short headline and the advice, while the raw error still reaches
        // the console under "!". The publish error is expected in none of the three texts.
        d.status.report.cause = StatusCause::Untrusted;
        d.status.report.remediation = std::string(state::kRemediationTapTrust);
        d.status.report.error = "device I/O error: lockdown refused the pairing";
        d.status.publish_error = "the app's folder is out of reach";
        rows.push_back({"untrusted", d, "Tap Trust on your iPhone",
                        kTooltipLead + "tap Trust on your iPhone\nTap Trust on your iPhone",
                        "Idle / Usb\n      -> Tap Trust on your iPhone\n      !  device I/O error: lockdown refused "
                        "the pairing"});
    }
    {
        auto d = phone();
        d.status.report.cause = StatusCause::DeveloperModeOff;
        d.status.report.remediation = std::string(state::kRemediationEnableDeveloperMode);
        rows.push_back({"developer mode off", d, std::string(state::kRemediationEnableDeveloperMode),
                        kTooltipLead + "Developer Mode is off\n" + std::string(state::kRemediationEnableDeveloperMode),
                        "Idle / Usb\n      -> " + std::string(state::kRemediationEnableDeveloperMode)});
    }
    {
        // An older agent's advice was the Mac's alone; the cause is worded here.
        auto d = phone();
        // The agent's own text is set to something different from the constant below on purpose:
        // all three expectations use the constant, so a front end that passed the remediation
        // through unchanged would fail this row.
        d.status.report.cause = StatusCause::NoDeveloperImage;
        d.status.report.remediation = "No developer image found. Install Xcode from the Mac App Store\u2026";
        const std::string advice(state::kRemediationNoDeveloperImage);
        rows.push_back({"no developer image", d, advice, kTooltipLead + "no developer image\n" + advice,
                        "Idle / Usb\n      -> " + advice});
    }
    {
        auto d = phone();
        // The flag and the cause agree here, and the publish error about the missing folder is
        // left out of all three texts, as for the untrusted phone. The row "no companion app (flag
        // only)" expects the same output without cause or remediation.
        d.status.report.companion_app_missing = true;
        d.status.report.cause = StatusCause::AppMissing;
        d.status.report.remediation = std::string(state::kRemediationCompanionAppMissing);
        d.status.publish_error = "the app's folder is not there";
        const std::string advice(state::kRemediationCompanionAppMissing);
        rows.push_back({"no companion app", d, advice, kTooltipLead + "the Veltrani app is needed\n" + advice,
                        "Idle / Usb\n      -> " + advice});
    }
    {
        // No companion app behind more urgent advice: that advice, everywhere.
        auto d = phone();
        // The flag stays true, yet the expected strings equal those of the plain "developer mode
        // off" row. A named cause therefore has to be looked at before the flag.
        d.status.report.companion_app_missing = true;
        d.status.report.cause = StatusCause::DeveloperModeOff;
        d.status.report.remediation = std::string(state::kRemediationEnableDeveloperMode);
        const std::string advice(state::kRemediationEnableDeveloperMode);
        rows.push_back({"no companion app, Developer Mode off", d, advice,
                        kTooltipLead + "Developer Mode is off\n" + advice, "Idle / Usb\n      -> " + advice});
    }
    {
        // The same from an agent that only had the flag.
        auto d = phone();
        // Neither cause nor remediation is set, so both the headline and the advice have to come
        // from the boolean alone.
        d.status.report.companion_app_missing = true;
        const std::string advice(state::kRemediationCompanionAppMissing);
        rows.push_back({"no companion app (flag only)", d, advice,
                        kTooltipLead + "the Veltrani app is needed\n" + advice, "Idle / Usb\n      -> " + advice});
    }
    {
        // A phone that stopped answering: the agent's words, and not "ready".
        auto d = phone();
        // With no cause named, advice on a connected, idle phone lowers the headline to "not
        // ready". The leftover notes at the end of the table are the exception and keep "ready".
        d.status.report.remediation = std::string(state::kRemediationTakingLonger);
        d.status.report.error = "timed out";
        const std::string advice(state::kRemediationTakingLonger);
        rows.push_back({"phone stopped answering", d, advice, kTooltipLead + "not ready\n" + advice,
                        "Idle / Usb\n      -> " + advice + "\n      !  timed out"});
    }
    {
        // The phone answered on Wi-Fi but refused this PC's key: no cause
        // names it, so the agent's words say what happened and what to do.
        auto d = phone(SessionState::Idle, false);
        // Being disconnected turns the headline into "not reachable", where the connected phone
        // above gets "not ready". The advice is passed on word for word in both.
        d.status.report.remediation = std::string(state::kRemediationWifiKeyRefused);
        d.status.report.error =
            "the phone answered on Wi-Fi but refused this computer\u2019s Wi-Fi key (the TLS-PSK handshake failed)";
        const std::string advice(state::kRemediationWifiKeyRefused);
        rows.push_back({"Wi-Fi key refused", d, advice, kTooltipLead + "not reachable\n" + advice,
                        "Idle / Unknown\n      -> " + advice + "\n      !  " + *d.status.report.error});
    }
    {
        // The device service went away while a location was held.
        auto d = phone(SessionState::Lost, false);
        // A lost session without a cause reads "location hold lost", as a later row shows. Here
        // the named cause takes the headline instead, though the console's state line still says
        // "Lost".
        d.status.report.cause = StatusCause::DeviceServiceMissing;
        d.status.report.remediation = std::string(state::kRemediationDeviceServiceMissing);
        d.status.report.error = "device I/O error: device socket io failed";
        const std::string advice(state::kRemediationDeviceServiceMissing);
        rows.push_back({"device service gone", d, advice, kTooltipLead + "Apple's device service is missing\n" + advice,
                        "Lost / Unknown\n      -> " + advice + "\n      !  device I/O error: device socket io failed"});
    }
    {
        // The cable went while a location was held.
        auto d = phone(SessionState::Lost, false);
        // No error is set, so the console block ends at the advice with no "!" line.
        d.status.report.cause = StatusCause::ConnectionLost;
        d.status.report.remediation = std::string(state::kRemediationReconnecting);
        const std::string advice(state::kRemediationReconnecting);
        rows.push_back({"cable gone", d, advice, kTooltipLead + "connection lost\n" + advice,
                        "Lost / Unknown\n      -> " + advice});
    }
    {
        auto d = phone();
        d.status.report.cause = StatusCause::WaitingForApp;
        d.status.report.remediation = std::string(state::kRemediationWaitingForApp);
        const std::string advice(state::kRemediationWaitingForApp);
        rows.push_back({"app service silent", d, advice, kTooltipLead + "waiting for the Veltrani app\n" + advice,
                        "Idle / Usb\n      -> " + advice});
    }
    {
        // A cause a newer agent names that this one does not know: its words.
        auto d = phone();
        // Other has no wording of its own, so the headline falls back to "not ready" and the
        // remediation is repeated unchanged by the panel, the tooltip and the console. Advice for
        // a cause added later stays visible this way.
        d.status.report.cause = StatusCause::Other;
        d.status.report.remediation = "Do the new thing";
        rows.push_back({"unknown cause", d, "Do the new thing", kTooltipLead + "not ready\nDo the new thing",
                        "Idle / Usb\n      -> Do the new thing"});
    }
    {
        auto d = phone();
        // The raw text "no room" is not expected anywhere; a general sentence stands in for it.
        // Compare the untrusted and app-missing rows, where a publish error beside a named cause
        // is dropped entirely.
        d.status.publish_error = "no room";
        rows.push_back({"publish error alone", d, kNotUpdated,
                        kTooltipLead + "not receiving updates from this PC\nYour device isn't receiving updates from "
                                       "this PC",
                        "Idle / Usb\n      -> " + kNotUpdated});
    }
    // With nothing to advise, the tooltip is a single line without a newline and the console shows
    // only the state line.
    rows.push_back({"ready", phone(), "Connected \u00b7 USB", kTooltipLead + "ready", "Idle / Usb"});
    {
        // The provenance chooses the panel's wording, "Manual location", and the transport adds
        // "USB". The tooltip names the transport but not the provenance.
        auto d = phone(SessionState::Spoofing);
        d.status.report.provenance = state::Provenance::Manual;
        rows.push_back({"spoofing", d, "Manual location \u00b7 USB", kTooltipLead + "spoofing over USB",
                        "Spoofing / Usb"});
    }
    {
        auto d = phone();
        // Pausing replaces the panel's detail and the tooltip's headline, but the tooltip's second
        // line and the console keep the advice. The console has no word for the pause in this row.
        d.paused = true;
        d.status.report.cause = StatusCause::Untrusted;
        d.status.report.remediation = std::string(state::kRemediationTapTrust);
        rows.push_back({"paused", d, "Paused", kTooltipLead + "paused\nTap Trust on your iPhone",
                        "Idle / Usb\n      -> Tap Trust on your iPhone"});
    }
    // A phone an earlier run may have left showing a location, which no clear
    // has reached since: every front end says so beside what stands in the way.
    const std::string mark = " \u00b7 may still show the simulated location";
    // The mark belongs to the headline, not the advice: in the tooltip it goes before the newline,
    // and in the console it goes at the end of the state line, before "->". The panel has one line
    // only, so there it follows the whole detail.
    const std::string tip_mark = " \u2014 may still show the simulated location";
    const std::string block_mark = "  [may still show the simulated location]";
    {
        auto d = phone();
        // Apart from the mark, the texts match those for an untrusted phone without it, so the
        // flag adds to the answer and does not replace the cause or its advice.
        d.status.report.may_still_show = true;
        d.status.report.cause = StatusCause::Untrusted;
        d.status.report.remediation = std::string(state::kRemediationTapTrust);
        rows.push_back({"marked, untrusted", d, "Tap Trust on your iPhone" + mark,
                        kTooltipLead + "tap Trust on your iPhone" + tip_mark + "\nTap Trust on your iPhone",
                        "Idle / Usb" + block_mark + "\n      -> Tap Trust on your iPhone"});
    }
    {
        auto d = phone();
        d.status.report.may_still_show = true;
        d.status.report.cause = StatusCause::AppMissing;
        d.status.report.remediation = std::string(state::kRemediationCompanionAppMissing);
        const std::string advice(state::kRemediationCompanionAppMissing);
        rows.push_back({"marked, no companion app", d, advice + mark,
                        kTooltipLead + "the Veltrani app is needed" + tip_mark + "\n" + advice,
                        "Idle / Usb" + block_mark + "\n      -> " + advice});
    }
    {
        auto d = phone(SessionState::Idle, false);
        d.status.report.may_still_show = true;
        // No cause is set, which shows that the mark also joins advice that comes from the agent's
        // own words.
        d.status.report.remediation = std::string(state::kRemediationWifiKeyRefused);
        const std::string advice(state::kRemediationWifiKeyRefused);
        rows.push_back({"marked, Wi-Fi key refused", d, advice + mark,
                        kTooltipLead + "not reachable" + tip_mark + "\n" + advice,
                        "Idle / Unknown" + block_mark + "\n      -> " + advice});
    }
    {
        auto d = phone(SessionState::Idle, false);
        // Staleness wins the tooltip's headline, "not reachable", over the cause's "tap Trust on
        // your iPhone", while the advice stays on the second line. In the console the stale tag
        // comes before the mark, and that order is part of the compared text.
        d.stale = true;
        d.status.report.may_still_show = true;
        d.status.report.cause = StatusCause::Untrusted;
        d.status.report.remediation = std::string(state::kRemediationTapTrust);
        rows.push_back({"marked, stale", d, "Tap Trust on your iPhone" + mark,
                        kTooltipLead + "not reachable" + tip_mark + "\nTap Trust on your iPhone",
                        "Idle / Unknown  [stale \u2014 agent not publishing]" + block_mark +
                            "\n      -> Tap Trust on your iPhone"});
    }
    {
        auto d = phone();
        // No advice is set, so the mark ends the single tooltip line. It must survive the pause,
        // because pausing here does not mean the phone stopped showing the location.
        d.paused = true;
        d.status.report.may_still_show = true;
        rows.push_back({"marked, paused", d, "Paused" + mark, kTooltipLead + "paused" + tip_mark,
                        "Idle / Usb" + block_mark});
    }
    {
        // The agent's own words say it already: not twice.
        auto d = phone(SessionState::Idle, false);
        // Session, connection and flag are the same as in "marked, Wi-Fi key refused"; only the
        // remediation differs. The mark must therefore be held back because of this particular
        // remediation, not because the flag is unset.
        d.status.report.may_still_show = true;
        d.status.report.remediation = std::string(state::kRemediationLeftNotCleared);
        const std::string advice(state::kRemediationLeftNotCleared);
        rows.push_back({"marked, out of reach in its own words", d, advice, kTooltipLead + "not reachable\n" + advice,
                        "Idle / Unknown\n      -> " + advice});
    }
    {
        // A clear of this run that did not land says it in its own words.
        auto d = phone(SessionState::Lost);
        // This phone is still connected, so the console says "Lost / Usb" and the headline is
        // "location hold lost". As with the previous row, the remediation suppresses the mark even
        // though the flag is true.
        d.status.report.may_still_show = true;
        d.status.report.remediation = std::string(state::kRemediationClearNotLanded);
        const std::string advice(state::kRemediationClearNotLanded);
        rows.push_back({"marked, a clear that did not land", d, advice, kTooltipLead + "location hold lost\n" + advice,
                        "Lost / Usb\n      -> " + advice});
    }
    {
        // Spoofing says more than the mark.
        auto d = phone(SessionState::Spoofing);
        // The three expected texts are identical to those of the unmarked "spoofing" row, so an
        // active session has to be checked before the mark is added.
        d.status.report.may_still_show = true;
        d.status.report.provenance = state::Provenance::Manual;
        rows.push_back({"marked, spoofing", d, "Manual location \u00b7 USB", kTooltipLead + "spoofing over USB",
                        "Spoofing / Usb"});
    }
    {
        // Once the owed clear landed, the agent's note is news, not advice:
        // the phone is ready, as the panel's "Connected" says.
        auto d = phone();
        // This remediation is shown like advice in all three places but must not lower the
        // headline to "not ready", unlike the remediation of the phone that stopped answering. The
        // row's name starts with "earlier location", so the next tests also expect
        // AnswerKind::Ready.
        d.status.report.remediation = std::string(state::kRemediationLeftoverCleared);
        const std::string note(state::kRemediationLeftoverCleared);
        rows.push_back({"earlier location cleared", d, note, kTooltipLead + "ready\n" + note,
                        "Idle / Usb\n      -> " + note});
    }
    {
        auto d = phone();
        // A second note that leaves the phone ready. A new note of this sort needs a row name with
        // the same prefix, or the readiness test will expect it to be not ready.
        d.status.report.remediation = std::string(state::kRemediationLeftoverNoImage);
        const std::string note(state::kRemediationLeftoverNoImage);
        rows.push_back({"earlier location gone with a restart", d, note, kTooltipLead + "ready\n" + note,
                        "Idle / Usb\n      -> " + note});
    }
    return rows;
}

// Runs each row through the three renderers separately. A wording change made in just one of them
// fails here, with the row's name in the trace.
TEST(DeviceAnswer, EachFrontEndShowsTheOneAnswer) {
    for (const Row& row : table()) {
        SCOPED_TRACE(row.fault);
        EXPECT_EQ(host::panel_row(row.device).detail, row.panel);
        const auto tip = host::tray_tooltip(AgentState::Running, {row.device});
        // The expected text is cut by the same function the tooltip is held to, so this compares
        // content up to the limit and does not test where the limit lies.
        EXPECT_EQ(tip.tooltip, host::truncate_tooltip(row.tooltip));
        // The whole block is compared, header included, so an extra line or a trailing newline
        // also fails.
        EXPECT_EQ(host::render_status_block(AgentState::Running, {row.device}), kBlockLead + row.console);
    }
}

TEST(DeviceAnswer, ReadyOnlyWhenThePhoneCanBeMoved) {
    for (const Row& row : table()) {
        SCOPED_TRACE(row.fault);
        const auto answer = host::device_answer(row.device);
        const std::string fault = row.fault;
        // Three rows qualify: "ready" and the two that begin with "earlier location". Spoofing and
        // paused phones count as not ready, just like those with a fault.
        const bool ready = fault == "ready" || fault.starts_with("earlier location");
        // Compared as booleans in both directions: a ready row must say "ready", and no other row
        // may. The text and the kind are checked apart because either could change without the
        // other.
        EXPECT_EQ(answer.line == "ready", ready) << answer.line;
        EXPECT_EQ(answer.kind == host::AnswerKind::Ready, ready);
    }
}

// Behind another device's words, a named cause is the tooltip's notice.
TEST(DeviceAnswer, TheTooltipNoticeNamesTheCauseFirst) {
    // Listed first and carrying only the agent's words, this phone would win the notice if the
    // choice went by list order.
    auto worded = phone();
    worded.status.udid = "A";
    worded.status.report.remediation = "Unlock your iPhone";
    auto untrusted = phone();
    untrusted.status.udid = "B";
    // No remediation is set, so the expected notice can only be derived from the cause. The
    // publish error "x" must not take its place.
    untrusted.status.report.cause = StatusCause::Untrusted;
    untrusted.status.publish_error = "x";
    const auto tip = host::tray_tooltip(AgentState::Running, {worded, untrusted});
    // With two phones the line is a count instead of one device's headline, which leaves the
    // notice as the place where a single phone's trouble is named.
    EXPECT_EQ(tip.line, "2 iPhones connected");
    EXPECT_EQ(tip.notice, std::string(state::kRemediationTapTrust));
}

// Among several phones, one that may still show a location is the notice,
// with what keeps its clear from landing; the panel says it even while the
// agent is paused.
TEST(DeviceAnswer, AMarkedPhoneIsSaidAmongSeveralAndWhilePaused) {
    auto ready = phone();
    ready.status.udid = "A";
    // phone() always fills in the device summary, so it can be dereferenced here. The new name
    // keeps this phone distinct from the marked one, whose name appears in the notice.
    ready.status.report.device->name = "Alpha";
    auto marked = phone();
    marked.status.udid = "B";
    marked.status.report.may_still_show = true;
    marked.status.report.cause = StatusCause::Untrusted;
    auto worded = phone();
    worded.status.udid = "C";
    worded.status.report.remediation = "Unlock your iPhone";
    // The marked phone is last, behind one that has advice of its own, so the notice must be
    // picked by importance and not by position.
    const auto tip = host::tray_tooltip(AgentState::Running, {ready, worded, marked});
    EXPECT_EQ(tip.line, "3 iPhones connected");
    // The notice joins the phone's name, the mark and the advice for its cause. It has to carry
    // the name because the line above it is only a count.
    EXPECT_EQ(tip.notice, "Fake iPhone may still show the simulated location \u2014 Tap Trust on your iPhone");

    // Neither phone has its own paused flag set, so "Paused" in both details comes from the
    // arguments about the agent. The untrusted phone's advice gives way to it, but the mark does
    // not.
    const auto view = host::compose_panel_view(AgentState::Stopped, {ready, marked}, true, "0.2.1", false);
    ASSERT_EQ(view.devices.size(), 2u);
    EXPECT_EQ(view.devices[0].detail, "Paused");
    EXPECT_EQ(view.devices[1].detail, "Paused \u00b7 may still show the simulated location");
}

TEST(DeviceAnswer, NoDeviceServiceIsSaidByEveryFrontEnd) {
    AgentFacts facts;
    // This fact describes the whole PC and not one phone, so it has to show with an empty device
    // list, where no device answer exists to carry it.
    facts.device_service_missing = true;
    const auto view = host::compose_panel_view(AgentState::Running, {}, false, "0.2.1", false, facts);
    EXPECT_EQ(view.title, "Apple's device service is missing");
    EXPECT_EQ(view.detail, std::string(host::kDeviceServiceMissingAdvice));
    // The panel takes the Stopped state although the agent passed in is Running: without the
    // device service the running agent is not presented as working.
    EXPECT_EQ(view.state, host::PanelState::Stopped);
    const auto tip = host::tray_tooltip(AgentState::Running, {}, facts);
    EXPECT_EQ(tip.tooltip, "Veltrani GPS \u2014 Apple's device service is missing\nInstall it from Set Up\u2026 "
                           "(winget: Apple.AppleMobileDeviceSupport)");
    EXPECT_EQ(host::render_status_block(AgentState::Running, {}, facts),
              "agent: running   (Apple's device service is missing \u2014 Nothing on this PC can see an iPhone "
              "without it. Install it from Set Up\u2026, or run: winget install --id Apple.AppleMobileDeviceSupport "
              "-e)");
    // A phone still spoofing over Wi-Fi keeps the headline it earns.
    auto wifi = phone(SessionState::Spoofing);
    // The fact is still true in this call, but a phone being spoofed wirelessly outranks it and
    // the title returns to "GPS active".
    wifi.status.report.transport = state::Transport::Wireless;
    EXPECT_EQ(host::compose_panel_view(AgentState::Running, {wifi}, true, "0.2.1", false, facts).title, "GPS active");
}

// The other agent outranks everything, including a phone that is being spoofed, which in the
// previous test was enough to win the title back.
TEST(DeviceAnswer, AnotherAgentHoldingTheFolderIsSaidWhateverThisOneDoes) {
    AgentFacts facts;
    facts.other_agent_holds_lock = true;
    const auto spoofing = phone(SessionState::Spoofing);
    // The same texts are expected for all four states, so the state of this agent must not leak
    // into the wording while another one holds the folder.
    for (AgentState s : {AgentState::Running, AgentState::Stopped, AgentState::Restarting, AgentState::GaveUp}) {
        const auto view = host::compose_panel_view(s, {spoofing}, true, "0.2.1", false, facts);
        EXPECT_EQ(view.title, "Another agent is running");
        EXPECT_EQ(view.detail, "It holds this data folder, so Pause here can't reach it \u2014 stop the other agent first");
        const auto tip = host::tray_tooltip(s, {spoofing}, facts);
        EXPECT_EQ(tip.tooltip, "Veltrani GPS \u2014 Another agent is running \u2014 Pause here can't reach it\nStop the "
                               "other agent to use this one.");
        EXPECT_FALSE(tip.idle) << "the phone is spoofed, by the other agent";
        // rfind with position 0 can match only at the start, so this is a prefix check. The device
        // lines that follow the header are left unchecked.
        EXPECT_EQ(host::render_status_block(s, {spoofing}, facts).rfind(
                      "agent: another agent holds this data folder (the devices below are its; stopping here can't "
                      "reach it)\n",
                      0),
                  0u);
    }
}

// Truncation makes each call replace the whole file. The temporary stream closes at the end of the
// statement, so the text is on disk before the test reads it back.
void put_index(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(DeviceAnswer, AgentFactsComeFromDevicesJson) {
    veltrani::testing::TempDir dir;
    // Without devices.json the service is not reported missing; absence of information is not a
    // fault.
    EXPECT_FALSE(host::read_agent_facts(dir.path()).device_service_missing);
    put_index(dir.path() / "devices.json", R"({"version":1,"devices":[],"device_service":false})");
    EXPECT_TRUE(host::read_agent_facts(dir.path()).device_service_missing);
    // The JSON member says whether the service is present and the fact says whether it is missing,
    // so the sense is inverted. Rewriting the file also shows that the fact is read afresh and
    // does not stick once set.
    put_index(dir.path() / "devices.json", R"({"version":1,"devices":[],"device_service":true})");
    EXPECT_FALSE(host::read_agent_facts(dir.path()).device_service_missing);
}

}  // namespace
