// The child-process runner and the fixture builders of the tool's tests.
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "pair.h"
#include "sdbm.h"

namespace tool_test {

namespace {

// A pipe or a pseudo-terminal for one output of the child: the child's
// end and the parent's reading end.
struct Channel {
    // The parent must close its copy of this end after the fork. While any copy stays open,
    // reading the other end never reports the end of the output.
    int child = -1;
    int parent = -1;
};

Channel make_channel(Sink sink) {
    Channel c;
    // The child gets the terminal side of the pair, so isatty is true for it; the parent reads the
    // controlling side.
    if (sink == Sink::terminal) {
        if (openpty(&c.parent, &c.child, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
    } else {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        c.parent = fds[0];
        c.child = fds[1];
    }
    return c;
}

} // namespace

// Throws only when a pipe, terminal or fork cannot be had. A program that cannot be started shows
// up as status 127, and a failed change of folder or user as 126.
Outcome run_program(const std::string &program, const std::vector<std::string> &args, const RunOptions &options) {
    int in[2];
    if (pipe(in) != 0)
        throw std::runtime_error("pipe failed");
    Channel out = make_channel(options.out), err = make_channel(options.err);
    // The pointers borrow from program and args, which outlive the exec. The list is built before
    // the fork, so the child has nothing to allocate.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A new session detaches the child from the controlling terminal of the test run.
        if (options.out == Sink::terminal || options.err == Sink::terminal)
            setsid();
        dup2(in[0], 0);
        dup2(out.child, 1);
        dup2(err.child, 2);
        // The child must not keep in[1]: holding the write end of its own standard input, it would
        // never see the end of it.
        for (int fd : {in[0], in[1], out.child, out.parent, err.child, err.parent})
            close(fd);
        // This comes before the exec, so a relative program path is resolved from the new folder.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        // The group has to change first, since after setuid the process may no longer have the
        // right to change it.
        if (options.as_user >= 0 && (setgid(static_cast<gid_t>(options.as_user)) != 0 ||
                                     setuid(static_cast<uid_t>(options.as_user)) != 0))
            _exit(126);
        execv(program.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers that the child copied from the test
        // process.
        _exit(127);
    }
    close(in[0]);
    close(out.child);
    close(err.child);
    // A child may exit without reading all its input. The write then fails with EPIPE, handled
    // below, instead of killing the test process. The setting applies to the whole process.
    signal(SIGPIPE, SIG_IGN);

    // Feed standard input and drain both outputs at once, so that no side
    // blocks on a full pipe.
    Outcome result;
    size_t fed = 0;
    if (options.input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    std::string *sinks[2] = {&result.out, &result.err};
    int fds[2] = {out.parent, err.parent};
    // A descriptor of -1 marks a finished stream; the loop ends once all three are finished.
    while (fds[0] >= 0 || fds[1] >= 0 || in[1] >= 0) {
        pollfd p[3];
        int n = 0;
        for (int i = 0; i < 2; i++)
            if (fds[i] >= 0)
                p[n++] = {fds[i], POLLIN, 0};
        if (in[1] >= 0)
            p[n++] = {in[1], POLLOUT, 0};
        if (poll(p, static_cast<nfds_t>(n), -1) < 0)
            continue;
        for (int j = 0; j < n; j++) {
            // Any event counts, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read below must still run to find the end.
            if (p[j].revents == 0)
                continue;
            if (p[j].fd == in[1]) {
                ssize_t w = write(in[1], options.input.data() + fed, options.input.size() - fed);
                if (w > 0)
                    fed += static_cast<size_t>(w);
                // A failed write drops the rest of the input, as the child no longer reads it.
                if (w < 0 || fed == options.input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            int i = p[j].fd == fds[0] ? 0 : 1;
            char buf[65536];
            ssize_t got = read(fds[i], buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                // End of a pipe, or EIO once a terminal's other side closed.
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is reported the way a shell does it: an abort, signal 6, gives 134.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

Outcome morvosdbm(const std::vector<std::string> &args, const RunOptions &options) {
    return run_program(MORVOSDBM_PROGRAM, args, options);
}

std::map<std::string, std::string> engine_pairs(const std::string &name) {
    std::map<std::string, std::string> pairs;
    DBM *scan = dbm_open(name.c_str(), O_RDONLY, 0);
    // Lookups get a handle of their own, so that they cannot disturb the scan's position. A key
    // that the scan yields but a lookup misses is left out, and so shows up as a difference in the
    // caller's comparison.
    DBM *look = dbm_open(name.c_str(), O_RDONLY, 0);
    if (scan == nullptr || look == nullptr)
        throw std::runtime_error("cannot open " + name);
    for (datum k = dbm_firstkey(scan); k.dptr != nullptr; k = dbm_nextkey(scan)) {
        std::string key(k.dptr, static_cast<size_t>(k.dsize));
        datum v = dbm_fetch(look, k);
        if (v.dptr != nullptr)
            pairs.emplace(key, std::string(v.dptr, static_cast<size_t>(v.dsize)));
    }
    dbm_close(scan);
    dbm_close(look);
    return pairs;
}

void engine_store(const std::string &name, const std::map<std::string, std::string> &pairs) {
    // There is no O_TRUNC, so pairs are added to a database that already exists. Using the engine
    // directly keeps the fixtures independent of the tool under test.
    DBM *db = dbm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    if (db == nullptr)
        throw std::runtime_error("cannot create " + name);
    for (const auto &[k, v] : pairs) {
        datum key{const_cast<char *>(k.data()), static_cast<int32_t>(k.size())};
        datum value{const_cast<char *>(v.data()), static_cast<int32_t>(v.size())};
        if (dbm_store(db, key, value, DBM_REPLACE) != 0)
            throw std::runtime_error("cannot store into " + name);
    }
    dbm_close(db);
}

// Pairs go in as listed, and a vector, unlike a map, allows repeated keys and any order. The
// zero-filled page serves as the empty one to start from.
std::string make_page(const std::vector<std::pair<std::string, std::string>> &pairs) {
    std::string page(PAGE_SIZE, '\0');
    auto *p = reinterpret_cast<unsigned char *>(page.data());
    for (const auto &[k, v] : pairs)
        page_put_pair(p, datum{const_cast<char *>(k.data()), static_cast<int32_t>(k.size())},
                      datum{const_cast<char *>(v.data()), static_cast<int32_t>(v.size())});
    return page;
}

std::string bdb_dump() { return BDB_DUMP_PROGRAM; }
std::string bdb_load() { return BDB_LOAD_PROGRAM; }

} // namespace tool_test
