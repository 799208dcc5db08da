// fullfs_run.cpp --
//
//	The full-disk harness for tests written as scripts.
//
//	fullfs_run mount KIND WORKROOT LABEL -- COMMAND ARGS...
//	    makes and mounts a small file system of KIND (ext4, xfs, btrfs,
//	    tmpfs) under WORKROOT, runs COMMAND with MORVO_FULLFS_DIR naming
//	    the mount point and MORVO_FULLFS_HELPER naming this program, then
//	    unmounts and removes everything, whatever COMMAND did. Exits with
//	    COMMAND's status, or 77 (a CTest skip) with the reason when this
//	    machine does not let us mount.
//	fullfs_run fill PATH      grows the file PATH until the disk is full
//	fullfs_run unfill PATH    removes it and waits for the space to return
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "scratch_fs.h"

namespace {

constexpr int skip_status = 77;

int usage() {
    fprintf(stderr, "usage: fullfs_run mount KIND WORKROOT LABEL -- COMMAND ARGS...\n"
                    "       fullfs_run fill PATH | unfill PATH\n");
    return 64;
}

// Runs ARGV with the environment as it is and waits; its exit status, or
// 128 + the signal that killed it.
int run_child(char **argv) {
    pid_t pid = fork();
    if (pid < 0)
        return 127;
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        execvp(argv[0], argv);
        fprintf(stderr, "fullfs_run: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "fill") == 0) {
        int64_t took = scratch_fs::fill_with(argv[2]);
        if (took < 0) {
            fprintf(stderr, "fullfs_run: cannot fill %s: %s\n", argv[2], strerror(errno));
            return 1;
        }
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "unfill") == 0) {
        if (!scratch_fs::remove_filler(argv[2])) {
            fprintf(stderr, "fullfs_run: cannot remove %s: %s\n", argv[2], strerror(errno));
            return 1;
        }
        return 0;
    }
    if (argc < 7 || strcmp(argv[1], "mount") != 0 || strcmp(argv[5], "--") != 0)
        return usage();
    scratch_fs::FsKind kind;
    if (!scratch_fs::fs_kind(argv[2], kind))
        return usage();

    // A test runner that gives up on us may send SIGTERM or SIGINT to the
    // whole group: the child takes it (run_child restores the default), we
    // stay to remove the file system.
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    scratch_fs::ScratchFs fs;
    scratch_fs::Made made = fs.make(kind, argv[3], argv[4]);
    if (made == scratch_fs::Made::refused) {
        printf("fullfs_run: skipped: cannot mount %s here: %s\n", argv[2], fs.why().c_str());
        return skip_status;
    }
    if (made != scratch_fs::Made::mounted) {
        fprintf(stderr, "fullfs_run: %s\n", fs.why().c_str());
        return 1;
    }
    setenv("MORVO_FULLFS_DIR", fs.mount_point().c_str(), 1);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    setenv("MORVO_FULLFS_HELPER", n > 0 ? self : argv[0], 1);
    int status = run_child(argv + 6);
    if (!fs.remove()) {
        fprintf(stderr, "fullfs_run: could not unmount or remove the %s file system\n", argv[2]);
        return status == 0 ? 1 : status;
    }
    return status;
}
