// Runs the hyperframe oracle script with Debian's own python3.
#pragma once

#include <string>
#include <vector>

namespace handlet::testing {

// Runs hyperframe_oracle.py with `args`, feeding it `input` lines; gives its
// output lines, with `ok` false when python could not run or failed.
struct OracleRun {
    bool ok = false;
    std::vector<std::string> lines;
};

OracleRun run_hyperframe_oracle(const std::string& args, const std::vector<std::string>& input = {});

}  // namespace handlet::testing
