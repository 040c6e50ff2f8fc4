// The tests' independent peers: Debian's python3 running rpairing_oracle.py,
// and the openssl command.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "veltrani/json/json.hpp"

namespace handlet::rpairing_test {

// The script's standard output without the final line break; `status` gets
// its exit status.
std::string oracle(const std::string& args, int* status = nullptr);

// The command's standard output without the final line break.
std::string shell(const std::string& command, int* status = nullptr);

// The value at `path` through nested objects of the phone's report; none
// when a step is missing.
const veltrani::json::Value* at(const veltrani::json::Value& v, std::initializer_list<std::string_view> path);
// The text at `path`, or "<none>".
std::string text_at(const veltrani::json::Value& v, std::initializer_list<std::string_view> path);

}  // namespace handlet::rpairing_test
