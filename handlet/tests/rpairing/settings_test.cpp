/*
 * Runs remote_pairing_settings_from over a table of optional PIN and altIRK texts and checks the
 * settings returned, whether anything was logged, and that the texts given stay out of the log.
 */
#include "handlet/rpairing/settings.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "veltrani/log.hpp"

namespace handlet {
namespace {

TEST(RemotePairingSettings, DefaultsAndEnvironmentValues) {
    const std::array<std::uint8_t, 16> custom = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // A refused value falls back to what an unset one gives, but with a warning. A PIN must be
    // exactly six digits, and the altIRK 32 hex digits in either case: the last two rows have 31
    // digits, and 32 characters with a 'g' at the end.
    struct Case {
        std::optional<std::string> pin;
        std::optional<std::string> irk;
        std::string expected_pin;
        std::optional<std::array<std::uint8_t, 16>> expected_irk;
        bool warns;
    } cases[] = {
        {std::nullopt, std::nullopt, "482915", std::nullopt, false},
        {"000123", "00112233445566778899aabbccddeeff", "000123", custom, false},
        {"123456", "00112233445566778899AABBCCDDEEFF", "123456", custom, false},
        {"12345", std::nullopt, "482915", std::nullopt, true},
        {"1234567", std::nullopt, "482915", std::nullopt, true},
        {"12a456", std::nullopt, "482915", std::nullopt, true},
        {"", std::nullopt, "482915", std::nullopt, true},
        {std::nullopt, "00112233445566778899aabbccddeef", "482915", std::nullopt, true},
        {std::nullopt, "00112233445566778899aabbccddeefg", "482915", std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<veltrani::log::MemorySink>();
        veltrani::log::set_sink(sink);
        const auto s = remote_pairing_settings_from(c.pin, c.irk);
        // Detached before the checks; the local shared_ptr keeps the captured events readable.
        veltrani::log::set_sink(nullptr);
        EXPECT_EQ(s.pairing_pin, c.expected_pin) << c.pin.value_or("-") << " " << c.irk.value_or("-");
        EXPECT_EQ(s.host_alt_irk, c.expected_irk) << c.irk.value_or("-");
        EXPECT_EQ(!sink->events().empty(), c.warns);
        // The values themselves never reach the log.
        for (const auto& e : sink->events()) {
            // An empty text is skipped because find would report it at position 0 of each message.
            if (c.pin && !c.pin->empty()) {
                EXPECT_EQ(e.message.find(*c.pin), std::string::npos);
            }
            if (c.irk) {
                EXPECT_EQ(e.message.find(*c.irk), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace handlet
