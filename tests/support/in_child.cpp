/*
 * Forks children for tests and waits for them by polling against a steady-clock deadline. A
 * child's verdict travels back as text through a pipe, with its exit status as the fallback when
 * no text arrives. A Signal has to be built before the fork, so that both processes inherit its
 * descriptors.
 */
#include "in_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace testing_support {

pid_t start_child(const std::function<void()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(0);
    }
    return pid;
}

bool wait_for_child(pid_t pid, double seconds, int *status) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid)
            return true;
        // Checked after waitpid, so even a zero limit polls once; an error, such as a PID already
        // reaped, ends the wait early.
        if (done < 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(1000);
    }
}

ChildOutcome run_in_child(const std::function<std::string()> &body, double seconds) {
    int fds[2];
    if (pipe(fds) != 0)
        return {true, "pipe failed"};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string failure = body();
        // Short enough for the pipe's buffer: the parent reads it after the exit.
        if (failure.size() > 4000)
            failure.resize(4000);
        ssize_t ignored = write(fds[1], failure.data(), failure.size());
        (void)ignored;
        _exit(failure.empty() ? 0 : 1);
    }
    // While the parent held this write end, the read loop below would never reach end of file.
    close(fds[1]);
    ChildOutcome outcome;
    int status = 0;
    if (pid < 0) {
        outcome = {true, "fork failed"};
    } else if (!wait_for_child(pid, seconds, &status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        outcome.finished = false;
    } else {
        outcome.finished = true;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            outcome.failure.append(buf, static_cast<size_t>(n));
        // A crash leaves no text, so the raw wait status is reported: exit code 1 shows as 256.
        if (outcome.failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            outcome.failure = "the child ended with status " + std::to_string(status);
    }
    close(fds[0]);
    return outcome;
}

Signal::Signal() {
    if (pipe(fds) != 0)
        fds[0] = fds[1] = -1;
}

Signal::~Signal() {
    close(fds[0]);
    close(fds[1]);
}

void Signal::send() const {
    char c = 1;
    ssize_t ignored = write(fds[1], &c, 1);
    (void)ignored;
}

bool Signal::await(double seconds) const {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) != 1)
        return false;
    char c;
    // Takes the byte out of the pipe, so one send satisfies one await.
    return read(fds[0], &c, 1) == 1;
}

} // namespace testing_support
