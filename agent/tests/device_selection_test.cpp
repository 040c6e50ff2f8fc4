/*
 * Tests how one device is chosen from lists of udids, from the plain matching up to the functions
 * that tell the user why none was chosen. resolve_udid_selector turns a list and an optional
 * selector into a chosen, absent, ambiguous or unmatched result. The pick functions show the same
 * outcomes as messages, reading a FixedLister and writing to a MemoryConsole. distinguishing_udids
 * gives the short forms of the kind seen in those messages, which must work as selectors when
 * typed back. The last test covers how usbmux entries become the device lists.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "veltrani/agent/console.hpp"
#include "veltrani/agent/device_selection.hpp"
#include "veltrani/agent/usb_listing.hpp"

using namespace veltrani::agent;
using agent_test::FixedLister;
using agent_test::run;

namespace {

// kA and kB first differ at their thirteenth character, A against B, so the shortest prefixes that
// tell them apart are 13 characters long.
const std::string kA = "00008110-000A11112222801E";
const std::string kB = "00008110-000B33334444801E";  // same first 8 characters as kA
const std::string kC = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";

struct ResolveCase {
    const char* name;
    UdidList devices;
    // No selector and a blank one give the same result here, but pick_target_device words its
    // messages differently for the two.
    std::optional<std::string> selector;
    DevicePick expected;
};

TEST(ResolveUdidSelector, Cases) {
    // Outer blanks are dropped and letter case is ignored. A full match is taken before prefixes
    // are considered, so ABC picks the device ABC although ABC123 begins with it too. An ambiguous
    // result carries only the devices that matched: kA and kB out of three for the shared prefix.
    const std::vector<ResolveCase> cases = {
        {"only device, no selector", {kA}, std::nullopt, PickChosen{kA}},
        {"no device, no selector", {}, std::nullopt, PickNoDevice{}},
        {"two devices, no selector", {kA, kB}, std::nullopt, PickAmbiguous{{kA, kB}}},
        {"unique prefix", {kA, kC}, "ABC", PickChosen{kC}},
        {"shared prefix", {kA, kB, kC}, "00008110", PickAmbiguous{{kA, kB}}},
        {"exact match beats prefix of another", {"ABC123", "ABC"}, "ABC", PickChosen{"ABC"}},
        {"empty selector with one device", {kA}, "", PickChosen{kA}},
        {"empty selector with two devices", {kA, kC}, "", PickAmbiguous{{kA, kC}}},
        {"letter case does not matter", {kC}, "abcdef0123456789abcdef0123456789abcdef01", PickChosen{kC}},
        {"a lower-case prefix", {kA, kC}, "abc", PickChosen{kC}},
        {"blanks around the selector", {kA, kC}, " \tABCDEF\n", PickChosen{kC}},
        {"blanks only: every device", {kA, kC}, "  ", PickAmbiguous{{kA, kC}}},
        {"blanks inside are kept", {kC}, "ABC DEF", PickNoMatch{"ABC DEF"}},
        {"selector longer than every udid", {"ABC"}, "ABCD", PickNoMatch{"ABCD"}},
        {"selector with an empty list", {}, "x", PickNoMatch{"x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_udid_selector(c.devices, c.selector), c.expected) << c.name;
    }
}

TEST(DistinguishingUdids, EnoughOfEachToTellThemApart) {
    struct Case {
        const char* name;
        UdidList udids;
        UdidList shown;
    };
    // Eight characters are the minimum, or the whole udid if it is shorter, and a form grows to
    // one character past the longest beginning it shares with another. kA shares 17 characters
    // with the third udid of its case, so both are shown with 18, while kB parts from them at 13.
    // In the last case a cut after nine bytes would split the two-byte letter, so it is kept
    // whole.
    const std::vector<Case> cases = {
        {"one device", {kA}, {"00008110"}},
        {"different families keep udid8", {kA, kC}, {"00008110", "ABCDEF01"}},
        {"one chip family", {kA, kB}, {"00008110-000A", "00008110-000B"}},
        {"each as long as its closest neighbour needs", {kA, kB, "00008110-000A1111X"},
         {"00008110-000A11112", "00008110-000B", "00008110-000A1111X"}},
        {"a udid that begins another is shown whole", {"ABCDEFGH", "ABCDEFGHI"}, {"ABCDEFGH", "ABCDEFGHI"}},
        {"short udids", {"ABC", "ABD"}, {"ABC", "ABD"}},
        {"never inside a character", {"ABCDEFGH\u00e9", "ABCDEFGHx"}, {"ABCDEFGH\u00e9", "ABCDEFGHx"}},
    };
    for (const auto& c : cases) {
        const UdidList shown = distinguishing_udids(c.udids);
        EXPECT_EQ(shown, c.shown) << c.name;
        // Each one, passed back as the selector, picks its own device.
        for (std::size_t i = 0; i < shown.size() && c.udids.size() > 1; ++i)
            EXPECT_EQ(resolve_udid_selector(c.udids, shown[i]), DevicePick(PickChosen{c.udids[i]})) << c.name << " " << i;
    }
}

// The arguments are the cabled devices, the full list and the selector. Without a selector the
// first cabled device is taken even if there are several, while two devices without a cable give
// no choice.
TEST(ChooseUdid, PrefersCabledAndTreatsAmbiguityAsNoMatch) {
    const std::string wifi = "WIFI0001-ONLY";
    EXPECT_EQ(choose_udid({}, {wifi}, std::nullopt), wifi) << "the only device, even over the network";
    EXPECT_EQ(choose_udid({kA}, {wifi, kA}, std::nullopt), kA) << "the cabled one wins";
    EXPECT_EQ(choose_udid({kA, kB}, {kA, kB}, std::nullopt), kA) << "first cabled";
    EXPECT_EQ(choose_udid({}, {kA, kB}, std::nullopt), std::nullopt);
    EXPECT_EQ(choose_udid({}, {}, std::nullopt), std::nullopt);
    // Being on the cable does not settle a tie between matches: kA is the only cabled device, yet
    // the prefix fits both and nothing is chosen.
    EXPECT_EQ(choose_udid({kA}, {kA, kB}, std::string("00008110")), std::nullopt) << "ambiguous prefix";
    EXPECT_EQ(choose_udid({}, {wifi}, std::string("WIFI")), wifi) << "a selector searches every device";
}

TEST(PickTargetDevice, MessagesOnStandardError) {
    struct Case {
        UdidList devices;
        std::optional<std::string> selector;
        std::optional<std::string> chosen;
        std::string err;
    };
    // An empty selector counts as matching each device and is quoted in the message, as in 3
    // connected devices match ''. With no selector at all the text says that multiple devices are
    // connected. A selector without a match gets the connected devices listed in their short
    // forms.
    const std::vector<Case> cases = {
        {{kA}, std::nullopt, kA, ""},
        {{}, std::nullopt, std::nullopt, "no device connected (connect one with a cable, unlock it and trust this computer)\n"},
        // Two phones of one chip family: enough of each udid to pass as its
        // selector, and how many the selector matched.
        {{kA, kB}, "00008110", std::nullopt,
         "2 connected devices match '00008110' \u2014 pass a udid or prefix (00008110-000A, 00008110-000B)\n"},
        {{kA, kB, kC}, "", std::nullopt,
         "3 connected devices match '' \u2014 pass a udid or prefix (00008110-000A, 00008110-000B, ABCDEF01)\n"},
        {{kA, kB}, std::nullopt, std::nullopt,
         "multiple devices connected \u2014 pass a udid or prefix (00008110-000A, 00008110-000B)\n"},
        {{kA, kC}, std::nullopt, std::nullopt,
         "multiple devices connected \u2014 pass a udid or prefix (00008110, ABCDEF01)\n"},
        {{kA, kB}, "00008110-000B", kB, ""},
        {{kA}, "zz", std::nullopt, "no connected device matches 'zz' (connected: 00008110)\n"},
        {{}, "zz", std::nullopt, "no connected device matches 'zz' (no device is connected)\n"},
        {{kA, kB}, "00008110-000c", std::nullopt,
         "no connected device matches '00008110-000c' (connected: 00008110-000A, 00008110-000B)\n"},
        // As people type them: lower case, blanks around a pasted udid.
        {{kA, kB}, "00008110-000b33334444801e", kB, ""},
        {{kA, kB}, " 00008110-000b\t", kB, ""},
    };
    for (const auto& c : cases) {
        // The cabled list is empty, so a pick that relied on it would find nothing.
        FixedLister lister({}, c.devices);
        MemoryConsole console;
        EXPECT_EQ(run(pick_target_device(lister, console, c.selector)), c.chosen);
        EXPECT_EQ(console.err_text(), c.err);
        EXPECT_EQ(console.out_text(), "");
        EXPECT_EQ(lister.cabled_calls, 0) << "only the all-devices list is read";
    }
}

TEST(PickCabledDevice, MessagesOnStandardError) {
    {
        // Both devices are connected but only kA has a cable, which is enough to choose it without
        // a selector. Each list is read once.
        FixedLister lister({kA}, {kA, kB});
        MemoryConsole console;
        EXPECT_EQ(run(pick_cabled_device(lister, console, std::nullopt)), kA);
        EXPECT_EQ(lister.cabled_calls, 1);
        EXPECT_EQ(lister.all_calls, 1);
    }
    {
        FixedLister lister({kA, kB}, {kA, kB});
        MemoryConsole console;
        // The message for a shared prefix is the same as that of pick_target_device.
        EXPECT_EQ(run(pick_cabled_device(lister, console, std::string("00008110"))), std::nullopt);
        EXPECT_EQ(console.err_text(),
                  "2 connected devices match '00008110' \u2014 pass a udid or prefix (00008110-000A, 00008110-000B)\n");
    }
    {
        FixedLister lister({kA}, {kA});
        MemoryConsole console;
        EXPECT_EQ(run(pick_cabled_device(lister, console, std::string("zz"))), std::nullopt);
        // Unlike in pick_target_device, the selector stands without quotes here.
        EXPECT_EQ(console.err_text(), "no connected device matches zz (connected: 00008110)\n");
    }
    {
        FixedLister lister({}, {});
        MemoryConsole console;
        EXPECT_EQ(run(pick_cabled_device(lister, console, std::nullopt)), std::nullopt);
        EXPECT_EQ(console.err_text(),
                  "no device connected \u2014 connect the device you're setting up with a cable\n");
    }
}

TEST(UsbmuxLists, ConnectionKindsAndDuplicates) {
    using handlet::UsbmuxConnectionType;
    const auto usb = UsbmuxConnectionType{UsbmuxConnectionType::Usb{}};
    const auto net = UsbmuxConnectionType{UsbmuxConnectionType::Network{asio::ip::make_address("192.168.1.5")}};
    const auto other = UsbmuxConnectionType{UsbmuxConnectionType::Unknown{"Bluetooth"}};
    // NET1 is listed twice, first over the network and then over USB. The joint list keeps it
    // once, at its first place. The cabled list sees only the USB entry and so puts it after USB1.
    // ODD1, with an unknown kind of connection, is in neither.
    const std::vector<handlet::UsbmuxDevice> listed = {
        {"NET1", net, 1}, {"USB1", usb, 2}, {"ODD1", other, 3}, {"NET1", usb, 4}, {"USB2", usb, 5},
    };
    EXPECT_EQ(usb_or_network_udids(listed), (UdidList{"NET1", "USB1", "USB2"}));
    EXPECT_EQ(cabled_udids(listed), (UdidList{"USB1", "NET1", "USB2"}));
}

}  // namespace
