/*
 * Two halves meet in the Event log. While a Recorder lives, the rec_ functions stand in os_calls:
 * each runs the real call first, then mirrors a successful change in now_ and appends an Event,
 * reaching the recorder through Recorder::active. crash_state later replays a prefix of that log,
 * settling names first and then the bytes of each file still named, and write_disk lays the result
 * out as real files. A second Recorder can start from such a Disk, so a recovery can itself be
 * recorded and cut.
 */
#include "power_cut_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "os_io.h"
#include "test_support.h"

namespace power_cut {

// Null while no Recorder lives. The rec_ functions and their helpers use it unchecked, so they may
// run only between a Recorder's constructor and destructor.
Recorder *Recorder::active = nullptr;

namespace {

// The name of PATH within the recorded folder, or "" for a path elsewhere.
std::string name_in_folder(const char *path) {
    std::string p(path);
    size_t slash = p.rfind('/');
    // The comparison is of text, up to the last slash: with the folder "/tmp/d", "/tmp/d/db" gives
    // "db", while "/tmp/d/sub/db" and a bare "db" give "". A folder given with a trailing slash
    // would match no path of the form "/tmp/d/db".
    if (slash == std::string::npos || p.compare(0, slash, Recorder::active->folder_) != 0)
        return "";
    return p.substr(slash + 1);
}

// Keeps the first surprise only, since later ones may just follow from it.
void note_surprise(const std::string &what) {
    if (Recorder::active->surprise_.empty())
        Recorder::active->surprise_ = what;
}

// The file FD is open on, -1 for the folder, -2 for none the record knows.
int file_of(int fd) {
    auto it = Recorder::active->fds_.find(fd);
    return it == Recorder::active->fds_.end() ? -2 : it->second;
}

// Logs an event of KIND on FILE, and returns it for its other fields.
Event &add(Event::Kind kind, int file = -1) {
    // The reference returned points into the vector, so it must be filled in before the next add,
    // which may move the events.
    std::vector<Event> &log = Recorder::active->log_;
    log.emplace_back();
    log.back().kind = kind;
    log.back().file = file;
    return log.back();
}

// Numbers are not reused, so a file made under a name that was unlinked earlier stays distinct
// from the old one in the log.
int make_file(const std::string &name) {
    Recorder &r = *Recorder::active;
    int file = r.next_file_++;
    r.now_.names[name] = file;
    r.now_.files[file] = "";
    add(Event::create, file).name = name;
    return file;
}

// Growing fills with zero bytes, as ftruncate does on the real file.
void set_size(int file, int64_t size) {
    Recorder::active->now_.files[file].resize(static_cast<size_t>(size), '\0');
}

int rec_open(const char *path, int flags, mode_t mode) {
    Recorder &r = *Recorder::active;
    int fd = os_real_calls.open(path, flags, mode);
    if (fd < 0)
        return fd;
    // The folder gets a descriptor entry too, because record_sync must tell a sync of the folder,
    // -1, from a sync of a file.
    if ((flags & O_DIRECTORY) != 0) {
        if (path != r.folder_)
            note_surprise(std::string("a folder other than the database's opened: ") + path);
        r.fds_[fd] = -1;
        return fd;
    }
    std::string name = name_in_folder(path);
    if (name.empty()) {
        note_surprise(std::string("a file outside the folder opened: ") + path);
        return fd;
    }
    auto known = r.now_.names.find(name);
    int file;
    if (known != r.now_.names.end()) {
        file = known->second;
        // An O_TRUNC open logs a truncate only when there were bytes to drop; on an empty file it
        // changes nothing a cut could undo.
        if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && !r.now_.files[file].empty()) {
            set_size(file, 0);
            add(Event::truncate, file).length = 0;
        }
    } else if ((flags & O_CREAT) != 0) {
        file = make_file(name);
    } else {
        note_surprise("a file the record did not see made was opened: " + name);
        return fd;
    }
    r.fds_[fd] = file;
    return fd;
}

int rec_close(int fd) {
    // The entry goes before the real close: once closed, the number may be handed out again, and a
    // late erase could drop the new file's entry.
    Recorder::active->fds_.erase(fd);
    return os_real_calls.close(fd);
}

ssize_t rec_pwrite(int fd, const void *buf, size_t count, off_t offset) {
    ssize_t put = os_real_calls.pwrite(fd, buf, count, offset);
    int file = file_of(fd);
    if (put > 0 && file >= 0) {
        std::string &bytes = Recorder::active->now_.files[file];
        // Counts what the call reports as written, not what was asked. If 1024 of 4096 bytes go in
        // at offset 512, end is 1536 and the event holds just those 1024 bytes. A gap between the
        // old end and offset reads as zeros.
        size_t end = static_cast<size_t>(offset) + static_cast<size_t>(put);
        if (bytes.size() < end)
            bytes.resize(end, '\0');
        bytes.replace(static_cast<size_t>(offset), static_cast<size_t>(put), static_cast<const char *>(buf),
                      static_cast<size_t>(put));
        Event &e = add(Event::write, file);
        e.offset = offset;
        e.bytes.assign(static_cast<const char *>(buf), static_cast<size_t>(put));
    } else if (put > 0 && file == -2) {
        note_surprise("a write through a descriptor the record does not know");
    }
    return put;
}

int rec_ftruncate(int fd, off_t length) {
    int result = os_real_calls.ftruncate(fd, length);
    int file = file_of(fd);
    if (result == 0 && file >= 0) {
        set_size(file, length);
        add(Event::truncate, file).length = length;
    }
    return result;
}

// An allocation that keeps the size changes no byte a reader sees, and so
// nothing a power cut could lose; one that grows the file is a truncate.
int rec_fallocate(int fd, int mode, off_t offset, off_t length) {
    int result = os_real_calls.fallocate(fd, mode, offset, length);
    int file = file_of(fd);
    if (result == 0 && file >= 0 && (mode & FALLOC_FL_KEEP_SIZE) == 0) {
        // With 4096 bytes in the file, offset 0 and length 8192 log a truncate to 8192; a length
        // of 4096 logs nothing.
        int64_t end = int64_t{offset} + length;
        if (end > static_cast<int64_t>(Recorder::active->now_.files[file].size())) {
            set_size(file, end);
            add(Event::truncate, file).length = end;
        }
    }
    return result;
}

int rec_mkostemp(char *name_template, int flags) {
    int fd = os_real_calls.mkostemp(name_template, flags);
    if (fd < 0)
        return fd;
    // Must follow the real call, which writes the chosen name over the template's last characters.
    std::string name = name_in_folder(name_template);
    if (name.empty()) {
        note_surprise(std::string("a temporary file outside the folder: ") + name_template);
        return fd;
    }
    Recorder::active->fds_[fd] = make_file(name);
    return fd;
}

int rec_link(const char *existing, const char *new_name) {
    int result = os_real_calls.link(existing, new_name);
    if (result < 0)
        return result;
    Recorder &r = *Recorder::active;
    auto from = r.now_.names.find(name_in_folder(existing));
    std::string to = name_in_folder(new_name);
    if (from == r.now_.names.end() || to.empty()) {
        note_surprise(std::string("a link the record cannot follow: ") + existing);
        return result;
    }
    // Both names now carry one file number, so a write through either shows under both.
    r.now_.names[to] = from->second;
    add(Event::link, from->second).name = to;
    return result;
}

int rec_unlink(const char *path) {
    int result = os_real_calls.unlink(path);
    if (result < 0)
        return result;
    Recorder &r = *Recorder::active;
    auto it = r.now_.names.find(name_in_folder(path));
    if (it == r.now_.names.end()) {
        note_surprise(std::string("a removal the record cannot follow: ") + path);
        return result;
    }
    // Logged before the erase, as the event copies its name from the entry. The bytes stay in
    // now_.files: another name or an open descriptor may still use them.
    add(Event::unlink, it->second).name = it->first;
    r.now_.names.erase(it);
    return result;
}

// fsync and fdatasync are one to the model: both make the file's bytes
// durable, neither its names (only a sync of the folder does).
int record_sync(int fd, int result) {
    if (result < 0)
        return result;
    int file = file_of(fd);
    if (file == -1) {
        add(Event::sync_folder);
    } else if (file >= 0) {
        // A full copy, since now_ keeps changing; crash_state starts from it instead of replaying
        // the writes before the sync.
        add(Event::sync_file, file).synced = std::make_shared<const std::string>(Recorder::active->now_.files[file]);
    }
    return result;
}

int rec_fsync(int fd) { return record_sync(fd, os_real_calls.fsync(fd)); }
int rec_fdatasync(int fd) { return record_sync(fd, os_real_calls.fdatasync(fd)); }

} // namespace

// Starts from a copy of the real table, so entries not replaced here still go straight to the
// system. There is one active pointer and one os_calls, so two Recorders must not overlap.
Recorder::Recorder(const std::string &folder) : folder_(folder) {
    active = this;
    os_call_table table = os_real_calls;
    table.open = rec_open;
    table.close = rec_close;
    table.pwrite = rec_pwrite;
    table.ftruncate = rec_ftruncate;
    table.fallocate = rec_fallocate;
    table.mkostemp = rec_mkostemp;
    table.link = rec_link;
    table.unlink = rec_unlink;
    table.fsync = rec_fsync;
    table.fdatasync = rec_fdatasync;
    os_calls = table;
}

// Keeps the file numbers of EXISTING. A file's first name, in map order, becomes a create, a write
// of all its bytes at offset 0 and a sync; its further names become links.
Recorder::Recorder(const std::string &folder, const Disk &existing) : Recorder(folder) {
    std::map<int, std::string> made;
    for (const auto &[name, file] : existing.names) {
        if (made.count(file) != 0) {
            add(Event::link, file).name = name;
            now_.names[name] = file;
            continue;
        }
        made[file] = name;
        add(Event::create, file).name = name;
        const std::string &bytes = existing.files.at(file);
        add(Event::write, file).bytes = bytes;
        add(Event::sync_file, file).synced = std::make_shared<const std::string>(bytes);
        now_.names[name] = file;
        now_.files[file] = existing.files.at(file);
        // Keeps new numbers clear of the old: with files 3 and 5 present, the next is 6.
        if (file >= next_file_)
            next_file_ = file + 1;
    }
    // Makes the names durable. A cut before this event can still lose them, so cuts meant to fall
    // on a complete starting folder belong after it.
    add(Event::sync_folder);
}

Recorder::~Recorder() {
    // The table goes back before active is cleared, so that no rec_ function is left in it with a
    // null recorder.
    os_calls = os_real_calls;
    active = nullptr;
}

std::string Recorder::differences_from_real_files() const {
    std::set<std::string> real;
    for (const auto &entry : std::filesystem::directory_iterator(folder_))
        real.insert(entry.path().filename().string());
    for (const auto &[name, file] : now_.names) {
        // Names found in the record are struck off, so whatever remains in the set at the end is
        // unknown to it.
        if (real.erase(name) == 0)
            return name + " is in the record, not in the folder";
        if (testing_support::read_file(folder_ + "/" + name) != now_.files.at(file))
            return name + " holds other bytes than the record says";
    }
    if (!real.empty())
        return *real.begin() + " is in the folder, not in the record";
    return "";
}

std::string describe(const std::vector<Event> &log, size_t index) {
    // A cut may equal the log's size, meaning that every event happened.
    if (index >= log.size())
        return "the end";
    // A file goes by the name it was last given.
    auto name_of = [&](int file) {
        std::string name = "?";
        // Looks only at events before INDEX. A file created as "tmp" and then linked as "db" is
        // called "db" from then on, even after an unlink.
        for (size_t i = 0; i < index; i++)
            if ((log[i].kind == Event::create || log[i].kind == Event::link) && log[i].file == file)
                name = log[i].name;
        return name;
    };
    const Event &e = log[index];
    std::string ignored = e.ignored ? " (ignored)" : "";
    switch (e.kind) {
    case Event::create:
        return "create " + e.name;
    case Event::write:
        return "write " + name_of(e.file) + " " + std::to_string(e.offset) + "+" + std::to_string(e.bytes.size());
    case Event::truncate:
        return "truncate " + name_of(e.file) + " to " + std::to_string(e.length);
    case Event::link:
        return "link " + name_of(e.file) + " as " + e.name;
    case Event::unlink:
        return "unlink " + e.name;
    case Event::sync_file:
        return "sync " + name_of(e.file) + ignored;
    case Event::sync_folder:
        return "sync the folder";
    }
    return "?";
}

namespace {

// Whether a change not yet synced is on the disk: seeded for Landing::some.
enum class Fate { lands, lost, torn };

// For Landing::some, draws 0 to 3 land, 4 to 6 are lost and 7 to 9 are torn; where tearing is
// impossible, 7 to 9 count as lost too. The other landings draw nothing from RNG.
Fate fate_of(Landing landing, std::mt19937 &rng, bool can_tear) {
    if (landing == Landing::all)
        return Fate::lands;
    if (landing == Landing::none)
        return Fate::lost;
    unsigned r = rng() % 10;
    if (r < 4)
        return Fate::lands;
    if (r < 7 || !can_tear)
        return Fate::lost;
    return Fate::torn;
}

void put_bytes(std::string &file, int64_t offset, const char *bytes, int64_t count) {
    size_t end = static_cast<size_t>(offset + count);
    if (file.size() < end)
        file.resize(end, '\0');
    file.replace(static_cast<size_t>(offset), static_cast<size_t>(count), bytes, static_cast<size_t>(count));
}

// Applies the write E, whole or, torn, only some of its sectors.
void apply_write(std::string &file, const Event &e, Fate fate, std::mt19937 &rng) {
    int64_t end = e.offset + static_cast<int64_t>(e.bytes.size());
    for (int64_t at = e.offset; at < end;) {
        // Pieces end at sector boundaries of the file, not of the write: 1000 bytes at 700 split
        // into 700-1024, 1024-1536 and 1536-1700.
        int64_t next = (at / SECTOR_SIZE + 1) * SECTOR_SIZE;
        if (next > end)
            next = end;
        // A torn write draws once per sector, so by chance all or none may land. A skipped sector
        // keeps its old bytes, or zeros if a later one extends the file.
        if (fate == Fate::lands || rng() % 2 == 0)
            put_bytes(file, at, e.bytes.data() + (at - e.offset), next - at);
        at = next;
    }
}

} // namespace

// CUT must not exceed the log's size. The same log, cut, landing and RNG state give the same disk,
// as the maps are walked in order.
Disk crash_state(const std::vector<Event> &log, size_t cut, Landing landing, std::mt19937 &rng) {
    Disk disk;
    size_t folder_synced = 0; // the events before it have their names durable
    for (size_t i = 0; i < cut; i++)
        if (log[i].kind == Event::sync_folder && !log[i].ignored)
            folder_synced = i + 1;
    for (size_t i = 0; i < cut; i++) {
        const Event &e = log[i];
        if (e.kind != Event::create && e.kind != Event::link && e.kind != Event::unlink)
            continue;
        // Name changes before the last folder sync stand without a draw. Later ones are settled
        // one by one, so an unlink may land though an earlier link was lost.
        if (i >= folder_synced && fate_of(landing, rng, false) != Fate::lands)
            continue;
        bool alive = false;
        for (const auto &[name, file] : disk.names)
            alive = alive || file == e.file;
        // An unlink must match the file as well as the name. If file 1 holds "x", and its unlink
        // and the create of file 2 as "x" were both lost, the unlink of file 2 must leave file 1
        // in place.
        auto named = disk.names.find(e.name);
        if (e.kind == Event::create)
            disk.names[e.name] = e.file;
        else if (e.kind == Event::link && alive) // no second name for a file that is not there
            disk.names[e.name] = e.file;
        else if (e.kind == Event::unlink && named != disk.names.end() && named->second == e.file)
            disk.names.erase(named);
    }
    for (const auto &[name, file] : disk.names) {
        // A file of several names is settled once, so all its names show the same bytes.
        if (disk.files.count(file) != 0)
            continue;
        std::string bytes;
        size_t from = 0;
        // The last sync that counts wins. Given write, sync, write, ignored sync, the bytes come
        // from the first sync and the second write is still at risk. With no such sync, the file
        // starts empty and replays from event 0.
        for (size_t i = 0; i < cut; i++)
            if (log[i].kind == Event::sync_file && log[i].file == file && !log[i].ignored) {
                bytes = *log[i].synced;
                from = i + 1;
            }
        for (size_t i = from; i < cut; i++) {
            const Event &e = log[i];
            if (e.file != file || (e.kind != Event::write && e.kind != Event::truncate))
                continue;
            // Only writes can tear; a truncate lands or is lost whole.
            Fate fate = fate_of(landing, rng, e.kind == Event::write);
            if (fate == Fate::lost)
                continue;
            if (e.kind == Event::truncate)
                bytes.resize(static_cast<size_t>(e.length), '\0');
            else
                apply_write(bytes, e, fate, rng);
        }
        disk.files[file] = std::move(bytes);
    }
    return disk;
}

void write_disk(const Disk &disk, const std::string &folder) {
    std::map<int, std::string> written;
    for (const auto &[name, file] : disk.names) {
        std::string path = folder + "/" + name;
        auto first = written.find(file);
        // The bytes are written once, under the first name; writing them per name would make
        // separate files, and a change through one name would not show under the other.
        if (first != written.end()) {
            if (::link(first->second.c_str(), path.c_str()) != 0)
                throw std::runtime_error("link " + path + " failed");
            continue;
        }
        testing_support::write_file(path, disk.files.at(file));
        written[file] = path;
    }
}

} // namespace power_cut
