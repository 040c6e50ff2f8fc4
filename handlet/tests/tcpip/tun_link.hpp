// Test link: a TUN device inside a network namespace of the test's own,
// seen by the stack as its tunnel stream. The kernel's TCP answers on the
// device's address, so the stack talks to a real, independent peer.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "handlet/stream/device_stream.hpp"

namespace tcpip_test {

// Moves this process into a fresh network namespace (once); an empty result
// means it worked, otherwise the reason it could not.
std::string enter_private_netns();

// Runs /usr/sbin/ip (or the first ip on PATH) with the arguments.
bool run_ip(const std::string& args);

struct TunSetup {
    std::string name = "vt0";
    int mtu = 1500;
    bool v6 = true;
    // Offloads on: every frame read or written starts with a struct
    // virtio_net_hdr, the kernel hands over GSO packets of up to 64 KiB and
    // leaves checksums to the reader, and takes GSO packets back.
    bool offload = false;
    // The kernel's ("phone") address and ours, without prefix length.
    std::string kernel_address() const { return v6 ? "fd00:7::2" : "10.77.0.2"; }
    std::string stack_address() const { return v6 ? "fd00:7::1" : "10.77.0.1"; }
};

// The header in front of each frame of a device with offloads: the kernel's
// struct virtio_net_hdr, in host byte order (its own header does not compile
// as C++).
struct VnetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gso_type = 0;
    std::uint16_t hdr_len = 0;     // IP and TCP headers
    std::uint16_t gso_size = 0;    // payload bytes per segment
    std::uint16_t csum_start = 0;  // the device sums from here to the end...
    std::uint16_t csum_offset = 0; // ...into the field this far past csum_start
};
static_assert(sizeof(VnetHeader) == 10);
inline constexpr std::uint8_t vnet_needs_csum = 1;
inline constexpr std::uint8_t vnet_gso_none = 0;
inline constexpr std::uint8_t vnet_gso_tcpv4 = 1;
inline constexpr std::uint8_t vnet_gso_tcpv6 = 4;
inline constexpr std::uint8_t vnet_gso_ecn = 0x80;

// Creates the device, gives the kernel side its address and brings it up.
// Returns the file descriptor, or -1 with `error` set.
int open_tun(const TunSetup& setup, std::string& error);

struct TunControl {
    bool drop_outgoing = false;  // packets the stack writes vanish: a silent peer
    bool destroyed = false;      // the stack released its link
    // Impairment of the kernel's data packets on their way to the stack
    // (netem's loss and reordering, where the kernel has no netem): each
    // packet that carries data is dropped, or held back behind the next one,
    // with these chances, from a seeded generator.
    double loss = 0;
    double reorder = 0;
    unsigned seed = 1;
    std::size_t dropped_in = 0;
    std::size_t reordered_in = 0;
    std::size_t packets_out = 0;
    std::size_t packets_in = 0;
};

// A byte stream over the TUN descriptor: each read hands out one packet (in
// parts if the buffer is small); writes are split back into packets.
class TunStream final : public handlet::DeviceStream {
public:
    TunStream(asio::any_io_executor ex, int fd, std::shared_ptr<TunControl> control);
    ~TunStream() override;

    asio::awaitable<handlet::IoResult<std::size_t>> read(handlet::MutableByteSpan buffer) override;
    asio::awaitable<handlet::IoResult<std::size_t>> write(handlet::ByteSpan bytes) override;
    asio::awaitable<handlet::IoResult<void>> flush() override;
    asio::awaitable<handlet::IoResult<void>> shutdown() override;
    asio::awaitable<handlet::IoResult<std::size_t>> write_vectored(std::span<const handlet::ByteSpan> b) override;
    bool supports_vectored_write() const override { return false; }
    std::string describe() const override { return "tun"; }

    // Makes the pending and every later read report the end of the stream.
    void end();

private:
    asio::posix::stream_descriptor fd_;
    std::shared_ptr<TunControl> control_;
    std::vector<std::uint8_t> in_;
    std::size_t in_pos_ = 0;
    std::size_t in_len_ = 0;
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> held_;  // a packet held back for reordering
    bool release_held_ = false;  // the held packet goes out with the next read
    std::minstd_rand rng_;
    bool ended_ = false;

    // Reads the next packet into in_ (in_len_), applying the impairment.
    asio::awaitable<std::error_code> next_packet();
};

}  // namespace tcpip_test
