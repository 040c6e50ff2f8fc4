/*
 * Feeds message texts to the two page decoders and checks the command that comes out or that the
 * text is refused. Tables of texts cover the object form, the array form and the ways each can be
 * malformed; a generated message probes the nesting limit. A well-formed message with a name the
 * page doesn't know still decodes, to Unknown, while a broken one is an error, and the tables keep
 * these two outcomes apart. The panel and the wizard have separate vocabularies and result types,
 * so the same text is decoded once for each.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "veltrani/host/page_messages.hpp"

namespace {

using veltrani::host::Command;
using veltrani::host::decode_panel_message;
using veltrani::host::decode_wizard_message;
using veltrani::host::WizardCommand;

// The view needs no owner because the table holds string literals, which live as long as the
// program.
struct PanelCase {
    std::string_view text;
    Command expected;
};

TEST(PanelMessage, DecodesEveryVariantAndForm) {
    const PanelCase cases[] = {
        {R"({"cmd":"ready"})", {Command::Ready{}}},
        {R"({"cmd":"height","px":431})", {Command::Height{431.0}}},
        {R"({"cmd":"height","px":431.5})", {Command::Height{431.5}}},
        {R"({"px":300,"cmd":"height"})", {Command::Height{300.0}}},
        {R"({"cmd":"close"})", {Command::Close{}}},
        {R"({"cmd":"quit"})", {Command::Quit{}}},
        {R"({"cmd":"open_logs"})", {Command::OpenLogs{}}},
        {R"({"cmd":"setup"})", {Command::Setup{}}},
        {R"({"cmd":"about"})", {Command::About{}}},
        {R"({"cmd":"restart"})", {Command::Restart{}}},
        {R"({"cmd":"pause_all"})", {Command::PauseAll{}}},
        {R"({"cmd":"resume_all"})", {Command::ResumeAll{}}},
        {R"({"cmd":"pause_device","udid":"A","paused":true,"extra":1})", {Command::PauseDevice{"A", true}}},
        {R"({"paused":false,"udid":"00008110-X","cmd":"pause_device"})",
         {Command::PauseDevice{"00008110-X", false}}},
        {R"({"cmd":"forget_device","udid":"A","name":"Ann\u2019s iPhone"})",
         {Command::ForgetDevice{"A", "Ann\u2019s iPhone"}}},
        {R"({"cmd":"set_autostart","enabled":true})", {Command::SetAutostart{true}}},
        {R"({"cmd":"check_update"})", {Command::CheckUpdate{}}},
        {R"({"cmd":"download_update"})", {Command::DownloadUpdate{}}},
        {R"({"cmd":"install_update"})", {Command::InstallUpdate{}}},
        // A variant without fields ignores every other member, even a repeated one.
        {R"({"cmd":"ready","udid":"A","udid":[{"deep":null}]})", {Command::Ready{}}},
        // Names are exact: no case folding, no trimming; unknown names decode.
        {R"({"cmd":"Ready"})", {Command::Unknown{}}},
        {R"({"cmd":" ready"})", {Command::Unknown{}}},
        {R"({"cmd":""})", {Command::Unknown{}}},
        {R"({"cmd":"acknowledge_welcome","whatever":{"a":[1,2]}})", {Command::Unknown{}}},
        // Escapes in the tag are read before the lookup.
        {R"({"cmd":"re\u0061dy"})", {Command::Ready{}}},
        // The array form.
        {R"(["height",300])", {Command::Height{300.0}}},
        {R"(["ready"])", {Command::Ready{}}},
        {R"(["pause_device","A",true])", {Command::PauseDevice{"A", true}}},
        {R"(["forget_device","A","Phone"])", {Command::ForgetDevice{"A", "Phone"}}},
        {R"(["no_such_command"])", {Command::Unknown{}}},
        // White space around the value.
        {" \t\r\n{\"cmd\":\"quit\"}\n  ", {Command::Quit{}}},
    };
    for (const auto& c : cases) {
        auto got = decode_panel_message(c.text);
        // An assertion, since the next line reads the value and a failed result has none. The
        // error text is built just when the check fails.
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().to_string();
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

// The forms differ in how strict they are: the object form lets unread members through, but the
// array form has no names to tell an extra from a field, so ["ready",1] is refused, and so is
// ["unknown_thing",1] although the bare unknown name decodes.
TEST(PanelMessage, RefusesMalformedMessages) {
    // Some of these fail for one small reason. A second "cmd" is refused even when it repeats the
    // same value, 01 is no JSON number even in a member nobody reads, the byte \xff can't occur in
    // UTF-8, and 1e999 is well-formed JSON but too large for a double. Swapping the fields in
    // ["pause_device",true,"A"] puts a boolean where the text belongs.
    const std::string_view cases[] = {
        // Not an object or array at the top.
        "", "   ", R"("ready")", "5", "true", "null",
        // The tag: missing, not a string, given twice.
        "{}", "[]", R"({"px":300})", R"({"cmd":5})", R"({"cmd":null})", R"({"cmd":["ready"]})", R"([5])",
        R"({"cmd":"quit","cmd":"quit"})", R"({"cmd":"quit","cmd":"unknown_thing"})",
        // Field types: text only, booleans only, any number only.
        R"({"cmd":"height","px":"431"})", R"({"cmd":"height","px":null})", R"({"cmd":"height","px":true})",
        R"({"cmd":"pause_device","udid":"A","paused":"true"})", R"({"cmd":"pause_device","udid":"A","paused":1})",
        R"({"cmd":"pause_device","udid":"A","paused":null})", R"({"cmd":"pause_device","udid":7,"paused":true})",
        R"({"cmd":"set_autostart","enabled":0})",
        // Every field is required; a field named twice fails.
        R"({"cmd":"height"})", R"({"cmd":"pause_device","paused":true})", R"({"cmd":"forget_device","udid":"A"})",
        R"({"cmd":"set_autostart"})", R"({"cmd":"height","px":1,"px":2})",
        // The array form: exact count and order.
        R"(["ready",1])", R"(["height"])", R"(["height",1,2])", R"(["pause_device",true,"A"])",
        R"(["pause_device","A"])", R"(["unknown_thing",1])",
        // Not strict JSON, or something after the value.
        R"({"cmd":"quit"}x)", R"({"cmd":"quit"} {})", R"({"cmd":"quit",})", R"({"cmd":'quit'})",
        R"({"cmd":"quit" /* c */})", R"({"cmd":"quit")", R"({"cmd":"quit","x":01})", "{\"cmd\":\"qu\xffit\"}",
        R"({"cmd":"height","px":1e999})",
    };
    for (const auto text : cases) {
        // The refusal alone is checked, not its wording; the text is printed to show which case
        // got through.
        EXPECT_FALSE(decode_panel_message(text).ok()) << text;
    }
}

// The object is level one, so levels - 1 arrays go inside it: for 3 the result is
// {"cmd":"ready","x":[[]]}. For 1 no array is left and the member's value is 0, which keeps the
// message valid JSON.
std::string nested(int levels, std::string_view cmd) {
    // An ignored member nested so that the whole message has `levels` levels.
    std::string inner;
    for (int i = 1; i < levels; ++i) inner += "[";
    for (int i = 1; i < levels; ++i) inner += "]";
    return "{\"cmd\":\"" + std::string(cmd) + "\",\"x\":" + (inner.empty() ? "0" : inner) + "}";
}

TEST(PanelMessage, BoundsNestingAtTheTopLevelCountingAsFirst) {
    // These two sit on either side of the limit: 127 levels pass and 128 fail, although both are
    // valid JSON and the deep member is one the command ignores.
    EXPECT_TRUE(decode_panel_message(nested(127, "ready")).ok());
    EXPECT_FALSE(decode_panel_message(nested(128, "ready")).ok());
    // So deep a message has to come back as an error too, not use up the stack on its way down.
    EXPECT_FALSE(decode_panel_message(nested(100000, "quit")).ok());
    // The same in the array form and inside a field that is read.
    std::string deep_array = "[\"ready\"";
    for (int i = 0; i < 200; ++i) deep_array += ",[";
    EXPECT_FALSE(decode_panel_message(deep_array).ok());
    std::string deep_field = "{\"cmd\":\"height\",\"px\":";
    for (int i = 0; i < 200; ++i) deep_field += "[";
    EXPECT_FALSE(decode_panel_message(deep_field).ok());
}

struct WizardCase {
    std::string_view text;
    WizardCommand expected;
};

TEST(WizardMessage, DecodesEveryVariantAndForm) {
    // The open_url text contains a parenthesis followed by a quote, which would end a plain raw
    // string early; hence the x in its delimiters. "height" is a panel command, so here it gives
    // Unknown and its px goes unread.
    const WizardCase cases[] = {
        {R"({"cmd":"ready"})", {WizardCommand::Ready{}}},
        {R"({"cmd":"acknowledge_welcome"})", {WizardCommand::AcknowledgeWelcome{}}},
        {R"({"cmd":"attest_developer_mode","value":true})", {WizardCommand::AttestDeveloperMode{true}}},
        {R"({"cmd":"skip_image_step"})", {WizardCommand::SkipImageStep{}}},
        {R"({"value":false,"cmd":"attest_image"})", {WizardCommand::AttestImage{false}}},
        {R"({"cmd":"choose_xcode_archive"})", {WizardCommand::ChooseXcodeArchive{}}},
        {R"({"cmd":"choose_image_folder"})", {WizardCommand::ChooseImageFolder{}}},
        {R"({"cmd":"install_device_service"})", {WizardCommand::InstallDeviceService{}}},
        {R"({"cmd":"retry"})", {WizardCommand::Retry{}}},
        {R"({"cmd":"set_autostart","enabled":false})", {WizardCommand::SetAutostart{false}}},
        {R"({"cmd":"finish"})", {WizardCommand::Finish{}}},
        {R"({"cmd":"close"})", {WizardCommand::Close{}}},
        // Any text as the address: the handler decides what opens.
        {R"x({"cmd":"open_url","url":"javascript:alert(1)"})x", {WizardCommand::OpenUrl{"javascript:alert(1)"}}},
        {R"({"cmd":"open_url","url":""})", {WizardCommand::OpenUrl{""}}},
        {R"(["attest_image",true])", {WizardCommand::AttestImage{true}}},
        // The panel's vocabulary means nothing here.
        {R"({"cmd":"pause_all"})", {WizardCommand::Unknown{}}},
        {R"({"cmd":"height","px":1})", {WizardCommand::Unknown{}}},
    };
    for (const auto& c : cases) {
        auto got = decode_wizard_message(c.text);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().to_string();
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

// The wizard's decoder is held to the same rules as the panel's: required fields, exact types, one
// tag, an exact count in the array form and nothing after the value.
TEST(WizardMessage, RefusesMalformedMessages) {
    const std::string_view cases[] = {
        R"({"cmd":"open_url"})",          R"({"cmd":"open_url","url":null})",
        R"({"cmd":"open_url","url":5})",  R"({"cmd":"attest_image","value":"yes"})",
        R"({"cmd":"attest_developer_mode"})", R"(["finish",true])",
        R"({"cmd":"close","cmd":"close"})", R"({"cmd":"finish"}])",
    };
    for (const auto text : cases) {
        EXPECT_FALSE(decode_wizard_message(text).ok()) << text;
    }
}

// Both vocabularies contain these names, yet the results are of different types, so a text has to
// go to the decoder of the page that sent it.
TEST(PageMessages, OneTextMeansEachPagesOwnCommand) {
    const std::string_view close = R"({"cmd":"close"})";
    EXPECT_EQ(*decode_panel_message(close), Command{Command::Close{}});
    EXPECT_EQ(*decode_wizard_message(close), WizardCommand{WizardCommand::Close{}});
    const std::string_view autostart = R"({"cmd":"set_autostart","enabled":true})";
    EXPECT_EQ(*decode_panel_message(autostart), Command{Command::SetAutostart{true}});
    EXPECT_EQ(*decode_wizard_message(autostart), WizardCommand{WizardCommand::SetAutostart{true}});
}

}  // namespace
