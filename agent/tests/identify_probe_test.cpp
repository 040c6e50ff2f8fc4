// The real identify probe: a phone on the loopback address (a python peer
// with its own pairing code) that refuses the record, a port nobody listens
// on, and a listener that never answers, which the probe's 5 s ends.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "veltrani/agent/wireless_identify.hpp"
#include "veltrani/core/session_worker.hpp"
#include "veltrani/core/wifi_tunnel.hpp"
#include "veltrani/testing/manual_clock.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/testing/temp_dir.hpp"

// Named, not anonymous: unity batches put several test files in one unit.
namespace identify_probe_test {

using namespace std::chrono_literals;
using namespace veltrani::agent;
namespace vt = veltrani::testing;
using Kind = IdentifyProbeResult::Kind;

std::filesystem::path write_record(const std::filesystem::path& dir) {
    auto path = dir / "rp-pairing.plist";
    const auto bytes = handlet::RpPairingFile::generate().to_plist_bytes();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// A probe's worker finishes on its own once its controller is gone; the
// test waits for it so nothing of it outlives the test.
bool workers_ended() {
    for (int i = 0; i < 1000 && veltrani::core::live_session_workers() > 0; ++i) std::this_thread::sleep_for(10ms);
    return veltrani::core::live_session_workers() == 0;
}

// core/tests/wifi_phone.py in its "refuse" mode.
class RefusingPhone {
public:
    RefusingPhone() {
        const std::string cmd = std::string(VELTRANI_PYTHON) + " '" + VELTRANI_SOURCE_DIR +
                                "/core/tests/wifi_phone.py' '" + VELTRANI_SOURCE_DIR + "' refuse";
        out_ = popen(cmd.c_str(), "r");
        char line[64] = {};
        if (out_ && std::fgets(line, sizeof line, out_)) port_ = static_cast<std::uint16_t>(std::atoi(line));
    }
    ~RefusingPhone() {
        if (out_) pclose(out_);
    }
    std::uint16_t port() const { return port_; }

private:
    FILE* out_ = nullptr;
    std::uint16_t port_ = 0;
};

TEST(IdentifyProbe, APhoneThatRefusesTheRecordIsARefusal) {
    vt::TempDir dir;
    const auto record = write_record(dir.path());
    RefusingPhone phone;
    ASSERT_NE(phone.port(), 0);
    auto clock = std::shared_ptr<const veltrani::platform::Clock>(&veltrani::platform::system_clock(),
                                                                  [](const veltrani::platform::Clock*) {});
    auto probe = real_identify_probe(clock);
    auto result = vt::run(probe(record, RailEndpoint{asio::ip::make_address("127.0.0.1"), phone.port()}));
    ASSERT_EQ(result.kind, Kind::Failed);
    EXPECT_TRUE(veltrani::core::is_pairing_refusal(*result.error)) << result.error->to_string();
    EXPECT_TRUE(workers_ended());
}

TEST(IdentifyProbe, APortNobodyListensOnFailsWithoutARefusal) {
    vt::TempDir dir;
    const auto record = write_record(dir.path());
    std::uint16_t port = 0;
    {
        asio::io_context ctx;
        asio::ip::tcp::acceptor a(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    auto clock = std::shared_ptr<const veltrani::platform::Clock>(&veltrani::platform::system_clock(),
                                                                  [](const veltrani::platform::Clock*) {});
    auto probe = real_identify_probe(clock);
    auto result = vt::run(probe(record, RailEndpoint{asio::ip::make_address("127.0.0.1"), port}));
    ASSERT_EQ(result.kind, Kind::Failed);
    EXPECT_FALSE(veltrani::core::is_pairing_refusal(*result.error)) << result.error->to_string();
    EXPECT_TRUE(workers_ended());
}

TEST(IdentifyProbe, ASilentEndpointTimesOutAtFiveSeconds) {
    vt::TempDir dir;
    const auto record = write_record(dir.path());
    asio::io_context server;
    asio::ip::tcp::acceptor silent(server, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto clock = std::make_shared<vt::ManualClock>();
    const auto start = clock->steady_now();
    auto probe = real_identify_probe(clock);
    auto result =
        vt::run_on_clock(*clock, probe(record, RailEndpoint{asio::ip::make_address("127.0.0.1"),
                                                            silent.local_endpoint().port()}));
    EXPECT_EQ(result.kind, Kind::TimedOut);
    EXPECT_EQ(clock->steady_now() - start, kIdentifyProbeLimit);
    // The worker still waits on the connection the kernel accepted for us.
    silent.close();
    EXPECT_TRUE(workers_ended());
}

}  // namespace identify_probe_test
