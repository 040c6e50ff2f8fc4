// A phone an earlier run left showing a location: the real agent's `run`
// shows it a point and is killed, as a crash or a lost power ends it, so the
// clear it owed never reached the phone.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host_test_support.hpp"
#include "veltrani/platform/child_process.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace host_test {

// The agent's one-shot command on the data folder; its exit status, its
// output appended to `<data>.cmd`.
inline int agent_command(const fs::path& data, const std::string& words) {
    const std::string line = "VELTRANI_GPS_DIR='" + data.string() + "' '" VELTRANI_AGENT_BIN "' " + words + " >>'" +
                             data.string() + ".cmd' 2>&1 </dev/null";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `run` on `data` (the local files) shows `udid` a point, then is killed.
// Empty when the phone received the point before the kill, else what went
// wrong.
inline std::string leave_point_by_killed_run(const veltrani::testing::FakePhone& phone, const fs::path& data,
                                             const std::string& udid) {
    veltrani::platform::ChildOptions options;
    options.env = {{"VELTRANI_GPS_DIR", data.string()}};
    auto run = veltrani::platform::ChildProcess::spawn_with_stdin_pipe(VELTRANI_AGENT_BIN, {"run"}, options);
    if (!run) return "the agent did not start";
    std::string wrong;
    if (!eventually([&] { return fs::exists(data / "devices.json"); }, std::chrono::seconds(30)))
        wrong = "the agent wrote no devices.json";
    else if (agent_command(data, "set 48.8584 2.2945 manual " + udid) != 0)
        wrong = "set failed: " + read_text(data.string() + ".cmd").value_or("");
    else if (!phone.wait_for_event("\"event\": \"simulate\""))
        wrong = "the phone was never shown the point";
    // The status that says so is what the next run goes by.
    else if (!eventually(
                 [&] {
                     return read_text(data / "devices" / udid / "status.json")
                                .value_or("")
                                .find("\"session\": \"spoofing\"") != std::string::npos;
                 },
                 std::chrono::seconds(30)))
        wrong = "the status never said the phone shows the point";
    (void)::kill(static_cast<pid_t>(run->child.id()), SIGKILL);
    (void)run->child.wait();
    return wrong;
}

}  // namespace host_test
