// The messages that the panel and the wizard pages post back: one JSON
// object (or, accepted as well, an array) tagged by "cmd". A text is decoded
// only as the type of the page that posted it; a name that neither table
// knows decodes to `Unknown`, so a page with a newer vocabulary does no harm.
// A text that fails to decode is dropped by the callers without a report.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "veltrani/json/json.hpp"
#include "veltrani/result.hpp"

namespace veltrani::host {

// The status panel's messages.
struct Command {
    struct Ready { bool operator==(const Ready&) const = default; };
    struct Height {
        double px = 0.0;
        bool operator==(const Height&) const = default;
    };
    struct Close { bool operator==(const Close&) const = default; };
    struct Quit { bool operator==(const Quit&) const = default; };
    struct OpenLogs { bool operator==(const OpenLogs&) const = default; };
    struct Setup { bool operator==(const Setup&) const = default; };
    struct About { bool operator==(const About&) const = default; };
    struct Restart { bool operator==(const Restart&) const = default; };
    struct PauseAll { bool operator==(const PauseAll&) const = default; };
    struct ResumeAll { bool operator==(const ResumeAll&) const = default; };
    struct PauseDevice {
        std::string udid;
        bool paused = false;
        bool operator==(const PauseDevice&) const = default;
    };
    struct ForgetDevice {
        std::string udid;
        std::string name;
        bool operator==(const ForgetDevice&) const = default;
    };
    struct SetAutostart {
        bool enabled = false;
        bool operator==(const SetAutostart&) const = default;
    };
    struct CheckUpdate { bool operator==(const CheckUpdate&) const = default; };
    struct DownloadUpdate { bool operator==(const DownloadUpdate&) const = default; };
    struct InstallUpdate { bool operator==(const InstallUpdate&) const = default; };
    struct Unknown { bool operator==(const Unknown&) const = default; };

    using Variant = std::variant<Ready, Height, Close, Quit, OpenLogs, Setup, About, Restart, PauseAll, ResumeAll,
                                 PauseDevice, ForgetDevice, SetAutostart, CheckUpdate, DownloadUpdate, InstallUpdate,
                                 Unknown>;
    Variant value;

    bool operator==(const Command&) const = default;
};

// The set-up wizard's messages.
struct WizardCommand {
    struct Ready { bool operator==(const Ready&) const = default; };
    struct AcknowledgeWelcome { bool operator==(const AcknowledgeWelcome&) const = default; };
    struct AttestDeveloperMode {
        bool value = false;
        bool operator==(const AttestDeveloperMode&) const = default;
    };
    struct SkipImageStep { bool operator==(const SkipImageStep&) const = default; };
    struct AttestImage {
        bool value = false;
        bool operator==(const AttestImage&) const = default;
    };
    struct ChooseXcodeArchive { bool operator==(const ChooseXcodeArchive&) const = default; };
    struct ChooseImageFolder { bool operator==(const ChooseImageFolder&) const = default; };
    struct InstallDeviceService { bool operator==(const InstallDeviceService&) const = default; };
    struct Retry { bool operator==(const Retry&) const = default; };
    struct SetAutostart {
        bool enabled = false;
        bool operator==(const SetAutostart&) const = default;
    };
    struct Finish { bool operator==(const Finish&) const = default; };
    struct Close { bool operator==(const Close&) const = default; };
    struct OpenUrl {
        std::string url;  // any text; which addresses are opened is the handler's decision
        bool operator==(const OpenUrl&) const = default;
    };
    struct Unknown { bool operator==(const Unknown&) const = default; };

    using Variant = std::variant<Ready, AcknowledgeWelcome, AttestDeveloperMode, SkipImageStep, AttestImage,
                                 ChooseXcodeArchive, ChooseImageFolder, InstallDeviceService, Retry, SetAutostart,
                                 Finish, Close, OpenUrl, Unknown>;
    Variant value;

    bool operator==(const WizardCommand&) const = default;
};

// Strict JSON, at most 127 levels of nesting, only white space after the
// value. Object form: exactly one "cmd" member holding a string; the
// variant's fields by name, each required and of its exact JSON type; other
// members ignored. Array form: the tag, then exactly the variant's fields in
// declared order.
veltrani::Result<Command, json::Error> decode_panel_message(std::string_view text);
veltrani::Result<WizardCommand, json::Error> decode_wizard_message(std::string_view text);

}  // namespace veltrani::host
