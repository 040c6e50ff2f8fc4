// The mDNS tests' link and peer: a veth interface with multicast on inside
// the test's own network namespace, and a real responder (python's zeroconf)
// that announces and withdraws remote-pairing instances on it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace veltrani::testing {

// The address of the test link's interface ("mdns0", 10.77.0.1/24).
inline constexpr const char* kMdnsLinkAddress = "10.77.0.1";
inline constexpr const char* kMdnsLinkName = "mdns0";

// Enters the process's private network namespace (once) and makes the test
// link there. Empty when it stands; otherwise why not (the test skips).
std::string mdns_link_unavailable();

// Adds or removes an address on the test link with ip(8).
bool mdns_link_address(bool add, const std::string& cidr);

class MdnsResponder {
public:
    // Throws std::runtime_error when the responder does not start.
    MdnsResponder();
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    // Each returns once the responder has sent its packets; a failure throws.
    void add(const std::string& name, unsigned port, const std::vector<std::string>& addresses);
    void announce(const std::string& name);
    void remove(const std::string& name);

private:
    void command(const std::string& line);
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

}  // namespace veltrani::testing

#define VELTRANI_REQUIRE_MDNS_LINK()                                                          \
    if (const auto why = ::veltrani::testing::mdns_link_unavailable(); !why.empty())         \
    GTEST_SKIP() << "needs a network namespace of its own with a test link and python3-zeroconf: " << why
