/*
 * Works out at which wireless addresses the paired phones answer. Pairing records are read from
 * disk, with earlier reads reused, and split into usable and damaged ones. A pass then matches the
 * browser's endpoints to the phones it expects, first from what the book already knows and
 * otherwise by trying the candidate records at an address one after another. The book carries
 * identified addresses, back-offs and reasons already logged from one pass to the next, so it must
 * outlive the pass and not be changed by others while a pass is suspended.
 */
#include "veltrani/agent/wireless_identify.hpp"

#include <fmt/format.h>

#include <utility>

#include "veltrani/async/clock_wait.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/core/wifi_tunnel.hpp"
#include "veltrani/log.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {

namespace {

std::string probe_udid8(std::string_view udid) { return std::string(state::short_udid(udid)); }

// Takes its arguments by value because a coroutine's parameters live in its frame: the path and
// the clock stay valid across the wait even if the caller's own copies are gone.
asio::awaitable<IdentifyProbeResult> identify_probe(std::filesystem::path record, RailEndpoint endpoint,
                                                    std::shared_ptr<const platform::Clock> clock) {
    // The probe's controller lives only as long as the probe; releasing it
    // closes its worker's channel and the worker ends on its own thread.
    auto controller = core::DeviceController::with_label(
        "identify-probe", core::ControllerTasks::real(), *clock);
    controller->wifi_endpoint = core::WifiEndpoint{std::move(record), endpoint.address, endpoint.port};
    // Shorter than the Wi-Fi session's own limits, so a slow set-up ends
    // here as a time-out rather than as a controller error.
    auto asked = co_await async::with_time_limit(
        *clock, std::chrono::duration_cast<async::Duration>(kIdentifyProbeLimit), controller->device_info());
    // The outer layer is empty when the limit ran out; the inner one tells a controller error from
    // an answer. Testing them in this order keeps a time-out from being read as a result.
    if (!asked) co_return IdentifyProbeResult::timed_out();
    if (!*asked) co_return IdentifyProbeResult::failed(std::move(*asked).error());
    co_return IdentifyProbeResult::reported(std::move((*asked)->udid));
}

}  // namespace

// Starts from an empty map and fills it from the credentials alone, so a device that is no longer
// listed drops out. If a UDID is listed twice, the later entry wins.
WifiRecordReads read_wifi_records(const std::vector<WifiCredentialDevice>& credentials, const WifiRecordReads& before) {
    WifiRecordReads out;
    for (const auto& device : credentials) {
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(device.rp_pairing_path, ec);
        std::error_code size_ec;
        const auto size = std::filesystem::file_size(device.rp_pairing_path, size_ec);
        // Both calls report through an error code instead of throwing. If either one fails, the
        // stamp cannot be compared and the record is read afresh on this call, whatever the
        // earlier map holds.
        const bool stamped = !ec && !size_ec;
        auto known = before.find(device.udid);
        // An earlier read is reused only when path, write time and size all match; a record
        // rewritten with the same size but a new time is read again.
        if (stamped && known != before.end() && known->second.path == device.rp_pairing_path &&
            known->second.written == written && known->second.size == size) {
            out.insert_or_assign(device.udid, known->second);
            continue;
        }
        WifiRecordRead read;
        read.path = device.rp_pairing_path;
        // The stamp was taken before the read below. If the file is rewritten in between, the
        // entry carries the older stamp, and the next call sees the difference and reads again.
        if (stamped) {
            read.written = written;
            read.size = size;
        }
        read.problem = core::wifi_record_problem(device.rp_pairing_path, &read.legacy);
        out.insert_or_assign(device.udid, std::move(read));
    }
    return out;
}

// Sorts the credentials by what was read earlier and touches no file itself. Each device ends up
// in either usable or damaged; the book is changed only to remember what has been logged.
WifiCredentialCheck check_wifi_credentials(IdentifyBook* book, const std::vector<WifiCredentialDevice>& credentials,
                                           const WifiRecordReads& reads) {
    WifiCredentialCheck out;
    for (const auto& device : credentials) {
        auto found = reads.find(device.udid);
        // Not read yet (its read still running): as a record that reads.
        if (found == reads.end() || found->second.path != device.rp_pairing_path) {
            out.usable.push_back(device);
            continue;
        }
        const auto& problem = found->second.problem;
        // Only a trust failure takes a record out of use. With another kind of problem the device
        // stays usable and goes on to the check below.
        if (problem && core::is_trust_failure(*problem)) {
            std::string why = problem->to_string();
            auto& told = book->told_untrusted[device.udid];
            // Only the last reason is remembered: reasons A, A, B log twice, while A, B, A log
            // three times. run_identify_pass keeps its own reasons in the same map.
            if (told != why) {
                told = why;
                log::warn(kWirelessLogTarget, "the Wi-Fi pairing record cannot be used; pair the phone again over USB",
                          {{"udid", probe_udid8(device.udid)}, {"reason", why}});
            }
            out.damaged.insert_or_assign(device.udid, std::move(why));
            continue;
        }
        // The insert succeeds only the first time a UDID is added, so the warning comes once per
        // device for as long as the book keeps it. The order of the test matters: a record that is
        // not legacy must not be marked as told.
        if (found->second.legacy && book->told_unauthenticated.insert(device.udid).second) {
            log::warn(kWirelessLogTarget,
                      "the Wi-Fi pairing record holds no identity of the phone, so the phone is not authenticated over "
                      "Wi-Fi; connect it with a cable and run Set Up (or `veltrani-gps-agent bootstrap`) to fix this",
                      {{"udid", probe_udid8(device.udid)}});
        }
        out.usable.push_back(device);
    }
    return out;
}

// With an empty map of earlier reads nothing can be reused, so this form reads every record from
// disk.
WifiCredentialCheck check_wifi_credentials(IdentifyBook* book, const std::vector<WifiCredentialDevice>& credentials) {
    return check_wifi_credentials(book, credentials, read_wifi_records(credentials, {}));
}

// The returned function holds its own share of the clock, so it can be kept and called after this
// function's caller has let go of it.
IdentifyProbe real_identify_probe(std::shared_ptr<const platform::Clock> clock) {
    return [clock](std::filesystem::path record, RailEndpoint endpoint) {
        return identify_probe(std::move(record), endpoint, clock);
    };
}

// Tries the candidates at one endpoint in order, one at a time, and stops at the first that proves
// to be ours. With no candidates the verdict is NotOurs.
asio::awaitable<ProbeSeriesResult> run_probe_series(std::vector<WifiCredentialDevice> candidates, RailEndpoint endpoint,
                                                    std::chrono::steady_clock::time_point budget_deadline,
                                                    IdentifyProbe probe, std::shared_ptr<const platform::Clock> clock) {
    ProbeSeriesResult out;
    bool no_answer = false;
    const std::string shown = endpoint.address.to_string();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // The budget is checked only between probes; one already running is not cut short by it.
        // With three candidates and a deadline that passes during the second, an unsuccessful
        // second probe is still recorded, the third is marked inconclusive, and the verdict is
        // NoAnswer.
        if (clock->steady_now() >= budget_deadline) {
            out.budget_spent = true;
            for (std::size_t j = i; j < candidates.size(); ++j) out.inconclusive.insert(candidates[j].udid);
            break;
        }
        const WifiCredentialDevice& candidate = candidates[i];
        std::filesystem::path record = candidate.rp_pairing_path;
        auto pending = probe(std::move(record), endpoint);
        const IdentifyProbeResult result = co_await std::move(pending);
        switch (result.kind) {
            case IdentifyProbeResult::Kind::Reported:
                // Byte for byte: a udid that differs only in case is another text.
                if (result.udid == candidate.udid) {
                    // Returns at once, with the sets still holding what earlier candidates gave at
                    // this address. The caller merges those too.
                    out.verdict = ProbeSeriesResult::Verdict::Ours;
                    out.udid = candidate.udid;
                    co_return out;
                }
                log::warn(kWirelessLogTarget, "identify: record verified but device reported a different UDID; rejecting",
                          {{"expected", probe_udid8(candidate.udid)}, {"reported", probe_udid8(result.udid)}});
                // Leaves the switch, not the loop, so the next candidate is tried. The mismatch
                // enters none of the sets and does not set no_answer, so it counts towards
                // NotOurs.
                break;
            case IdentifyProbeResult::Kind::Failed:
                if (core::is_trust_failure(*result.error)) {
                    // Something answered for this device and failed the check;
                    // tried again after the short back-off, like no answer.
                    out.untrusted.insert_or_assign(candidate.udid, result.error->to_string());
                    out.inconclusive.insert(candidate.udid);
                    no_answer = true;
                } else if (core::is_pairing_refusal(*result.error) || core::is_wifi_key_refusal(*result.error)) {
                    log::debug(kWirelessLogTarget,
                               fmt::format("identify: record did not verify at {} ({})", shown,
                                           result.error->to_string()),
                               {{"expected", probe_udid8(candidate.udid)}});
                    // A refusal is a definite answer, so no_answer stays as it was. A key refusal
                    // is recorded both here and in key_refused.
                    out.not_verified.insert(candidate.udid);
                    // The phone's own answer to the key, as much its word on
                    // the credential as a refused pair-verify.
                    if (core::is_wifi_key_refusal(*result.error))
                        out.key_refused.insert_or_assign(candidate.udid, result.error->to_string());
                } else {
                    log::debug(kWirelessLogTarget,
                               fmt::format("identify: probe of {} failed ({}); inconclusive", shown,
                                           result.error->to_string()),
                               {{"expected", probe_udid8(candidate.udid)}});
                    out.inconclusive.insert(candidate.udid);
                    no_answer = true;
                }
                break;
            case IdentifyProbeResult::Kind::TimedOut:
                log::debug(kWirelessLogTarget, fmt::format("identify: probe of {} timed out; inconclusive", shown),
                           {{"expected", probe_udid8(candidate.udid)}});
                out.inconclusive.insert(candidate.udid);
                no_answer = true;
                break;
        }
    }
    // One doubtful probe is enough to withhold NotOurs. Two refusals give NotOurs; a refusal and a
    // time-out give NoAnswer, which earns the address the shorter wait.
    out.verdict = no_answer || out.budget_spent ? ProbeSeriesResult::Verdict::NoAnswer
                                                : ProbeSeriesResult::Verdict::NotOurs;
    co_return out;
}

// Runs one pass over the endpoints: settles what the book already knows, probes the rest within an
// address cap and a time budget, then reports confirmed endpoints, refusals and standing trust or
// key problems.
asio::awaitable<IdentifyPassOutput> run_identify_pass(IdentifyBook* book, DiscoveryBrowserHandle* browser,
                                                      IdentifyPassInput input, IdentifyProbe probe,
                                                      std::shared_ptr<const platform::Clock> clock) {
    IdentifyBook& b = *book;  // the run loop's, which awaits the pass
    IdentifyPassOutput out;

    UdidSet expected;
    std::vector<WifiCredentialDevice> candidates;
    for (const auto& device : input.credentials) {
        // Devices on the cable or already carried need no wireless address. Leaving them out here
        // also keeps their records from being tried at any endpoint.
        if (input.cable.contains(device.udid) || input.carried.contains(device.udid)) continue;
        expected.insert(device.udid);
        candidates.push_back(device);
    }

    // A device reached over the cable or its tunnel is trusted again, and
    // no longer said to refuse its key.
    for (auto it = b.untrusted.begin(); it != b.untrusted.end();)
        it = expected.contains(it->first) ? std::next(it) : b.untrusted.erase(it);
    // erase returns the following iterator, so the loop needs no increment of its own. A device
    // whose credential is gone is not expected either, and loses its entry too.
    for (auto it = b.key_refused.begin(); it != b.key_refused.end();)
        it = expected.contains(it->first) ? std::next(it) : b.key_refused.erase(it);

    // Must come before the probe loop reads the back-offs, so that an address released here can be
    // probed in this same pass.
    drop_backoff_for_announced(b, browser->take_announced_addresses());
    const std::vector<DiscoveredEndpoint> endpoints = browser->take_discovered_endpoints();
    // One reading serves the whole pass: the budget, the recorded confirmations and the new
    // back-offs all count from here, not from the end of the probe concerned.
    const auto pass_start = clock->steady_now();
    refresh_endpoint_sightings(b, endpoints, input.suspect, pass_start);

    // Addresses we already know need no probe, unless their rail keeps failing.
    UdidSet still_missing = expected;
    for (const auto& e : endpoints) {
        // A suspect address confirms nothing by itself. Its device stays in still_missing, which
        // keeps the loop below running until a probe settles it.
        if (input.suspect.contains(e.address)) continue;
        auto it = b.identified.find(e.address);
        if (it == b.identified.end() || !expected.contains(it->second.udid)) continue;
        // A device known at two listed addresses gets the later one.
        out.confirmed.insert_or_assign(it->second.udid, RailEndpoint{e.address, e.port});
        still_missing.erase(it->second.udid);
    }

    const auto budget_deadline = pass_start + kIdentifyBudget;
    std::size_t probed = 0;
    UdidAddressMap refused_at;
    std::map<std::string, std::string, std::less<>> untrusted_at;
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> key_refused_at;  // address, why
    UdidSet inconclusive;
    for (const auto& e : endpoints) {
        // Once every expected device is accounted for, no further address is probed; if the book
        // settled them all, none is.
        if (still_missing.empty()) break;
        // Only addresses that pass the filters below count towards the cap, so a long list of
        // known or backed-off ones does not use it up.
        if (probed >= kMaxProbedAddressesPerTick || clock->steady_now() >= budget_deadline) break;
        if (b.is_identified(e.address) && !input.suspect.contains(e.address)) continue;
        if (is_unprobeable_address(e.address)) continue;
        // Measured against the start of the pass: a back-off that ends exactly then is over.
        if (auto until = b.backoff(e.address); until && *until > pass_start) continue;

        ++probed;
        const auto probe_start = clock->steady_now();
        const std::string shown = e.address.to_string();
        const RailEndpoint endpoint{e.address, e.port};
        // Passes all candidates, not just the missing ones, so a device already confirmed can be
        // recognised at a second address, which then replaces the first in out.confirmed.
        auto pending = run_probe_series(candidates, endpoint, budget_deadline, probe, clock);
        const ProbeSeriesResult series = co_await std::move(pending);
        if (series.budget_spent)
            log::debug(kWirelessLogTarget,
                       fmt::format("identify: out of tick budget at {}; deferring to a later tick", shown));
        // With several refusals in one pass, the last address is the one kept for the device.
        for (const auto& udid : series.not_verified) refused_at.insert_or_assign(udid, e.address);
        for (const auto& [udid, why] : series.untrusted) untrusted_at.insert_or_assign(udid, why + " at " + shown);
        for (const auto& [udid, why] : series.key_refused) key_refused_at.insert_or_assign(udid, std::pair(shown, why));
        // Gathered over all the endpoints probed, because doubt at one outweighs a refusal at
        // another: a phone refused at X that timed out at Y is not reported as refused in this
        // pass.
        inconclusive.insert(series.inconclusive.begin(), series.inconclusive.end());

        // An address already known as ours gets the short back-off even when every record was
        // refused there, so a known phone is not shut out for the long wait after one bad series.
        const bool known_ours = b.is_ours(e.address);
        if (series.verdict == ProbeSeriesResult::Verdict::Ours) {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - probe_start);
            log::debug(kWirelessLogTarget, fmt::format("identify: confirmed {} is ours", shown),
                       {{"udid", probe_udid8(series.udid)}, {"took_ms", std::to_string(took.count())}});
            b.record_confirmation(e.address, series.udid, pass_start);
            // Removing the device here is what lets the loop end early.
            still_missing.erase(series.udid);
            out.confirmed.insert_or_assign(series.udid, endpoint);
        } else if (series.verdict == ProbeSeriesResult::Verdict::NoAnswer || known_ours) {
            b.set_backoff(e.address, pass_start + kNoAnswerBackoff);
            log::debug(kWirelessLogTarget, fmt::format("identify: {} did not answer; retrying shortly", shown),
                       {{"backoff_s", std::to_string(kNoAnswerBackoff.count())},
                        {"known_ours", known_ours ? "true" : "false"}});
        } else {
            b.set_backoff(e.address, pass_start + kNotOursBackoff);
            log::debug(kWirelessLogTarget, fmt::format("identify: {} is not one of ours; backing off", shown),
                       {{"backoff_s", std::to_string(kNotOursBackoff.count())}});
        }
    }
    if (!still_missing.empty())
        log::debug(kWirelessLogTarget, "wireless discovery pass did not account for every device",
                   {{"endpoints", std::to_string(endpoints.size())},
                    {"probed", std::to_string(probed)},
                    {"still_missing", std::to_string(still_missing.size())},
                    {"backing_off", std::to_string(b.backoff_until.size())},
                    {"confirmed", std::to_string(b.identified.size())}});

    // A refusal counts only for a device we were looking for, that was not
    // found elsewhere, and that no endpoint left undecided.
    for (auto& [udid, address] : refused_at)
        if (expected.contains(udid) && !out.confirmed.contains(udid) && !inconclusive.contains(udid))
            out.refusals.emplace(udid, address);

    // A peer that failed the check is told at the default level, once for
    // each new reason, and stays in the device's status until it is reached.
    for (const auto& [udid, confirmed] : out.confirmed) b.untrusted.erase(udid);
    // A device confirmed at one address is left out even if something failed the check at another.
    // The reason text includes the address, so the same failure at a new address counts as new and
    // is logged again.
    for (auto& [udid, why] : untrusted_at) {
        if (out.confirmed.contains(udid)) continue;
        b.untrusted.insert_or_assign(udid, why);
        // Reaching the device clears b.untrusted but not this entry, so the same reason is not
        // logged again when it returns after a good pass.
        auto& told = b.told_untrusted[udid];
        if (told != why) {
            told = why;
            log::warn(kWirelessLogTarget, "identify: a device answered for this phone but failed its check; nothing was sent to it",
                      {{"udid", probe_udid8(udid)}, {"reason", why}});
        }
    }
    // Copies the whole standing map, so failures from earlier passes are reported until the device
    // is confirmed or no longer expected.
    out.untrusted = b.untrusted;

    // A phone that refused the key is told at the default level, once for
    // each address it did so at; its status says so until it is reached.
    for (const auto& [udid, confirmed] : out.confirmed) b.key_refused.erase(udid);
    for (auto& [udid, at] : key_refused_at) {
        if (out.confirmed.contains(udid)) continue;
        // try_emplace leaves an existing entry alone, so the old address can still be compared.
        // Refusals at X, X, Y log twice. Since the entry is erased once the phone is confirmed, a
        // later refusal at Y is logged again.
        auto [entry, added] = b.key_refused.try_emplace(udid, at.first);
        if (!added && entry->second == at.first) continue;
        entry->second = at.first;
        log::warn(kWirelessLogTarget,
                  "identify: the phone answered on Wi-Fi but refused this computer's Wi-Fi key (the TLS-PSK handshake "
                  "failed); connect it with a cable and run `veltrani-gps-agent bootstrap` (or Set Up in the tray)",
                  {{"udid", probe_udid8(udid)}, {"address", at.first}, {"reason", at.second}});
    }
    // Includes refusals kept from earlier passes; the addresses stay in the book and only the
    // UDIDs go out.
    for (const auto& [udid, at] : b.key_refused) out.key_refused.insert(udid);
    co_return out;
}

}  // namespace veltrani::agent
