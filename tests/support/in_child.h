// Runs a piece of a test in a child process made by fork(), so that a call
// that would wait for ever (a deadlock) fails the test instead of stopping
// it, and so that a test can play a second process.
#ifndef MORVO_IN_CHILD_H
#define MORVO_IN_CHILD_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace testing_support {

struct ChildOutcome {
    bool finished = false; // false: killed at the deadline, still waiting
    std::string failure;   // what BODY found wrong, empty when nothing
};

// Runs BODY in a child and waits for it at most SECONDS. BODY returns an
// empty string when all went as it should, else what went wrong.
ChildOutcome run_in_child(const std::function<std::string()> &body, double seconds);

// A child that runs BODY and then exits, for the test to wait for.
pid_t start_child(const std::function<void()> &body);

// Waits at most SECONDS for PID to exit: true with *STATUS set, or false.
bool wait_for_child(pid_t pid, double seconds, int *status);

// One byte through a pipe from one process to another: send, and await
// it for at most SECONDS (false when it did not come).
struct Signal {
    int fds[2] = {-1, -1};
    Signal();
    ~Signal();
    Signal(const Signal &) = delete;
    Signal &operator=(const Signal &) = delete;
    void send() const;
    bool await(double seconds) const;
};

} // namespace testing_support

#endif
