// Test feeds made with the release tool (scripts/update-release) and a key
// pair made for the test with the openssl command.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/process.hpp"
#include "veltrani/testing/temp_dir.hpp"
#include "veltrani/update/release.hpp"

namespace veltrani::update::testing {

namespace fs = std::filesystem;

// A file that is missing gives empty text and no failure. Loops that wait for a file's content
// build on this.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes the parent folders as needed and replaces old content. The stream is a temporary, so the
// file is written and closed when the statement ends.
inline void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A failed command marks the test as failed but does not stop it; the caller still gets whatever
// was printed, or empty text.
inline std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
    auto out = platform::run_captured(program, args);
    EXPECT_TRUE(out && out->success()) << program << " failed: " << (out ? out->stderr_bytes : out.error().message);
    // The cut line ends matter for the public key, which must be hex digits and nothing else.
    std::string s = out ? out->stdout_bytes : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Each maker has a key pair of its own, so two makers stand for two unrelated publishers. The key
// file has a fixed name, so they need separate work folders.
class FeedMaker {
public:
    explicit FeedMaker(const fs::path& work) : work_(work) {
        key_ = work_ / "release-key.pem";
        run_ok("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", key_.string()});
        // Reads the public half from the key file, so it must follow the command that writes it.
        public_hex_ = tool({"--key", key_.string(), "--public-key"});
    }

    const std::string& public_hex() const { return public_hex_; }
    PublicKey public_key() const { return *parse_public_key(public_hex_); }

    // Publishes the files (relative path, contents) as one release into `feed`.
    void publish(const fs::path& feed, const std::string& version, const std::vector<std::pair<std::string, std::string>>& files,
                 std::string target = std::string(this_target())) const {
        // The target is part of the folder name so that one version published for two systems does
        // not mix its files.
        const fs::path source = work_ / ("source-" + version + "-" + target);
        // Files from an earlier publish of the same version and target would otherwise end up in
        // this package.
        fs::remove_all(source);
        for (const auto& [rel, text] : files) spit(source / rel, text);
        publish_folder(feed, version, source, target);
    }
    void publish_folder(const fs::path& feed, const std::string& version, const fs::path& source,
                        std::string target = std::string(this_target())) const {
        // Preset 0 is the fastest xz level, which keeps the tests quick.
        tool({"--key", key_.string(), "--feed", feed.string(), "--version", version, "--target", target,
              "--xz-preset", "0", source.string()});
    }

private:
    std::string tool(std::vector<std::string> args) const {
        // The script is passed to the Python interpreter as its first argument, so it has to stand
        // before the options.
        args.insert(args.begin(), std::string(VELTRANI_SOURCE_DIR) + "/scripts/update-release");
        return run_ok(VELTRANI_PYTHON, args);
    }

    fs::path work_;
    fs::path key_;
    std::string public_hex_;
};

// A web server on the loopback interface serving one folder (python's
// http.server), on a port of its own choosing.
class LoopbackServer {
public:
    // Does not throw or fail the test when the server cannot start; `port_` stays empty and
    // running() tells the test.
    explicit LoopbackServer(const fs::path& root, const fs::path& work) {
        const fs::path script = work / "serve.py";
        const fs::path port_file = work / "port";
        // Port 0 lets the system pick a free port. The script writes the number to a second file
        // and renames it, so the loop below does not meet a port file that is still being written.
        spit(script,
             "import http.server, os, sys\n"
             "os.chdir(sys.argv[1])\n"
             "class H(http.server.SimpleHTTPRequestHandler):\n"
             "    def log_message(self, *a): pass\n"
             "s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
             "open(sys.argv[2] + '.tmp', 'w').write(str(s.server_address[1]))\n"
             "os.replace(sys.argv[2] + '.tmp', sys.argv[2])\n"
             "s.serve_forever()\n");
        auto started = platform::ChildProcess::spawn_with_stdin_pipe(
            VELTRANI_PYTHON, {script.string(), root.string(), port_file.string()});
        if (!started) return;
        child_.emplace(std::move(started->child));
        pipe_ = std::move(started->stdin_pipe);
        // Waits at most 200 times 25 ms, or 5 seconds. If no port file appears, slurp gives empty
        // text and running() is false.
        for (int i = 0; i < 200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        port_ = slurp(port_file);
    }
    ~LoopbackServer() {
        // Waiting after the terminate collects the ended child, so none is left behind.
        if (child_) {
            (void)child_->terminate();
            (void)child_->wait();
        }
    }
    bool running() const { return !port_.empty(); }
    // `path` goes after the slash, so it is given without a leading one.
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + port_ + "/" + path; }

private:
    std::optional<platform::ChildProcess> child_;
    platform::StdinPipe pipe_;
    std::string port_;
};

// A loopback listener that takes connections and never says a word: a feed
// whose server hangs.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address asks for port 0, so bind takes a free port and getsockname reads back
        // which one.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The checks run left to right and stop at the first failure, which leaves `port_` at 0
        // and running() false.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    // A copy would close the same descriptors a second time.
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer() {
        // Accepted connections stay open until here. Closing one earlier would end the client's
        // wait, and the server would no longer seem to hang.
        for (int c : clients_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    bool running() const { return port_ != 0; }
    std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_) + "/feed/"; }
    // Takes one connection; false when none came within `limit`.
    bool accept_one(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout gives 0 and an error -1, so only 1 means that a connection is ready and accept
        // will not block.
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return false;
        clients_.push_back(c);
        return true;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> clients_;
};

}  // namespace veltrani::update::testing
