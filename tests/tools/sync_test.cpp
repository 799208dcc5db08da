// load, compact and copy into a database have what they wrote on the disk
// before they say it is done, and fail when a sync fails. The tool runs in
// this process, through its command line, with the engine's system calls
// (os_calls) watched: every write and cut marks its file unsynced until an
// fdatasync or fsync of it, and every fsync of a folder notes the names
// the folder holds at that moment.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "os_io.h"
#include "test_support.h"
#include "tool_runner.h"

using testing_support::TempDir;
using tool_test::engine_pairs;
using tool_test::engine_store;
using tool_test::Outcome;

namespace {

using namespace std::string_literals;
using FileId = std::pair<dev_t, ino_t>;
using Names = std::map<std::string, ino_t>;
using Pairs = std::map<std::string, std::string>;

std::string path_of_fd(int fd) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    return n < 0 ? std::string() : std::string(path, static_cast<size_t>(n));
}

// The names in FOLDER (without "." and "..") and their inodes.
Names names_in(const std::string &folder) {
    Names names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        struct stat st;
        if (::lstat(entry.path().c_str(), &st) == 0)
            names[entry.path().filename().string()] = st.st_ino;
    }
    return names;
}

// Watches the engine's writes and syncs while it lives; FAIL_AT makes the
// sync (fsync or fdatasync) of that number, from 1, fail with EIO.
class SyncWatch {
  public:
    std::set<FileId> unsynced;                // written or cut since their last sync
    std::map<FileId, std::string> synced_as;  // a file's path at its last sync
    std::map<std::string, Names> folder_sync; // a folder's names at its last fsync
    long syncs = 0;
    long fail_at = 0;

    SyncWatch() {
        active_ = this;
        os_calls.open = [](const char *path, int flags, mode_t mode) {
            int fd = os_real_calls.open(path, flags, mode);
            if (fd >= 0 && (flags & O_TRUNC) != 0)
                active_->wrote(fd);
            return fd;
        };
        os_calls.pwrite = [](int fd, const void *buf, size_t count, off_t offset) {
            active_->wrote(fd);
            return os_real_calls.pwrite(fd, buf, count, offset);
        };
        os_calls.ftruncate = [](int fd, off_t length) {
            active_->wrote(fd);
            return os_real_calls.ftruncate(fd, length);
        };
        os_calls.fdatasync = [](int fd) { return active_->synced(fd, os_real_calls.fdatasync); };
        os_calls.fsync = [](int fd) { return active_->synced(fd, os_real_calls.fsync); };
    }
    ~SyncWatch() {
        os_calls = os_real_calls;
        active_ = nullptr;
    }
    SyncWatch(const SyncWatch &) = delete;
    SyncWatch &operator=(const SyncWatch &) = delete;

    static FileId id_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }

  private:
    static SyncWatch *active_;

    void wrote(int fd) {
        struct stat st;
        if (::fstat(fd, &st) == 0)
            unsynced.insert(id_of(st));
    }

    int synced(int fd, int (*real)(int)) {
        if (++syncs == fail_at) {
            errno = EIO;
            return -1;
        }
        int result = real(fd);
        struct stat st;
        if (result == 0 && ::fstat(fd, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                std::string folder = path_of_fd(fd);
                folder_sync[folder] = names_in(folder);
            } else {
                unsynced.erase(id_of(st));
                synced_as[id_of(st)] = path_of_fd(fd);
            }
        }
        return result;
    }
};

SyncWatch *SyncWatch::active_ = nullptr;

// Runs morvosdbm with ARGS in this process.
Outcome run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), "morvosdbm");
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome result;
    result.status = tool::run_command_line(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

// A redis-server of this test alone on a unix socket in FOLDER, stopped
// when it goes. running() is false where none could be started.
class RedisServer {
  public:
    explicit RedisServer(const std::string &folder) : socket_(folder + "/redis.sock") {
        std::string program = MORVO_REDIS_SERVER_PROGRAM;
        if (program.empty())
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(program.c_str(), program.c_str(), "--port", "0", "--unixsocket", socket_.c_str(), "--dir",
                  folder.c_str(), "--save", "", "--appendonly", "no", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Up to ten seconds for it to answer on the socket.
        for (int attempt = 0; attempt < 1000 && pid_ > 0; attempt++) {
            if (accepts())
                return;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(10000);
        }
        stop();
    }
    ~RedisServer() { stop(); }
    RedisServer(const RedisServer &) = delete;
    RedisServer &operator=(const RedisServer &) = delete;

    bool running() const { return pid_ > 0; }
    std::string hash_url(const std::string &name) const { return "unix://" + socket_ + "?db=0&name=" + name; }

  private:
    bool accepts() const {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        return ok;
    }
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string socket_;
    pid_t pid_ = -1;
};

// The pairs of the source: enough to split pages and set directory bits.
Pairs source_pairs() {
    Pairs pairs;
    for (int i = 0; i < 400; i++)
        pairs["key" + std::to_string(i) + "\0"s] = std::string(60, static_cast<char>('a' + i % 26)) + "\0"s;
    return pairs;
}

// What stands in a destination that exists before the command: keys of
// the source with other values, and keys of its own.
Pairs earlier_pairs() {
    Pairs pairs;
    for (int i = 0; i < 400; i += 2)
        pairs["key" + std::to_string(i) + "\0"s] = "old\0"s;
    for (int i = 0; i < 200; i++)
        pairs["other" + std::to_string(i) + "\0"s] = std::string(40, 'o') + "\0"s;
    return pairs;
}

// One command that writes a database DST; SOURCE is the database, the dump
// file or the hash's URL it reads.
struct Command {
    const char *what;
    bool dst_exists;   // DST holds earlier_pairs() before the command
    bool needs_redis;
    bool dst_merged;   // DST then holds earlier_pairs() overwritten by the source's (load), else the source's only
    bool moved;        // a new DST is built under a temporary name and moved into place
    bool durable_commit; // one durable commit: a sync after its journal's fails nothing
    std::function<std::vector<std::string>(const std::string &source, const std::string &dst)> args;
};

const Command commands[] = {
    {"load into a new database", false, false, false, false, true,
     [](const std::string &dump, const std::string &dst) { return std::vector<std::string>{"load", dst, dump}; }},
    {"load into an existing database", true, false, true, false, true,
     [](const std::string &dump, const std::string &dst) { return std::vector<std::string>{"load", dst, dump}; }},
    {"compact into a new database", false, false, false, false, false,
     [](const std::string &src, const std::string &dst) { return std::vector<std::string>{"compact", src, dst}; }},
    {"compact over an existing database", true, false, false, false, false,
     [](const std::string &src, const std::string &dst) {
         return std::vector<std::string>{"compact", "--force", src, dst};
     }},
    {"copy from a hash into a new database", false, true, false, true, false,
     [](const std::string &url, const std::string &dst) { return std::vector<std::string>{"copy", url, dst}; }},
    {"copy from a hash over an existing database", true, true, false, false, true,
     [](const std::string &url, const std::string &dst) {
         return std::vector<std::string>{"copy", "--force", url, dst};
     }},
};

void PrintTo(const Command &c, std::ostream *os) { *os << c.what; }

class SyncedCommand : public testing::TestWithParam<Command> {
  protected:
    void SetUp() override {
        const Command &c = GetParam();
        engine_store(dir_.db("src"), source_pairs());
        if (c.needs_redis) {
            server_ = std::make_unique<RedisServer>(dir_.path().string());
            if (!server_->running())
                GTEST_SKIP() << "no redis-server could be started (or the tool was built without hiredis)";
            source_ = server_->hash_url("h");
            Outcome filled = run_tool({"copy", dir_.db("src"), source_});
            ASSERT_EQ(filled.status, 0) << filled.err;
        } else if (std::string(c.what).starts_with("load")) {
            Outcome dump = run_tool({"dump", dir_.db("src")});
            ASSERT_EQ(dump.status, 0) << dump.err;
            source_ = dir_.db("src.dump");
            testing_support::write_file(source_, dump.out);
        } else {
            source_ = dir_.db("src");
        }
    }

    // A folder of its own for run N, holding the destination as the
    // command expects to find it; the path of the destination.
    std::string prepare_run(int n) {
        std::string folder = dir_.db("run" + std::to_string(n));
        std::filesystem::create_directory(folder);
        std::string dst = folder + "/dst";
        if (GetParam().dst_exists)
            engine_store(dst, earlier_pairs());
        return dst;
    }

    Pairs expected() const {
        Pairs pairs = GetParam().dst_merged ? earlier_pairs() : Pairs{};
        for (const auto &[k, v] : source_pairs())
            pairs[k] = v;
        return pairs;
    }

    TempDir dir_;
    std::unique_ptr<RedisServer> server_;
    std::string source_;
};

TEST_P(SyncedCommand, SyncsWhatItWroteBeforeItSucceeds) {
    std::string dst = prepare_run(0);
    std::string folder = std::filesystem::path(dst).parent_path().string();
    SyncWatch watch;
    Outcome r = run_tool(GetParam().args(source_, dst));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *ext : {".pag", ".dir"}) {
        struct stat st;
        ASSERT_EQ(::stat((dst + ext).c_str(), &st), 0) << ext;
        EXPECT_EQ(watch.unsynced.count(SyncWatch::id_of(st)), 0u) << ext << " was written after its last sync";
        // Synced before it took DST's name, which a power cut may then keep.
        if (GetParam().moved) {
            EXPECT_NE(watch.synced_as[SyncWatch::id_of(st)].find(".morvosdbm-copy."), std::string::npos)
                << ext << " synced last as '" << watch.synced_as[SyncWatch::id_of(st)] << "'";
        }
    }
    // The folder as the command left it (new names made, temporary ones
    // gone) is the folder as it was synced last.
    // A durable commit's empty journal, which the close removes after the
    // last sync, holds no commit should a power cut bring it back.
    std::string synced_as = std::filesystem::canonical(folder).string();
    ASSERT_EQ(watch.folder_sync.count(synced_as), 1u) << "the folder was never synced";
    auto synced_names = watch.folder_sync[synced_as];
    std::erase_if(synced_names, [](const auto &entry) { return entry.first.ends_with(".journal"); });
    EXPECT_EQ(synced_names, names_in(folder));
    EXPECT_EQ(engine_pairs(dst), expected());
}

TEST_P(SyncedCommand, NoSyncSyncsNothing) {
    std::string dst = prepare_run(0);
    std::vector<std::string> args = GetParam().args(source_, dst);
    args.insert(args.begin() + 1, "--no-sync");
    SyncWatch watch;
    Outcome r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(watch.syncs, 0);
    EXPECT_EQ(engine_pairs(dst), expected());
}

// Every sync made to fail in turn: the command fails with exit status 3
// and says why, reports nothing done, and leaves under DST no database
// it made, unless it says that the pairs are stored there (a copy over a
// database, a copy whose files are in place but not its folder), and
// then they are. A load commits durably: a sync that fails before its
// journal is on the disk fails it with nothing loaded, and one after it
// leaves the journal to complete the commit, which then succeeds.
TEST_P(SyncedCommand, AFailedSyncFailsTheCommand) {
    const Command &c = GetParam();
    long syncs = 0;
    {
        std::string dst = prepare_run(0);
        SyncWatch watch;
        ASSERT_EQ(run_tool(c.args(source_, dst)).status, 0);
        syncs = watch.syncs;
    }
    ASSERT_GT(syncs, 0);
    long failures = 0;
    for (long n = 1; n <= syncs; n++) {
        SCOPED_TRACE("sync " + std::to_string(n) + " of " + std::to_string(syncs) + " fails");
        std::string dst = prepare_run(static_cast<int>(n));
        Outcome r;
        {
            SyncWatch watch;
            watch.fail_at = n;
            r = run_tool(c.args(source_, dst));
        }
        if (c.durable_commit && r.status == 0) {
            // A writer's open completes the commit from its journal.
            DBM *writer = dbm_open(dst.c_str(), O_RDWR, 0);
            ASSERT_NE(writer, nullptr) << std::strerror(errno);
            dbm_close(writer);
            EXPECT_EQ(engine_pairs(dst), expected()) << "sync " << n;
            continue;
        }
        failures++;
        EXPECT_EQ(r.status, 3);
        EXPECT_TRUE(r.err.starts_with("morvosdbm: ")) << r.err;
        EXPECT_NE(r.err.find(std::strerror(EIO)), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "reported done";
        bool in_place = r.err.find("the copy is in place") != std::string::npos;
        bool stored = r.err.find("are stored") != std::string::npos;
        if (c.durable_commit && !stored)
            EXPECT_EQ(engine_pairs(dst), GetParam().dst_exists ? earlier_pairs() : Pairs{}) << r.err;
        else if (in_place || stored)
            EXPECT_EQ(engine_pairs(dst), expected()) << r.err;
        else
            EXPECT_FALSE(std::filesystem::exists(dst + ".pag") || std::filesystem::exists(dst + ".dir")) << r.err;
        for (const auto &[name, inode] : names_in(std::filesystem::path(dst).parent_path().string()))
            EXPECT_EQ(name.find(".morvosdbm-copy."), std::string::npos) << name << " left behind";
    }
    EXPECT_GT(failures, 0) << "no failed sync failed the command";
}

// A load that stores nothing (a dump of no pairs) commits nothing, and
// the engine syncs nothing for an empty commit; the database the load
// created is still to be on the disk, names and all, when it says done.
TEST(SyncedLoad, ADumpOfNoPairsStillSyncsTheDatabaseItMade) {
    TempDir dir;
    engine_store(dir.db("empty"), Pairs{});
    Outcome dump = run_tool({"dump", dir.db("empty")});
    ASSERT_EQ(dump.status, 0) << dump.err;
    std::string file = dir.db("empty.dump");
    testing_support::write_file(file, dump.out);
    std::string folder = dir.db("new");
    std::filesystem::create_directory(folder);
    std::string dst = folder + "/dst";
    SyncWatch watch;
    Outcome r = run_tool({"load", dst, file});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string synced_as = std::filesystem::canonical(folder).string();
    ASSERT_EQ(watch.folder_sync.count(synced_as), 1u) << "the folder of the new database was never synced";
    for (const char *name : {"dst.pag", "dst.dir"}) {
        EXPECT_EQ(watch.folder_sync[synced_as].count(name), 1u) << name << " not in the folder when it was synced";
        struct stat st;
        ASSERT_EQ(::stat((folder + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(watch.unsynced.count(SyncWatch::id_of(st)), 0u) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Tool, SyncedCommand, testing::ValuesIn(commands), [](const auto &info) {
    std::string name;
    for (const char *p = info.param.what; *p != '\0'; p++)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

} // namespace
