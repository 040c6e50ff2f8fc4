/*
 * Starts a Python helper as a child process on a test-only network link and drives it over two
 * pipes, one for each direction. The link has to be made first, because the helper is given the
 * link's address when it starts. After that each command is one line out and one line back, so a
 * call that returns normally has had its "ok" from the helper. Closing the helper's input is what
 * asks it to stop.
 */
#include "veltrani/testing/mdns_responder.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "veltrani/testing/fake_phone.hpp"

namespace veltrani::testing {

std::string mdns_link_unavailable() {
    // A function-local static, so the setup runs once per process and its outcome is kept, failure
    // included. A second run would fail at "ip link add" because the name is taken. An empty
    // string means the link is ready.
    static const std::string reason = []() -> std::string {
        if (!in_private_network_namespace()) return "no private network namespace (needs root)";
        if (run_command(std::string(VELTRANI_TESTING_PYTHON) + " -c 'import zeroconf' >/dev/null 2>&1") != 0)
            return "python3-zeroconf is not installed";
        const std::string link = kMdnsLinkName;
        // A veth pair: unlike a dummy link it needs no module of its own.
        if (run_command("ip link add " + link + " type veth peer name " + link + "p >/dev/null 2>&1") != 0 ||
            run_command("ip link set " + link + "p up >/dev/null 2>&1") != 0 ||
            run_command("ip link set " + link + " multicast on up >/dev/null 2>&1") != 0 ||
            !mdns_link_address(true, std::string(kMdnsLinkAddress) + "/24"))
            return "ip could not make the test link";
        return {};
    }();
    return reason;
}

bool mdns_link_address(bool add, const std::string& cidr) {
    return run_command(std::string("ip addr ") + (add ? "add " : "del ") + cidr + " dev " + kMdnsLinkName +
                       " >/dev/null 2>&1") == 0;
}

namespace {

// Reads byte by byte so that nothing after the newline is taken from the pipe. End of stream or an
// error also ends the line, so a helper that died yields an empty or partial string.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

}  // namespace

MdnsResponder::MdnsResponder() {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    if (::pipe(out_pipe) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // execl returns only on failure; _exit then skips the exit handlers copied from the parent,
    // and the parent reads end of stream instead of READY.
    if (pid_ == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::execl(VELTRANI_TESTING_PYTHON, VELTRANI_TESTING_PYTHON, VELTRANI_MDNS_RESPONDER, kMdnsLinkAddress,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The child's ends are closed here by now. A write end left open in the parent would keep
    // read_line from ever seeing end of stream.
    to_ = in_pipe[1];
    from_ = out_pipe[0];
    const std::string ready = read_line(from_);
    // The destructor does not run when a constructor throws, so the child is reaped and the pipes
    // are closed by hand.
    if (ready != "READY") {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ::close(to_);
        ::close(from_);
        throw std::runtime_error("the mDNS responder did not start: " + ready);
    }
}

MdnsResponder::~MdnsResponder() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
        // Polls for up to 150 × 20 ms, about 3 seconds, before the child is killed. Either way
        // waitpid collects it, so no zombie stays behind.
        for (int i = 0; i < 150; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (from_ >= 0) ::close(from_);
}

void MdnsResponder::command(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        throw std::runtime_error("the mDNS responder is gone");
    const std::string answer = read_line(from_);
    if (answer != "ok") throw std::runtime_error("the mDNS responder refused '" + line + "': " + answer);
}

void MdnsResponder::add(const std::string& name, unsigned port, const std::vector<std::string>& addresses) {
    std::string joined;
    for (const auto& a : addresses) joined += (joined.empty() ? "" : ",") + a;
    command("add " + name + " " + std::to_string(port) + " " + joined);
}

void MdnsResponder::announce(const std::string& name) { command("announce " + name); }
void MdnsResponder::remove(const std::string& name) { command("remove " + name); }

}  // namespace veltrani::testing
#endif  // !_WIN32
