// The benchmark's own child processes: the same executable in a child mode,
// its stdin and stdout on pipes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

class child_process {
public:
    child_process() = default;
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process();

    // Starts `self` with `args`; false (and error()) when it cannot.
    bool start(const std::string& self, const std::vector<std::string>& args);
    // One line of its output, without the newline; false at its end.
    bool read_line(std::string& line);
    // One line to its input.
    bool write_line(const std::string& line);
    // Closes its input and waits for it; its exit status, -1 when it died.
    int finish();
    // Stops it for good.
    void kill_now();
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;  // our ends: its stdin, its stdout
    std::string buffer_, error_;
};

// The path of the running executable.
std::string self_path();

}  // namespace bench
