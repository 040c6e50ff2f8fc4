/*
 * Takes ownership of the stream and hands it to the connection.
 */
#include "afc_fixture.hpp"

namespace afc_test {

handlet::DeviceConnection make_connection(handlet::DeviceStreamPtr stream, std::string label) {
    return handlet::DeviceConnection(std::move(stream), std::move(label));
}

}  // namespace afc_test
