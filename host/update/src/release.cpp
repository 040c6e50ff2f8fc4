/*
 * Turns the feed's JSON release list into checked Release values, writes and rereads a single
 * entry, and decides whether an entry carries the release key's signature. Reading and verifying
 * are separate steps: the parse functions check only the form of each field, so a Release they
 * return proves nothing until verify_release_signature has accepted it. The signature covers the
 * text built by signed_statement, which includes the package's SHA-256 digest, so an accepted
 * entry also fixes what the package bytes must be.
 */
#include "veltrani/update/release.hpp"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "veltrani/json/json.hpp"
#include "veltrani/update/version.hpp"

namespace veltrani::update {
namespace {

// `message` continues the fixed opening, so callers pass the rest of a sentence, such as "has no
// ... array".
UpdateError feed_error(std::string message) {
    return UpdateError::make(UpdateErrorKind::Feed, "the update feed's release list " + std::move(message));
}

// Gives -1 for anything else; callers must test for that before shifting the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits make one byte, the high one first: "a7" gives 10 << 4 | 7 = 167. Empty text gives an
// empty vector, not a failure, so callers check the size they need.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// Upper case is refused, unlike in hex_digit, so that a digest or signature has just one spelling.
// The digest goes into the signed text as it stands.
bool is_lower_hex(std::string_view s, std::size_t size) {
    if (s.size() != size) return false;
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A plain file name: it becomes a path in the staging folder and part of the
// feed's address.
bool is_plain_file_name(std::string_view name) {
    // Refusing a leading dot also rules out "." and "..". With no slash, backslash or colon among
    // the allowed characters, the name cannot point outside its folder.
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_target_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    }
    return true;
}

// Checks the fields in turn and stops at the first bad one. The version comes first because the
// later messages name the release by it.
Result<Release, UpdateError> release_from_value(const json::Value& v) {
    if (!v.is_object()) return err(feed_error("holds an entry that is not an object"));
    Release r;
    // False means a required field is missing or a value is not a string. An absent optional field
    // gives true and leaves `out` empty, but a JSON null is present and not a string, so it fails.
    const auto text = [&](std::string_view key, std::string& out, bool required) -> bool {
        const json::Value* f = v.find(key);
        if (f == nullptr) return !required;
        const std::string* s = f->as_string();
        if (s == nullptr) return false;
        out = *s;
        return true;
    };
    if (!text("version", r.version, true) || !Version::parse(r.version)) {
        return err(feed_error("holds an entry without a valid version"));
    }
    if (!text("target", r.target, true) || !is_target_name(r.target)) {
        return err(feed_error("holds release " + r.version + " without a valid target"));
    }
    if (!text("file", r.file, true) || !is_plain_file_name(r.file)) {
        return err(feed_error("holds release " + r.version + " without a valid file name"));
    }
    const json::Value* size = v.find("size");
    // A missing size and one that does not read as an unsigned number both leave `n` empty. A size
    // of exactly kMaxPackageBytes still passes.
    const auto n = size ? size->as_u64() : std::nullopt;
    if (!n || *n == 0 || *n > kMaxPackageBytes) {
        return err(feed_error("holds release " + r.version + " without a valid size"));
    }
    r.size = *n;
    if (!text("sha256", r.sha256, true) || !is_lower_hex(r.sha256, 64)) {
        return err(feed_error("holds release " + r.version + " without a valid SHA-256 digest"));
    }
    // A missing signature is not malformed here; verification refuses it.
    if (!text("signature", r.signature, false) || (!r.signature.empty() && !is_lower_hex(r.signature, 128))) {
        return err(feed_error("holds release " + r.version + " with a malformed signature"));
    }
    return r;
}

}  // namespace

// One bad entry fails the whole list, so callers never get part of it. An empty array is valid and
// gives an empty vector; entries keep the feed's order.
Result<std::vector<Release>, UpdateError> parse_release_index(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return err(feed_error("is not valid JSON: " + parsed.error().to_string()));
    const json::Value* list = parsed->find("releases");
    if (list == nullptr || !list->is_array()) return err(feed_error("has no \"releases\" array"));
    std::vector<Release> out;
    for (const json::Value& item : *list->as_array()) {
        VELTRANI_TRY_ASSIGN(Release r, release_from_value(item));
        out.push_back(std::move(r));
    }
    return out;
}

// Writes the same keys that release_from_value reads, so parse_release_json can read the result
// back. An unsigned release gets an empty signature, which the reader accepts.
std::string write_release_json(const Release& r) {
    json::Writer w(json::Layout::Pretty);
    w.begin_object();
    w.key("version").value(r.version);
    w.key("target").value(r.target);
    w.key("file").value(r.file);
    w.key("size").value(r.size);
    w.key("sha256").value(r.sha256);
    w.key("signature").value(r.signature);
    w.end_object();
    return w.take();
}

Result<Release, UpdateError> parse_release_json(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return err(feed_error("entry is not valid JSON: " + parsed.error().to_string()));
    return release_from_value(*parsed);
}

// These exact bytes are what gets signed: changing a label, the order or a line break makes
// existing signatures fail. The field checks keep line breaks out of the values, so one value
// cannot pass for another line.
std::string signed_statement(const Release& r) {
    return "veltrani-gps-release\nversion:" + r.version + "\ntarget:" + r.target + "\nfile:" + r.file +
           "\nsize:" + std::to_string(r.size) + "\nsha256:" + r.sha256 + "\n";
}

Result<void, UpdateError> verify_release_signature(const Release& r, const PublicKey& key) {
    const auto refused = [&](std::string why) {
        return err(UpdateError::make(UpdateErrorKind::Verification, "release " + r.version + " " + std::move(why)));
    };
    if (r.signature.empty()) return refused("is not signed");
    const auto sig = decode_hex(r.signature);
    // An Ed25519 signature is 64 bytes. The length is checked again because a Release need not
    // come from the parser.
    if (!sig || sig->size() != 64) return refused("has a malformed signature");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
    if (!pkey) return refused("cannot be checked: the release key is not usable");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so OpenSSL wants no digest named here.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return refused("cannot be checked: the verifier did not start");
    }
    const std::string msg = signed_statement(r);
    // OpenSSL offers Ed25519 only as a one-shot call over the whole message, not in pieces.
    const int ok = EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                                    reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    // A mismatch gives 0 and other errors may give a negative number, so only 1 counts as success.
    if (ok != 1) return refused("is not signed with the release key");
    return {};
}

Result<PublicKey, UpdateError> parse_public_key(std::string_view hex) {
    const auto bytes = decode_hex(hex);
    if (!bytes || bytes->size() != 32) {
        return err(UpdateError::make(UpdateErrorKind::Config, "the release key is not 64 hex digits"));
    }
    PublicKey key{};
    // The copy has no bound of its own and relies on the 32 bytes checked above.
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// Fixed when the program is compiled. The x86-64 test must come before the plain _WIN32 one, which
// takes whatever Windows builds remain, such as ARM64.
std::string_view this_target() {
#if defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
    return "windows-x86_64";
#elif defined(_WIN32)
    return "windows-other";
#elif defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#else
    return "other";
#endif
}

}  // namespace veltrani::update
