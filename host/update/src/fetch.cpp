/*
 * Copies one named file of a feed, from the web through curl or from a local folder, into a text
 * or a file. Both routes push their bytes through a Sink, which enforces the size cap, watches the
 * stop flag and feeds the SHA-256 as the data passes. When the Sink refuses a piece it notes why,
 * and the route turns that note into an error after the transfer ends. Hashing a file already on
 * disk reuses the folder route with a Sink that stores nothing.
 */
#include "fetch.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

#include "paths.hpp"

namespace veltrani::update::detail {
namespace {

constexpr long kConnectTimeoutSecs = 30;
// A transfer slower than 1 byte a second for a minute has stalled.
constexpr long kStallSecs = 60;

struct Digest {
    // Must stay declared before ok, whose initialiser uses ctx; members are initialised in
    // declaration order.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;

    // A failure sticks: once ok is false later pieces are ignored and hex() reports it at the end.
    void update(const void* data, std::size_t n) {
        if (ok) ok = EVP_DigestUpdate(ctx.get(), data, n) == 1;
    }
    // Finishes the digest, so call it once, after the last update. A failure gives an empty text,
    // which cannot equal a real digest. Each byte becomes two digits, high half first: 0xa7 gives
    // "a7".
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return {};
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out += kHex[md[i] >> 4];
            out += kHex[md[i] & 15];
        }
        return out;
    }
};

// Where fetched bytes go: a text or a file, hashed on the way, with a cap.
struct Sink {
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;
    // These three flags keep the reason for a refusal, because a curl callback can only report
    // that it failed, not why.
    bool too_large = false;
    bool write_failed = false;
    bool stopped = false;
    // Borrowed from the caller, as is file. With both null the bytes are only counted and hashed.
    std::string* text = nullptr;
    std::ofstream* file = nullptr;
    const std::atomic<bool>* stop = nullptr;
    Digest digest;

    // Latches the answer in stopped, so the error reported afterwards stays the same. Relaxed
    // order is enough because no other data is read on the strength of the flag.
    bool stop_requested() {
        if (stop && stop->load(std::memory_order_relaxed)) stopped = true;
        return stopped;
    }

    // Takes the whole piece or returns false with one of the flags set, which must end the
    // transfer.
    bool take(const char* data, std::size_t n) {
        if (stop_requested()) return false;
        // Checked before anything is stored, so the output never passes the cap: with a cap of 100
        // and 90 received, a piece of 10 is taken and one of 11 is refused whole.
        if (received + n > max_bytes) {
            too_large = true;
            return false;
        }
        received += n;
        digest.update(data, n);
        if (text) text->append(data, n);
        if (file) {
            file->write(data, static_cast<std::streamsize>(n));
            if (!*file) {
                write_failed = true;
                return false;
            }
        }
        return true;
    }
};

// Any return other than the size handed in makes curl abort, so 0 signals a refusal.
std::size_t on_curl_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    return sink->take(data, n) ? n : 0;
}

// Called by curl many times a second, also while it resolves and connects.
int on_curl_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return aborts the transfer, which lets a stop take effect even while no data
    // arrives.
    return static_cast<Sink*>(user)->stop_requested() ? 1 : 0;
}

UpdateError stopped_error() { return UpdateError::make(UpdateErrorKind::Stopped, "the update was stopped"); }

// The base must not be empty, as back() needs a character.
std::string join_url(const std::string& base, const std::string& name) {
    return base.back() == '/' ? base + name : base + "/" + name;
}

bool is_loopback_http(const std::string& url) {
    // check_feed_url accepted the address, so plain http means a loopback host.
    return url.rfind("http://", 0) == 0;
}

Result<void, UpdateError> curl_fetch(const std::string& feed_url, const std::string& name, Sink& sink,
                                     long total_timeout_secs, const std::string& user_agent) {
    if (sink.stop_requested()) return err(stopped_error());
    auto checked = check_feed_url(feed_url);
    if (!checked) return err(checked.error());
    const std::string url = join_url(*checked, name);
    // The global set-up must run once per process, even when several threads fetch at the same
    // time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return err(UpdateError::make(UpdateErrorKind::Network, "could not start a download"));
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    const bool loopback = is_loopback_http(*checked);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, loopback ? "http,https" : "https");
    // A redirect may lead anywhere, so it must be https whatever the feed is.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Requests to this machine bypass a proxy set in the environment, which would look for
    // localhost on its own side.
    if (loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Turns an HTTP status of 400 or above into an error; otherwise the server's error page would
    // be stored as the file.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSecs);
    // 0 means no overall limit; the stall limit above still ends a dead transfer.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, total_timeout_secs);
    // Refuses early when the server announces too large a size; the Sink's own cap covers a size
    // that is not announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max_bytes));
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_curl_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_curl_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
#ifdef _WIN32
    // The system's certificate store, as on every other program of the PC.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    const CURLcode rc = curl_easy_perform(h);
    // The Sink's flags come before rc: an abort by a callback also gives an error code, and would
    // otherwise be reported as a network failure.
    if (sink.stopped) return err(stopped_error());
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return err(UpdateError::make(UpdateErrorKind::Verification, "the update feed sent more than expected for " + name));
    }
    if (sink.write_failed) return err(UpdateError::make(UpdateErrorKind::Io, "could not save " + name));
    if (rc != CURLE_OK) {
        const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return err(UpdateError::make(UpdateErrorKind::Network, "could not download " + name + ": " + why));
    }
    return {};
}

Result<void, UpdateError> folder_fetch(const std::filesystem::path& folder, const std::string& name, Sink& sink) {
    const std::filesystem::path path = folder / utf8_path(name);
    std::error_code ec;
    // A missing file counts as Network, so a folder feed fails in the same way as a web feed that
    // lacks the file.
    if (!std::filesystem::is_regular_file(path, ec)) {
        return err(UpdateError::make(UpdateErrorKind::Network, "the update folder has no " + name));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(UpdateError::make(UpdateErrorKind::Io, "could not open " + path_utf8(path)));
    char buf[64 * 1024];
    while (in) {
        in.read(buf, sizeof buf);
        const auto n = static_cast<std::size_t>(in.gcount());
        // A short last read still delivers its bytes: 100000 bytes come as 65536 and then 34464. A
        // file of exactly 65536 bytes needs a second read, which returns 0 and ends the loop here.
        if (n == 0) break;
        if (!sink.take(buf, n)) {
            if (sink.stopped) return err(stopped_error());
            if (sink.too_large) {
                return err(UpdateError::make(UpdateErrorKind::Verification, "the update folder holds more than expected for " + name));
            }
            return err(UpdateError::make(UpdateErrorKind::Io, "could not save " + name));
        }
    }
    if (in.bad()) return err(UpdateError::make(UpdateErrorKind::Io, "could not read " + path_utf8(path)));
    return {};
}

Result<void, UpdateError> fetch(const Feed& feed, const std::string& name, Sink& sink, long timeout_secs,
                                const FetchContext& context) {
    sink.stop = context.stop;
    if (const auto* web = std::get_if<WebFeed>(&feed))
        return curl_fetch(web->url, name, sink, timeout_secs, context.user_agent);
    return folder_fetch(std::get<FolderFeed>(feed).folder, name, sink);
}

}  // namespace

Result<std::string, UpdateError> fetch_text(const Feed& feed, const std::string& name, std::size_t max_bytes,
                                            const FetchContext& context) {
    std::string text;
    Sink sink;
    sink.max_bytes = max_bytes;
    sink.text = &text;
    // The limit of 120 seconds holds for the whole transfer and applies to web feeds only.
    VELTRANI_TRY(fetch(feed, name, sink, 120, context));
    return text;
}

Result<Fetched, UpdateError> fetch_to_file(const Feed& feed, const std::string& name,
                                           const std::filesystem::path& dest, std::uint64_t max_bytes,
                                           const FetchContext& context) {
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) return err(UpdateError::make(UpdateErrorKind::Io, "could not create " + path_utf8(dest)));
    Sink sink;
    sink.max_bytes = max_bytes;
    sink.file = &out;
    // No overall time limit, since a large package on a slow line may take long.
    auto fetched = fetch(feed, name, sink, 0, context);
    // Closing flushes the buffer, so the check of out below also catches a late write error, and
    // the caller can then rename or delete the file. After a failure the partial file stays at
    // dest for the caller to remove.
    out.close();
    if (!fetched) return err(std::move(fetched).error());
    if (!out) return err(UpdateError::make(UpdateErrorKind::Io, "could not write " + path_utf8(dest)));
    return Fetched{sink.received, sink.digest.hex()};
}

Result<Fetched, UpdateError> hash_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    Sink sink;
    sink.max_bytes = max_bytes;
    // Goes straight to folder_fetch, so no stop flag is set and hashing runs to its end. A file
    // longer than max_bytes is an error, not a digest of its first part.
    VELTRANI_TRY(folder_fetch(path.parent_path(), path_utf8(path.filename()), sink));
    return Fetched{sink.received, sink.digest.hex()};
}

}  // namespace veltrani::update::detail
