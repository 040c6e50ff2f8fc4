/*
 * Plays the device end of an AFC session for the tests. The two house arrest entry points exchange
 * length-prefixed property lists first and then hand the stream to serve_afc, which reads one
 * packet at a time, records it and writes back one reply. A reply comes from override_reply when
 * that yields bytes and otherwise from answer, which works on tree and open_files, so changes last
 * from one request to the next. A failed read or write, or a header with impossible lengths, ends
 * the coroutine without an error. Stream and service are held by reference and must outlive it.
 */
#include "fake_afc.hpp"

#include <algorithm>

#include "handlet/plist/codec.hpp"

namespace afc_test {

// Loops because a stream may hand over fewer bytes than asked. With n at 0 it succeeds without
// touching the stream, which serve_afc relies on for packets without a payload.
asio::awaitable<bool> peer_read_exact(handlet::DeviceStream& s, std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        auto r = co_await s.read(handlet::MutableByteSpan(out + got, n - got));
        // A zero-byte read counts as the end of the stream; without that check the loop would
        // never finish. Bytes read before a failure stay in out.
        if (!r || *r == 0) co_return false;
        got += *r;
    }
    co_return true;
}

asio::awaitable<bool> peer_write_all(handlet::DeviceStream& s, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto r = co_await s.write(handlet::ByteSpan(bytes.data() + done, bytes.size() - done));
        if (!r || *r == 0) co_return false;
        done += *r;
    }
    co_return true;
}

using handlet::AfcOpcode;

namespace {

// Reads a little-endian number from its highest byte down, so 28 00 00 00 00 00 00 00 (hex) gives
// 40. With fewer than eight bytes at the offset it returns 0 instead of reading past the end.
std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t offset) {
    std::uint64_t v = 0;
    if (b.size() < offset + 8) return v;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[offset + static_cast<std::size_t>(i)];
    return v;
}

std::vector<std::uint8_t> u64_bytes(std::uint64_t v) {
    std::vector<std::uint8_t> out;
    handlet::append_afc_u64(out, v);
    return out;
}

// Gives "Documents/a" for "Documents/a/b", and an empty string for a name without a slash.
std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string{} : path.substr(0, slash);
}

void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The header length counts the fixed header too: 8 bytes of header payload and 12 of payload give
// 48 and 60.
std::vector<std::uint8_t> raw_packet(std::uint64_t operation, std::uint64_t packet_num,
                                     const std::vector<std::uint8_t>& header_payload,
                                     const std::vector<std::uint8_t>& payload) {
    handlet::AfcPacket p;
    p.header.header_payload_len = handlet::kAfcHeaderSize + header_payload.size();
    p.header.entire_len = p.header.header_payload_len + payload.size();
    p.header.packet_num = packet_num;
    p.header.operation = operation;
    p.header_payload = header_payload;
    p.payload = payload;
    return handlet::encode_afc_packet(p);
}

std::vector<std::uint8_t> status_packet(std::uint64_t code, std::uint64_t packet_num) {
    return raw_packet(1, packet_num, u64_bytes(code));
}

FakeAfcService::FakeAfcService() {
    tree["Documents"] = FakeNode{true, {}};
    vend_reply.insert("Status", handlet::PlistValue("Complete"));
}

// Replaces any node already at the path and does not check the parent, which must be added
// separately before ReadDir can list the file.
void FakeAfcService::add_file(const std::string& path, std::vector<std::uint8_t> data) {
    tree[path] = FakeNode{false, std::move(data)};
}

void FakeAfcService::add_dir(const std::string& path) { tree[path] = FakeNode{true, {}}; }

std::size_t FakeAfcService::count(AfcOpcode op) const {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [op](const RecordedRequest& r) { return r.op() == op; }));
}

// Carries out one request on the tree and echoes its packet number in the reply. path takes the
// whole header payload as text, so it is meaningful only for operations that send nothing but a
// path there; the others decode the payload themselves.
std::vector<std::uint8_t> FakeAfcService::answer(const RecordedRequest& r) {
    const std::uint64_t num = r.header.packet_num;
    const std::string path = r.header_text();
    switch (r.op()) {
    case AfcOpcode::ReadDir: {
        auto it = tree.find(path);
        if (it == tree.end()) return status_packet(8, num);
        if (!it->second.is_dir) return status_packet(7, num);
        std::vector<std::uint8_t> names;
        append_text(names, ".");
        append_text(names, "..");
        // Keys are full paths, so comparing parents picks out direct children only, and the map's
        // order sorts them. For Documents, the key Documents/controllers is cut after 10
        // characters and yields controllers.
        for (const auto& [p, node] : tree)
            if (parent_of(p) == path) append_text(names, p.substr(path.size() + 1));
        return raw_packet(2, num, {}, names);
    }
    case AfcOpcode::MakeDir: {
        if (tree.count(path)) return status_packet(16, num);
        if (!tree.count(parent_of(path))) return status_packet(8, num);
        add_dir(path);
        return status_packet(0, num);
    }
    case AfcOpcode::RemovePath: {
        auto it = tree.find(path);
        if (it == tree.end()) return status_packet(8, num);
        // A folder with a direct child is refused, so a removal leaves no child without its
        // parent.
        for (const auto& [p, node] : tree)
            if (parent_of(p) == path) return status_packet(33, num);
        tree.erase(it);
        return status_packet(0, num);
    }
    case AfcOpcode::RenamePath: {
        auto& hp = r.header_payload;
        // The payload holds two zero-terminated paths, old then new. The last terminator may be
        // absent, and with no zero at all the new path is empty.
        auto zero = std::find(hp.begin(), hp.end(), 0);
        std::string from(hp.begin(), zero);
        std::string to = zero == hp.end() ? std::string{} : std::string(zero + 1, std::find(zero + 1, hp.end(), 0));
        auto it = tree.find(from);
        if (it == tree.end()) return status_packet(8, num);
        // The node is moved out first because erasing invalidates the iterator. A node already at
        // the new path is overwritten.
        FakeNode node = std::move(it->second);
        tree.erase(it);
        tree[to] = std::move(node);
        return status_packet(0, num);
    }
    case AfcOpcode::GetFileInfo: {
        auto it = tree.find(path);
        if (it == tree.end()) return status_packet(8, num);
        std::vector<std::uint8_t> info;
        append_text(info, "st_size");
        append_text(info, std::to_string(it->second.data.size()));
        append_text(info, "st_blocks");
        // Rounds up to 512-byte blocks: 513 bytes give 2, and no data gives 0.
        append_text(info, std::to_string((it->second.data.size() + 511) / 512));
        append_text(info, "st_nlink");
        append_text(info, "1");
        append_text(info, "st_ifmt");
        append_text(info, it->second.is_dir ? "S_IFDIR" : "S_IFREG");
        append_text(info, "st_mtime");
        append_text(info, "1700000000123456789");
        append_text(info, "st_birthtime");
        append_text(info, "1600000000000000000");
        return raw_packet(2, num, {}, info);
    }
    case AfcOpcode::FileOpen: {
        std::uint64_t mode = u64_at(r.header_payload, 0);
        // The path follows the 8-byte mode. The min keeps the start inside a shorter payload,
        // which then gives an empty path.
        std::string file(r.header_payload.begin() + std::min<std::size_t>(8, r.header_payload.size()),
                         r.header_payload.end());
        auto it = tree.find(file);
        if (mode == 1) {
            if (it == tree.end()) return status_packet(8, num);
            if (it->second.is_dir) return status_packet(9, num);
        } else {
            // Any mode other than 1 creates the file or empties an existing one, but needs the
            // parent to be present.
            if (!tree.count(parent_of(file))) return status_packet(8, num);
            tree[file] = FakeNode{false, {}};
        }
        // Numbers go up with each open and are not reused after a close. The path is stored, not
        // the node, so reads and writes look the file up again.
        std::uint64_t fd = next_fd_++;
        open_files[fd] = {file, 0};
        return raw_packet(14, num, u64_bytes(fd));
    }
    case AfcOpcode::FileTell: {
        auto it = open_files.find(u64_at(r.header_payload, 0));
        if (it == open_files.end()) return status_packet(7, num);
        return raw_packet(19, num, u64_bytes(it->second.second));
    }
    case AfcOpcode::Read: {
        auto it = open_files.find(u64_at(r.header_payload, 0));
        if (it == open_files.end()) return status_packet(7, num);
        const auto& data = tree[it->second.first].data;
        // A later open may have emptied the file, so the position is capped; otherwise data.size()
        // - pos would wrap around.
        std::uint64_t pos = std::min<std::uint64_t>(it->second.second, data.size());
        // With 10 bytes stored, position 4 and 100 asked for, 6 are sent and the position becomes
        // 10. The next read then gets an empty data packet, not an error status.
        std::uint64_t n = std::min<std::uint64_t>({u64_at(r.header_payload, 8), read_reply_limit, data.size() - pos});
        std::vector<std::uint8_t> chunk(data.begin() + static_cast<std::ptrdiff_t>(pos),
                                        data.begin() + static_cast<std::ptrdiff_t>(pos + n));
        it->second.second = pos + n;
        return raw_packet(2, num, {}, chunk);
    }
    case AfcOpcode::Write: {
        auto it = open_files.find(u64_at(r.header_payload, 0));
        if (it == open_files.end()) return status_packet(7, num);
        auto& data = tree[it->second.first].data;
        std::uint64_t pos = it->second.second;
        // Grows the file only when the write passes its end: 5 bytes at position 8 of a 10-byte
        // file make 13. A shorter write leaves the tail as it was.
        if (data.size() < pos + r.payload.size()) data.resize(pos + r.payload.size());
        std::copy(r.payload.begin(), r.payload.end(), data.begin() + static_cast<std::ptrdiff_t>(pos));
        it->second.second = pos + r.payload.size();
        return status_packet(0, num);
    }
    case AfcOpcode::FileClose: {
        if (!open_files.erase(u64_at(r.header_payload, 0))) return status_packet(7, num);
        return status_packet(0, num);
    }
    default:
        return status_packet(6, num);
    }
}

asio::awaitable<void> FakeAfcService::serve_afc(handlet::DeviceStream& stream) {
    for (;;) {
        std::vector<std::uint8_t> head(handlet::kAfcHeaderSize);
        if (!co_await peer_read_exact(stream, head.data(), head.size())) co_return;
        RecordedRequest r;
        r.header.magic = u64_at(head, 0);
        r.header.entire_len = u64_at(head, 8);
        r.header.header_payload_len = u64_at(head, 16);
        r.header.packet_num = u64_at(head, 24);
        r.header.operation = u64_at(head, 32);
        // Both subtractions below are unsigned and would wrap to huge sizes without this check.
        // Lengths of 60 and 48 leave 8 bytes of header payload and 12 of payload.
        if (r.header.header_payload_len < 40 || r.header.entire_len < r.header.header_payload_len) co_return;
        r.header_payload.resize(r.header.header_payload_len - 40);
        r.payload.resize(r.header.entire_len - r.header.header_payload_len);
        if (!co_await peer_read_exact(stream, r.header_payload.data(), r.header_payload.size())) co_return;
        if (!co_await peer_read_exact(stream, r.payload.data(), r.payload.size())) co_return;
        // Recorded before any reply is made, so requests also holds those that fail or are
        // overridden.
        requests.push_back(r);
        std::optional<std::vector<std::uint8_t>> reply;
        if (override_reply) reply = override_reply(requests.back());
        // An overridden request never reaches answer, so it leaves the tree and the open files
        // unchanged.
        if (!reply) reply = answer(requests.back());
        if (!co_await peer_write_all(stream, *reply)) co_return;
    }
}

asio::awaitable<std::optional<handlet::PlistDictionary>> read_frame(handlet::DeviceStream& s) {
    std::uint8_t len[4];
    if (!co_await peer_read_exact(s, len, 4)) co_return std::nullopt;
    // The length is big-endian, unlike the AFC numbers: 00 00 01 02 gives 258. Each byte is
    // widened before its shift.
    std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
    std::vector<std::uint8_t> body(n);
    if (!co_await peer_read_exact(s, body.data(), n)) co_return std::nullopt;
    auto value = handlet::parse_plist_value(handlet::ByteSpan(body));
    if (!value || !value->as_dict()) co_return std::nullopt;
    co_return *value->as_dict();
}

asio::awaitable<bool> write_frame(handlet::DeviceStream& s, const handlet::PlistDictionary& dict) {
    auto body = handlet::encode_plist_xml(handlet::PlistValue(dict));
    std::vector<std::uint8_t> frame(4 + body.size());
    // Shifts by 24, 16, 8 and 0 put the highest byte first, matching read_frame.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(body.size() >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), frame.begin() + 4);
    co_return co_await peer_write_all(s, frame);
}

asio::awaitable<void> FakeAfcService::serve_house_arrest(handlet::DeviceStream& stream) {
    auto request = co_await read_frame(stream);
    if (!request) co_return;
    vend_request = std::move(request);
    bool written = co_await write_frame(stream, vend_reply);
    // After an error reply the coroutine ends without reading any AFC packet.
    if (!written || vend_reply.contains("Error")) co_return;
    co_await serve_afc(stream);
}

asio::awaitable<void> FakeAfcService::serve_rsd_house_arrest(handlet::DeviceStream& stream) {
    auto request = co_await read_frame(stream);
    if (!request) co_return;
    checkin_request = std::move(request);
    handlet::PlistDictionary first;
    first.insert("Request", handlet::PlistValue("RSDCheckin"));
    handlet::PlistDictionary second;
    second.insert("Request", handlet::PlistValue("StartService"));
    // Both frames go out without waiting for an answer in between, and their order matters: the
    // check-in reply must come before the service start.
    if (!co_await write_frame(stream, first)) co_return;
    if (!co_await write_frame(stream, second)) co_return;
    co_await serve_house_arrest(stream);
}

}  // namespace afc_test
