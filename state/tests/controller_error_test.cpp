/*
 * Checks how a controller error turns its kind and optional text into a display message, and that
 * kinds without a text discard one they are given. The messages are compared through both
 * to_string and controller_error_text, so the two must agree. Errors are also nested by text and
 * moved to another thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "veltrani/state/controller_error.hpp"

using namespace veltrani::state;
using K = ControllerErrorKind;

TEST(ControllerError, DisplayTexts) {
    const struct {
        ControllerError error;
        const char* text;
    } cases[] = {
        {ControllerError::no_device(), "no device connected"},
        {ControllerError::not_trusted(), "device is not trusted"},
        {ControllerError::developer_mode_disabled(), "Developer Mode is disabled on the device"},
        {ControllerError::developer_image_not_mounted(), "Developer Disk Image is not mounted"},
        {ControllerError::other("Pick a folder: it holds no image."), "Pick a folder: it holds no image."},
        {ControllerError::other(""), ""},
        {ControllerError::mount_failed("x: y"), "failed to mount the Developer Disk Image: x: y"},
        {ControllerError::tunnel_failed("t"), "failed to establish the device tunnel: t"},
        {ControllerError::location_service_unavailable("lockdown session: no"),
         "location service unavailable: lockdown session: no"},
        {ControllerError::unsupported_version("12.0"), "iOS version not supported yet: 12.0"},
        {ControllerError::io(""), "device I/O error: "},
        {ControllerError::timeout(), "the operation timed out"},
        // Kinds without a text drop one given by mistake.
        {ControllerError(K::Timeout, "ignored"), "the operation timed out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.text);
        // Starts with some text already in the sink, to show that controller_error_text appends
        // and does not overwrite.
        std::string sink = "verify failed: ";
        controller_error_text(c.error, sink);
        EXPECT_EQ(sink, std::string("verify failed: ") + c.text);
    }
}

TEST(ControllerError, KindsAndTexts) {
    // Walks the kinds by number, 0 to 10, and expects 4 to 9 to carry text. Reordering the enum or
    // inserting a kind breaks these bounds.
    for (int k = 0; k <= 10; ++k) {
        const auto kind = static_cast<K>(k);
        const ControllerError e(kind, "t");
        EXPECT_EQ(e.kind(), kind);
        EXPECT_EQ(carries_text(kind), k >= 4 && k <= 9);
        EXPECT_EQ(e.text(), carries_text(kind) ? "t" : "");
    }
    // A display text may become the text of another error, and errors move across threads.
    ControllerError nested = ControllerError::tunnel_failed(ControllerError::timeout().to_string());
    std::string seen;
    // The join comes before seen is read below; without it the two threads would race on the
    // string.
    std::thread([e = std::move(nested), &seen] { seen = e.to_string(); }).join();
    EXPECT_EQ(seen, "failed to establish the device tunnel: the operation timed out");
}
