// Test fixtures: the fake phone behind a fake usbmux service, a private
// network namespace for tests that must own fixed loopback ports, and a
// pairing record with certificates made by the openssl command.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/testing/temp_dir.hpp"

namespace veltrani::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// How long a test waits for a fake's own signal (a line it logs, a file it
// writes). Generous on purpose: a loaded machine runs the fake late, and
// the wait ends as soon as the signal is there.
inline constexpr std::chrono::milliseconds kFakeSignalLimit{60000};

// Polls `done` until it holds, up to `limit`; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kFakeSignalLimit);

// Runs a command through /bin/sh; its exit status.
int run_command(const std::string& command);
// The command's standard output (exit status into *status when given).
std::string capture_command(const std::string& command, int* status = nullptr);

// The fake phone: testing/fake_phone.py with a JSON configuration. It logs
// every request it sees as one JSON line.
class FakePhone {
public:
    // `config_json` is the configuration object without "log"; the fixture
    // adds it. Throws std::runtime_error when the peer does not start.
    explicit FakePhone(const std::string& config_json);
    ~FakePhone();
    FakePhone(const FakePhone&) = delete;
    FakePhone& operator=(const FakePhone&) = delete;

    unsigned short port() const { return port_; }
    // The peer's process, for its CPU time.
    pid_t pid() const { return pid_; }
    // The JSON lines logged so far (a line still being written is left out).
    std::vector<std::string> events() const;
    // The first logged line containing `needle`, or none.
    std::optional<std::string> find_event(const std::string& needle) const;
    // The lines once `done` holds for them, waiting up to `limit` for the
    // fake to log them (the lines read last when it never did). For what
    // the fake logs on its own time: a conversation's report once the peer
    // closed, a switch file it noticed.
    std::vector<std::string> wait_for_events(const std::function<bool(const std::vector<std::string>&)>& done,
                                             std::chrono::milliseconds limit = kFakeSignalLimit) const;
    // The first line containing `needle`, waiting up to `limit` for it.
    std::optional<std::string> wait_for_event(const std::string& needle,
                                              std::chrono::milliseconds limit = kFakeSignalLimit) const;
    // The lines containing `needle` once there are at least `count` of
    // them, waiting up to `limit` (those there were when it passed).
    std::vector<std::string> wait_for_events_with(const std::string& needle, std::size_t count,
                                                  std::chrono::milliseconds limit = kFakeSignalLimit) const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    unsigned short port_ = 0;
};

// Moves the calling process into a network namespace of its own with
// loopback up (unshare -n). False when that is not permitted; the caller
// skips then. Only for test programs that need fixed ports such as
// 127.0.0.1:27015: it affects every thread of the process.
bool enter_private_network_namespace();
// The same, tried once per process; later calls give the first answer.
bool in_private_network_namespace();

// Skips the test when the fixed usbmux address cannot be owned safely.
#define VELTRANI_REQUIRE_PRIVATE_NAMESPACE()                                                    \
    if (!::veltrani::testing::in_private_network_namespace())                                   \
    GTEST_SKIP() << "no private network namespace (needs root): "                               \
                    "the fixed usbmux address cannot be used safely"

// Certificates and keys for lockdown TLS, made with the openssl command:
// a root, a host and a device certificate chained to the root, and a
// rogue device certificate that is not.
struct PairingFixture {
    std::filesystem::path root_cert, root_key;
    std::filesystem::path host_cert, host_key;
    std::filesystem::path device_cert, device_key;
    std::filesystem::path rogue_cert, rogue_key;
    // A stored pairing record (XML property list) holding them, written by
    // python's plistlib.
    std::filesystem::path pair_record;
    std::string host_id = "HOST-ID-1";
    std::string system_buid = "SYSTEM-BUID-1";
};

PairingFixture make_pairing_fixture(const std::filesystem::path& dir, const std::string& udid);

// A phone behind the fake usbmux on 127.0.0.1:27015 that offers the device
// tunnel, and behind it the instruments and image-mounter services: the
// whole USB road of a location set. Its Developer Mode is on, as its AMFI
// service says.
struct TunnelPhoneOptions {
    std::string udid;
    std::string device_name;  // empty: the phone reports no name
    bool mounted = true;      // the developer image is mounted already
    int silent_instruments = 0;
    int silent_mounter = 0;
    // Non-empty: once this file exists the instruments service answers
    // nothing more (the phone is out of reach while its tunnel stays up).
    std::string silent_when;
    // Non-empty: once this file exists the phone is unplugged (usbmux lists
    // it no more, refuses connections to it and cuts those it had).
    std::string unplugged_when;
    // Non-empty: while this file exists the phone no longer trusts this
    // computer (lockdown refuses its sessions with InvalidHostID).
    std::string untrusted_when;
    // Non-empty: once this file exists the phone has restarted, which
    // unmounted its developer image (its instruments service is no longer
    // listed until an image is mounted again).
    std::string rebooted_when;
    // Above 0: the location service ends each connection after that many
    // answers, as one that went away since the last set.
    int location_answers_per_connection = 0;
    // Above 0: the phone answers each set that long after taking it.
    int simulate_reply_delay_ms = 0;
    // The companion app's container (fake_afc.py's settings object), served
    // over lockdown and inside the tunnel; empty: an empty one.
    std::string app_json;
    // False: lockdown offers no app-container service (StartService answers
    // InvalidService), as on a phone where the companion app never ran.
    bool app_container = true;
    // True: the app-container service is offered and takes connections but
    // never answers (the fake's "silent" service kind), as a phone whose
    // service hangs behind a locked screen or a stuck app.
    bool app_container_silent = false;
    // Non-empty: the phone also offers its remote-pairing service (the
    // python pairing phone, consenting), keeping the hosts it paired with in
    // this file, so that `bootstrap` can pair with it.
    std::string pairing_keys;
    // False: the phone has no AMFI service, so nobody can tell whether its
    // Developer Mode is on.
    bool developer_mode_known = true;
    // Non-empty: the device entry's "wifi" (fake_phone.py's WifiPresence, an
    // object or a list), the phone on the network behind its tunnel.
    std::string wifi_json;
};
std::string tunnel_phone_config(const PairingFixture& fixture, const TunnelPhoneOptions& options);
// Several such phones at once, each with a tunnel (TUN device and addresses)
// of its own; the fake phone's events of a tunnel carry its phone's udid.
// One pairing record serves them all.
std::string tunnel_phones_config(const PairingFixture& fixture, const std::vector<TunnelPhoneOptions>& phones);

// Why the tunnel road cannot be built here (no private network namespace,
// no /dev/net/tun), or empty when it can. Enters the namespace once.
std::string tunnel_road_unavailable();

}  // namespace veltrani::testing
