// One record per phone for the whole run, shared by every rail the phone
// gets: the one it has now, those it replaced and those retired, over the
// cable or Wi-Fi. It holds the phone's mark (leftover.hpp), the account of
// why the phone may still show a location, and whether this computer has
// sent the phone a location that no clear has taken off since. The phone's
// controllers consult it (core::PhoneWatch): a set goes out only once the
// record is on disk, and a clear only where something of ours may show.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/core/device_ops.hpp"
#include "veltrani/state/status.hpp"

namespace veltrani::agent {

class PhoneRecord final : public core::PhoneWatch {
public:
    explicit PhoneRecord(std::string udid_in = {}) : udid(std::move(udid_in)) {}
    PhoneRecord(const PhoneRecord&) = delete;
    PhoneRecord& operator=(const PhoneRecord&) = delete;

    const std::string udid;

    // What the record says now, copied out under its lock.
    struct View {
        // The mark: the phone may show a location that no running computer
        // holds, left by an earlier run, by a rail that lost it, or by a
        // clear of ours that did not land.
        bool mark = false;
        bool ours = false;         // the mark is a clear of this run's that did not land
        bool earlier_run = false;  // read from the status an earlier run left
        std::string why;           // why it may still show one (the stop names it)
        // What the status says once the mark settled while nothing else
        // needs saying (cleared, or no image); empty when nothing.
        std::string_view note;
        std::optional<std::string> error;  // why the last clear for it failed
        // A location of this computer's went out and no clear took it off.
        bool set_by_us = false;
    };
    View view() const;
    bool marked() const;
    bool set_by_us() const { return set_by_us_.load(); }

    // Where the phone's status file is kept (none: no files, as in tests).
    void keep_files_in(std::filesystem::path data_dir);

    // The phone may still show a location: `why` goes into the stop's account.
    void mark(std::string why, bool earlier_run);
    // A clear of ours did not land.
    void mark_ours(std::string error);
    // The mark goes; `note` is what the status then says of it.
    void settle(std::string_view note);
    // The device has no developer image mounted: nothing simulated shows.
    void settle_no_image();
    // Another computer's location replaced whatever this one left there.
    void replaced_by_other();
    void set_error(std::string error);

    // core::PhoneWatch.
    std::optional<std::string> before_set() override;
    void left_nothing(bool no_image) override;
    bool owes_clear() const override;

    // What every status written for the phone says of the record: the mark,
    // or a location of ours sent while the session does not (yet) say so.
    void say(state::StatusReport& report) const;

    // Held while the phone's status file is written, by the run loop and by
    // the set that records the mark first.
    std::mutex status_file_mutex;

private:
    void settle_locked(std::string_view note);

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> data_dir_;
    bool mark_ = false;
    bool ours_ = false;
    bool earlier_run_ = false;
    std::string why_;
    std::string_view note_;
    std::optional<std::string> error_;
    bool write_failure_said_ = false;
    std::atomic<bool> set_by_us_{false};
};

}  // namespace veltrani::agent
