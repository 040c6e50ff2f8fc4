#include "oracle.hpp"

#include "veltrani/testing/fake_phone.hpp"

namespace handlet::rpairing_test {

std::string shell(const std::string& command, int* status) {
    std::string out = veltrani::testing::capture_command(command, status);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string oracle(const std::string& args, int* status) {
    return shell(std::string(VELTRANI_PYTHON) + " '" + VELTRANI_TEST_DIR + "/rpairing_oracle.py' " + args, status);
}

}  // namespace handlet::rpairing_test
