#pragma once
// One visitor out of several lambdas, for std::visit over the tray's events
// and page commands.

namespace veltrani::tray {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace veltrani::tray
