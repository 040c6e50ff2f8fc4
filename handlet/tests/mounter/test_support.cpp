/*
 * Runs Python child processes for tests, either to completion or as a live peer. run_python waits
 * and hands back the exit status, while PythonServer joins two pipes to its child, reads a port
 * number from the child's output and keeps the write end of its input open. Closing that end tells
 * the script to stop, so the destructor closes it before it waits.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>

extern char** environ;

namespace mounter_test {

namespace fs = std::filesystem;

namespace {

std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers aim into the strings themselves, so args must outlive the result and stay
    // unchanged until the spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

int run_python(const std::vector<std::string>& args) {
    std::vector<std::string> all{VELTRANI_PYTHON};
    all.insert(all.end(), args.begin(), args.end());
    auto argv = argv_of(all);
    pid_t pid;
    if (posix_spawn(&pid, VELTRANI_PYTHON, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit code and also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PythonServer::PythonServer(const std::string& script, const std::vector<std::string>& args) {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps in_pipe[1] out of the child; if the child held it, its own input would
    // never reach end of file.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    std::vector<std::string> all{VELTRANI_PYTHON, script};
    all.insert(all.end(), args.begin(), args.end());
    auto argv = argv_of(all);
    const int rc = posix_spawn(&pid_, VELTRANI_PYTHON, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in_pipe[0]);
    // Without this, the read below would block when the script exits before printing.
    close(out_pipe[1]);
    if (rc != 0) {
        pid_ = -1;
        close(in_pipe[1]);
        close(out_pipe[0]);
        return;
    }
    stdin_fd_ = in_pipe[1];
    FILE* out = fdopen(out_pipe[0], "r");
    if (!out) {
        close(out_pipe[0]);
        return;
    }
    int port = 0;
    if (std::fscanf(out, "%d", &port) == 1) port_ = port;
    std::fclose(out);
}

PythonServer::~PythonServer() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
        int status = 0;
        // The script ends when its input closes; give it a moment, then stop it.
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) return;
            usleep(20000);
        }
        // Reached after 50 waits of 20 ms, about one second.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
}

}  // namespace mounter_test
