/*
 * Checks the advice and the machine-readable cause that a status report carries. An error is first
 * turned into advice or a cause on its own; the pick functions then weigh it against trust,
 * developer mode and session; the build functions put the outcome into a StatusReport. The last
 * test follows the cause through the device status JSON and back, including a name this code
 * doesn't know. Most tests are tables in which each row isolates one rule, so the order of
 * precedence is read by comparing neighbouring rows.
 */
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/status.hpp"

#include <gtest/gtest.h>

#include <string>

#include "veltrani/state/clock.hpp"

namespace veltrani::state {
namespace {

TEST(Remediation, TextsHaveTheirExactByteCounts) {
    struct Case {
        std::string_view text;
        std::size_t bytes;
    };
    // Sizes count UTF-8 bytes, not characters. The reconnecting text has 72 characters but 74
    // bytes, since its dash takes three. An edit to a text therefore has to change its count here
    // too.
    for (const Case c : {Case{kRemediationNone, 0}, Case{kRemediationLookingForIphone, 23},
                         Case{kRemediationReconnecting, 74}, Case{kRemediationConnectIphone, 19},
                         Case{kRemediationTapTrust, 24}, Case{kRemediationEnableDeveloperMode, 67},
                         Case{kRemediationSessionLost, 270}, Case{kRemediationUnlockForImage, 57},
                         Case{kRemediationImagePrepareFailed, 195}, Case{kRemediationTakingLonger, 101},
                         Case{kRemediationSetFailed, 67}}) {
        EXPECT_EQ(c.text.size(), c.bytes) << c.text;
    }
    // A hex escape runs on for as long as hex digits follow, so the space after \x94 is what ends
    // it.
    EXPECT_EQ(kRemediationReconnecting,
              "Couldn't hold the location \xe2\x80\x94 reconnecting when your device is reachable.");
}

TEST(Remediation, ForEachErrorKind) {
    struct Case {
        ControllerError error;
        std::string_view want;
    };
    // Text matters for two kinds only in these rows. other() hands its words through unchanged,
    // even when empty. mount_failed() is searched for "lock" in any letter case, so "Lockdown
    // refused" asks for an unlock while "loc" and "l o c k" don't. The io row holds "locked" and
    // still gets the general advice, which shows that the search is not applied to that kind.
    const Case cases[] = {
        {ControllerError::no_device(), kRemediationConnectIphone},
        {ControllerError::not_trusted(), kRemediationTapTrust},
        {ControllerError::developer_mode_disabled(), kRemediationEnableDeveloperMode},
        {ControllerError::developer_image_not_mounted(), kRemediationSetFailed},
        {ControllerError::other("Pick a device \xe2\x80\x94 two are connected"),
         "Pick a device \xe2\x80\x94 two are connected"},
        {ControllerError::other(""), ""},
        {ControllerError::mount_failed("Device is LOCKED"), kRemediationUnlockForImage},
        {ControllerError::mount_failed("please unlock first"), kRemediationUnlockForImage},
        {ControllerError::mount_failed("Lockdown refused"), kRemediationUnlockForImage},
        {ControllerError::mount_failed("LOC\xe2\x84\xaa"), kRemediationUnlockForImage},  // Kelvin sign folds to k
        {ControllerError::mount_failed("signing service unreachable"), kRemediationImagePrepareFailed},
        {ControllerError::mount_failed("loc"), kRemediationImagePrepareFailed},
        {ControllerError::mount_failed("l o c k"), kRemediationImagePrepareFailed},
        {ControllerError::mount_failed(""), kRemediationImagePrepareFailed},
        {ControllerError::tunnel_failed("x"), kRemediationSetFailed},
        {ControllerError::location_service_unavailable("x"), kRemediationSetFailed},
        {ControllerError::unsupported_version("x"), kRemediationSetFailed},
        {ControllerError::io("locked"), kRemediationSetFailed},
        {ControllerError::timeout(), kRemediationTakingLonger},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remediation_for_error(c.error), c.want) << c.error.text();
    }
}

TEST(Remediation, PickFirstMatchingRule) {
    struct Case {
        TrustState trust;
        bool developer_mode;
        SessionState session;
        std::optional<ControllerError> error;
        std::string_view want;
    };
    // Rows run from the strongest rule to the weakest. An error wins even while a location is
    // held; without one, Spoofing silences the trust and developer mode advice, and Lost outranks
    // them as well. Only an idle session gets as far as trust and then developer mode. For
    // example, Untrusted with developer mode off gives no advice when Spoofing, but the
    // session-lost text when Lost.
    const Case cases[] = {
        {TrustState::Trusted, true, SessionState::Spoofing, ControllerError::timeout(), kRemediationTakingLonger},
        {TrustState::Untrusted, false, SessionState::Spoofing, std::nullopt, kRemediationNone},
        {TrustState::Unknown, false, SessionState::Spoofing, std::nullopt, kRemediationNone},
        {TrustState::Untrusted, false, SessionState::Lost, std::nullopt, kRemediationSessionLost},
        {TrustState::Trusted, true, SessionState::Lost, std::nullopt, kRemediationSessionLost},
        {TrustState::Untrusted, true, SessionState::Idle, std::nullopt, kRemediationTapTrust},
        {TrustState::Unknown, true, SessionState::Idle, std::nullopt, kRemediationConnectIphone},
        {TrustState::Trusted, false, SessionState::Idle, std::nullopt, kRemediationEnableDeveloperMode},
        {TrustState::Trusted, true, SessionState::Idle, std::nullopt, kRemediationNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pick_remediation(c.trust, c.developer_mode, c.session, c.error), c.want)
            << static_cast<int>(c.trust) << " " << c.developer_mode << " " << static_cast<int>(c.session);
    }
}

TEST(Remediation, BuildStatusReport) {
    const RailStatusInputs rail{"0.2.1", Transport::Wireless, SessionState::Spoofing};
    // The report takes its own time from the clock, so the test brackets the call between two
    // readings instead of expecting one exact second.
    const auto before = unix_time_now();
    StatusReport r = build_status_report(rail, true, DeviceSummary{"n", "p", "v"}, Provenance::FromApp, "hint",
                                         std::string("boom"));
    const auto after = unix_time_now();
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.agent_version, "0.2.1");
    EXPECT_TRUE(r.connected);
    EXPECT_EQ(r.device, (DeviceSummary{"n", "p", "v"}));
    EXPECT_EQ(r.session, SessionState::Spoofing);
    EXPECT_EQ(r.provenance, Provenance::FromApp);
    EXPECT_EQ(r.remediation, "hint");
    EXPECT_EQ(r.error, "boom");
    EXPECT_EQ(r.transport, Transport::Wireless);
    EXPECT_GE(r.updated_at, before);
    EXPECT_LE(r.updated_at, after);
    // One expression covers the four: it is true as soon as one of them is set, so the builder has
    // to leave them all empty for the caller to fill.
    EXPECT_FALSE(r.pairing_repair_needed || r.route || r.motion || r.steering);

    // Not connected: the transport is unknown whatever the rail uses.
    r = build_status_report({"0.2.1", Transport::Usb, SessionState::Idle}, false, std::nullopt, Provenance::Manual, "",
                            std::nullopt);
    EXPECT_EQ(r.transport, Transport::Unknown);
    // Same inputs as the call above except for connected, which shows that this flag alone decides
    // whether the rail's transport is reported.
    r = build_status_report({"0.2.1", Transport::Usb, SessionState::Idle}, true, std::nullopt, Provenance::Manual, "",
                            std::nullopt);
    EXPECT_EQ(r.transport, Transport::Usb);
}

TEST(Remediation, UnreachableStatus) {
    struct Case {
        SessionState session;
        std::string_view want;
    };
    // The session passes through unchanged and also selects the advice: Spoofing and Lost share
    // the reconnecting text, Idle gets the searching one.
    for (const Case c : {Case{SessionState::Spoofing, kRemediationReconnecting},
                         Case{SessionState::Lost, kRemediationReconnecting},
                         Case{SessionState::Idle, kRemediationLookingForIphone}}) {
        const StatusReport r = build_unreachable_status({"0.2.1", Transport::Wireless, c.session});
        EXPECT_FALSE(r.connected);
        EXPECT_EQ(r.transport, Transport::Unknown);
        EXPECT_EQ(r.provenance, Provenance::Unknown);
        EXPECT_EQ(r.session, c.session);
        EXPECT_EQ(r.remediation, c.want);
        EXPECT_FALSE(r.device || r.error);
        EXPECT_EQ(r.agent_version, "0.2.1");
        // A phone that held a location lost its road; one that held none is only being looked for.
        EXPECT_EQ(r.cause, c.session == SessionState::Idle ? std::nullopt
                                                           : std::optional(StatusCause::ConnectionLost));
    }
}

// The cause beside the advice, by kind: the front ends word it themselves.
TEST(Remediation, CausesByKind) {
    // The cause is attached to an other() error, whose words would normally be shown as they are.
    // With the cause present, fixed advice replaces them.
    const auto no_image = ControllerError::other("No developer image found. Install Xcode\u2026")
                              .with_cause(ErrorCause::NoDeveloperImage);
    EXPECT_EQ(remediation_for_error(no_image), kRemediationNoDeveloperImage);
    EXPECT_EQ(cause_for_error(no_image), StatusCause::NoDeveloperImage);
    // The same words without the cause are only words.
    EXPECT_EQ(cause_for_error(ControllerError::other("No developer image found. Install Xcode\u2026")), std::nullopt);
    EXPECT_EQ(cause_for_error(ControllerError::not_trusted()), StatusCause::Untrusted);
    EXPECT_EQ(cause_for_error(ControllerError::developer_mode_disabled()), StatusCause::DeveloperModeOff);
    EXPECT_EQ(cause_for_error(ControllerError::timeout()), std::nullopt);
    // Equality compares the errors without their cause. Code that must tell these two apart has to
    // look at the cause itself, as == reports them equal.
    EXPECT_EQ(no_image, ControllerError::other("No developer image found. Install Xcode\u2026"))
        << "the cause is a note, not part of the failure's identity";
    // A phone that refused this computer's Wi-Fi key: pair again, not "reconnect";
    // no cause name says it, so the front ends show these words.
    const auto key_refused =
        ControllerError::tunnel_failed("TLS-PSK/CDTunnel: bad record MAC").with_cause(ErrorCause::WifiKeyRefused);
    // Both errors carry the same words, so the attached cause alone changes the advice from the
    // general text to the one about the key.
    EXPECT_EQ(remediation_for_error(key_refused), kRemediationWifiKeyRefused);
    EXPECT_EQ(remediation_for_error(ControllerError::tunnel_failed("TLS-PSK/CDTunnel: bad record MAC")),
              kRemediationSetFailed);
    EXPECT_EQ(cause_for_error(key_refused), std::nullopt);

    // pick_cause follows the precedence of pick_remediation but has fewer answers. Unknown trust
    // leads to connect advice there and to no cause here, and a Lost session hides Untrusted
    // without naming a cause of its own. An error is considered first: a trusted, ready, idle
    // phone still reports NoDeveloperImage when no_image is passed.
    EXPECT_EQ(pick_cause(TrustState::Untrusted, false, SessionState::Idle, std::nullopt), StatusCause::Untrusted);
    EXPECT_EQ(pick_cause(TrustState::Trusted, false, SessionState::Idle, std::nullopt), StatusCause::DeveloperModeOff);
    EXPECT_EQ(pick_cause(TrustState::Trusted, true, SessionState::Idle, std::nullopt), std::nullopt);
    EXPECT_EQ(pick_cause(TrustState::Unknown, false, SessionState::Idle, std::nullopt), std::nullopt);
    EXPECT_EQ(pick_cause(TrustState::Untrusted, false, SessionState::Lost, std::nullopt), std::nullopt);
    EXPECT_EQ(pick_cause(TrustState::Trusted, true, SessionState::Idle, no_image), StatusCause::NoDeveloperImage);
}

TEST(StatusCauseMember, IsWrittenOnlyWhenKnownAndANewNameReadsAsOther) {
    DeviceStatusFile file;
    file.udid = "U";
    const std::string plain = write_device_status_json(file);
    // The search covers the whole text, so it also relies on no other member or value containing
    // "cause".
    EXPECT_EQ(plain.find("cause"), std::string::npos);
    file.report.cause = StatusCause::NoDeveloperImage;
    const std::string with = write_device_status_json(file);
    EXPECT_NE(with.find("\"cause\": \"no-developer-image\""), std::string::npos) << with;
    auto read = read_device_status_json(with);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->report.cause, StatusCause::NoDeveloperImage);
    std::string newer = with;
    // 18 is the length of "no-developer-image", so the swap keeps the quotes around the name and
    // the text stays valid JSON.
    newer.replace(newer.find("no-developer-image"), 18, "a-cause-not-known-yet");
    read = read_device_status_json(newer);
    ASSERT_TRUE(read) << "a newer agent's status stays readable";
    // An unknown name becomes Other instead of an empty cause, so a reader can still tell that
    // some cause was given.
    EXPECT_EQ(read->report.cause, StatusCause::Other);
}

}  // namespace
}  // namespace veltrani::state
