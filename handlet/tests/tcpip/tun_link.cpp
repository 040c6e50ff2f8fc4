/*
 * Sets up a kernel TUN device for a test and presents it to the stack as a byte stream. The
 * private namespace is entered first, so that open_tun creates and configures the device there;
 * the descriptor it returns then goes to a TunStream, which owns it. Reads take packets straight
 * into the caller's buffer or through in_, where they may be dropped or swapped. Writes are cut
 * back into packets, with a partial tail waiting in out_. TunControl is shared with the test,
 * which sets the impairment and reads the counters.
 */
#include "tun_link.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <system_error>

#include <asio/error.hpp>

#include "handlet/tcpip/packet.hpp"

namespace tcpip_test {

namespace {

// A cancelled operation unwinds, as with every stream; other failures are values.
handlet::IoError io_error_or_unwind(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    return handlet::IoError::from(ec);
}

}  // namespace

std::string enter_private_netns() {
    // The static runs unshare once; later calls get the same answer, a failure included. Children
    // started by run_ip inherit the new namespace.
    static std::string result = [] {
        if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
        if (!run_ip("link set lo up")) return std::string("ip link set lo up failed");
        return std::string();
    }();
    return result;
}

bool run_ip(const std::string& args) {
    const char* ip = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : ::access("/sbin/ip", X_OK) == 0 ? "/sbin/ip" : "ip";
    std::string cmd = std::string(ip) + " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

int open_tun(const TunSetup& s, std::string& error) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        return -1;
    }
    ifreq ifr{};
    // Without IFF_NO_PI each packet would carry a four-byte prefix. With it a frame starts at the
    // IP header, or at the VnetHeader when offloads are on.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (s.offload) ifr.ifr_flags |= IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, s.name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        // errno is read before close, which may overwrite it.
        error = std::string("TUNSETIFF failed: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (s.offload) {
        int hdr = sizeof(VnetHeader);
        // The kernel accepts the TSO flags only together with TUN_F_CSUM.
        unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
        if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0 || ::ioctl(fd, TUNSETOFFLOAD, offloads) != 0) {
            error = std::string("TUN offloads failed: ") + std::strerror(errno);
            ::close(fd);
            return -1;
        }
    }
    // nodad makes the IPv6 address usable at once; otherwise it stays tentative while the kernel
    // looks for duplicates. The prefix puts the stack's address on the same link, so replies are
    // routed to the device.
    std::string addr = s.v6 ? s.kernel_address() + "/64 nodad" : s.kernel_address() + "/24";
    if (!run_ip("link set " + s.name + " mtu " + std::to_string(s.mtu)) ||
        !run_ip("addr add " + addr + " dev " + s.name) || !run_ip("link set " + s.name + " up")) {
        error = "ip could not configure " + s.name;
        ::close(fd);
        return -1;
    }
    return fd;
}

// control must not be null: rng_ is seeded from control_, which is declared, and so initialized,
// before it.
TunStream::TunStream(asio::any_io_executor ex, int fd, std::shared_ptr<TunControl> control)
    : fd_(ex, fd), control_(std::move(control)), rng_(control_->seed) {}

asio::awaitable<std::error_code> TunStream::next_packet() {
    for (;;) {
        std::error_code ec;
        std::size_t n = co_await fd_.async_read_some(asio::buffer(in_), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || ended_) co_return ec;
        ++control_->packets_in;
        std::uniform_real_distribution<double> chance(0, 1);
        // Size stands in for carrying data: a bare 60-byte IPv6 ACK passes untouched, a 1500-byte
        // segment may be dropped or held.
        bool impaired = n > 100 && (control_->loss > 0 || control_->reorder > 0);
        if (impaired && chance(rng_) < control_->loss) {
            ++control_->dropped_in;
            continue;
        }
        // One packet is held at a time. If A is held and B arrives, B is delivered first and
        // release_held_ makes the following read deliver A.
        if (impaired && held_.empty() && chance(rng_) < control_->reorder) {
            held_.assign(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
            ++control_->reordered_in;
            continue;
        }
        in_len_ = n;
        release_held_ = !held_.empty();
        co_return ec;
    }
}

TunStream::~TunStream() { control_->destroyed = true; }

// A read cancelled here finds ended_ set and returns 0 instead of unwinding; a pending write still
// unwinds.
void TunStream::end() {
    ended_ = true;
    fd_.cancel();
}

asio::awaitable<handlet::IoResult<std::size_t>> TunStream::read(handlet::MutableByteSpan buffer) {
    // A held packet keeps reads on the buffered path even after the test has set both chances back
    // to zero, so it is not lost.
    bool impaired = control_->loss > 0 || control_->reorder > 0 || !held_.empty();
    if (!impaired && in_pos_ >= in_len_ && buffer.size() >= handlet::tcpip::max_packet_size && !ended_) {
        // Room for any packet: read it in place.
        std::error_code ec;
        std::size_t n = co_await fd_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ended_) co_return std::size_t{0};
        if (ec) co_return veltrani::err(io_error_or_unwind(ec));
        ++control_->packets_in;
        co_return n;
    }
    if (in_.empty()) in_.resize(handlet::tcpip::max_packet_size);
    while (in_pos_ >= in_len_) {
        if (ended_) co_return std::size_t{0};
        in_pos_ = in_len_ = 0;
        if (release_held_) {
            // The packet read after the held one went first; now the held one.
            std::memcpy(in_.data(), held_.data(), held_.size());
            in_len_ = held_.size();
            held_.clear();
            release_held_ = false;
            break;
        }
        std::error_code ec = co_await next_packet();
        if (ended_) co_return std::size_t{0};
        if (ec) co_return veltrani::err(io_error_or_unwind(ec));
    }
    // A 1500-byte packet read with a 1000-byte buffer comes out as 1000 bytes, then 500; in_pos_
    // remembers the place.
    std::size_t n = std::min(buffer.size(), in_len_ - in_pos_);
    std::memcpy(buffer.data(), in_.data() + in_pos_, n);
    in_pos_ += n;
    co_return n;
}

asio::awaitable<handlet::IoResult<std::size_t>> TunStream::write(handlet::ByteSpan bytes) {
    // Whole packets straight from the caller's bytes; only a partial tail is kept.
    handlet::ByteSpan src = bytes;
    if (!out_.empty()) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        src = handlet::ByteSpan(out_);
    }
    std::size_t pos = 0;
    for (;;) {
        auto len = handlet::tcpip::packet_length(src.subspan(pos));
        if (len.status == handlet::tcpip::PacketLength::Status::Invalid)
            co_return veltrani::err(handlet::IoError::make(handlet::IoErrorKind::InvalidData, "bad packet framing"));
        if (len.status == handlet::tcpip::PacketLength::Status::NeedMore) break;
        if (!control_->drop_outgoing) {
            std::error_code ec;
            // The device takes each write as one packet, so a packet must go out in a single call.
            co_await fd_.async_write_some(asio::buffer(src.data() + pos, len.length),
                                          asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return veltrani::err(io_error_or_unwind(ec));
        }
        // Packets swallowed by drop_outgoing are counted too.
        ++control_->packets_out;
        pos += len.length;
    }
    // src may point into out_, so the tail is copied before out_ is replaced.
    std::vector<std::uint8_t> rest(src.begin() + static_cast<std::ptrdiff_t>(pos), src.end());
    out_.swap(rest);
    co_return bytes.size();
}

asio::awaitable<handlet::IoResult<void>> TunStream::flush() { co_return handlet::IoResult<void>{}; }
asio::awaitable<handlet::IoResult<void>> TunStream::shutdown() { co_return handlet::IoResult<void>{}; }

// Sends the first non-empty piece only and returns its count; the caller continues from there.
asio::awaitable<handlet::IoResult<std::size_t>> TunStream::write_vectored(std::span<const handlet::ByteSpan> b) {
    for (auto& piece : b)
        if (!piece.empty()) co_return co_await write(piece);
    co_return std::size_t{0};
}

}  // namespace tcpip_test
