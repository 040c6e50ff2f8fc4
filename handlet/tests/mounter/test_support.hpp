// Helpers shared by the mounter tests: python peers and temporary folders.
#pragma once


#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "veltrani/testing/temp_dir.hpp"

namespace mounter_test {

using TempDir = veltrani::testing::TempDir;

// Runs /usr/bin/python3 with the arguments; its exit status (-1 when it could
// not run). Its output goes to ours.
int run_python(const std::vector<std::string>& args);

// A python script that prints its port on the first line and runs until its
// standard input closes.
class PythonServer {
public:
    PythonServer(const std::string& script, const std::vector<std::string>& args);
    ~PythonServer();
    PythonServer(const PythonServer&) = delete;
    PythonServer& operator=(const PythonServer&) = delete;
    // 0 when the script did not start.
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
};

}  // namespace mounter_test
