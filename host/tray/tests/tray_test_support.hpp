// A tray assembled on the fake window system, with a fake agent (a shell
// script) and a hand-moved clock, and the state files the agent would write.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "../../tests/host_test_support.hpp"
#include "veltrani/host/tray_icon.hpp"
#include "veltrani/testing/temp_dir.hpp"
#include "veltrani/tray/tray_app.hpp"
#include "veltrani/ui/fake.hpp"

namespace tray_test {

namespace fs = std::filesystem;
using namespace veltrani;

// Reads its standard input to the end, then exits: the agent's supervision contract.
inline constexpr const char* kPoliteAgent = "[ \"$1\" = run ] || exit 0\necho started >> \"$(dirname \"$0\")/agent-starts\"\nexec cat > /dev/null\n";
// Ignores the end of its input.
inline constexpr const char* kStubbornAgent = "[ \"$1\" = run ] || exit 0\necho started >> \"$(dirname \"$0\")/agent-starts\"\nexec sleep 600\n";

inline std::string status_json(const std::string& udid, const std::string& name, const std::string& session,
                               std::uint64_t updated_at, const std::string& transport = "usb") {
    return "{\"udid\":\"" + udid + "\",\"version\":1,\"agent_version\":\"0.2.1\",\"connected\":true,\"device\":{\"name\":\"" +
           name + "\",\"product_type\":\"iPhone15,2\",\"ios_version\":\"17.4\"},\"session\":\"" + session +
           "\",\"remediation\":\"\",\"transport\":\"" + transport + "\",\"updated_at\":" + std::to_string(updated_at) + "}";
}

struct TrayFixture {
    veltrani::testing::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path agent;
    veltrani::testing::ManualClock clock;
    ui::FakePlatform ui;
    tray::TrayApp app;

    explicit TrayFixture(const char* agent_body = kPoliteAgent, bool manual_supervisor_time = false) {
        agent = host_test::script(dir.path() / "bin" / "agent", agent_body);
        fs::create_directories(data);
        app.platform = &ui;
        app.clock = &clock;
        app.proxy = tray::TrayProxy(ui.proxy());
        host::SupervisorTime time;
        if (manual_supervisor_time) {
            time.clock = &clock;
            time.sleep = [this](host::Duration d) { clock.advance(d); };
        }
        app.supervisor = std::make_unique<host::AgentSupervisor>(agent, data, host::SupervisorPolicy{}, time);
        auto colour = ui.icon_from_rgba(ui::RgbaImage{std::vector<std::uint8_t>(4, 200), 1, 1});
        auto grey = ui.icon_from_rgba(ui::RgbaImage{std::vector<std::uint8_t>(4, 100), 1, 1});
        app.icons.colour = std::move(*colour);
        app.icons.grey = std::move(*grey);
        auto menu = ui.create_menu();
        app.setup_item_id = *(*menu)->append_item("Set up\u2026");
        app.quit_item_id = *(*menu)->append_item("Quit Veltrani GPS");
        ui::TrayIconSpec spec{"Veltrani GPS", app.icons.grey.get(), false};
        app.tray_icon = std::move(*ui.create_tray_icon(std::move(*menu), spec));
        app.panel = std::move(*tray::create_panel_window(ui, app.proxy, ""));
        app.wizard = std::move(*tray::create_wizard_window(ui, app.proxy, ""));
        app.tick_deadline = clock.steady_now();
        // Running, so that a tick's poll has nothing to restart.
        tray::note_device_index_at_start(app);
        (void)app.supervisor->start_agent();
    }

    std::uint64_t now_unix() const { return platform::unix_seconds_at(clock.wall_now()); }

    void devices(const std::vector<std::pair<std::string, std::string>>& status_by_udid) {
        std::string index = "{\"version\":1,\"agent_version\":\"0.2.1\",\"devices\":[";
        for (std::size_t i = 0; i < status_by_udid.size(); ++i) {
            index += (i ? "," : "") + std::string("{\"udid\":\"") + status_by_udid[i].first + "\",\"name\":\"x\"}";
            host_test::write_text(data / "devices" / status_by_udid[i].first / "status.json", status_by_udid[i].second);
        }
        host_test::write_text(data / "devices.json", index + "]}");
    }

    int agent_starts() const { return host_test::line_count(dir.path() / "bin" / "agent-starts"); }
    bool agent_started() const {
        return host_test::eventually([&] { return agent_starts() > 0; });
    }

    // One batch as the loop delivers it: the wake-up, then what was posted.
    ui::ControlFlow batch() {
        ui::ControlFlow flow;
        ui::LoopEvent wake = ui::WakeUp{};
        tray::handle_tray_event(app, wake, flow);
        for (auto& e : ui.take_queued()) tray::handle_tray_event(app, e, flow);
        return flow;
    }
    ui::ControlFlow deliver(ui::LoopEvent event) {
        ui::ControlFlow flow;
        tray::handle_tray_event(app, event, flow);
        return flow;
    }
    ui::ControlFlow post(tray::TrayEvent event) {
        return deliver(ui::UserEvent{std::make_unique<tray::PostedTrayEvent>(std::move(event))});
    }
    const ui::FakeWindowRecord& panel() const { return *ui.windows.at(0); }
    const ui::FakeWindowRecord& wizard() const { return *ui.windows.at(1); }
};

inline ui::IconEvent click(ui::MouseButton button, ui::ButtonState state, ui::IconEventKind kind = ui::IconEventKind::Click) {
    ui::IconEvent e;
    e.kind = kind;
    e.button = button;
    e.state = state;
    e.rect = ui::Rect{1800, 1040, 24, 24};
    return e;
}

// Every log file of the agent in `data`, one after the other.
inline std::string all_logs(const std::filesystem::path& data) {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data / "logs", ec))
        all += host_test::read_text(e.path()).value_or("");
    return all;
}

// For the real tray's environment: in the sanitized build the web engine
// (not built with the sanitizer) trips the dynamic-type check in libstdc++'s
// inline shared-pointer code, so there that check only reports; every other
// check still ends the program.
inline std::pair<std::string, std::string> tray_sanitizer_options() {
    return {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=0"};
}

}  // namespace tray_test
