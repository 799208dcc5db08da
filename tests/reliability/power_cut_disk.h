// A recorder of what the engine does to its files, and the files a disk
// could hold had the power failed at any point of the record: the model
// behind the power-cut tests (power_cut_test.cpp says what it covers and
// what it leaves out).
//
// The recorder takes the place of the engine's system-call table while it
// lives. Every call still runs, on real files in one folder, so the engine
// behaves as it always does; beside it the recorder keeps a log of every
// change to a file's bytes (write, truncate, allocation that grows it), to
// the folder's names (create, link, unlink) and every sync (of a file, of
// the folder), with a copy of the file's bytes at each file sync.
#ifndef MORVO_POWER_CUT_DISK_H
#define MORVO_POWER_CUT_DISK_H

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace power_cut {

constexpr int64_t SECTOR_SIZE = 512;

struct Event {
    enum Kind { create, write, truncate, link, unlink, sync_file, sync_folder } kind;
    int file = -1;       // the file it concerns (all but sync_folder)
    std::string name;    // create, unlink: the name; link: the new name
    int64_t offset = 0;  // write: where
    int64_t length = 0;  // truncate: the new size
    std::string bytes;   // write: what
    std::shared_ptr<const std::string> synced; // sync_file: the file's bytes then
    bool ignored = false; // a sync taken to have made nothing durable
};

// "create db.pag", "write db.pag 1024+1024", ...
std::string describe(const std::vector<Event> &log, size_t index);

// The files of the folder: each name and the file it names, and the bytes
// of every file.
struct Disk {
    std::map<std::string, int> names;
    std::map<int, std::string> files;
};

class Recorder {
  public:
    // Records the engine's calls on files in FOLDER (a folder made for
    // the purpose, empty: every file of it is made while recording).
    explicit Recorder(const std::string &folder);
    // Records the calls on FOLDER, which holds EXISTING already, all of it
    // durable: the log starts with its making and syncs.
    Recorder(const std::string &folder, const Disk &existing);
    ~Recorder(); // puts the real calls back
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    const std::vector<Event> &log() const { return log_; }
    std::vector<Event> take_log() { return std::move(log_); }

    // The folder as the record says it is now; "" when it agrees with the
    // real files, else what differs (a call the recorder missed).
    std::string differences_from_real_files() const;

    // What went on that the record cannot follow (a file opened that it
    // did not see made), empty when nothing.
    const std::string &surprise() const { return surprise_; }

    // The table's entries, free functions, reach the recorder through
    // this, and keep what follows up to date.
    static Recorder *active;

    std::string folder_;
    std::vector<Event> log_;
    Disk now_;                 // the folder as the calls left it
    std::map<int, int> fds_;   // descriptor -> file, -1 for the folder
    int next_file_ = 0;
    std::string surprise_;
};

// How the writes not yet synced fare in a crash state.
enum class Landing {
    all,  // every one is on the disk, whole (a kill of the process)
    none, // none is (only what was synced)
    some, // each, seeded, whole, lost or torn at sectors
};

// The folder a disk could hold after a power cut at CUT (the events
// before CUT happened, none after): for each file its bytes at its last
// sync plus the later changes LANDING lets through, in their order; the
// names as the folder's last sync left them plus the later name changes
// LANDING lets through. A file no name is left for is gone.
Disk crash_state(const std::vector<Event> &log, size_t cut, Landing landing, std::mt19937 &rng);

// Writes DISK into the empty folder FOLDER (a file of several names gets
// them as hard links).
void write_disk(const Disk &disk, const std::string &folder);

} // namespace power_cut

#endif
