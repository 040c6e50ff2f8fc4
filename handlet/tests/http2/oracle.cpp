/*
 * Starts the python oracle as a child process, with its input redirected from a temporary file and
 * its output read through a pipe, so a large input cannot block against unread output.
 */
#include "oracle.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace handlet::testing {

OracleRun run_hyperframe_oracle(const std::string& args, const std::vector<std::string>& input) {
    OracleRun run;
    char path[] = "/tmp/http2-oracle-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return run;
    {
        // The inner block closes the stream, so the lines reach the file before python starts.
        std::ofstream out(path);
        for (const auto& line : input) out << line << '\n';
    }
    close(fd);
    const std::string cmd = std::string(VELTRANI_PYTHON) + " " + VELTRANI_TEST_DIR + "/hyperframe_oracle.py " + args +
                            " < " + path;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        unlink(path);
        return run;
    }
    std::string text;
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    const int status = pclose(pipe);
    unlink(path);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
    // The early returns above leave ok false.
    run.ok = status == 0;
    return run;
}

}  // namespace handlet::testing
