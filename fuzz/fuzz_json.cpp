// The strict JSON reader and every state-file reader: state files and the
// companion app's documents are outside bytes. Whatever the reader accepts
// must come back unchanged through the writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "veltrani/state/control.hpp"
#include "veltrani/state/desired.hpp"
#include "veltrani/state/device_index.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/state/pairing_health.hpp"
#include "veltrani/state/route.hpp"
#include "veltrani/state/status.hpp"
#include "veltrani/state/steering.hpp"

namespace json = veltrani::json;
namespace state = veltrani::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (value) {
        for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
            auto again = json::parse(json::to_json(*value, layout));
            if (!again || !(*again == *value)) std::abort();
        }
    }
    (void)state::read_device_control_json(text);
    (void)state::read_desired_state_json(text);
    (void)state::read_desired_state_json_cli(text);
    (void)state::read_device_index_json(text);
    (void)state::read_pairing_health_json(text);
    (void)state::read_route_json(text);
    (void)state::read_route_progress_json(text);
    (void)state::read_device_status_json(text);
    (void)state::read_controller_report_json(text);
    (void)state::read_steering_state_json(text);
    return 0;
}
