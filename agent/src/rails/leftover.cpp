#include "veltrani/agent/rails/leftover.hpp"

namespace veltrani::agent {

MarkStep decide_mark(const MarkFacts& facts) {
    if (facts.this_computer_shows || facts.others.shows) return MarkStep::Settle;
    if (facts.wanted != Wanted::Nothing || !facts.reachable) return MarkStep::Keep;
    // While this computer drives, no other one does; while it yields, only
    // the reports read now tell that the one that drives shows nothing.
    if (!facts.this_computer_drives && !facts.others.read) return MarkStep::Keep;
    return MarkStep::SendClear;
}

}  // namespace veltrani::agent
