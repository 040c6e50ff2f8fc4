// The providers' pending steps against the fake phone's usbmux service. A
// step runs only when first awaited, so one made and then kept while its
// provider goes away must still work (run under ASan, it would read freed
// memory if it borrowed the provider).
#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>

#include "handlet/plist/pairing_file.hpp"
#include "handlet/stream/pairing_record.hpp"
#include "handlet/usbmuxd/provider.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/testing/fake_phone.hpp"

using namespace handlet;
namespace vt = veltrani::testing;

namespace {

constexpr const char* kUdid = "00008110-000A1B2C3D4E";
// The phone's lockdown service port (lockdown sits above this module).
constexpr std::uint16_t kLockdownPort = 62078;
// Longer than any small-string buffer, so a freed label is a freed heap block.
const std::string kLongLabel = "veltrani-gps with a label long enough to live on the heap";

std::string q(const std::string& s) { return "\"" + s + "\""; }

class Providers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new vt::TempDir();
        fixture_ = vt::make_pairing_fixture(certs_->path(), kUdid);
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override {
        phone_.emplace(R"({"devices": [{"udid": ")" + std::string(kUdid) + R"(", "device_id": 7,
            "values": {"": {"ProductVersion": "17.2.1"}}}],
            "pair_records": {")" + std::string(kUdid) + R"(": )" + q(fixture_.pair_record.string()) + "}}");
    }
    SocketAddress usbmux() const { return SocketAddress(asio::ip::make_address("127.0.0.1"), phone_->port()); }
    // One context for the whole test: a connection handed back must not
    // outlive the context its socket belongs to.
    template <class T>
    T run(asio::awaitable<T> work) {
        return veltrani::testing::run(ctx_, std::move(work));
    }
    asio::io_context ctx_;

    static inline vt::TempDir* certs_ = nullptr;
    static inline vt::PairingFixture fixture_;
    std::optional<vt::FakePhone> phone_;
};

}  // namespace

TEST_F(Providers, PendingStepsOutliveTheUsbmuxProvider) {
    auto provider = std::make_unique<UsbmuxdProvider>(usbmux(), 7, std::string(kUdid), 7, kLongLabel);
    auto connect = provider->connect(kLockdownPort);
    auto record = provider->pairing_file();
    provider.reset();

    auto connection = run(std::move(connect));
    ASSERT_TRUE(connection) << format_device_error(connection.error());
    EXPECT_EQ(connection->label, kLongLabel);
    EXPECT_TRUE(connection->has_stream());
    auto pairing = run(std::move(record));
    ASSERT_TRUE(pairing) << format_device_error(pairing.error());
    EXPECT_EQ(pairing->host_id, fixture_.host_id);
    EXPECT_TRUE(phone_->find_event("\"ReadPairRecord\""));
}

TEST_F(Providers, PendingStepsOutliveTheTcpProvider) {
    auto parsed = parse_pairing_file([&] {
        const std::string text = vt::read_file(fixture_.pair_record);
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }());
    ASSERT_TRUE(parsed);
    // The fake usbmux port stands in for a device port: only the TCP
    // connection matters here.
    auto provider = std::make_unique<TcpProvider>(asio::ip::make_address("127.0.0.1"), std::nullopt, *parsed,
                                                  kLongLabel);
    auto connect = provider->connect(phone_->port());
    auto record = provider->pairing_file();
    provider.reset();

    auto connection = run(std::move(connect));
    ASSERT_TRUE(connection) << format_device_error(connection.error());
    EXPECT_EQ(connection->label, kLongLabel);
    auto pairing = run(std::move(record));
    ASSERT_TRUE(pairing);
    EXPECT_EQ(*pairing, *parsed);
}
