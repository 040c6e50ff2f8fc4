// IP packets out of the tunnel: the stream is cut into packets by their
// length fields, as the tunnel adapter does, and each whole packet parsed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "handlet/tcpip/packet.hpp"

namespace tcpip = handlet::tcpip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tcpip::Bytes rest(data, size);
    (void)tcpip::parse_tcp_packet(rest);
    while (!rest.empty()) {
        const auto length = tcpip::packet_length(rest);
        if (length.status != tcpip::PacketLength::Status::Complete) break;
        if (length.length == 0 || length.length > rest.size()) std::abort();
        const auto parsed = tcpip::parse_tcp_packet(rest.first(length.length));
        if (parsed.packet) {
            // The payload points into the packet it came from.
            const auto* begin = parsed.packet->payload.data();
            if (!parsed.packet->payload.empty() &&
                (begin < rest.data() || begin + parsed.packet->payload.size() > rest.data() + length.length))
                std::abort();
        }
        rest = rest.subspan(length.length);
    }
    return 0;
}
