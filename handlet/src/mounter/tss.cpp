/*
 * Builds a signing request from device identifiers, a nonce and a build manifest, posts it over
 * HTTP and extracts the ticket from the answer. A request grows in two stages: the first stores
 * the board and chip numbers in a draft, the second uses them to pick the matching build identity
 * and add its trusted items. The transfer blocks, so it runs on a pool thread while the coroutine
 * waits; the two share the request body and an atomic flag that tells the transfer to stop. The
 * reply is made valid UTF-8, checked for success and parsed before the ticket is taken.
 */
#include "handlet/mounter/tss.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "handlet/plist/codec.hpp"
#include "handlet/plist/format.hpp"
#include "veltrani/async/blocking.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/fatal.hpp"

namespace handlet {

using veltrani::err;

namespace {

constexpr std::string_view kTssTarget = "handlet::tss";
constexpr std::string_view kMounterTarget = "handlet::services::mobile_image_mounter";

std::string fresh_uuid() {
    std::uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        // The request is ours to build; without randomness it cannot be.
        veltrani::platform::fatal("failed to get random bytes");
    }
    // These two lines set the version 4 and variant bits of a random UUID and keep the other bits.
    // For example, 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits
        // and 4 dashes, the 36 characters reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

// One line for standard output: the pretty form with its line breaks and
// indentation folded into single blanks.
std::string one_line(const PlistValue& value) {
    const std::string pretty = format_plist_value(value);
    std::string out;
    out.reserve(pretty.size());
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        if (pretty[i] == '\n' || pretty[i] == '\r') {
            // The blanks after a break are swallowed together with further newlines, so "a\n\n\tb"
            // becomes "a b". A "\r\n" pair also yields one blank, since the '\n' is skipped after
            // the '\r'. Blanks inside a line are kept.
            while (i + 1 < pretty.size() && (pretty[i + 1] == ' ' || pretty[i + 1] == '\t' || pretty[i + 1] == '\n'))
                ++i;
            out.push_back(' ');
        } else {
            out.push_back(pretty[i]);
        }
    }
    return out;
}

// Copies well-formed UTF-8 unchanged and puts U+FFFD in place of each malformed part, so the
// result is valid UTF-8 for any input. For example, the bytes E2 82 41 give one replacement and
// then "A": 82 fits as a second byte, 41 does not fit as a third.
std::string utf8_lossy(ByteSpan bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // These bounds apply to the second byte only. The narrower ones rule out overlong forms
        // after E0 and F0, surrogates after ED and values above U+10FFFF after F4.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) { need = 2; lo = 0xA0; }
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
        else if (b == 0xED) { need = 2; hi = 0x9F; }
        else if (b == 0xF0) { need = 3; lo = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) { need = 3; hi = 0x8F; }
        // Stray continuation bytes and the lead bytes C0, C1 and F5 to FF end up here, as none of
        // them can start a sequence.
        if (need == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            const std::uint8_t lower = k == 0 ? lo : 0x80;
            const std::uint8_t upper = k == 0 ? hi : 0xBF;
            // The length test comes first, so a sequence cut off at the end of the input is never
            // read past its last byte.
            if (j >= n || bytes[j] < lower || bytes[j] > upper) {
                ok = false;
                break;
            }
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
        } else {
            // The maximal invalid prefix becomes one replacement; the byte
            // that broke it starts over.
            out.append(kReplacement);
        }
        // The scan position j starts at i + 1, so each round moves forward by at least one byte,
        // even when the second byte is already wrong.
        i = j;
    }
    return out;
}

// Removes every leading copy, so "0x0x1A" loses both prefixes. The prefix must not be empty: an
// empty one matches forever without shortening the text. The result is a view into the caller's
// text.
std::string_view strip_leading_repeated(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

// Condition keys of the restore-request rules and the parameter each reads.
const char* rule_parameter_for(std::string_view condition) {
    if (condition == "ApRawProductionMode" || condition == "ApCurrentProductionMode") return "ApProductionMode";
    if (condition == "ApRawSecurityMode") return "ApSecurityMode";
    if (condition == "ApRequiresImage4") return "ApSupportsImg4";
    // tss_rule_parameters sets neither DemotionPolicy nor ApInRomDFU. With those parameters a rule
    // on this or the next condition fails quietly, whereas an unknown condition fails with a
    // warning.
    if (condition == "ApDemotionPolicyOverride") return "DemotionPolicy";
    if (condition == "ApInRomDFU") return "ApInRomDFU";
    return nullptr;
}

// Separates two failures: an absent key or a value that is not an integer gives missing_text, and
// an integer with no unsigned form, such as -1, gives range_text. Numeric text like "12" counts as
// missing.
DeviceResult<std::uint64_t> identifier_number(const PlistDictionary& ids, std::string_view key,
                                              std::string_view missing_text, std::string_view range_text) {
    const PlistValue* v = ids.get(key);
    const auto n = v ? v->as_integer() : std::nullopt;
    if (!n) return err(DeviceError::unexpected_response(std::string(missing_text)));
    const auto u = n->as_unsigned();
    if (!u) return err(DeviceError::unexpected_response(std::string(range_text)));
    return *u;
}

// The libcurl library is initialised once per process, before any thread
// makes a handle.
void ensure_curl_global() {
    // Concurrent first callers wait inside call_once until the initialisation has run, so none of
    // them can go on to create a handle too early.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State for the two libcurl callbacks, which run inside curl_easy_perform on the transfer's own
// thread. Only the flag is touched from another thread, which is why it alone is atomic, and it is
// shared because either side may finish first.
struct Transfer {
    std::string body;
    bool too_large = false;
    std::shared_ptr<std::atomic<bool>> abandoned;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Comparing with the room left avoids adding two sizes that could overflow. The subtraction
    // cannot wrap, because the body never grows beyond the limit.
    if (n > kMaxTssReplySize - t->body.size()) {
        t->too_large = true;
        return 0;  // aborts the transfer with a write error
    }
    t->body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A non-zero return makes libcurl abort the transfer. Relaxed order is enough, as the flag
    // announces nothing but itself.
    return t->abandoned->load(std::memory_order_relaxed) ? 1 : 0;
}

// Owns both libcurl objects, so each early return in post_tss_body releases them. The header list
// has to live until the transfer is over, which holds because both are freed together at the end.
// Keep it a single local object: a copy would free the same pointers again.
struct CurlHandle {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        if (headers) curl_slist_free_all(headers);
        if (easy) curl_easy_cleanup(easy);
    }
};

// One POST with a fresh handle and default settings (the proxy variables of
// the environment included). Runs on a blocking-pool thread.
DeviceResult<std::string> post_tss_body(const std::vector<std::uint8_t>& body,
                                        std::shared_ptr<std::atomic<bool>> abandoned) {
    ensure_curl_global();
    CurlHandle h;
    if (!h.easy) return err(DeviceError::http_client("could not create an HTTP client"));
    for (const char* line : {"Cache-Control: no-cache", "Content-type: text/xml; charset=\"utf-8\"",
                             "User-Agent: InetURL/1.0",
                             // The signing service answers at once; waiting for
                             // "100 Continue" would only delay big requests.
                             "Expect:"}) {
        // The result goes to a separate pointer first: on failure curl_slist_append returns null,
        // and storing that directly would lose the list built so far.
        curl_slist* next = curl_slist_append(h.headers, line);
        if (!next) return err(DeviceError::http_client("out of memory building the request"));
        h.headers = next;
    }
    Transfer transfer;
    transfer.abandoned = std::move(abandoned);
    const std::string url(kTssUrl);
    curl_easy_setopt(h.easy, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which matters because the transfer runs
    // on one thread of a multithreaded process.
    curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
#ifdef _WIN32
    // No CA bundle ships with the program: the server is checked against
    // the system's certificate store.
    curl_easy_setopt(h.easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    curl_easy_setopt(h.easy, CURLOPT_POST, 1L);
    // libcurl does not copy this data, so the body must stay unchanged until curl_easy_perform
    // returns. The explicit size below is needed too: without it libcurl would measure the body as
    // a zero-terminated string.
    curl_easy_setopt(h.easy, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(h.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h.easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h.easy, CURLOPT_XFERINFODATA, &transfer);
    // Progress reporting is off by default in libcurl; unless it is turned on, on_progress is
    // never called and an abandoned transfer would run on.
    curl_easy_setopt(h.easy, CURLOPT_NOPROGRESS, 0L);
    const CURLcode rc = curl_easy_perform(h.easy);
    // Tested before the result code, because the abort from on_body would otherwise surface as a
    // general write error that hides the reason.
    if (transfer.too_large) {
        return err(DeviceError::http_client("TSS response larger than " + std::to_string(kMaxTssReplySize) +
                                            " bytes"));
    }
    // CURLE_OK says that the transfer completed, whatever the HTTP status was; parse_tss_response
    // judges the reply by its text.
    if (rc != CURLE_OK) return err(DeviceError::http_client(curl_easy_strerror(rc)));
    return std::move(transfer.body);
}

// Tells a running transfer that nobody waits for it any more.
class AbandonOnExit {
public:
    explicit AbandonOnExit(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    AbandonOnExit(const AbandonOnExit&) = delete;
    AbandonOnExit& operator=(const AbandonOnExit&) = delete;
    // Runs when the coroutine ends normally and also when its frame is destroyed while suspended.
    // In the first case the transfer is already over and the store has no effect.
    ~AbandonOnExit() { flag_->store(true, std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace

TssRequest new_tss_request() {
    TssRequest r;
    r.insert("@HostPlatformInfo", "mac");
    r.insert("@VersionInfo", "libauthinstall-1033.0.2");
    // A new identifier is drawn for each request, so two requests built from equal input still
    // differ here.
    r.insert("@UUID", fresh_uuid());
    return r;
}

// The values by which the rules are judged. The two mode entries match what complete_tss_request
// writes into the request itself, so a change on one side needs the same change on the other.
PlistDictionary tss_rule_parameters() {
    PlistDictionary p;
    p.insert("ApProductionMode", true);
    p.insert("ApSecurityMode", true);
    p.insert("ApSupportsImg4", true);
    return p;
}

// Rules apply in order and later ones overwrite earlier ones. A rule acts only if all its
// conditions hold; an empty condition dictionary holds. With ApProductionMode true, a rule with
// the condition ApRawProductionMode = true and the actions A = true, B = 255 sets A and leaves B
// as it was. Malformed rules are skipped with a warning and do not stop the rest.
void apply_restore_request_rules(PlistDictionary& entry, const PlistDictionary& parameters, const PlistArray& rules) {
    for (const PlistValue& rule_value : rules) {
        const PlistDictionary* rule = rule_value.as_dict();
        if (!rule) {
            veltrani::log::warn(kTssTarget, "Rule wasn't a dictionary");
            continue;
        }
        const PlistDictionary* conditions = rule->get_dict("Conditions");
        if (!conditions) {
            veltrani::log::warn(kTssTarget, "Conditions doesn't exist or wasn't a dictionary!");
            continue;
        }
        bool holds = true;
        for (const PlistEntry& c : *conditions) {
            const char* parameter = rule_parameter_for(c.key);
            if (!parameter) {
                veltrani::log::warn(kTssTarget, "Unhandled key " + c.key);
                holds = false;
                break;
            }
            const PlistValue* have = parameters.get(parameter);
            // A parameter that is not set counts as a mismatch, not as a false value, so even a
            // condition asking for false fails.
            if (!have || !compare_plist_values(*have, c.value)) {
                holds = false;
                break;
            }
        }
        if (!holds) continue;
        const PlistDictionary* actions = rule->get_dict("Actions");
        if (!actions) {
            veltrani::log::warn(kTssTarget, "Actions doesn't exist or wasn't a dictionary!");
            continue;
        }
        for (const PlistEntry& a : *actions) {
            const auto n = a.value.as_integer();
            // An action with the integer 255 changes nothing: a value already in the entry stays,
            // and an absent key remains absent.
            if (n && *n == PlistInteger::from_unsigned(255)) continue;
            // The old value is removed first, so the insertion always meets an entry without that
            // key.
            remove_plist_key(entry, a.key);
            entry.insert(a.key, a.value);
        }
    }
}

// Reads hexadecimal whether or not a prefix is present, so "0x10" and "10" both give 16. One plus
// sign is accepted after the prefix. Text with no digits, such as "0x", and any other character
// give no value; that includes an upper-case "0X" prefix.
std::optional<std::uint64_t> parse_board_number(std::string_view text) {
    text = strip_leading_repeated(text, "0x");
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        unsigned digit;
        if (ch >= '0' && ch <= '9') digit = static_cast<unsigned>(ch - '0');
        else if (ch >= 'a' && ch <= 'f') digit = static_cast<unsigned>(ch - 'a' + 10);
        else if (ch >= 'A' && ch <= 'F') digit = static_cast<unsigned>(ch - 'A' + 10);
        else return std::nullopt;
        // Shifting by four bits would drop the top digit if the value were already above
        // UINT64_MAX / 16. Sixteen F digits still pass, a seventeenth is refused, and leading
        // zeros cost nothing.
        if (value > (UINT64_MAX >> 4)) return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

// Returns a copy of the first identity whose board and chip both match, so list order decides
// between duplicates. Identities with absent or unreadable numbers are passed over. A manifest
// without the list and one without a match give the same error.
DeviceResult<PlistDictionary> choose_build_identity(const PlistDictionary& build_manifest, std::uint64_t board_id,
                                                    std::uint64_t chip_id) {
    const PlistArray* identities = build_manifest.get_array("BuildIdentities");
    if (!identities) return err(DeviceError::bad_build_manifest());
    for (const PlistValue& candidate : *identities) {
        const PlistDictionary* identity = candidate.as_dict();
        if (!identity) {
            veltrani::log::debug(kMounterTarget, "build identity wasn't a dictionary");
            continue;
        }
        const std::string* board_text = identity->get_string("ApBoardID");
        if (!board_text) {
            veltrani::log::debug(kMounterTarget, "Build identity contained no ApBoardID");
            continue;
        }
        const auto board = parse_board_number(*board_text);
        if (!board) {
            veltrani::log::debug(kMounterTarget, "Could not parse " + *board_text + " as usize");
            continue;
        }
        // The chip is looked at only after the board matches, so a faulty ApChipID in an identity
        // for another board is not even logged.
        if (*board != board_id) continue;
        const std::string* chip_text = identity->get_string("ApChipID");
        if (!chip_text) {
            veltrani::log::debug(kMounterTarget, "Build identity contained no ApChipID");
            continue;
        }
        const auto chip = parse_board_number(*chip_text);
        if (!chip) {
            veltrani::log::debug(kMounterTarget, "Could not parse " + *chip_text + " as usize");
            continue;
        }
        if (*chip != chip_id) continue;
        return clone_plist_dictionary(*identity);
    }
    return err(DeviceError::bad_build_manifest());
}

DeviceResult<TssDraft> start_tss_request(const PlistDictionary& identifiers, std::uint64_t unique_chip_id) {
    TssDraft draft{new_tss_request(), 0, 0};
    for (const PlistEntry& e : identifiers) {
        // The comma is part of the test: a key such as "Ap,Name" is copied from the device's
        // answer, while "ApName" is not.
        if (e.key.starts_with("Ap,")) draft.request.insert(e.key, e.value);
    }
    VELTRANI_TRY_ASSIGN(auto board, identifier_number(identifiers, "BoardId",
                                                      "missing BoardId in personalization identifiers",
                                                      "BoardId is not an unsigned integer"));
    VELTRANI_TRY_ASSIGN(auto chip, identifier_number(identifiers, "ChipID",
                                                     "missing ChipID in personalization identifiers",
                                                     "ChipID is not an unsigned integer"));
    // The numbers are kept in the draft as well as in the request, because complete_tss_request
    // needs them to choose the build identity.
    draft.board_id = board;
    draft.chip_id = chip;
    draft.request.insert("@ApImg4Ticket", true);
    draft.request.insert("@BBTicket", true);
    draft.request.insert("ApBoardID", draft.board_id);
    draft.request.insert("ApChipID", draft.chip_id);
    draft.request.insert("ApECID", unique_chip_id);
    return draft;
}

// Works on a draft from start_tss_request and changes it in place. On an error the draft is left
// partly filled and should be discarded, as the fixed fields are written before the manifest is
// examined.
DeviceResult<void> complete_tss_request(TssDraft& draft, ByteSpan nonce, const PlistDictionary& build_manifest) {
    TssRequest& request = draft.request;
    request.insert("ApNonce", PlistValue::data(nonce));
    request.insert("ApProductionMode", true);
    request.insert("ApSecurityDomain", 1);
    request.insert("ApSecurityMode", true);
    request.insert("SepNonce", PlistData(20, 0));
    request.insert("UID_MODE", false);

    VELTRANI_TRY_ASSIGN(auto identity, choose_build_identity(build_manifest, draft.board_id, draft.chip_id));
    const PlistDictionary* manifest = identity.get_dict("Manifest");
    if (!manifest) return err(DeviceError::bad_build_manifest());
    const PlistDictionary parameters = tss_rule_parameters();

    // The rules come from the LoadableTrustCache item alone but are applied to every accepted
    // item. The pointer refers into the local identity, which therefore has to outlive the loop.
    // When the rules are absent, items are added without any adjustment.
    const PlistArray* rules = nullptr;
    if (const PlistDictionary* ltc = manifest->get_dict("LoadableTrustCache")) {
        if (const PlistDictionary* info = ltc->get_dict("Info")) rules = info->get_array("RestoreRequestRules");
    }

    for (const PlistEntry& item : *manifest) {
        const std::string line = item.key + ", " + one_line(item.value) + "\n";
        // Each manifest item is printed, including those skipped below. Writing by length keeps
        // the line whole even if it contains a zero byte.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);

        const PlistDictionary* fields = item.value.as_dict();
        if (!fields) {
            veltrani::log::debug(kMounterTarget, "Manifest item wasn't a dictionary");
            continue;
        }
        // Info decides whether an item takes part, yet it is not sent: it is removed from the copy
        // further down.
        if (!fields->contains("Info")) {
            veltrani::log::debug(kMounterTarget, "Manifest item didn't contain info");
            continue;
        }
        const auto trusted = fields->get_bool("Trusted");
        if (!trusted) {
            veltrani::log::debug(kMounterTarget, "Info didn't contain trusted bool");
            continue;
        }
        if (!*trusted) {
            veltrani::log::debug(kMounterTarget, "Info item isn't trusted");
            continue;
        }
        PlistDictionary entry = clone_plist_dictionary(*fields);
        // Removal touches only the clone, so the rules, which live under Info in the original
        // identity, stay valid.
        remove_plist_key(entry, "Info");
        if (rules) apply_restore_request_rules(entry, parameters, *rules);
        // Comes after the rules, since one of them may supply a Digest. Only if there is still
        // none does the item get an empty one, so each item sent has the key.
        if (!entry.contains("Digest")) entry.insert("Digest", PlistData{});
        request.insert(item.key, std::move(entry));
    }
    return {};
}

// Joins both stages for a caller that already has the nonce. Where the nonce is fetched between
// them, the stages are called separately.
DeviceResult<TssRequest> build_tss_request(const PlistDictionary& identifiers, ByteSpan nonce,
                                           const PlistDictionary& build_manifest, std::uint64_t unique_chip_id) {
    VELTRANI_TRY_ASSIGN(auto draft, start_tss_request(identifiers, unique_chip_id));
    VELTRANI_TRY(complete_tss_request(draft, nonce, build_manifest));
    return std::move(draft.request);
}

// Expects text such as "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>": both prefixes are
// stripped, SUCCESS is checked, and what follows the separator is parsed. With another status, as
// in "STATUS=5&MESSAGE=...", nothing is stripped, so the SUCCESS test fails. Text between SUCCESS
// and the separator is ignored.
DeviceResult<PlistValue> parse_tss_response(std::string_view body) {
    std::string_view rest = strip_leading_repeated(body, "STATUS=0&");
    rest = strip_leading_repeated(rest, "MESSAGE=");
    if (!rest.starts_with("SUCCESS")) {
        veltrani::log::warn(kTssTarget, "TSS responded with non-success value");
        return err(DeviceError::unexpected_response("TSS server responded with non-success status"));
    }
    constexpr std::string_view kSeparator = "REQUEST_STRING=";
    const std::size_t first = rest.find(kSeparator);
    if (first == std::string_view::npos) {
        veltrani::log::warn(kTssTarget, "Response didn't contain a request string");
        return err(DeviceError::unexpected_response("TSS response missing REQUEST_STRING"));
    }
    std::string_view carried = rest.substr(first + kSeparator.size());
    const std::size_t next = carried.find(kSeparator);
    // A second separator ends the plist text, so only the part between the first two is parsed.
    if (next != std::string_view::npos) carried = carried.substr(0, next);
    auto value = parse_plist_value(carried);
    if (!value) return err(DeviceError::plist(std::move(value).error()));
    return std::move(value).value();
}

// Takes the reply by value and moves the ticket out of it, avoiding a copy. An absent ticket and
// one that is not binary data give the same error.
DeviceResult<PlistData> take_tss_ticket(PlistValue reply) {
    PlistDictionary* dict = reply.as_dict();
    if (!dict) {
        veltrani::log::warn(kTssTarget, "Apple returned a non-dictionary plist");
        return err(DeviceError::unexpected_response("TSS response is not a dictionary"));
    }
    auto ticket = dict->remove("ApImg4Ticket");
    PlistData* data = ticket ? ticket->as_data() : nullptr;
    if (!data) {
        veltrani::log::warn(kTssTarget, "TSS response didn't contain ApImg4Ticket data");
        return err(DeviceError::unexpected_response("missing ApImg4Ticket data in TSS response"));
    }
    return std::move(*data);
}

// Bridges the coroutine and the blocking transfer. If the caller stops waiting, the flag ends the
// transfer, and the job's own references keep its data alive until then.
asio::awaitable<DeviceResult<PlistValue>> send_tss_request(TssRequest request) {
    // The level is tested first so that the whole request is not formatted for a message nobody
    // will see. This must come before the request is moved into the encoder.
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTssTarget))
        veltrani::log::debug(kTssTarget, "Sending TSS request: " + format_plist_dictionary(request));
    auto body = std::make_shared<const std::vector<std::uint8_t>>(encode_plist_xml(PlistValue(std::move(request))));
    // Named locals only: temporaries in initialisers inside coroutines are
    // mishandled by some compilers.
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
    const AbandonOnExit guard(abandoned);
    // Both pointers are captured by value: the job may outlive this coroutine's frame, and a
    // reference into it would then dangle.
    auto job = [body, abandoned]() { return post_tss_body(*body, abandoned); };
    auto outcome = co_await veltrani::async::run_blocking(std::move(job));
    // Two layers of failure are unpacked here: the outer one means the job could not be run to its
    // end, the inner one is the error reported by post_tss_body.
    if (!outcome) co_return err(DeviceError::http_client(outcome.error().to_string()));
    DeviceResult<std::string> reply = std::move(outcome).value();
    if (!reply) co_return err(std::move(reply).error());
    const std::string& raw = reply.value();
    const std::string text = utf8_lossy(ByteSpan(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTssTarget))
        veltrani::log::debug(kTssTarget, "Apple responded with " + text);
    co_return parse_tss_response(text);
}

}  // namespace handlet
