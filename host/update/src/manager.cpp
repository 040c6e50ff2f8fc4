/*
 * Finds the newest suitable release, keeps its download in a staging folder named after the
 * version, and later swaps its files over the installed ones. Every step that hands out or uses a
 * release checks its signature, and the staged package is hashed again before it is offered or
 * applied, so nothing depends on an earlier run having checked it. Applying has two phases,
 * copying the new files beside the old and then renaming, with a list of swaps that lets a failure
 * be undone. The manager itself holds only its options; all progress lives on disk.
 */
#include "veltrani/update/manager.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "fetch.hpp"
#include "paths.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/update/package.hpp"
#include "veltrani/update/startup.hpp"
#include "veltrani/update/version.hpp"

namespace veltrani::update {
namespace {

namespace fs = std::filesystem;
using detail::path_utf8;
using detail::utf8_path;
using detail::with_suffix;

// Cap for reading a staged release.json, which holds a single release.
constexpr std::size_t kMaxStagedEntryBytes = 64 * 1024;
// The new copy sits in the same folder as the file it replaces, so putting it in place is a rename
// and not a second copy.
constexpr std::string_view kNewSuffix = ".veltrani-new";

UpdateError config_error(std::string message) { return UpdateError::make(UpdateErrorKind::Config, std::move(message)); }

// Changes ASCII letters only and keeps the length, so an offset found in the result also fits the
// original text.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_ipv4_loopback(std::string_view host) {
    int parts = 0;
    std::size_t i = 0;
    std::string first;
    // The <= lets a final dot show up as an empty part, so "127.0.0.1." is refused.
    while (i <= host.size()) {
        std::size_t end = host.find('.', i);
        if (end == std::string_view::npos) end = host.size();
        const std::string_view part = host.substr(i, end - i);
        // The length and digit tests come before std::stoi, which would throw on an empty or
        // non-numeric part.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        if (parts == 0) first = part;
        ++parts;
        i = end + 1;
    }
    return parts == 4 && first == "127";
}

// The stop pointer is borrowed from the options, so the context must not outlive them.
detail::FetchContext fetch_context(const ManagerOptions& o) {
    return detail::FetchContext{"veltrani-gps-updater/" + o.current_version, o.stop.get()};
}

fs::path version_dir(const ManagerOptions& o, const Release& r) { return o.staging_dir / utf8_path(r.version); }

// One replaced file of an apply, so that it can be undone.
struct Swap {
    fs::path target;
    fs::path fresh;  // the new copy beside it until it is renamed into place
    // The old file waits beside the target under kOldSuffix and can be moved back.
    bool had_old = false;
    // Set once the new file carries the target's name; until then the new copy is still at fresh.
    bool swapped = false;
};

// Walks the swaps backwards. A finished swap loses its new file and gets the old one back, if
// there was one; an unfinished one only loses its fresh copy. Errors are ignored so that the
// remaining files are still restored.
void undo(std::vector<Swap>& swaps) {
    std::error_code ec;
    for (auto it = swaps.rbegin(); it != swaps.rend(); ++it) {
        if (it->swapped) {
            fs::remove(it->target, ec);
            if (it->had_old) fs::rename(with_suffix(it->target, kOldSuffix), it->target, ec);
        } else {
            fs::remove(it->fresh, ec);
        }
    }
}

}  // namespace

Result<std::string, UpdateError> check_feed_url(std::string_view url) {
    const auto refused = [&](std::string why) {
        return err(config_error("the update feed address " + std::string(url) + " " + std::move(why)));
    };
    const std::string lower = ascii_lower(url);
    bool https = false;
    std::size_t rest = 0;
    if (lower.rfind("https://", 0) == 0) {
        https = true;
        rest = 8;
    } else if (lower.rfind("http://", 0) == 0) {
        rest = 7;
    } else {
        return refused("is not an https address");
    }
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return refused("holds spaces or control characters");
        // File names are appended to the address, so after a "?" or "#" they would no longer be
        // part of the path.
        if (c == '?' || c == '#') return refused("must not hold a query or fragment");
    }
    const std::size_t slash = url.find('/', rest);
    const std::string_view authority = url.substr(rest, slash == std::string_view::npos ? url.size() - rest : slash - rest);
    if (authority.find('@') != std::string_view::npos) return refused("must not hold a user name");
    std::string_view host;
    std::string_view port;
    // An IPv6 host stands in brackets because it holds colons itself: "[::1]:8080" gives host
    // "::1" and port "8080". Without brackets "::1" is cut at its first colon and refused for
    // having no host.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return refused("has a malformed host");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return refused("has a malformed host");
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return refused("has no host");
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) || port.size() > 5) {
        return refused("has a malformed port");
    }
    if (!https) {
        const std::string h = ascii_lower(host);
        if (h != "localhost" && h != "::1" && !is_ipv4_loopback(h)) {
            return refused("is not https; plain http is allowed only on this computer");
        }
    }
    // Only the scheme is lowered; the path keeps its case because a server may tell the two apart.
    std::string out = lower.substr(0, rest) + std::string(url.substr(rest));
    if (out.back() != '/') out += '/';
    return out;
}

// Establishes what the other methods rely on: the running version parses, so they dereference
// Version::parse without a test, and the folders and target are not empty. A web address is
// replaced by its checked form.
Result<UpdateManager, UpdateError> UpdateManager::open(ManagerOptions options) {
    if (auto* web = std::get_if<WebFeed>(&options.feed)) {
        VELTRANI_TRY_ASSIGN(web->url, check_feed_url(web->url));
    } else if (std::get<FolderFeed>(options.feed).folder.empty()) {
        return err(config_error("the update folder is not set"));
    }
    if (!Version::parse(options.current_version)) {
        return err(config_error("this build's version " + options.current_version + " is not a release version"));
    }
    if (options.staging_dir.empty() || options.install_dir.empty() || options.program.empty()) {
        return err(config_error("this build's folders are not known"));
    }
    if (options.target.empty()) return err(config_error("this build has no release target"));
    return UpdateManager(std::move(options));
}

Result<std::optional<Release>, UpdateError> UpdateManager::check_for_update() const {
    VELTRANI_TRY_ASSIGN(std::string text,
                        detail::fetch_text(options_.feed, std::string(kIndexName), kMaxIndexBytes, fetch_context(options_)));
    VELTRANI_TRY_ASSIGN(std::vector<Release> releases, parse_release_index(text));
    const Version current = *Version::parse(options_.current_version);
    std::optional<Release> best;
    std::optional<Version> best_version;
    for (Release& r : releases) {
        if (r.target != options_.target) continue;
        // Dereferenced without a test, so parse_release_index must have refused any version that
        // does not parse.
        const Version v = *Version::parse(r.version);
        // Keeps the highest version above the running one, the first entry winning a tie. With
        // 1.2.0 running, a list of 1.1.0, 1.3.0 and 1.2.5 leaves 1.3.0.
        if (v <= current || (best_version && v <= *best_version)) continue;
        best_version = v;
        best = std::move(r);
    }
    // Only the chosen release is verified. If its signature fails the whole check fails; there is
    // no fallback to an older entry.
    if (best) VELTRANI_TRY(verify_release_signature(*best, options_.public_key));
    return best;
}

// The signature goes first because it covers the size and digest that the file is then compared
// with. The size is also the read limit, so a longer file fails inside hash_file and a shorter one
// at the comparison.
Result<void, UpdateError> UpdateManager::check_staged(const Release& r) const {
    VELTRANI_TRY(verify_release_signature(r, options_.public_key));
    if (r.target != options_.target) {
        return err(UpdateError::make(UpdateErrorKind::Verification, "release " + r.version + " is for another system"));
    }
    VELTRANI_TRY_ASSIGN(detail::Fetched have, detail::hash_file(version_dir(options_, r) / utf8_path(r.file), r.size));
    if (have.size != r.size || have.sha256 != r.sha256) {
        return err(UpdateError::make(UpdateErrorKind::Verification,
                                     "the downloaded update " + r.version + " does not match its release"));
    }
    return {};
}

Result<Release, UpdateError> UpdateManager::download(const Release& r) const {
    // Comes before the version and file name are used to build paths, so an unsigned entry creates
    // nothing on disk.
    VELTRANI_TRY(verify_release_signature(r, options_.public_key));
    if (r.target != options_.target || !Version::parse(r.version)) {
        return err(UpdateError::make(UpdateErrorKind::Verification, "release " + r.version + " is for another system"));
    }
    const fs::path dir = version_dir(options_, r);
    if (auto made = platform::create_private_directories(dir); !made) {
        return err(UpdateError::make(UpdateErrorKind::Io, "could not create " + path_utf8(dir) + ": " + made.error().message));
    }
    const fs::path final_path = dir / utf8_path(r.file);
    // Any failure of the check, a missing file included, leads to a new download.
    if (!check_staged(r)) {
        // The bytes gather under another name, so an interrupted download never appears under the
        // package's real name.
        const fs::path part = with_suffix(final_path, ".part");
        auto got = detail::fetch_to_file(options_.feed, r.file, part, r.size, fetch_context(options_));
        if (!got || got->size != r.size || got->sha256 != r.sha256) {
            platform::remove_file_quietly(part);
            if (!got) return err(std::move(got).error());
            return err(UpdateError::make(UpdateErrorKind::Verification,
                                         "the downloaded update " + r.version + " does not match its release"));
        }
        if (auto moved = platform::rename_replace(part, final_path); !moved) {
            platform::remove_file_quietly(part);
            return err(UpdateError::make(UpdateErrorKind::Io, "could not keep the download: " + moved.error().message));
        }
    }
    // Written after the package is in place: downloaded_update needs this file, so a folder
    // without it is passed over.
    if (auto wrote = platform::write_file_atomically(dir / "release.json", write_release_json(r)); !wrote) {
        return err(UpdateError::make(UpdateErrorKind::Io, "could not keep the download: " + wrote.error().message));
    }
    // Only the newest download is kept.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(options_.staging_dir, ec)) {
        const std::string name = path_utf8(entry.path().filename());
        // Only folders whose names parse as versions go; the cleanup list and anything else in the
        // staging folder stays.
        if (name != r.version && entry.is_directory(ec) && Version::parse(name)) fs::remove_all(entry.path(), ec);
    }
    return r;
}

Result<std::optional<Release>, UpdateError> UpdateManager::downloaded_update() const {
    std::error_code ec;
    if (!fs::is_directory(options_.staging_dir, ec)) return std::optional<Release>{};
    const Version current = *Version::parse(options_.current_version);
    std::optional<Release> best;
    std::optional<Version> best_version;
    for (const auto& entry : fs::directory_iterator(options_.staging_dir, ec)) {
        const std::string name = path_utf8(entry.path().filename());
        const auto v = Version::parse(name);
        // The cheap tests run before the package is hashed. best_version changes only after a
        // release has passed, so a broken 1.3.0 does not hide a sound 1.2.5.
        if (!v || *v <= current || (best_version && *v <= *best_version) || !entry.is_directory(ec)) continue;
        auto text = platform::read_file_bounded(entry.path() / "release.json", kMaxStagedEntryBytes);
        if (!text || !text->has_value()) continue;
        // The name must match the version as text, because check_staged builds the folder from the
        // version and would otherwise look at a different one.
        auto release = parse_release_json(**text);
        // A broken or unfinished download is passed over; a later check fetches it again.
        if (!release || release->version != name || !check_staged(*release)) continue;
        best_version = v;
        best = std::move(release).value();
    }
    return best;
}

Result<void, UpdateError> UpdateManager::apply_and_restart(const Release& r) const {
    VELTRANI_TRY(check_staged(r));
    const fs::path dir = version_dir(options_, r);
    const fs::path unpacked = dir / "unpacked";
    std::error_code ec;
    // Clears what an earlier attempt may have left, so that only this package's files are unpacked
    // there.
    fs::remove_all(unpacked, ec);
    VELTRANI_TRY_ASSIGN(std::vector<std::string> files, unpack_package(dir / utf8_path(r.file), unpacked));
    if (files.empty()) return err(UpdateError::make(UpdateErrorKind::Package, "the update package holds no files"));
    const auto failed = [](const std::string& what, const std::error_code& e) {
        return err(UpdateError::make(UpdateErrorKind::Apply, what + ": " + e.message()));
    };

    // First every new file beside its old one, so that a full disk or a
    // locked folder changes nothing yet.
    std::vector<Swap> swaps;
    for (const std::string& rel : files) {
        Swap s;
        s.target = options_.install_dir / utf8_path(rel);
        s.fresh = with_suffix(s.target, kNewSuffix);
        fs::create_directories(s.target.parent_path(), ec);
        if (ec) {
            undo(swaps);
            return failed("could not create " + path_utf8(s.target.parent_path()), ec);
        }
        fs::copy_file(unpacked / utf8_path(rel), s.fresh, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            undo(swaps);
            return failed("could not copy " + rel, ec);
        }
        // Recorded only after its copy succeeded; from here on undo removes the fresh file if a
        // later one fails.
        swaps.push_back(std::move(s));
    }
    // Then the renames. A running program may be renamed (not deleted) on
    // Windows too, so the old files move aside and are removed by the next start.
    for (Swap& s : swaps) {
        s.had_old = fs::exists(s.target, ec);
        if (s.had_old) {
            const fs::path old = with_suffix(s.target, kOldSuffix);
            // Clears an old copy left by an earlier apply. Its outcome does not matter, as the
            // rename sets ec anew.
            fs::remove(old, ec);
            fs::rename(s.target, old, ec);
            if (ec) {
                s.had_old = false;
                // The old file has not moved and swapped is still false, so for this entry undo
                // only removes the new copy, while earlier entries are put back.
                undo(swaps);
                return failed("could not replace " + path_utf8(s.target), ec);
            }
        }
        fs::rename(s.fresh, s.target, ec);
        if (ec) {
            if (s.had_old) fs::rename(with_suffix(s.target, kOldSuffix), s.target, ec);
            s.had_old = false;
            undo(swaps);
            return failed("could not replace " + path_utf8(s.target), ec);
        }
        s.swapped = true;
    }
    // One line per file, relative to the install folder, such as "bin/app.veltrani-old" for
    // "bin/app". Files that had no old version are listed too. The list is written before the new
    // copy starts, and a failed write does not stop the apply.
    std::string cleanup;
    for (const std::string& rel : files) cleanup += rel + std::string(kOldSuffix) + "\n";
    (void)platform::write_file_atomically(options_.staging_dir / std::string(kCleanupListName), cleanup);

    // The process id tells the new copy which process to wait for.
    const std::vector<std::string> args = {std::string(kRestartedFlag), std::to_string(platform::process_id())};
    auto started = platform::ChildProcess::spawn_with_stdin_pipe(options_.program, args);
    if (!started) {
        // Every swap is finished by now, so this puts all old files back; the cleanup list then
        // names nothing that still exists and is removed as well.
        undo(swaps);
        platform::remove_file_quietly(options_.staging_dir / std::string(kCleanupListName));
        return err(UpdateError::make(UpdateErrorKind::Apply, "could not start the updated program: " + started.error().message));
    }
    // The handles close here; the new copy runs on by itself.
    return {};
}

}  // namespace veltrani::update
