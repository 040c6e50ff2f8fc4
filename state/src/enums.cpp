/*
 * Converts the state enums to and from their JSON names through the json library's own name
 * lookup, so no name is spelled out here.
 */
#include "veltrani/state/enums.hpp"

namespace veltrani::state {

std::string_view to_json_name(Provenance value) { return json::enum_name(value); }
std::string_view to_json_name(Motion value) { return json::enum_name(value); }
std::string_view to_json_name(SessionState value) { return json::enum_name(value); }
std::string_view to_json_name(Transport value) { return json::enum_name(value); }

Provenance provenance_from_name(std::string_view name) { return *json::enum_from_name<Provenance>(name); }
Motion motion_from_name(std::string_view name) { return *json::enum_from_name<Motion>(name); }
Transport transport_from_name(std::string_view name) { return *json::enum_from_name<Transport>(name); }
// Passes the lookup's optional on as it is, so the caller has to check it before using the state.
std::optional<SessionState> session_state_from_name(std::string_view name) {
    return json::enum_from_name<SessionState>(name);
}

}  // namespace veltrani::state
