/*
 * Carries out the steer and route commands by editing per-device files that a running agent reads;
 * no command moves a phone itself. Each change to the control reads the whole record, alters its
 * own fields and writes it back, so steering and a route can stand side by side. The status
 * commands go the other way: they use only a recently published status and fall back to the
 * control to tell what was asked for from what is being driven. Order counts: a route is stored
 * before the control names it, and a stop deletes saved progress only after the control is
 * cleared.
 */
#include "veltrani/agent/playback_commands.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "text_util.hpp"
#include "veltrani/agent/commands.hpp"
#include "veltrani/agent/control_files.hpp"
#include "veltrani/agent/rails/gpx_import.hpp"
#include "veltrani/agent/rails/route_geometry.hpp"
#include "veltrani/agent/rails/route_playback.hpp"
#include "veltrani/agent/rails/steering.hpp"
#include "veltrani/agent/state_access.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/fatal.hpp"
#include "veltrani/platform/os_error.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/state/clock.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {
namespace {

// steer_start stores the input as it was given; this cap and the two time limits below shape only
// the line it prints, so they have to agree with what the agent applies to the stored values.
constexpr double kMaxSteerSpeed = 100.0;
constexpr std::uint64_t kDefaultSteerTtl = 60;
constexpr std::uint64_t kMaxSteerTtl = 900;
// Clockwise from north in steps of 45 degrees; compass_point indexes by position, so the order and
// the count of eight are fixed.
constexpr std::string_view kCompassPoints[] = {"north", "NE", "east", "SE", "south", "SW", "west", "NW"};

// -0.0 prints as "-0.0"; a speed or distance of negative zero is just zero.
double unsigned_zero(double v) { return v + 0.0; }

std::string_view session_word(state::SessionState s) {
    switch (s) {
        case state::SessionState::Idle: return "Idle";
        case state::SessionState::Spoofing: return "Spoofing";
        case state::SessionState::Lost: return "Lost";
    }
    return "Idle";
}

// A missing status and a stale one both come back empty, so callers do not show figures left
// behind by an agent that has stopped.
std::optional<state::DeviceStatusFile> fresh_status(const std::filesystem::path& data_dir, const std::string& udid) {
    auto status = read_device_status(data_dir, udid);
    if (!status || !is_fresh_status(*status, state::unix_time_now())) return std::nullopt;
    return status;
}

// What turns spoofing on depends on where the running agent takes the
// location from.
std::string spoofing_off_line(const std::filesystem::path& data_dir) {
    // With the companion app as the source, desired.json is not read, so pointing to `set` would
    // send the user the wrong way.
    if (running_agent_desired_source(data_dir) == DesiredSource::CompanionApp)
        return "  spoofing is off \u2014 turn the location on in the Veltrani app on the phone";
    return "  spoofing is off \u2014 `set <lat> <lon>` turns it on (it ends a route or steering: start them after it)";
}

// Why the phone is not shown what the agent computed: the status's
// remediation, or, when nothing is wrong, that spoofing is off.
void print_why_not_shown(const std::filesystem::path& data_dir, const state::StatusReport& report, Console& console) {
    // The remediation comes first because it names a concrete obstacle; the hint on turning
    // spoofing on would not help while that remains.
    if (!report.remediation.empty())
        console.out(fmt::format("  session={} {}", session_word(report.session), report.remediation));
    else if (report.session == state::SessionState::Idle)
        console.out(spoofing_off_line(data_dir));
    else
        console.out(fmt::format("  session={}", session_word(report.session)));
}

void print_not_driving(const std::filesystem::path& data_dir, const std::optional<state::DeviceStatusFile>& status,
                       Console& console) {
    if (!status) {
        console.out("  (no status published \u2014 is the agent running?)");
    } else {
        print_why_not_shown(data_dir, status->report, console);
    }
}

// After a route or a steering input is handed over: when the agent's last
// status shows spoofing off, nothing would move, so the command says that it
// does not turn spoofing on (`reminder`), and how to, when nothing else is
// wrong.
void note_spoofing_off(const std::filesystem::path& data_dir, const std::string& udid, std::string_view reminder,
                       Console& console) {
    const auto status = fresh_status(data_dir, udid);
    if (!status || status->report.session != state::SessionState::Idle) return;
    console.out(reminder);
    if (status->report.remediation.empty()) console.out(spoofing_off_line(data_dir));
}

// A route by its name, or by its id when it has none (a status's or a
// stored route's).
template <class R>
std::string route_label(const R& r) {
    return r.name.empty() ? r.id : r.name;
}

// The route a fresh status shows the agent playing; it wins over steering.
std::optional<std::string> route_playing(const std::optional<state::DeviceStatusFile>& status) {
    if (!status || !status->report.route || status->report.route->error) return std::nullopt;
    return route_label(*status->report.route);
}

// The route the agent plays, or is about to: the one a fresh status shows,
// else the one the control names when the device folder holds it (a route
// started since the last status).
std::optional<std::string> route_in_force(const std::filesystem::path& data_dir, const std::string& udid,
                                          const std::optional<state::DeviceStatusFile>& status,
                                          const state::DeviceControl& control) {
    if (auto playing = route_playing(status)) return playing;
    if (!control.route_id) return std::nullopt;
    // The id must match because the folder and the control are written separately: if route_play
    // stores a new route.json but then fails to write the control, the folder's name would belong
    // to another route than the one the control means.
    const auto cached = read_device_route(data_dir, udid);
    if (!cached || cached->id != *control.route_id) return std::nullopt;
    return route_label(*cached);
}

void remove_optional_file(const std::optional<std::filesystem::path>& path) {
    if (path) platform::remove_file_quietly(*path);
}

// --- steer -------------------------------------------------------------

int steer_start(const std::filesystem::path& data_dir, const std::string& udid, const SteerInput& in,
                Console& console) {
    // The checks run before the control is read, so refused input leaves an earlier steering
    // vector in force. Finiteness comes first since NaN < 0.0 is false and would slip past the
    // test for negative speed.
    if (!std::isfinite(in.heading_deg)) {
        console.err(state::kSteeringHeadingUnusable);
        return 1;
    }
    if (!std::isfinite(in.speed_mps)) {
        console.err(state::kSteeringSpeedUnusable);
        return 1;
    }
    if (in.speed_mps < 0.0) {
        console.err(state::kSteeringSpeedNegative);
        return 1;
    }
    // Starting from the stored control keeps a loaded route and its pause state; building a new
    // one would drop them.
    state::DeviceControl control = read_device_control(data_dir, udid);
    control.steering = state::Steering{state::unix_time_now(), in.heading_deg, in.speed_mps, in.ttl_secs};
    if (!write_route_control(data_dir, udid, control, console)) return 1;

    const double heading = normalise_heading(in.heading_deg);
    const double speed = unsigned_zero(std::min(in.speed_mps, kMaxSteerSpeed));
    // No value and 0 both mean the default: none gives 60, 0 gives 60, 300 stays 300 and 5000
    // becomes 900.
    const std::uint64_t ttl =
        !in.ttl_secs || *in.ttl_secs == 0 ? kDefaultSteerTtl : std::min(*in.ttl_secs, kMaxSteerTtl);
    // Whole minutes are rounded down: 59 prints as 59s, 60 as 1m, 90 as 1m, 900 as 15m.
    const std::string expiry = ttl < 60 ? fmt::format("expires in {}s", ttl) : fmt::format("expires in {}m", ttl / 60);
    console.out(fmt::format("steering {} at {:.1f} m/s ({}) on {}", compass_point(heading), speed, expiry,
                            state::short_udid(udid)));
    // A heading outside 0-360 is wrapped (410 is 50), a speed over the cap is clamped.
    const bool wrapped = std::fabs(heading - in.heading_deg) > std::numeric_limits<double>::epsilon();
    const bool capped = in.speed_mps > kMaxSteerSpeed;
    if (wrapped && capped)
        console.out(fmt::format("  (wrapped to heading {:.1f}\u00b0, clamped to {:.1f} m/s)", heading, speed));
    else if (wrapped)
        console.out(fmt::format("  (wrapped to heading {:.1f}\u00b0, {:.1f} m/s)", heading, speed));
    else if (capped)
        console.out(fmt::format("  (clamped to heading {:.1f}\u00b0, {:.1f} m/s)", heading, speed));
    // A playing route wins: the input waits, while its time runs out.
    if (const auto route = route_in_force(data_dir, udid, fresh_status(data_dir, udid), control))
        console.out(fmt::format("  route '{}' is playing on {}: steering applies when it ends (`route stop` ends it), "
                                "and its time runs from now",
                                *route, state::short_udid(udid)));
    note_spoofing_off(data_dir, udid, "(spoofing must be enabled \u2014 steering never turns it on by itself)", console);
    return 0;
}

// Runs in three steps: store the last shown position as the desired one, take the vector out of
// the control, delete the steering state. Holding first means there is no moment with neither a
// vector nor a held position. With nothing to stop it still writes the cleared control and reports
// success.
int steer_stop(const std::filesystem::path& data_dir, const std::string& udid, Console& console) {
    // A failed hold is remembered here but does not end the command: the steering must still be
    // stopped, and the exit code then reports 1.
    int status_code = 0;
    const auto status = fresh_status(data_dir, udid);
    // Only a position the phone was shown is held: a refused input carries
    // none (every number is 0), a playing route or spoofing that is off
    // keeps the steering position from the phone. An agent that takes the
    // location from the companion app never reads desired.json.
    const bool shown = status && status->report.steering && !status->report.steering->rejected &&
                       status->report.motion == state::Motion::Steering;
    if (shown && running_agent_desired_source(data_dir) != DesiredSource::CompanionApp) {
        const auto& s = *status->report.steering;
        if (make_coordinate(s.latitude, s.longitude)) {
            state::DesiredState desired = read_desired_state(data_dir, udid);
            desired.latitude = s.latitude;
            desired.longitude = s.longitude;
            if (write_desired_state(data_dir, udid, desired, console)) {
                console.out(fmt::format("holding {:.5f},{:.5f} on {}", s.latitude, s.longitude, state::short_udid(udid)));
            } else {
                status_code = 1;
            }
        }
    }
    state::DeviceControl control = read_device_control(data_dir, udid);
    control.steering.reset();
    if (!write_route_control(data_dir, udid, control, console)) return 1;
    // Only once the input is gone: the position it reached must not be
    // forgotten while the agent could still drive it.
    remove_optional_file(state::device_steering_state_path(data_dir, udid));
    console.out(fmt::format("stopped steering on {}", state::short_udid(udid)));
    return status_code;
}

// Prefers the published status, testing cases in order of what overrides what: a refusal carries
// no usable numbers, a playing route keeps the vector waiting, and without spoofing the position
// does not reach the phone. Only the last case prints position and distance.
int steer_status(const std::filesystem::path& data_dir, const std::string& udid, Console& console) {
    const auto status = fresh_status(data_dir, udid);
    if (status && status->report.steering) {
        const auto& s = *status->report.steering;
        const auto route = route_playing(status);
        if (s.rejected) {
            console.out(fmt::format("steering refused on {}: {}", state::short_udid(udid), *s.rejected));
        } else if (route) {
            // The positions it reckons are never the phone's while the route plays.
            console.out(fmt::format("steering {} at {:.1f} m/s on {} waits: route '{}' is playing",
                                    compass_point(s.heading_deg), unsigned_zero(s.speed_mps), state::short_udid(udid),
                                    *route));
            console.out("  steering applies when the route ends (`route stop` ends it)");
        } else if (status->report.session != state::SessionState::Spoofing) {
            console.out(fmt::format("steering {} at {:.1f} m/s on {} does not move the phone",
                                    compass_point(s.heading_deg), unsigned_zero(s.speed_mps), state::short_udid(udid)));
            print_why_not_shown(data_dir, status->report, console);
        } else {
            // `expired` is tested first, so a vector that is both expired and held reads as
            // expired.
            const char* suffix = s.expired ? " (expired \u2014 no input)" : s.held ? " (holding)" : "";
            console.out(fmt::format("steering {} at {:.1f} m/s \u00b7 {:.0f} m \u00b7 {:.5f},{:.5f}{} on {}",
                                    compass_point(s.heading_deg), unsigned_zero(s.speed_mps),
                                    unsigned_zero(s.travelled_m), s.latitude, s.longitude, suffix, state::short_udid(udid)));
        }
        return 0;
    }
    // No fresh steering report: the control tells whether a vector was asked for at all, which
    // separates "not steering" from "set but not driven".
    const state::DeviceControl control = read_device_control(data_dir, udid);
    if (!control.steering) {
        console.out(fmt::format("not steering on {}", state::short_udid(udid)));
        return 0;
    }
    console.out(fmt::format("a vector is set on {} but the agent is not driving it", state::short_udid(udid)));
    print_not_driving(data_dir, status, console);
    return 0;
}

// --- route -------------------------------------------------------------

constexpr std::size_t kMaxRouteFileBytes = kMaxGpxBytes;

// Decides by the last four bytes with ASCII letters lowered: `Ride.GPX` is GPX, `ride.gpx.json`
// goes to the JSON reader.
bool is_gpx_path(std::string_view path) {
    // A shorter path would make size() - 4 wrap around and substr throw.
    if (path.size() <= 3) return false;
    std::string tail(path.substr(path.size() - 4));
    for (char& c : tail) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return tail == ".gpx";
}

// `bytes` is meaningful only when neither optional is set, since a read that fails midway leaves a
// filled buffer behind. An empty file is no error and gives zero bytes.
struct FileRead {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> error;  // could not be read
    std::optional<std::uint64_t> oversized;  // the size, when it is over the limit
};

// The size is checked before anything is read, and the read stops at the
// limit in case the file grows meanwhile.
FileRead read_route_file(const std::filesystem::path& path, std::size_t limit) {
    FileRead r;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        r.error = platform::OsError::from(ec).to_string();
        return r;
    }
    if (size > limit) {
        r.oversized = size;
        return r;
    }
#ifdef _WIN32
    std::FILE* f = ::_wfopen(path.c_str(), L"rb");
#else
    std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
    if (!f) {
        r.error = platform::OsError::from(std::error_code(errno, std::generic_category())).to_string();
        return r;
    }
    r.bytes.resize(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < r.bytes.size()) {
        const std::size_t n = std::fread(r.bytes.data() + got, 1, r.bytes.size() - got, f);
        if (n == 0) break;
        got += n;
    }
    const bool failed = std::ferror(f) != 0;
    // Saved now because fclose may overwrite errno before the message is built.
    const int e = errno;
    if (!failed && got == r.bytes.size() && std::fgetc(f) != EOF) {
        std::fclose(f);
        r.oversized = static_cast<std::uint64_t>(limit) + 1;
        return r;
    }
    std::fclose(f);
    if (failed) {
        r.error = platform::OsError::from(std::error_code(e, std::generic_category())).to_string();
        return r;
    }
    r.bytes.resize(got);  // the file shrank meanwhile
    return r;
}

// A run of a route is told apart by its start stamp, in whole seconds: each
// play or seek must get a stamp the previous run did not have, or a second
// command within the same second would go on with the previous run.
std::uint64_t next_run_stamp(const state::DeviceControl& control) {
    // With the clock at 1000, a stored 990 gives 1000, a stored 1000 gives 1001 and a further call
    // in that second gives 1002. A stamp ahead of the clock still moves up by one.
    const std::uint64_t now = state::unix_time_now();
    if (!control.route_started_at || *control.route_started_at < now) return now;
    // Adding one to the largest value would wrap to 0.
    if (*control.route_started_at == std::numeric_limits<std::uint64_t>::max()) return now;
    return *control.route_started_at + 1;
}

// `rides/morning.gpx` gives `morning`; a path ending in a slash has no file name and gives
// `route`. The result is never empty, so route_play can rely on it to name a route that has no
// name.
std::string file_stem_text(const std::string& path) {
    const std::filesystem::path p = platform::path_from_utf8(path);
    if (!p.has_filename()) return "route";
    std::string stem = platform::path_text(p.stem());
    if (stem.empty()) return "route";
    return stem;
}

// The checks on the route come before the first write, so a bad file leaves a playing route alone.
// After that route.json is replaced, old progress is deleted, and the control, which starts the
// new run, is written last.
int route_play(const std::filesystem::path& data_dir, const std::string& udid,
               const std::optional<std::string>& argument, Console& console) {
    if (!argument) {
        console.err("usage: veltrani-gps-agent route play <route.json> [udid]");
        return kStatusUsage;
    }
    const std::string& path = *argument;
    const bool gpx = is_gpx_path(path);
    FileRead file = read_route_file(platform::path_from_utf8(path), kMaxRouteFileBytes);
    if (file.error) {
        console.err(fmt::format("could not read {}: {}", path, *file.error));
        return 1;
    }
    state::Route route;
    if (file.oversized) {
        if (gpx) {
            console.err(fmt::format("{}: {}", path, GpxError{GpxError::Kind::OversizedFile, {}, *file.oversized}.text()));
        } else {
            console.err(fmt::format("{} is not a valid route: file is too large ({} bytes); the limit is {}", path,
                                    *file.oversized, kMaxRouteFileBytes));
        }
        return 1;
    }
    if (gpx) {
        const std::string name = file_stem_text(path);
        auto parsed = parse_gpx(file.bytes, name, name, state::SpeedPolicy::as_recorded());
        if (!parsed) {
            console.err(fmt::format("{}: {}", path, parsed.error().text()));
            return 1;
        }
        route = std::move(parsed).value();
    } else {
        const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
        auto parsed = state::read_route_json(text);
        if (!parsed) {
            console.err(fmt::format("{} is not a valid route: {}", path, parsed.error().to_string()));
            return 1;
        }
        route = std::move(parsed).value();
    }
    // The one cap of every route, JSON or GPX.
    if (auto checked = validate_received_route(route); !checked) {
        console.err(fmt::format("{}: {}", path, checked.error().text()));
        return 1;
    }
    normalise_route_points(route);
    // Named as `route status` will name it: a route without a name of its
    // own goes by its file's, as a GPX track does.
    if (route.name.empty()) route.name = file_stem_text(path);
    // Taken after the points are normalised and the name is filled in, so the id belongs to the
    // route exactly as stored. Label lookups later compare this id with the control's.
    route.id = route_fingerprint(route);
    // JSON has no way to write NaN or infinity, so this has to come before the encoding.
    if (!state::has_finite_required_numbers(route)) {
        console.err("could not encode the route: a number is not finite");
        return 1;
    }
    // The size is checked on this text, not on the source file: a route within the input limit can
    // grow when written back as JSON.
    const std::string encoded = state::write_route_json(route);
    // A route.json the running agent would not read back would never play.
    if (encoded.size() > kMaxStoredRouteBytes) {
        console.err(fmt::format("{}: the route is too large to play ({} bytes once stored; the limit is {})", path,
                                encoded.size(), kMaxStoredRouteBytes));
        return 1;
    }
    auto dir = state::create_device_dir(data_dir, udid);
    if (!dir) {
        console.err("could not create the device folder: " + dir.error().to_string());
        return 1;
    }
    // The atomic write lets the agent see the old route or the new one, not half a file. It comes
    // before the control so that the control does not name a route the folder lacks.
    if (auto written = platform::write_file_atomically(*dir / "route.json", encoded); !written) {
        console.err("could not write the route: " + written.error().to_string());
        return 1;
    }
    // Playback starts from the beginning.
    remove_optional_file(state::device_route_progress_path(data_dir, udid));

    state::DeviceControl control = read_device_control(data_dir, udid);
    control.route_id = route.id;
    control.route_paused = false;
    // The old stamp must still be in `control` here, as next_run_stamp counts on from it.
    control.route_started_at = next_run_stamp(control);
    control.route_start_travelled_m.reset();  // a seek of an earlier run does not carry over
    if (!write_route_control(data_dir, udid, control, console)) return 1;
    console.out(fmt::format("playing '{}' ({} points, {:.0f} m) on {}", route_label(route), route.points.size(),
                            route_length_m(route), state::short_udid(udid)));
    note_spoofing_off(data_dir, udid, "(spoofing must be enabled \u2014 a route never turns it on by itself)", console);
    return 0;
}

int route_seek(const std::filesystem::path& data_dir, const std::string& udid,
               const std::optional<std::string>& argument, Console& console) {
    state::DeviceControl control = read_device_control(data_dir, udid);
    if (!control.route_id) {
        console.err(fmt::format("no route is loaded for {}", state::short_udid(udid)));
        return 1;
    }
    const auto metres = argument ? parse_decimal_f64(*argument) : std::nullopt;
    if (!metres) {
        console.err("usage: veltrani-gps-agent route seek <metres> [udid]");
        return kStatusUsage;
    }
    // A parsed number may still be infinite, NaN or below zero. Negative zero passes, since -0.0 <
    // 0.0 is false, and is turned into plain 0 below.
    if (!std::isfinite(*metres) || *metres < 0.0) {
        console.err(fmt::format("{} is not a usable distance \u2014 needs a finite, non-negative value",
                                plain_decimal(*metres)));
        return 1;
    }
    const double start = unsigned_zero(*metres);
    control.route_start_travelled_m = start;
    control.route_paused = false;
    // The fresh stamp marks this as a new run, which begins at the stored distance; with the old
    // stamp the previous run would simply go on.
    control.route_started_at = next_run_stamp(control);
    if (!write_route_control(data_dir, udid, control, console)) return 1;
    console.out(fmt::format("seeking to {:.0f} m on {} \u2014 read it back with `route status`", start,
                            state::short_udid(udid)));
    return 0;
}

// Changes the pause flag alone. The start stamp stays as it is, so resuming goes on with the same
// run, where play and seek begin a new one.
int route_pause_resume(const std::filesystem::path& data_dir, const std::string& udid, bool pause, Console& console) {
    state::DeviceControl control = read_device_control(data_dir, udid);
    if (!control.route_id) {
        console.err(fmt::format("no route is loaded for {}", state::short_udid(udid)));
        return 1;
    }
    control.route_paused = pause;
    if (!write_route_control(data_dir, udid, control, console)) return 1;
    console.out(fmt::format("{} route on {}", pause ? "paused" : "resumed", state::short_udid(udid)));
    return 0;
}

// Clears all the control fields that describe a run, so that no pause or start distance leaks into
// the next. route.json stays in the folder, where the lookups here ignore it without a route id.
int route_stop(const std::filesystem::path& data_dir, const std::string& udid, Console& console) {
    state::DeviceControl control = read_device_control(data_dir, udid);
    control.route_id.reset();
    control.route_started_at.reset();
    control.route_start_travelled_m.reset();
    control.route_paused = false;
    if (!write_route_control(data_dir, udid, control, console)) return 1;
    // Deleted after the control is cleared, as until then the agent may still be playing the route
    // and recording how far it got.
    remove_optional_file(state::device_route_progress_path(data_dir, udid));
    console.out(fmt::format("stopped route on {}", state::short_udid(udid)));
    return 0;
}

// Tries the cases in turn: a route that cannot be played, one that is loaded while the phone is
// not spoofing, one being driven, and last what the control holds when no fresh status mentions a
// route. Each returns 0, because reporting a problem is not a failure of the command.
int route_status(const std::filesystem::path& data_dir, const std::string& udid, Console& console) {
    const auto status = fresh_status(data_dir, udid);
    if (status && status->report.route && status->report.route->error) {
        const auto& r = *status->report.route;
        console.out(fmt::format("route '{}' cannot be played on {}: {}", route_label(r), state::short_udid(udid), *r.error));
        return 0;
    }
    if (status && status->report.route && status->report.session != state::SessionState::Spoofing) {
        const auto& r = *status->report.route;
        console.out(fmt::format("route '{}' is loaded on {} ({:.0f}/{:.0f} m) but does not play", route_label(r),
                                state::short_udid(udid), unsigned_zero(r.travelled_m), unsigned_zero(r.total_m)));
        print_why_not_shown(data_dir, status->report, console);
        return 0;
    }
    if (status && status->report.route) {
        const auto& r = *status->report.route;
        console.out(fmt::format("{} '{}' {:.0f}/{:.0f} m{}{} on {}", r.paused ? "paused" : "playing",
                                route_label(r), unsigned_zero(r.travelled_m), unsigned_zero(r.total_m),
                                r.finished ? " (finished)" : "", r.speed_defaulted ? " [speed defaulted]" : "",
                                state::short_udid(udid)));
        return 0;
    }
    const state::DeviceControl control = read_device_control(data_dir, udid);
    if (!control.route_id) {
        console.out(fmt::format("no route loaded on {}", state::short_udid(udid)));
        return 0;
    }
    // If the stored route has another id, its name would be the wrong one, so the bare id is
    // printed.
    const auto stored = read_device_route(data_dir, udid);
    const std::string label = stored && stored->id == *control.route_id ? route_label(*stored) : *control.route_id;
    console.out(fmt::format("route '{}' is loaded on {} but the agent is not driving it", label, state::short_udid(udid)));
    print_not_driving(data_dir, status, console);
    return 0;
}

}  // namespace

// Ends the route and the steering in one control write, so the agent cannot see just one of them
// gone. Reports what was ended, for ended_playback_note to put into words.
EndedPlayback end_playback_for_location(const std::filesystem::path& data_dir, const std::string& udid,
                                        Console& console) {
    state::DeviceControl control = read_device_control(data_dir, udid);
    EndedPlayback ended{control.route_id.has_value(), control.steering.has_value()};
    if (!ended.route && !ended.steering) return ended;
    control.route_id.reset();
    control.route_started_at.reset();
    control.route_start_travelled_m.reset();
    control.route_paused = false;
    control.steering.reset();
    // An empty result tells the caller that nothing was stopped; the progress and steering files
    // stay, as the old control is still in force.
    if (!write_route_control(data_dir, udid, control, console)) return {};
    if (ended.route) remove_optional_file(state::device_route_progress_path(data_dir, udid));
    if (ended.steering) remove_optional_file(state::device_steering_state_path(data_dir, udid));
    return ended;
}

// Each text starts with a space so that it can follow another message directly; nothing ended
// gives an empty string.
std::string ended_playback_note(const EndedPlayback& ended) {
    if (ended.route && ended.steering) return " (stopped the route and the steering)";
    if (ended.route) return " (stopped the route)";
    if (ended.steering) return " (stopped the steering)";
    return {};
}

// A status stamped ahead of now counts as age 0 and therefore fresh: now 100 and updated_at 130
// give 0, where plain subtraction would wrap. An age of exactly kFreshStatusSecs is still fresh.
bool is_fresh_status(const state::DeviceStatusFile& status, std::uint64_t now_secs) {
    const std::uint64_t age = now_secs > status.report.updated_at ? now_secs - status.report.updated_at : 0;
    return age <= kFreshStatusSecs;
}

// Rounds to the nearest of eight points: 100 / 45 is 2.2, giving 2, east; 350 / 45 is 7.8, giving
// 8, and the modulo brings that back to 0, north. Halves round up, so 22.5 is NE.
std::string_view compass_point(double heading_deg) {
    const double h = normalise_heading(heading_deg);
    // Has to precede llround, whose result for NaN or infinity is unspecified.
    if (!std::isfinite(h)) return kCompassPoints[0];
    const auto index = static_cast<std::size_t>(std::llround(h / 45.0)) % 8;
    return kCompassPoints[index];
}

int run_steer_command(const std::filesystem::path& data_dir, const std::string& udid, const std::string& action,
                      const SteerInput& input, Console& console) {
    if (action == "start") return steer_start(data_dir, udid, input, console);
    if (action == "stop") return steer_stop(data_dir, udid, console);
    if (action == "status") return steer_status(data_dir, udid, console);
    return 0;
}

int run_route_command(const std::filesystem::path& data_dir, const std::string& udid, const std::string& action,
                      const std::optional<std::string>& argument, Console& console) {
    if (action == "play") return route_play(data_dir, udid, argument, console);
    if (action == "seek") return route_seek(data_dir, udid, argument, console);
    if (action == "pause") return route_pause_resume(data_dir, udid, true, console);
    if (action == "resume") return route_pause_resume(data_dir, udid, false, console);
    if (action == "stop") return route_stop(data_dir, udid, console);
    if (action == "status") return route_status(data_dir, udid, console);
    // Callers have to pass one of the six actions above; another one ends the process, and fatal
    // does not return, so no value follows.
    platform::fatal("internal error: entered unreachable code: dispatch filters the action");
}

}  // namespace veltrani::agent
