// The mark a phone carries while it may show a location that no running
// computer holds: an earlier run may have left one there (killed, crashed,
// its stop's clear lost), or a clear of ours did not land. One rule decides
// what a pass does about it, and every case follows from it:
//
// - It is settled by a clear from this computer that lands (or the device's
//   answer that no developer image is mounted: nothing simulated can show),
//   by a location this computer shows there again (an ordinary hold, which
//   the stop clears), by a fresh report of another computer, read in this
//   pass, that says it shows a location there (its location replaced ours,
//   and its own stop clears it), and by the phone being forgotten.
// - The owed clear goes only from a pass that knows nothing is wanted there
//   and that no other computer shows a location there. Nothing is wanted:
//   the desired state is off (read from the local file or the app's own
//   answer, or a local pause), the phone answers that the app is not on it,
//   or what is asked for can never be shown (a route refused for good, a
//   coordinate out of range). A read that failed, timed out or did not parse
//   knows nothing; a route still to come (its file not read yet, its read
//   failed, or it names another route) is still wanted.
// - A computer that yields to another sends no set, but may send the owed
//   clear by the same rule: the computer that drives wants nothing shown
//   either, and only clears what it set itself.
#pragma once

#include <cstdint>

namespace veltrani::agent {

// What a pass read of what is wanted on the phone.
enum class Wanted : std::uint8_t {
    Nothing,    // known: nothing is to be shown
    Something,  // a location, or one still to come (a route not yet played)
    Unknown,    // the read failed, timed out or did not parse
};

// What the pass knows of the other computers that serve the phone.
struct OthersSeen {
    bool read = false;   // their reports were read in this pass
    bool shows = false;  // a fresh one of them says it shows a location on the phone
};

struct MarkFacts {
    Wanted wanted = Wanted::Unknown;
    OthersSeen others;
    bool this_computer_drives = true;
    bool this_computer_shows = false;  // an ordinary hold of ours is on
    bool reachable = false;            // the device can take a clear now
};

enum class MarkStep : std::uint8_t {
    Keep,       // nothing to do yet: the mark stays
    Settle,     // the mark goes without a clear of ours
    SendClear,  // the owed clear goes out (it settles the mark when it lands)
};

MarkStep decide_mark(const MarkFacts& facts);

}  // namespace veltrani::agent
