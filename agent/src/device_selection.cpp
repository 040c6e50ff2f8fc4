/*
 * Settles which connected device a command means, or says on the console why none could be
 * settled. resolve_udid_selector makes the choice from lists alone, and the two pick coroutines
 * fetch the listings, pass them through it and print a message for each outcome that names no
 * single device. When a coroutine returns nullopt, the reason has therefore been printed already.
 * Listed udids go to state::remember_udids before a choice is made.
 */
#include "veltrani/agent/device_selection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "veltrani/state/udid.hpp"

namespace veltrani::agent {
namespace {

// Leaves bytes outside A-Z alone and, unlike std::tolower, does not depend on the locale.
char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Udids are hex digits and hyphens: people type them in either case.
bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
    return true;
}

// The result is a view into the caller's text, which must outlive it. Text made only of blanks
// gives an empty view.
std::string_view trim_blanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string joined(const UdidList& udids) {
    std::string out;
    for (const auto& udid : udids) {
        if (!out.empty()) out += ", ";
        out += udid;
    }
    return out;
}

// What a no-match refusal adds: the phones the selector was matched against.
std::string connected_note(const UdidList& devices) {
    if (devices.empty()) return " (no device is connected)";
    return " (connected: " + joined(distinguishing_udids(devices)) + ")";
}

}  // namespace

// Each udid is shortened with the whole list at hand; the result keeps the order and length of the
// input.
UdidList distinguishing_udids(const UdidList& udids) {
    UdidList shown;
    shown.reserve(udids.size());
    for (const auto& udid : udids) shown.push_back(state::short_udid(udid, udids));
    return shown;
}

std::string ambiguous_pick_text(const UdidList& candidates, const std::optional<std::string>& selector,
                                std::string_view what) {
    const std::string shown = joined(distinguishing_udids(candidates));
    if (!selector) return fmt::format("multiple devices connected \u2014 pass a udid or prefix ({})", shown);
    return fmt::format("{} {} match '{}' \u2014 pass a udid or prefix ({})", candidates.size(), what, *selector, shown);
}

DevicePick resolve_udid_selector(const UdidList& devices, const std::optional<std::string>& selector) {
    if (selector) {
        // A blank selector becomes empty here, and an empty prefix matches every device: a single
        // one is chosen, several are ambiguous, none is a no-match.
        const std::string_view wanted = trim_blanks(*selector);
        // A full match is tried first, so a udid that is also the start of another can still be
        // picked. With AB12 and AB12-7 connected, ab12 gives AB12, while ab1 matches both and is
        // ambiguous.
        for (const auto& udid : devices) {
            if (same_letters(udid, wanted)) return PickChosen{udid};
        }
        UdidList matches;
        for (const auto& udid : devices) {
            if (udid.size() >= wanted.size() && same_letters(std::string_view(udid).substr(0, wanted.size()), wanted))
                matches.push_back(udid);
        }
        if (matches.size() == 1) return PickChosen{matches.front()};
        if (matches.size() > 1) return PickAmbiguous{std::move(matches)};
        return PickNoMatch{*selector};
    }
    if (devices.size() == 1) return PickChosen{devices.front()};
    if (devices.size() > 1) return PickAmbiguous{devices};
    return PickNoDevice{};
}

// A selector is matched against all, so a device without a cable can be named too. Without a
// selector the first cabled device wins even when several are cabled, and with none cabled a
// device is taken only if it is the sole one. No match and ambiguity both come back as nullopt.
std::optional<std::string> choose_udid(const UdidList& cabled, const UdidList& all,
                                       const std::optional<std::string>& selector) {
    if (selector) {
        auto pick = resolve_udid_selector(all, selector);
        if (auto* chosen = std::get_if<PickChosen>(&pick)) return chosen->udid;
        return std::nullopt;
    }
    if (!cabled.empty()) return cabled.front();
    if (all.size() == 1) return all.front();
    return std::nullopt;
}

asio::awaitable<std::optional<std::string>> pick_target_device(DeviceLister& lister, Console& console,
                                                               std::optional<std::string> selector,
                                                               UdidList also_named) {
    UdidList devices = co_await lister.all_devices();
    // Both lists are remembered before the loop below moves strings out of also_named.
    state::remember_udids(devices);
    state::remember_udids(also_named);
    // The extra names join only when a selector can choose among them; otherwise one connected
    // device plus one extra name would turn a clear choice into an ambiguous one.
    if (selector) {
        for (auto& udid : also_named) {
            if (std::find(devices.begin(), devices.end(), udid) == devices.end()) devices.push_back(std::move(udid));
        }
    }
    auto pick = resolve_udid_selector(devices, selector);
    if (auto* chosen = std::get_if<PickChosen>(&pick)) co_return chosen->udid;
    if (std::holds_alternative<PickNoDevice>(pick)) {
        console.err(kNoDeviceConnected);
    } else if (auto* ambiguous = std::get_if<PickAmbiguous>(&pick)) {
        console.err(ambiguous_pick_text(ambiguous->candidates, selector, "connected devices"));
    } else if (auto* none = std::get_if<PickNoMatch>(&pick)) {
        console.err(fmt::format("no connected device matches '{}'{}", none->selector, connected_note(devices)));
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> pick_cabled_device(DeviceLister& lister, Console& console,
                                                               std::optional<std::string> selector) {
    // One listing after the other, never both at once.
    const UdidList cabled = co_await lister.cabled_devices();
    const UdidList all = co_await lister.all_devices();
    state::remember_udids(cabled);
    state::remember_udids(all);
    if (auto udid = choose_udid(cabled, all, selector)) co_return udid;
    if (selector) {
        // choose_udid gives no reason for a refusal, so the same list is resolved again to tell
        // ambiguous from no match. PickChosen cannot come up here, as choose_udid would have
        // returned that udid.
        const auto pick = resolve_udid_selector(all, selector);
        if (const auto* ambiguous = std::get_if<PickAmbiguous>(&pick))
            console.err(ambiguous_pick_text(ambiguous->candidates, selector, "connected devices"));
        else
            console.err(fmt::format("no connected device matches {}{}", *selector, connected_note(all)));
    } else {
        console.err("no device connected — connect the device you're setting up with a cable");
    }
    co_return std::nullopt;
}

}  // namespace veltrani::agent
