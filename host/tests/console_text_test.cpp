/*
 * Checks the wording that the console host prints, by calling its text functions directly without
 * an agent or a terminal. The tests build phone snapshots in memory, fill in the report fields
 * that matter and compare the complete returned string, so a single changed space or line break
 * fails. One part covers the status block: labels, padding, advice, errors and staleness. The
 * other covers what is said after a stop, which depends on how the agent ended, whether a phone
 * was seen holding a location, and the last remediation each fresh status carries. No state is
 * shared between tests.
 */
#include <gtest/gtest.h>

#include "veltrani/host/console_text.hpp"
#include "veltrani/state/remediation.hpp"

namespace {

using veltrani::host::AgentState;
using veltrani::host::DeviceSnapshot;
using veltrani::host::render_status_block;
namespace state = veltrani::state;

// Without a name the device summary stays unset, which is how a phone whose details are unknown
// reaches the renderer; its label then comes from the udid. Remediation, error and the companion
// app flag keep their defaults until a test sets them.
DeviceSnapshot device(std::string udid, std::optional<std::string> name, state::SessionState session,
                      state::Transport transport, bool stale = false) {
    DeviceSnapshot d;
    d.status.udid = std::move(udid);
    if (name) d.status.report.device = state::DeviceSummary{*name, "iPhone15,2", "17.4"};
    d.status.report.session = session;
    d.status.report.transport = transport;
    d.stale = stale;
    return d;
}

TEST(ConsoleTextTest, WithoutDevicesTheBlockIsOneLine) {
    // The words differ from the state names: Stopped reads as paused, while "stopped" is kept for
    // GaveUp, where the automatic restarts have ended.
    const std::vector<std::pair<AgentState, std::string>> cases = {
        {AgentState::Running, "agent: running"},
        {AgentState::Stopped, "agent: paused"},
        {AgentState::Restarting, "agent: restarting after an unexpected exit"},
        {AgentState::GaveUp, "agent: stopped (auto-restart gave up \u2014 needs a manual restart)"},
    };
    for (const auto& [s, line] : cases) {
        // The hint follows on the same line, and the block ends without a newline, so whoever
        // prints it has to add one.
        EXPECT_EQ(render_status_block(s, {}),
                  line + "   (no devices yet \u2014 connect, unlock, and trust an iPhone over USB)");
    }
}

// The label is padded to 24 characters, then one space.
std::string pad(std::size_t n) { return std::string(n, ' '); }

TEST(ConsoleTextTest, DeviceLinesWithAdviceErrorsAndStaleness) {
    auto spoofing = device("00008110-000A11112222801E", "Ana's iPhone", state::SessionState::Spoofing,
                           state::Transport::Usb);
    // Without a name the label is "Device", the first 8 characters of the udid and an ellipsis: 7
    // + 8 + 1 = 16 characters, so 8 spaces of padding and the separator make 9. The session given
    // is Spoofing, but a stale row reads Idle.
    auto stale = device("00008110-000B33334444801E", std::nullopt, state::SessionState::Spoofing,
                        state::Transport::Wireless, true);
    stale.status.report.remediation = "Unlock your iPhone.";
    stale.status.report.error = "device not reachable";
    // A label over 24 characters is neither cut nor padded; the single space still separates it
    // from the state.
    auto lost = device("C", std::string(30, 'L'), state::SessionState::Lost, state::Transport::Unknown);
    // Padding counts characters, not bytes: this name has 3 characters in 4 bytes of UTF-8, so it
    // gets 21 + 1 = 22 spaces, and counting bytes would give one too few.
    auto accented = device("D", "Zo\u00eb", state::SessionState::Idle, state::Transport::Usb);

    // Rows keep the order of the input. Under a row the advice comes first, marked with an arrow,
    // then the error, marked with an exclamation mark.
    EXPECT_EQ(render_status_block(AgentState::Running, {spoofing, stale, lost, accented}),
              "agent: running\n"
              "  Ana's iPhone" + pad(13) + "Spoofing / Usb\n"
              "  Device 00008110\u2026" + pad(9) + "Idle / Wireless  [stale \u2014 agent not publishing]\n"
              "      -> Unlock your iPhone.\n"
              "      !  device not reachable\n"
              "  " + std::string(30, 'L') + " Lost / Unknown\n"
              "  Zo\u00eb" + pad(22) + "Idle / Usb");
}

// Two phones of one chip family read apart: by enough of their udids when
// their names are alike, and when they have none.
TEST(ConsoleTextTest, RowsOfOneLabelAreToldApart) {
    // Session and transport are fixed, so the rows differ only in their labels.
    const auto row = [](std::string udid, std::optional<std::string> name) {
        return device(std::move(udid), std::move(name), state::SessionState::Spoofing, state::Transport::Usb);
    };
    // The two udids first differ at their 13th character, so 13 characters are shown: "iPhone (" +
    // 13 + the ellipsis and the bracket make 23, leaving 1 + 1 = 2 spaces. The iPad's name is the
    // only one of its kind, so it gets no udid.
    EXPECT_EQ(render_status_block(AgentState::Running,
                                  {row("00008101-001A2B3C4D5E6F70", "iPhone"), row("00008101-001B99998888AAAA", "iPhone"),
                                   row("00008030-001A2D3C0E38802E", "iPad")}),
              "agent: running\n"
              "  iPhone (00008101-001A\u2026)" + pad(2) + "Spoofing / Usb\n"
              "  iPhone (00008101-001B\u2026)" + pad(2) + "Spoofing / Usb\n"
              "  iPad" + pad(21) + "Spoofing / Usb");
    // The length shown is worked out for each group of equal labels. The nameless pair again needs
    // 13 characters instead of the usual 8, while the two iPhones already differ at the 10th, so
    // they show 10.
    EXPECT_EQ(render_status_block(AgentState::Running,
                                  {row("00008101-001A2B3C4D5E6F70", std::nullopt),
                                   row("00008101-001B99998888AAAA", std::nullopt), row("00008030-001A2D3C0E38802E", "iPhone"),
                                   row("00008030-FFFF", "iPhone")}),
              "agent: running\n"
              "  Device 00008101-001A\u2026" + pad(4) + "Spoofing / Usb\n"
              "  Device 00008101-001B\u2026" + pad(4) + "Spoofing / Usb\n"
              "  iPhone (00008030-0\u2026)" + pad(5) + "Spoofing / Usb\n"
              "  iPhone (00008030-F\u2026)" + pad(5) + "Spoofing / Usb");
}

// A phone without the companion app says so; behind more urgent advice it
// waits its turn, as in the panel and the tooltip.
TEST(ConsoleTextTest, AMissingCompanionAppIsSaid) {
    const std::string needed =
        "The Veltrani app is needed \u2014 it isn't on your iPhone or hasn't been opened yet.";
    auto no_app = device("A", "Ann", state::SessionState::Idle, state::Transport::Usb);
    // The flag and the remediation both ask for the app here, yet the advice must appear once, not
    // twice.
    no_app.status.report.companion_app_missing = true;
    no_app.status.report.remediation = needed;
    EXPECT_EQ(render_status_block(AgentState::Running, {no_app}),
              "agent: running\n  Ann" + pad(22) + "Idle / Usb\n      -> " + needed);
    // Any other remediation takes the single advice line, and the flag adds nothing beside it.
    no_app.status.report.remediation = "Tap Trust on your iPhone";
    EXPECT_EQ(render_status_block(AgentState::Running, {no_app}),
              "agent: running\n  Ann" + pad(22) + "Idle / Usb\n      -> Tap Trust on your iPhone");
    // With no remediation text the flag alone must still produce the advice.
    no_app.status.report.remediation = "";
    EXPECT_EQ(render_status_block(AgentState::Running, {no_app}),
              "agent: running\n  Ann" + pad(22) + "Idle / Usb\n      -> " + needed);
}

TEST(ConsoleTextTest, StopOutcomes) {
    using veltrani::host::StopOutcome;
    // Called without the second argument, the function words a clean exit as if a phone had held a
    // location.
    EXPECT_EQ(veltrani::host::console_stop_text(StopOutcome::Exited),
              "Agent cleared the spoof and exited. Phone is back on its real location.");
    EXPECT_EQ(veltrani::host::console_stop_text(StopOutcome::NotRunning), "Agent was not running.");
    EXPECT_EQ(veltrani::host::console_stop_text(StopOutcome::Killed),
              "Agent overstayed the grace period and was terminated. The spoof was NOT cleared \u2014 the device "
              "will revert on its own timeout (~1-2 min).");
}

// What the stop says follows what the run showed on the phones and how the
// agent ended.
TEST(ConsoleTextTest, StopTextsSayOnlyWhatHappened) {
    using veltrani::host::StopOutcome;
    struct Case {
        StopOutcome outcome;
        bool held_location;
        std::string text;
    };
    const std::string cleared = "Agent cleared the spoof and exited. Phone is back on its real location.";
    const std::string uncleared =
        "Agent exited but could not reach every phone to clear it; those phones may still show the simulated "
        "location.";
    // The flag matters only for a clean exit, where it decides between a cleared phone and nothing
    // to clear. After an uncleared exit the warning is the same with either value, since the agent
    // itself reported a miss.
    const Case cases[] = {
        {StopOutcome::Exited, true, cleared},
        {StopOutcome::Exited, false, "Agent exited. No phone was showing a simulated location."},
        {StopOutcome::ExitedUncleared, true, uncleared},
        {StopOutcome::ExitedUncleared, false, uncleared},
        {StopOutcome::NotRunning, false, "Agent was not running."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(veltrani::host::console_stop_text(c.outcome, c.held_location), c.text)
            << static_cast<int>(c.outcome) << " " << c.held_location;

    auto held = device("U1", "Ann", state::SessionState::Spoofing, state::Transport::Usb);
    auto idle = device("U2", "Bob", state::SessionState::Idle, state::Transport::Usb);
    auto stale = device("U3", "Cy", state::SessionState::Spoofing, state::Transport::Usb);
    stale.stale = true;
    // One fresh phone that is spoofing is enough, wherever it stands in the list.
    EXPECT_TRUE(veltrani::host::holds_a_location({idle, held}));
    // A stale status does not count even if its session still says Spoofing, because it no longer
    // tells what the phone shows. An empty list holds nothing.
    EXPECT_FALSE(veltrani::host::holds_a_location({idle, stale}));
    EXPECT_FALSE(veltrani::host::holds_a_location({}));
}

}  // namespace

namespace {

// An agent that could not clear every phone: the phones its last statuses
// name, each said of only what is known; a stale status names none.
TEST(ConsoleTextTest, AStopThatLeftPhonesUnclearedNamesThem) {
    using veltrani::host::StopOutcome;
    using veltrani::host::console_stop_report;
    // The session is Spoofing for every phone, so the sorting into sentences can come only from
    // the remediation and the stale flag.
    auto left = [](std::string udid, std::string name, std::string_view remediation, bool stale = false) {
        auto d = device(std::move(udid), std::move(name), state::SessionState::Spoofing, state::Transport::Usb, stale);
        d.status.report.remediation = std::string(remediation);
        return d;
    };
    const auto not_cleared = state::kRemediationStoppedNotCleared;
    // Ann, Bo and Cy are joined with commas and a final "and". Di carries the same remediation but
    // is stale, so she is left out; Ed gets a sentence of his own, Fay is named as cleared, and
    // Gil's plain stop text says nothing about a clear, so he is not mentioned. The escape
    // character in Cy's name becomes a replacement character, and the rest of the sequence stays
    // as harmless text.
    EXPECT_EQ(console_stop_report(StopOutcome::ExitedUncleared, true,
                                  {left("A", "Ann", not_cleared), left("B", "Bo", not_cleared),
                                   left("C", "Cy\x1b[2J", not_cleared), left("D", "Di", not_cleared, true),
                                   left("E", "Ed", state::kRemediationStoppedUnconfirmed),
                                   left("F", "Fay", state::kRemediationStoppedCleared),
                                   left("G", "Gil", state::kRemediationStopped)}),
              "Agent exited, but its clear did not reach Ann, Bo and Cy\uFFFD[2J, which may still show the simulated "
              "location. Connect it and start Veltrani GPS again with no location chosen: it clears it as soon as it reaches the iPhone. Nor did it reach Ed, which had not confirmed "
              "showing a simulated location. It cleared Fay.");
    // With only a stale status there is no name to give, so the report falls back to the general
    // sentence instead of staying silent.
    EXPECT_EQ(console_stop_report(StopOutcome::ExitedUncleared, true, {left("D", "Di", not_cleared, true)}),
              "Agent exited but could not reach every phone to clear it; those phones may still show the simulated "
              "location.");
    // The other outcomes read as before.
    EXPECT_EQ(console_stop_report(StopOutcome::Exited, true, {}),
              "Agent cleared the spoof and exited. Phone is back on its real location.");
    EXPECT_EQ(console_stop_report(StopOutcome::Exited, false, {}), "Agent exited. No phone was showing a simulated location.");
    EXPECT_EQ(console_stop_report(StopOutcome::NotRunning, false, {}), "Agent was not running.");
}

TEST(ConsoleTextTest, ControlCharactersFromTheStateFilesNeverReachTheTerminal) {
    // Each control character becomes one replacement character, which also counts as one in the
    // padding: this label has 15, so 9 + 1 = 10 spaces follow. The udid is not printed, since the
    // phone has a name.
    auto d = device("U\x1b[2J", "\x1b]0;owned\x07Phone", state::SessionState::Idle, state::Transport::Usb);
    // A line break that got through would let a status file forge a row of its own in the block.
    d.status.report.remediation = "line one\nline two";
    // The two bytes are the UTF-8 form of U+009B, a control character that some terminals read as
    // the start of an escape sequence; both together become one replacement. The literal is split
    // because the hex escape would otherwise take in the digits 31.
    d.status.report.error = "bad\r\xc2\x9b" "31m";
    EXPECT_EQ(render_status_block(AgentState::Running, {d}),
              "agent: running\n"
              "  \uFFFD]0;owned\uFFFDPhone" + pad(10) + "Idle / Usb\n"
              "      -> line one\uFFFDline two\n"
              "      !  bad\uFFFD\uFFFD31m");
}

}  // namespace

namespace {

// The one naming of the phones a stop left, as both front ends word it: by
// what each fresh status the stop left says, under the caller's lead.
TEST(ConsoleTextTest, TheUnclearedStopTextNamesOnlyThePhonesTheClearMissed) {
    // The name is optional here, so that a phone known only by its udid can be named in a sentence
    // too.
    auto left = [](std::string udid, std::optional<std::string> name, std::string_view remediation,
                   bool stale = false) {
        auto d = device(std::move(udid), std::move(name), state::SessionState::Spoofing, state::Transport::Usb, stale);
        d.status.report.remediation = std::string(remediation);
        return d;
    };
    const auto not_cleared = state::kRemediationStoppedNotCleared;
    const auto unconfirmed = state::kRemediationStoppedUnconfirmed;
    const auto cleared = state::kRemediationStoppedCleared;
    const std::string may_show = ", which may still show the simulated location. Connect it and start Veltrani GPS "
                                 "again with no location chosen: it clears it as soon as it reaches the iPhone.";
    // An empty text means that the clear missed no phone known from a fresh status, and it is left
    // to the caller to say something else.
    struct Case {
        const char* what;
        std::vector<DeviceSnapshot> after;
        std::optional<std::string> text;
    };
    // The sentences have a fixed order whatever the input order: phones that may still show the
    // location, then unconfirmed ones, then cleared ones. If only unconfirmed phones were missed,
    // they follow the lead directly; "Nor did it reach" appears only after a first group. Cleared
    // phones are named only beside a missed one, so Fay on her own yields no text.
    const Case cases[] = {
        {"one phone that may show", {left("A", "Ann", not_cleared)},
         "Veltrani GPS quit, but its clear did not reach Ann" + may_show},
        {"two, one of them unnamed",
         {left("A", "Ann", not_cleared), left("00008110-000C2D3E4F8D", std::nullopt, not_cleared)},
         "Veltrani GPS quit, but its clear did not reach Ann and Device 00008110\u2026" + may_show},
        {"one that never confirmed showing", {left("E", "Ed", unconfirmed)},
         std::string("Veltrani GPS quit, but its clear did not reach Ed, which had not confirmed showing a simulated "
                     "location.")},
        {"mixed with a cleared one",
         {left("F", "Fay", cleared), left("A", "Ann", not_cleared), left("E", "Ed", unconfirmed)},
         "Veltrani GPS quit, but its clear did not reach Ann" + may_show +
             " Nor did it reach Ed, which had not confirmed showing a simulated location. It cleared Fay."},
        {"none missed: cleared, plainly stopped, a stale miss",
         {left("F", "Fay", cleared), left("G", "Gil", state::kRemediationStopped), left("D", "Di", not_cleared, true)},
         std::nullopt},
        {"no statuses", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(veltrani::host::uncleared_stop_text("Veltrani GPS quit", c.after), c.text) << c.what;
}

}  // namespace
