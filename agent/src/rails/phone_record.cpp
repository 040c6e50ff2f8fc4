/*
 * Remembers for one phone whether it may still show a simulated location, which decides whether a
 * clear is owed. Two facts are kept apart: the mark, guarded by mutex_ together with its reason,
 * and set_by_us_, which is read and written without that lock. before_set puts the warning on disk
 * before a location goes out, the mark functions record a clear that did not arrive, and the
 * settle functions take the mark off again. view and say carry the result into reports. Where both
 * locks are needed, status_file_mutex is taken before mutex_.
 */
#include "veltrani/agent/rails/phone_record.hpp"

#include <fmt/format.h>

#include "veltrani/agent/rails/drive.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {

// The mark and its texts are copied under one lock, so they belong together. set_by_us_ may change
// just before or after, since its writers do not take the lock.
PhoneRecord::View PhoneRecord::view() const {
    std::lock_guard guard(mutex_);
    return View{mark_, ours_, earlier_run_, why_, note_, error_, set_by_us_.load()};
}

bool PhoneRecord::marked() const {
    std::lock_guard guard(mutex_);
    return mark_;
}

void PhoneRecord::keep_files_in(std::filesystem::path data_dir) {
    std::lock_guard guard(mutex_);
    data_dir_ = std::move(data_dir);
}

void PhoneRecord::mark(std::string why, bool earlier_run) {
    std::lock_guard guard(mutex_);
    mark_ = true;
    earlier_run_ = earlier_run;
    why_ = std::move(why);
}

// Marks a clear that failed in this run, which is why ours_ is set and earlier_run_ is not. why_
// is built first because error is moved away afterwards: "timeout" gives "its clear did not reach
// it: timeout".
void PhoneRecord::mark_ours(std::string error) {
    std::lock_guard guard(mutex_);
    mark_ = true;
    ours_ = true;
    earlier_run_ = false;
    note_ = {};
    why_ = "its clear did not reach it: " + error;
    error_ = std::move(error);
}

// The caller must already hold mutex_. The functions that test the mark and then settle it rely on
// this to do both under one lock.
void PhoneRecord::settle_locked(std::string_view note) {
    mark_ = false;
    ours_ = false;
    earlier_run_ = false;
    why_.clear();
    note_ = note;
    error_.reset();
}

void PhoneRecord::settle(std::string_view note) {
    std::lock_guard guard(mutex_);
    settle_locked(note);
}

// With no mark standing, the note and the error stay as they are and nothing is logged. was_marked
// carries the answer out of the lock, so logging happens after it is released.
void PhoneRecord::settle_no_image() {
    set_by_us_ = false;
    bool was_marked = false;
    {
        std::lock_guard guard(mutex_);
        was_marked = mark_;
        if (was_marked) settle_locked(state::kRemediationLeftoverNoImage);
    }
    if (was_marked)
        log::info(kReconcileLogTarget,
                  "the device has no developer image mounted (it restarted): the simulated location an earlier run "
                  "left is gone",
                  {{"udid", std::string(state::short_udid(udid))}});
}

void PhoneRecord::replaced_by_other() {
    set_by_us_ = false;
    settle({});
}

void PhoneRecord::set_error(std::string error) {
    std::lock_guard guard(mutex_);
    error_ = std::move(error);
}

// Either fact is enough: a location set in this run, or a mark from a clear that failed or from an
// earlier run.
bool PhoneRecord::owes_clear() const {
    if (set_by_us_.load()) return true;
    std::lock_guard guard(mutex_);
    return mark_;
}

// settle_no_image takes the lock itself, so that case returns before the lock is taken here.
void PhoneRecord::left_nothing(bool no_image) {
    if (no_image) {
        settle_no_image();
        return;
    }
    set_by_us_ = false;
    std::lock_guard guard(mutex_);
    // A mark of this run's own goes with an empty note. One that was not ours gets the note that a
    // leftover was cleared.
    if (mark_) settle_locked(ours_ ? std::string_view{} : state::kRemediationLeftoverCleared);
}

// Returns nothing when a location may be sent, or the reason why it may not. The disk is written
// first, so a run that dies right after sending still leaves a trace for the next one.
std::optional<std::string> PhoneRecord::before_set() {
    // Once on disk the mark stays there until a clear takes the location
    // off: every status written meanwhile keeps it (say).
    if (set_by_us_.load()) return std::nullopt;
    std::optional<std::filesystem::path> dir;
    {
        std::lock_guard guard(mutex_);
        dir = data_dir_;
    }
    // With no data folder there is nowhere to leave a record, so only the flag in memory is set
    // and sending goes ahead.
    if (!dir) {
        set_by_us_ = true;
        return std::nullopt;
    }
    // Held from the read to the store, so no other holder of this mutex can change the status in
    // between and have its change overwritten.
    std::lock_guard file_guard(status_file_mutex);
    auto stored = read_device_status(*dir, udid);
    // A status on disk that already gives the warning is left alone. Otherwise the stored report
    // and its publish error are carried over and only the flag changes; with no stored status a
    // default report is used.
    if (!stored || !state::may_still_show_location(stored->report)) {
        state::StatusReport report;
        std::optional<std::string> publish_error;
        if (stored) {
            report = std::move(stored->report);
            publish_error = std::move(stored->publish_error);
        }
        report.may_still_show = true;
        if (auto failed = store_device_status(*dir, udid, report, publish_error)) {
            const std::string folder = platform::path_text(*dir);
            // Only the first failure in a row is logged, though each failing call returns its
            // text. A later success resets this and logs the recovery.
            bool say = false;
            {
                std::lock_guard guard(mutex_);
                say = !write_failure_said_;
                write_failure_said_ = true;
            }
            if (say)
                log::error(kReconcileLogTarget,
                           "cannot record in the data folder that the device may show a simulated location \u2014 no "
                           "location is sent to it until the folder can be written",
                           {{"udid", std::string(state::short_udid(udid))}, {"folder", folder}, {"error", *failed}});
            return fmt::format("the data folder {} cannot be written ({}), so no location was sent to the phone: "
                               "without the record that it may show one, a run that ends abruptly could not clear it",
                               folder, *failed);
        }
    }
    {
        std::lock_guard guard(mutex_);
        if (write_failure_said_)
            log::info(kReconcileLogTarget, "the data folder can be written again",
                      {{"udid", std::string(state::short_udid(udid))}});
        write_failure_said_ = false;
    }
    // Set last: after a failed write it is still false, so the next call tries the disk again
    // instead of returning early.
    set_by_us_ = true;
    return std::nullopt;
}

// A mark counts in any session state, but set_by_us_ counts only when the session is Idle. With no
// mark and set_by_us_ true, Spoofing gives false and Idle gives true.
void PhoneRecord::say(state::StatusReport& report) const {
    const View v = view();
    report.may_still_show = v.mark || (v.set_by_us && report.session == state::SessionState::Idle);
}

}  // namespace veltrani::agent
