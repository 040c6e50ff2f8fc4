// The update manager: checks a feed (a web folder or a local one) for a
// newer release, downloads it into a staging folder where a later run finds
// it again, and applies it: the program's files are replaced and the program
// is started again once this process has ended.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "veltrani/result.hpp"
#include "veltrani/update/error.hpp"
#include "veltrani/update/release.hpp"

namespace veltrani::update {

struct WebFeed {
    std::string url;  // the feed folder's address
};
struct FolderFeed {
    std::filesystem::path folder;
};
using Feed = std::variant<WebFeed, FolderFeed>;

struct ManagerOptions {
    Feed feed;
    std::string current_version;
    PublicKey public_key{};
    std::filesystem::path staging_dir;  // downloads wait here to be applied
    std::filesystem::path install_dir;  // the folder whose files a release replaces
    std::filesystem::path program;      // started again after an apply
    std::string target = std::string(this_target());
    // Once set, a check or download in progress ends soon with a Stopped
    // error, so that a program on its way out need not wait for the network.
    std::shared_ptr<const std::atomic<bool>> stop;
};

// A web feed's address as the manager uses it (with a final "/"): https for
// any host, plain http only for this machine (localhost, 127.0.0.0/8, ::1).
// No user name, query or fragment.
Result<std::string, UpdateError> check_feed_url(std::string_view url);

class UpdateManager {
public:
    // Refuses options it cannot work with: a feed address that is not allowed,
    // a version that does not parse, a missing folder or program.
    static Result<UpdateManager, UpdateError> open(ManagerOptions options);

    // The newest release of this target that is newer than the running
    // version, or none. Its signature is checked here already.
    Result<std::optional<Release>, UpdateError> check_for_update() const;

    // Downloads the release into the staging folder and checks its size,
    // digest and signature; a release already there is not fetched again.
    Result<Release, UpdateError> download(const Release& release) const;

    // The newest downloaded release newer than the running version whose
    // package still checks out, or none.
    Result<std::optional<Release>, UpdateError> downloaded_update() const;

    // Checks and unpacks the downloaded release, replaces the program's files
    // (putting the old ones back when anything fails) and starts the program
    // again; the new copy waits for this process to end before it goes on.
    // The caller should exit soon after success.
    Result<void, UpdateError> apply_and_restart(const Release& release) const;

    const ManagerOptions& options() const { return options_; }

private:
    explicit UpdateManager(ManagerOptions options) : options_(std::move(options)) {}
    Result<void, UpdateError> check_staged(const Release& release) const;

    ManagerOptions options_;
};

}  // namespace veltrani::update
