/*
 * lock_file.cpp --
 *
 *	The state of a database's lock file, for check and stats.
 */
#include "lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tool {

// The first test that fails decides the answer: no file, no open, not a regular file, missing
// permission bits, another owner. Nothing is created here, since the open passes no O_CREAT.
LockFileState inspect_lock_file(const std::string &name) {
    std::string lock = name + ".lock";
    struct stat st, pag;
    // Only ENOENT counts as missing. After any other failure the open below is still tried, and
    // its errno supplies the reason.
    if (::stat(lock.c_str(), &st) != 0 && errno == ENOENT)
        return {"missing", "", false}; // the open to come may make it: see inspect_lock_file_again
    bool writer = ::access((name + ".pag").c_str(), W_OK) == 0;
    int fd = ::open(lock.c_str(), (writer ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return {"unusable", fmt::format("{}: the lock file cannot be opened for {}: {}; handles of this user "
                                        "work unprotected",
                                        lock, writer ? "reading and writing" : "reading", std::strerror(errno)),
                true};
    // fstat refills st from the descriptor, so the type here and the mode and owner below belong
    // to the file that was opened, even if the name was replaced after the stat.
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular)
        return {"unusable", fmt::format("{}: the lock file is not a regular file; handles work unprotected", lock),
                true};
    if (::stat((name + ".pag").c_str(), &pag) == 0) {
        unsigned lock_bits = st.st_mode & 0666, pag_bits = pag.st_mode & 0666;
        // With 0664 on NAME.pag and 0644 on the lock file, 0664 & ~0644 leaves 0020, the group's
        // write bit: unusable. Extra bits on the lock file leave 0 and pass.
        if ((pag_bits & ~lock_bits) != 0)
            return {"unusable",
                    fmt::format("{}: the lock file's permissions {:04o} lack some of the database's {:04o}; "
                                "handles of the users they keep out work unprotected",
                                lock, lock_bits, pag_bits),
                    true};
        if (st.st_uid != pag.st_uid)
            return {"unusable",
                    fmt::format("{}: the lock file belongs to user {}, the database's files to user {}; "
                                "handles of the users it keeps out work unprotected",
                                lock, st.st_uid, pag.st_uid),
                    true};
    }
    return {"ok", "", false};
}

void inspect_lock_file_again(const std::string &name, LockFileState &lock) {
    // Compared through std::string because == on two C strings would compare their addresses.
    if (std::string(lock.state) != "missing")
        return;
    std::string lock_name = name + ".lock";
    struct stat st;
    if (::stat(lock_name.c_str(), &st) == 0) {
        lock.message = fmt::format("{}: the lock file was missing; this open made it anew, with the "
                                   "permissions of the database's files",
                                   lock_name);
        return;
    }
    lock.message = fmt::format("{}: the lock file is missing and this user's open could not make it; handles "
                               "of this user work unprotected until an open by the database's owner (or root) makes it",
                               lock_name);
    // The state stays "missing" on both outcomes; this flag and the message tell them apart.
    lock.unprotected = true;
}

} // namespace tool
