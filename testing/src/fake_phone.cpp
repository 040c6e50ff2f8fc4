/*
 * Starts a Python process that plays a phone, and builds the certificates, pairing record and JSON
 * configuration such a process is given. A test makes the pairing files first, turns them and its
 * options into configuration text, and hands that text to the constructor, which returns once the
 * child has reported its port. From then on the child's activity reaches the test through a log of
 * lines in a temporary folder, reread from the start on each poll. The network namespace calls let
 * tests run away from the machine's own network, and their outcome is kept for the life of the
 * process.
 */
#include "veltrani/testing/fake_phone.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace veltrani::testing {
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a log the child has not created yet reads
// as one without events.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The stream is flushed and closed on return, so a process started afterwards finds the new
// contents in place.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Polls about every 20 ms on the calling thread. The condition is checked at least once, even with
// a zero limit, and callers here also use it to collect their results.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The last check counts a condition that came true during the final sleep.
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The rest runs python peers and shell commands: Linux only.
#ifndef _WIN32

int run_command(const std::string& command) {
    int status = std::system(command.c_str());
    if (status == -1) return -1;
    // An exit code of 3 comes back as 3; a shell ended by a signal has no exit code and gives 128.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Collects standard output only; the command's standard error goes wherever this process's does.
// `status` may be null, and otherwise gets the same codes as run_command: -1 when the command
// could not be started, 128 when it did not exit normally.
std::string capture_command(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // Called after the output has been read to its end, so the command cannot be stuck on a full
    // pipe while this waits for it.
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return out;
}

// Blocks until the child prints its first line or closes its output. The child's standard input
// stays open for the object's lifetime; closing it is how the destructor tells the child to end.
FakePhone::FakePhone(const std::string& config_json) {
    const fs::path log = dir_.path() / "events.jsonl";
    const fs::path config = dir_.path() / "config.json";
    // Insert the log path as the first member of the configuration object.
    auto brace = config_json.find('{');
    if (brace == std::string::npos) throw std::runtime_error("fake phone configuration must be an object");
    std::string rest = config_json.substr(brace + 1);
    // Decides whether a comma is needed: "{}" leaves only "}" and becomes {"log": "..."}, while
    // {"port": 1} becomes {"log": "...", "port": 1}.
    bool empty = rest.find_first_not_of(" \t\r\n}") == std::string::npos;
    write_file(config, "{\"log\": \"" + log.string() + "\"" + (empty ? "}" : ", " + rest));

    int in_pipe[2];
    int out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        close(in_pipe[1]);
        close(out_pipe[0]);
        execl(VELTRANI_TESTING_PYTHON, VELTRANI_TESTING_PYTHON, VELTRANI_FAKE_PHONE, config.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when the exec failed. _exit skips the exit handlers and buffered output the
        // child copied from the test program, which would otherwise run or appear twice.
        _exit(127);
    }
    // The parent drops the child's ends. If it kept the write end of the output pipe, the read
    // below would never see end of file when the child dies before printing a line.
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    std::string line;
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    // Only the first line is taken from this pipe. The child must not write to its standard output
    // afterwards, since nobody is left to read it.
    close(out_pipe[0]);
    // The destructor does not run when the constructor throws, so a child that failed to start is
    // killed and reaped here.
    if (line.rfind("READY ", 0) != 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("fake phone did not start: " + line);
    }
    // "READY " is six characters long, so "READY 4321" gives port 4321.
    port_ = static_cast<unsigned short>(std::stoi(line.substr(6)));
}

// Closing the child's input comes first, then it gets 50 checks 20 ms apart, about one second, to
// exit by itself before it is killed. Each way out reaps the child, so no zombie stays behind.
FakePhone::~FakePhone() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::string> FakePhone::events() const {
    std::vector<std::string> lines;
    const std::string text = read_file(dir_.path() / "events.jsonl");
    // Only whole lines: the fake may be halfway through writing the last.
    std::size_t start = 0;
    // Empty lines are skipped and text after the last newline is left for a later call:
    // "a\n\nb\nc" gives "a" and "b".
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Gives the earliest logged line containing `needle`, compared as plain text and not as parsed
// JSON, so spacing and quoting must match what the child writes.
std::optional<std::string> FakePhone::find_event(const std::string& needle) const {
    for (auto& line : events())
        if (line.find(needle) != std::string::npos) return line;
    return std::nullopt;
}

// Running out of time is not reported: the lines from the last check are returned either way, and
// the caller has to look at them.
std::vector<std::string> FakePhone::wait_for_events(
    const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds limit) const {
    std::vector<std::string> lines;
    wait_until(
        [&] {
            lines = events();
            return done(lines);
        },
        limit);
    return lines;
}

std::optional<std::string> FakePhone::wait_for_event(const std::string& needle, std::chrono::milliseconds limit) const {
    std::optional<std::string> found;
    wait_until(
        [&] {
            found = find_event(needle);
            return found.has_value();
        },
        limit);
    return found;
}

// May return more than `count` lines when several arrive between two checks, and fewer when the
// limit passes first.
std::vector<std::string> FakePhone::wait_for_events_with(const std::string& needle, std::size_t count,
                                                         std::chrono::milliseconds limit) const {
    std::vector<std::string> with;
    wait_until(
        [&] {
            // Each check rereads the whole log, so keeping the earlier matches would count them
            // again.
            with.clear();
            for (auto& line : events())
                if (line.find(needle) != std::string::npos) with.push_back(std::move(line));
            return with.size() >= count;
        },
        limit);
    return with;
}

// On Linux, unshare moves only the calling thread; threads already running stay in the old
// namespace, while threads and processes this one starts later inherit the new one. The loopback
// interface starts out down there, so it has to be brought up before local connections work.
bool enter_private_network_namespace() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return run_command("ip link set lo up >/dev/null 2>&1") == 0;
}

// Tried once, and a failure is remembered too. Entering a second time would give another empty
// namespace and leave behind the links made in the first.
bool in_private_network_namespace() {
    static const bool ok = enter_private_network_namespace();
    return ok;
}

// Fills `dir` with a root, host and device certificates signed by it, and a self-signed rogue one
// outside that chain. The path is placed between single quotes in shell and Python text, so it
// must not contain one; the same holds for `udid`.
PairingFixture make_pairing_fixture(const fs::path& dir, const std::string& udid) {
    PairingFixture f;
    f.root_cert = dir / "root.pem";
    f.root_key = dir / "root.key";
    f.host_cert = dir / "host.pem";
    f.host_key = dir / "host.key";
    f.device_cert = dir / "device.pem";
    f.device_key = dir / "device.key";
    f.rogue_cert = dir / "rogue.pem";
    f.rogue_key = dir / "rogue.key";
    f.pair_record = dir / "pair-record.plist";
    const std::string d = dir.string();
    // The device names itself after something other than "Device": only the
    // chain to the pairing root counts, not the name.
    const std::string script =
        // The RSA keys were made once at build time (making them is what
        // is slow); the certificates are fresh for every fixture.
        "set -e; cd '" + d + "'; cp '" VELTRANI_TEST_KEYS_DIR "'/*.key .;"
        "openssl req -x509 -key root.key -out root.pem -days 3650 -subj /CN=Root "
        "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null;"
        "for n in host device; do "
        "  openssl req -new -key $n.key -out $n.csr -subj /CN=$n-$$ 2>/dev/null;"
        "  openssl x509 -req -in $n.csr -CA root.pem -CAkey root.key -CAcreateserial -out $n.pem -days 3650 2>/dev/null;"
        "done;"
        "openssl req -x509 -key rogue.key -out rogue.pem -days 3650 -subj /CN=Rogue 2>/dev/null;";
    // "set -e" makes the first failing step fail the whole script. The openssl messages are
    // discarded, so the exception says no more than that.
    if (run_command(script) != 0)
        throw std::runtime_error("openssl could not make the test certificates");
    // The quoted 'PY' marker keeps the shell from expanding anything in the program; the values
    // are already filled in here. The certificates and keys are read as bytes, which plistlib
    // stores as data and not as strings.
    const std::string py =
        std::string(VELTRANI_TESTING_PYTHON) + " - <<'PY'\n"
        "import plistlib\n"
        "d='" + d + "'\n"
        "r=lambda n: open(d+'/'+n,'rb').read()\n"
        "rec={'DeviceCertificate': r('device.pem'), 'HostCertificate': r('host.pem'), 'HostPrivateKey': r('host.key'),"
        " 'RootCertificate': r('root.pem'), 'RootPrivateKey': r('root.key'), 'SystemBUID': '" + f.system_buid + "',"
        " 'HostID': '" + f.host_id + "', 'EscrowBag': b'escrow', 'WiFiMACAddress': '00:11:22:33:44:55',"
        " 'UDID': '" + udid + "'}\n"
        "open(d+'/pair-record.plist','wb').write(plistlib.dumps(rec))\n"
        "PY\n";
    if (run_command(py) != 0) throw std::runtime_error("python could not write the pairing record");
    return f;
}

namespace {
// Nothing is escaped, so the text must hold no quotes, backslashes or control characters if the
// JSON is to stay valid.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

namespace {

// Each member begins with a comma, so the result must follow another member of an object. Options
// left empty or at zero add nothing.
std::string silent_switch(const TunnelPhoneOptions& o) {
    std::string out = o.silent_when.empty() ? std::string() : R"(, "silent_when": )" + quoted(o.silent_when);
    if (!o.rebooted_when.empty()) out += R"(, "rebooted_when": )" + quoted(o.rebooted_when);
    if (o.location_answers_per_connection > 0)
        out += R"(, "location_answers_per_connection": )" + std::to_string(o.location_answers_per_connection);
    if (o.simulate_reply_delay_ms > 0)
        out += R"(, "simulate_reply_delay_ms": )" + std::to_string(o.simulate_reply_delay_ms);
    return out;
}

// One phone's device entry; `index` (from 1) numbers the phones of a
// several-phone configuration, 0 is the single phone on the shared tunnel.
std::string tunnel_phone_entry(const PairingFixture& f, const TunnelPhoneOptions& o, int index) {
    const std::string& udid = o.udid;
    const std::string name = o.device_name.empty() ? "" : R"("DeviceName": )" + quoted(o.device_name) + ", ";
    // Gives each phone its own prefix: index 2 yields fd00:6:2::, with ::1 as the server and ::2
    // as the client address. The tunnel reply and the tunnel entry both use it and must agree.
    const std::string net = index == 0 ? "fd00:5::" : "fd00:6:" + std::to_string(index) + "::";
    const std::string tunnel_reply = R"({"serverAddress": ")" + net + R"(1", "serverRSDPort": 58783,
            "clientParameters": {"address": ")" + net + R"(2", "netmask": "ffff:ffff:ffff:ffff::", "mtu": 1500}})";
    const std::string tunnel = R"({"server_address": ")" + net + R"(1", "rsd_port": 58783, "instruments_port": 50001,
                   "mounter_port": 50002, "udid": )" + quoted(udid) + R"(, "mounted": )" +
                               (o.mounted ? "true" : "false") + R"(, "silent_instruments": )" +
                               std::to_string(o.silent_instruments) + R"(, "silent_mounter": )" +
                               std::to_string(o.silent_mounter) + silent_switch(o) +
                               (index == 0 ? std::string() : R"(, "ifname": "vtphone)" + std::to_string(index) + "\"") +
                               "}";
    // These members end with a comma, unlike those of silent_switch, because they stand before
    // "device_id".
    std::string unplug =
        o.unplugged_when.empty() ? std::string() : R"("unplugged_when": )" + quoted(o.unplugged_when) + ", ";
    if (!o.untrusted_when.empty()) unplug += R"("untrusted_when": )" + quoted(o.untrusted_when) + ", ";
    // Among the services only the CoreDeviceProxy entry is unconditional, so optional ones before
    // it end with a comma and the one after it begins with one. `app_json` and `wifi_json` go in
    // unquoted and must be complete JSON values. The tunnel is part of the entry only for a
    // numbered phone.
    return R"({"udid": )" + quoted(udid) + R"(, )" + unplug + R"("device_id": )" +
           std::to_string(index == 0 ? 7 : index) + R"(,
        "values": {"": {"ProductVersion": "17.2.1", )" + name + R"("UniqueDeviceID": )" + quoted(udid) +
           R"(, "UniqueChipID": 6618544826382382}},
        "tls": {"cert": )" + quoted(f.device_cert.string()) + R"(, "key": )" + quoted(f.device_key.string()) +
           R"(, "client_ca": )" + quoted(f.root_cert.string()) + R"(},
        "services": {)" +
           (o.developer_mode_known ? R"("49160": {"name": "com.apple.amfi.lockdown", "kind": "plist_reply", "ssl": true,
                               "replies": [{"success": true, "status": true}]},
                     )"
                                   : "") +
           (o.app_container ? std::string(R"("49300": {"name": "com.apple.mobile.house_arrest", "kind": ")") +
                                  (o.app_container_silent ? "silent" : "house_arrest") + R"(", "ssl": true},
                     )"
                            : std::string()) +
           R"("49200": {"name": "com.apple.internal.devicecompute.CoreDeviceProxy", "kind": "cdtunnel",
                               "bridge": true, "reply": )" + tunnel_reply + "}" +
           (o.pairing_keys.empty()
                ? std::string()
                : R"(, "49170": {"name": "com.apple.dt.remotepairingdeviced.lockdown", "kind": "rppairing",
                               "script_dir": )" + quoted(VELTRANI_PAIRING_PHONE_DIR) + R"(, "paired_keys": )" +
                      quoted(o.pairing_keys) + R"(, "consent": "consent"})") +
           "}" +
           (o.app_json.empty() ? std::string() : R"(, "app": )" + o.app_json) +
           (o.wifi_json.empty() ? std::string() : R"(, "wifi": )" + o.wifi_json) +
           (index == 0 ? std::string() : R"(, "tunnel": )" + tunnel) + "}";
}

// The addresses and ports must match what tunnel_phone_entry writes for index 0, whose tunnel
// reply sends the client to fd00:5::1 and port 58783.
std::string tunnel_of_single_phone(const TunnelPhoneOptions& o) {
    return R"({"server_address": "fd00:5::1", "rsd_port": 58783, "instruments_port": 50001,
                   "mounter_port": 50002, "udid": )" + quoted(o.udid) + R"(, "mounted": )" +
           (o.mounted ? "true" : "false") + R"(, "silent_instruments": )" + std::to_string(o.silent_instruments) +
           R"(, "silent_mounter": )" + std::to_string(o.silent_mounter) + silent_switch(o) + "}";
}

}  // namespace

std::string tunnel_phone_config(const PairingFixture& f, const TunnelPhoneOptions& o) {
    return R"({"port": 27015, "devices": [)" + tunnel_phone_entry(f, o, 0) + R"(],
        "pair_records": {)" + quoted(o.udid) + ": " + quoted(f.pair_record.string()) + R"(},
        "tunnel": )" + tunnel_of_single_phone(o) + "}";
}

// Pairing records are looked up by udid, so the phones need different ones; all of them point to
// the fixture's single record file. There is no shared tunnel at the top level, as each entry
// carries its own.
std::string tunnel_phones_config(const PairingFixture& f, const std::vector<TunnelPhoneOptions>& phones) {
    std::string devices, records;
    for (std::size_t i = 0; i < phones.size(); ++i) {
        if (i > 0) {
            devices += ", ";
            records += ", ";
        }
        // Numbering starts at 1 because 0 selects the shared-tunnel form.
        devices += tunnel_phone_entry(f, phones[i], static_cast<int>(i) + 1);
        records += quoted(phones[i].udid) + ": " + quoted(f.pair_record.string());
    }
    return R"({"port": 27015, "devices": [)" + devices + R"(], "pair_records": {)" + records + "}}";
}

// Not a mere query: the first call moves the calling thread into the private namespace, and later
// calls repeat that first answer. An empty string means the tunnel can be used.
std::string tunnel_road_unavailable() {
    static const std::string reason = [] {
        if (!in_private_network_namespace()) return std::string("no private network namespace (needs root)");
        // Opened only to see whether it can be, then closed; no interface is created by this.
        const int fd = ::open("/dev/net/tun", O_RDWR);
        if (fd < 0) return std::string("/dev/net/tun is not available");
        ::close(fd);
        return std::string();
    }();
    return reason;
}

#endif  // !_WIN32

}  // namespace veltrani::testing
