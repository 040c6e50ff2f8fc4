/*
 * Decodes the JSON messages a page sends into typed commands, one set for the panel and one for
 * the wizard. A message is an object with a cmd member or an array that starts with the command
 * name. Decoding takes two passes, since cmd may come last in an object: read_tagged_message finds
 * the name and keeps the rest as raw JSON, then decode_page_message creates the matching
 * alternative and fill_message reads the kept values into it. A name's index in its table is also
 * the index of its alternative, and an unknown name decodes as Unknown.
 */
#include "veltrani/host/page_messages.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace veltrani::host {
namespace {

// A message read up to its tag: the tag's index in the type's name table
// (none: a name the table does not know) and everything else set aside.
struct TaggedMessage {
    std::optional<std::size_t> tag;
    bool array_form = false;
    std::vector<json::RawMember> members;   // object form
    std::vector<json::RawValue> elements;   // array form, after the tag
    // Where the message closed, for errors about the message as a whole that only show once the
    // reader is done with it.
    json::Position end;
};

std::optional<std::size_t> find_wire_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return std::nullopt;
}

json::Status read_tag_text(json::Reader& r, std::string& out) {
    // Checked ahead of the read so that the error names cmd.
    if (r.peek() != json::Peek::String) {
        return r.fail(json::ErrorKind::InvalidType, "\"cmd\" must be a string", "cmd");
    }
    return r.read(out);
}

veltrani::Result<TaggedMessage, json::Error> read_tagged_message(std::string_view text,
                                                                 std::span<const std::string_view> names) {
    TaggedMessage msg;
    auto st = json::read_document(text, [&](json::Reader& r) -> json::Status {
        const json::Peek kind = r.peek();
        bool have_tag = false;
        std::string tag_text;
        if (kind == json::Peek::Object) {
            auto inner = r.read_object([&](std::string_view key, json::Reader& v) -> json::Status {
                if (key == "cmd") {
                    // Caught here because cmd is not put among the set-aside members, where a
                    // second one could still be noticed.
                    if (have_tag) return v.fail(json::ErrorKind::DuplicateField, "duplicate field `cmd`", "cmd");
                    have_tag = true;
                    return read_tag_text(v, tag_text);
                }
                json::RawMember member;
                member.key = std::string(key);
                auto read = v.read_raw(member.value);
                if (read) msg.members.push_back(std::move(member));
                return read;
            });
            if (!inner) return inner;
        } else if (kind == json::Peek::Array) {
            msg.array_form = true;
            auto inner = r.read_array([&](json::Reader& v) -> json::Status {
                // The first element is taken as the name, whatever it holds; an empty array
                // therefore ends up with no tag and fails below as a missing cmd.
                if (!have_tag) {
                    have_tag = true;
                    return read_tag_text(v, tag_text);
                }
                json::RawValue element;
                auto read = v.read_raw(element);
                if (read) msg.elements.push_back(std::move(element));
                return read;
            });
            if (!inner) return inner;
        } else {
            return r.fail(json::ErrorKind::InvalidType, "a page message must be an object or an array");
        }
        msg.end = r.position();
        if (!have_tag) return r.fail(json::ErrorKind::MissingField, "missing field `cmd`", "cmd");
        msg.tag = find_wire_name(names, tag_text);
        return {};
    });
    if (!st) return veltrani::err(std::move(st).error());
    return msg;
}

// The variant's fields out of what was set aside: by name in the object
// form (other members ignored), by position and exact count in the array form.
json::Status read_message_fields(const TaggedMessage& msg, std::span<const json::Field> fields,
                                 json::FieldFn on_field) {
    const json::RecordSpec spec{"page message", fields, true};
    if (!msg.array_form) return json::read_record_members(spec, msg.members, msg.end, on_field);
    if (msg.elements.size() != fields.size()) {
        // The name counts as an element, hence the 1 added on both sides: height sent without its
        // value has 0 elements set aside and 1 field, and reports length 1 with 2 expected.
        return veltrani::err(json::Error{json::ErrorKind::InvalidLength,
                                         "invalid length " + std::to_string(msg.elements.size() + 1) +
                                             ", expected " + std::to_string(fields.size() + 1) + " elements",
                                         {}, msg.end.line, msg.end.column});
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // An element's place is its field's index, so the order of each fields table is part of
        // the wire format and must not be rearranged.
        auto st = json::read_raw_value(msg.elements[i], [&](json::Reader& r) { return on_field(r, i); });
        if (!st) return st;
    }
    return {};
}

// Variants without fields: nothing to read, but the array form must end at the tag.
template <class T>
json::Status fill_message(const TaggedMessage& msg, T&) {
    // A new alternative with fields needs its own fill_message overload: without one this template
    // is chosen, and the object form would leave its fields at their defaults without an error.
    // Unknown comes here as well, so an unknown name in array form is accepted only when nothing
    // follows it.
    return read_message_fields(msg, {},
                               [](json::Reader&, std::size_t) -> json::Status { return {}; });
}

json::Status read_one_bool_field(const TaggedMessage& msg, std::string_view name, bool& out) {
    // Not constexpr like the other tables, as the name is an argument.
    const json::Field fields[] = {{name, json::Presence::Required}};
    return read_message_fields(msg, fields, [&](json::Reader& r, std::size_t) { return r.read(out); });
}

json::Status fill_message(const TaggedMessage& msg, Command::Height& c) {
    constexpr json::Field fields[] = {{"px", json::Presence::Required}};
    return read_message_fields(msg, fields, [&](json::Reader& r, std::size_t) { return r.read(c.px); });
}

json::Status fill_message(const TaggedMessage& msg, Command::PauseDevice& c) {
    constexpr json::Field fields[] = {{"udid", json::Presence::Required}, {"paused", json::Presence::Required}};
    // i is the index in fields; as an array the message is the name, the udid, then the flag.
    return read_message_fields(msg, fields, [&](json::Reader& r, std::size_t i) -> json::Status {
        if (i == 0) return r.read(c.udid);
        return r.read(c.paused);
    });
}

json::Status fill_message(const TaggedMessage& msg, Command::ForgetDevice& c) {
    constexpr json::Field fields[] = {{"udid", json::Presence::Required}, {"name", json::Presence::Required}};
    return read_message_fields(msg, fields, [&](json::Reader& r, std::size_t i) -> json::Status {
        if (i == 0) return r.read(c.udid);
        return r.read(c.name);
    });
}

json::Status fill_message(const TaggedMessage& msg, Command::SetAutostart& c) {
    return read_one_bool_field(msg, "enabled", c.enabled);
}

json::Status fill_message(const TaggedMessage& msg, WizardCommand::AttestDeveloperMode& c) {
    return read_one_bool_field(msg, "value", c.value);
}

json::Status fill_message(const TaggedMessage& msg, WizardCommand::AttestImage& c) {
    return read_one_bool_field(msg, "value", c.value);
}

json::Status fill_message(const TaggedMessage& msg, WizardCommand::SetAutostart& c) {
    return read_one_bool_field(msg, "enabled", c.enabled);
}

json::Status fill_message(const TaggedMessage& msg, WizardCommand::OpenUrl& c) {
    constexpr json::Field fields[] = {{"url", json::Presence::Required}};
    return read_message_fields(msg, fields, [&](json::Reader& r, std::size_t) { return r.read(c.url); });
}

// The alternative at `index` of the variant, default-constructed.
template <class Variant, std::size_t... I>
Variant variant_at(std::size_t index, std::index_sequence<I...>) {
    // Starts as the first alternative. The fold below tests each index in turn and stops at the
    // match, because the comma expression yields true; an index past the end would leave the first
    // alternative in place.
    Variant out;
    (void)((index == I ? (out.template emplace<I>(), true) : false) || ...);
    return out;
}

// The name tables list the variants in declared order; `Unknown` is last and
// has no wire name.
template <class Message, std::size_t N>
veltrani::Result<Message, json::Error> decode_page_message(std::string_view text,
                                                           const std::array<std::string_view, N>& names) {
    using Variant = typename Message::Variant;
    // Catches a name or alternative added on one side only. It cannot see their order, which has
    // to be kept by hand.
    static_assert(std::variant_size_v<Variant> == N + 1);
    VELTRANI_TRY_ASSIGN(TaggedMessage msg, read_tagged_message(text, names));
    // Without a tag, N picks the last alternative. The value must exist before the visit, which
    // chooses the fill_message overload by its type.
    Message out{variant_at<Variant>(msg.tag.value_or(N), std::make_index_sequence<N + 1>{})};
    auto st = std::visit([&](auto& alternative) { return fill_message(msg, alternative); }, out.value);
    if (!st) return veltrani::err(std::move(st).error());
    return out;
}

// Position matters: height stands at index 1 and so selects the second alternative of Command.
constexpr std::array<std::string_view, 16> kPanelWireNames{
    "ready",     "height",     "close",        "quit",          "open_logs",     "setup",
    "about",     "restart",    "pause_all",    "resume_all",    "pause_device",  "forget_device",
    "set_autostart", "check_update", "download_update", "install_update"};

// ready, close and set_autostart also occur in the panel's table, but here they select
// WizardCommand's own types.
constexpr std::array<std::string_view, 13> kWizardWireNames{
    "ready",         "acknowledge_welcome", "attest_developer_mode", "skip_image_step", "attest_image",
    "choose_xcode_archive", "choose_image_folder", "install_device_service", "retry", "set_autostart",
    "finish",        "close",               "open_url"};

}  // namespace

veltrani::Result<Command, json::Error> decode_panel_message(std::string_view text) {
    return decode_page_message<Command>(text, kPanelWireNames);
}

veltrani::Result<WizardCommand, json::Error> decode_wizard_message(std::string_view text) {
    return decode_page_message<WizardCommand>(text, kWizardWireNames);
}

}  // namespace veltrani::host
