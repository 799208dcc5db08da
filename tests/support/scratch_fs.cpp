// scratch_fs.cpp --
//
//	Making, filling and removing the small file systems of the full-disk
//	tests. mkfs and losetup run as programs (losetup finds a free loop
//	device without racing other users of loop devices); mounting and
//	unmounting are system calls, so their errno tells a refusal from a
//	fault.
#include "scratch_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace scratch_fs {

namespace {

struct KindInfo {
    FsKind kind;
    const char *name;
    int64_t least_size; // mkfs.xfs wants 300 MB; btrfs --mixed goes small
    std::vector<std::string> mkfs; // the image's path is appended
};

const std::vector<KindInfo> &kinds() {
    static const std::vector<KindInfo> table = {
        // -m 0: no blocks kept for root, who runs these tests and would
        // otherwise write on after an ordinary user's disk is full.
        {FsKind::ext4, "ext4", 16 << 20, {"mkfs.ext4", "-q", "-F", "-m", "0"}},
        {FsKind::xfs, "xfs", 300 << 20, {"mkfs.xfs", "-q", "-f"}},
        {FsKind::btrfs, "btrfs", 32 << 20, {"mkfs.btrfs", "-q", "-f", "--mixed"}},
        {FsKind::tmpfs, "tmpfs", 8 << 20, {}},
        {FsKind::overlay, "overlay", 8 << 20, {}}, // the size of its tmpfs
    };
    return table;
}

const KindInfo &info_of(FsKind kind) {
    for (const KindInfo &k : kinds())
        if (k.kind == kind)
            return k;
    return kinds().front();
}

// PROGRAM's path: as given when it holds a slash, else the first match on
// PATH or in the system folders a root shell has.
std::string find_program(const std::string &program) {
    if (program.find('/') != std::string::npos)
        return program;
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string candidate = path.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The process id in a folder name LABEL-KIND-PID-N, or 0.
pid_t owner_of(const std::string &folder) {
    size_t last = folder.rfind('-');
    if (last == std::string::npos || last == 0)
        return 0;
    size_t before = folder.rfind('-', last - 1);
    if (before == std::string::npos)
        return 0;
    return static_cast<pid_t>(atol(folder.substr(before + 1, last - before - 1).c_str()));
}

// Removes what a killed run left under ROOT (a test stopped by its time
// limit, a benchmark interrupted): the mounts, the loop devices and the
// folders of processes that no longer exist. Folders of live processes
// (parallel tests) are left alone.
void sweep_stale(const std::string &root) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(root, ec)) {
        std::string folder = entry.path().string();
        pid_t owner = owner_of(entry.path().filename().string());
        if (owner <= 0 || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH)
            continue;
        for (const char *mount_point : {"/mnt", "/under"}) { // an overlay first, then its tmpfs
            std::string mnt = folder + mount_point;
            if (umount(mnt.c_str()) < 0 && errno != EINVAL && errno != ENOENT)
                umount2(mnt.c_str(), MNT_DETACH);
        }
        std::string list;
        std::string image = folder + "/image";
        if (run_command({"losetup", "--associated", image, "--noheadings", "--output", "NAME"}, &list) == 0)
            for (size_t start = 0; start < list.size();) {
                size_t end = list.find('\n', start);
                if (end == std::string::npos)
                    end = list.size();
                std::string device = list.substr(start, end - start);
                if (!device.empty())
                    run_command({"losetup", "--detach", device});
                start = end + 1;
            }
        std::filesystem::remove_all(folder, ec);
    }
}

} // namespace

const char *fs_name(FsKind kind) { return info_of(kind).name; }

bool fs_kind(const std::string &name, FsKind &kind) {
    for (const KindInfo &k : kinds())
        if (name == k.name) {
            kind = k.kind;
            return true;
        }
    return false;
}

int run_command(const std::vector<std::string> &argv, std::string *output) {
    std::string program = find_program(argv.at(0));
    if (program.empty()) {
        if (output)
            *output = argv[0] + ": not found";
        return 127;
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) < 0)
        return 127;
    pid_t pid = fork();
    if (pid < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return 127;
    }
    if (pid == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, 0);
        // The system's own programs run without the sanitizer runtime a
        // sanitized test preloads into tclsh.
        unsetenv("LD_PRELOAD");
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(program.c_str(), args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], buf, sizeof buf)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(buf, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output)
        *output = trimmed(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ScratchFs::~ScratchFs() { remove(); }

Made ScratchFs::make(FsKind kind, const std::string &root, const std::string &label, int64_t size) {
    const KindInfo &k = info_of(kind);
    if (geteuid() != 0) {
        why_ = "mounting a file system needs root";
        return Made::refused;
    }
    // Parallel tests each get a folder of their own: the process id and a
    // counter for the file systems one process makes.
    static std::atomic<int> made{0};
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    sweep_stale(root);
    folder_ = root + "/" + label + "-" + k.name + "-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    std::filesystem::remove_all(folder_, ec);
    std::string mnt = folder_ + "/mnt";
    if (!std::filesystem::create_directories(mnt, ec)) {
        why_ = "cannot make " + mnt + ": " + ec.message();
        folder_.clear();
        return Made::failed;
    }

    if (kind == FsKind::tmpfs || kind == FsKind::overlay) {
        // An overlay's writable layer and its work folder lie on the tmpfs;
        // its lower layer is an empty folder beside it.
        std::string tmpfs = kind == FsKind::tmpfs ? mnt : folder_ + "/under";
        std::string options = "size=" + std::to_string(size > 0 ? size : k.least_size);
        std::filesystem::create_directories(tmpfs, ec);
        if (mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, options.c_str()) < 0) {
            why_ = std::string("mount of a tmpfs refused: ") + strerror(errno);
            remove();
            return Made::refused;
        }
        if (kind == FsKind::tmpfs) {
            mount_point_ = mnt;
            return Made::mounted;
        }
        under_ = tmpfs;
        std::string lower = folder_ + "/lower", upper = tmpfs + "/upper", work = tmpfs + "/work";
        for (const std::string &d : {lower, upper, work})
            std::filesystem::create_directories(d, ec);
        std::string layers = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
        if (mount("overlay", mnt.c_str(), "overlay", 0, layers.c_str()) < 0) {
            int error = errno;
            why_ = std::string("mount of an overlay refused: ") + strerror(error);
            remove();
            return error == EPERM || error == ENODEV || error == EACCES || error == EINVAL ? Made::refused
                                                                                          : Made::failed;
        }
        mount_point_ = mnt;
        return Made::mounted;
    }

    if (access("/dev/loop-control", F_OK) != 0) {
        why_ = "no loop devices here (/dev/loop-control is missing)";
        remove();
        return Made::refused;
    }
    image_ = folder_ + "/image";
    int fd = open(image_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, size > 0 ? size : k.least_size) < 0) {
        why_ = "cannot make the image " + image_ + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        remove();
        return Made::failed;
    }
    close(fd);
    std::vector<std::string> mkfs = k.mkfs;
    mkfs.push_back(image_);
    std::string out;
    if (int status = run_command(mkfs, &out); status != 0) {
        why_ = mkfs[0] + " failed (exit " + std::to_string(status) + "): " + out;
        remove();
        return Made::failed;
    }
    if (int status = run_command({"losetup", "--find", "--show", image_}, &out); status != 0) {
        why_ = "losetup cannot attach a loop device (exit " + std::to_string(status) + "): " + out;
        remove();
        return status == 127 ? Made::failed : Made::refused;
    }
    loop_device_ = out;
    if (mount(loop_device_.c_str(), mnt.c_str(), k.name, 0, nullptr) < 0) {
        int error = errno;
        why_ = std::string("mount of ") + k.name + " refused: " + strerror(error);
        remove();
        return error == EPERM || error == ENODEV || error == EACCES ? Made::refused : Made::failed;
    }
    mount_point_ = mnt;
    return Made::mounted;
}

// Unmounts MOUNT_POINT. A child that still holds a file open keeps the
// mount busy for a moment after it exits; a lazy unmount is the last
// resort. True when it is unmounted.
static bool unmount(const std::string &mount_point) {
    int tries = 0;
    while (umount(mount_point.c_str()) < 0) {
        if (errno != EBUSY || ++tries == 50)
            return umount2(mount_point.c_str(), MNT_DETACH) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool ScratchFs::remove() {
    bool ok = true;
    if (!mount_point_.empty()) {
        ok = unmount(mount_point_) && ok;
        mount_point_.clear();
    }
    if (!under_.empty()) {
        ok = unmount(under_) && ok;
        under_.clear();
    }
    if (!loop_device_.empty()) {
        ok = run_command({"losetup", "--detach", loop_device_}) == 0 && ok;
        loop_device_.clear();
    }
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        ok = !ec && ok;
        folder_.clear();
    }
    image_.clear();
    return ok;
}

int64_t fill_with(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return -1;
    struct stat st;
    int64_t end = fstat(fd, &st) == 0 ? st.st_size : 0;
    int64_t start = end;
    for (int64_t chunk = int64_t{1} << 26; chunk >= 4096;) {
        if (fallocate(fd, 0, end, chunk) == 0)
            end += chunk;
        else
            chunk /= 2;
    }
    static char zeros[1 << 16];
    for (size_t n = sizeof zeros; n >= 1;) {
        ssize_t put = pwrite(fd, zeros, n, end);
        if (put > 0)
            end += put;
        else if (put < 0 && errno == EINTR)
            continue;
        else
            n /= 2;
    }
    close(fd);
    return end - start;
}

bool remove_filler(const std::string &path) {
    if (unlink(path.c_str()) < 0)
        return false;
    std::string folder = std::filesystem::path(path).parent_path().string();
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    bool ok = syncfs(fd) == 0;
    close(fd);
    return ok;
}

} // namespace scratch_fs
