#include "veltrani/agent/device_selection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "veltrani/state/udid.hpp"

namespace veltrani::agent {
namespace {

std::size_t common_prefix_length(std::string_view a, std::string_view b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

UdidList distinguishing_udids(const UdidList& udids) {
    // Two phones of one chip family share their first 8 characters: show
    // one character past the longest prefix any two have in common.
    std::size_t length = 8;
    for (std::size_t i = 0; i < udids.size(); ++i) {
        for (std::size_t j = i + 1; j < udids.size(); ++j)
            length = std::max(length, common_prefix_length(udids[i], udids[j]) + 1);
    }
    UdidList shown;
    shown.reserve(udids.size());
    for (const auto& udid : udids) {
        if (length == 8) {
            shown.emplace_back(state::udid8(udid));
            continue;
        }
        std::size_t cut = std::min(length, udid.size());
        while (cut < udid.size() && is_continuation_byte(udid[cut])) ++cut;
        shown.push_back(udid.substr(0, cut));
    }
    return shown;
}

std::string ambiguous_pick_text(const UdidList& candidates, const std::optional<std::string>& selector,
                                std::string_view what) {
    std::string shown;
    for (const auto& udid : distinguishing_udids(candidates)) {
        if (!shown.empty()) shown += ", ";
        shown += udid;
    }
    if (!selector) return fmt::format("multiple devices connected \u2014 pass a udid or prefix ({})", shown);
    return fmt::format("{} {} match '{}' \u2014 pass a udid or prefix ({})", candidates.size(), what, *selector, shown);
}

DevicePick resolve_udid_selector(const UdidList& devices, const std::optional<std::string>& selector) {
    if (selector) {
        for (const auto& udid : devices) {
            if (udid == *selector) return PickChosen{udid};
        }
        UdidList matches;
        for (const auto& udid : devices) {
            if (udid.compare(0, selector->size(), *selector) == 0 && udid.size() >= selector->size())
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
    if (selector) {
        for (auto& udid : also_named) {
            if (std::find(devices.begin(), devices.end(), udid) == devices.end()) devices.push_back(std::move(udid));
        }
    }
    auto pick = resolve_udid_selector(devices, selector);
    if (auto* chosen = std::get_if<PickChosen>(&pick)) co_return chosen->udid;
    if (std::holds_alternative<PickNoDevice>(pick)) {
        console.err("no device connected (connect + trust one, or pass a udid)");
    } else if (auto* ambiguous = std::get_if<PickAmbiguous>(&pick)) {
        console.err(ambiguous_pick_text(ambiguous->candidates, selector, "connected devices"));
    } else if (auto* none = std::get_if<PickNoMatch>(&pick)) {
        console.err(fmt::format("no connected device matches '{}'", none->selector));
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> pick_cabled_device(DeviceLister& lister, Console& console,
                                                               std::optional<std::string> selector) {
    // One listing after the other, never both at once.
    const UdidList cabled = co_await lister.cabled_devices();
    const UdidList all = co_await lister.all_devices();
    if (auto udid = choose_udid(cabled, all, selector)) co_return udid;
    if (selector) {
        const auto pick = resolve_udid_selector(all, selector);
        if (const auto* ambiguous = std::get_if<PickAmbiguous>(&pick))
            console.err(ambiguous_pick_text(ambiguous->candidates, selector, "connected devices"));
        else
            console.err(fmt::format("no connected device matches {}", *selector));
    } else {
        console.err("no device connected — connect the device you're setting up with a cable");
    }
    co_return std::nullopt;
}

}  // namespace veltrani::agent
