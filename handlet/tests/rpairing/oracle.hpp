// The tests' independent peers: Debian's python3 running rpairing_oracle.py,
// and the openssl command.
#pragma once

#include <string>

namespace handlet::rpairing_test {

// The script's standard output without the final line break; `status` gets
// its exit status.
std::string oracle(const std::string& args, int* status = nullptr);

// The command's standard output without the final line break.
std::string shell(const std::string& command, int* status = nullptr);

}  // namespace handlet::rpairing_test
