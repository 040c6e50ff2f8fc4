// `steer` and `route`: the one-shot commands that hand the running agent a
// steering input or a route to play. They only write the device's files
// (control.json, route.json) and read back its status.json; the reconcile
// pass does the rest. Refused input and failed writes print one message on
// standard error, no confirmation, and give exit status 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "veltrani/agent/console.hpp"
#include "veltrani/state/status.hpp"

namespace veltrani::agent {

// A stored status counts only while it is at most this old (a time stamp in
// the future counts as age 0).
inline constexpr std::uint64_t kFreshStatusSecs = 20;
bool is_fresh_status(const state::DeviceStatusFile& status, std::uint64_t now_secs);

struct SteerInput {
    double heading_deg = 0;
    double speed_mps = 0;
    std::optional<std::uint64_t> ttl_secs;
};

// The name of a heading (any value; normalised into 0..360 first).
std::string_view compass_point(double heading_deg);

// `action` is "start" (with `input`), "stop" or "status". Gives the exit status.
int run_steer_command(const std::filesystem::path& data_dir, const std::string& udid, const std::string& action,
                      const SteerInput& input, Console& console);

// `action` is play, seek, pause, resume, stop or status; `argument` the file
// (play) or the distance (seek). Gives the exit status.
int run_route_command(const std::filesystem::path& data_dir, const std::string& udid, const std::string& action,
                      const std::optional<std::string>& argument, Console& console);

// A location given with `set` or `clear` is what the device shows: it ends
// the route playback and the steering that the route and steer commands
// started for the device, as `route stop` and `steer stop` would (without
// holding where steering left the device). Each flag is true when that part
// was on and is now ended; control.json is written only when one was.
struct EndedPlayback {
    bool route = false;
    bool steering = false;
};
EndedPlayback end_playback_for_location(const std::filesystem::path& data_dir, const std::string& udid,
                                        Console& console);
// The tail of the set or clear confirmation that names what was ended: empty
// when nothing was, else " (stopped the route)" and the like.
std::string ended_playback_note(const EndedPlayback& ended);

}  // namespace veltrani::agent
