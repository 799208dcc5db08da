// scratch_fs.h --
//
//	Small real file systems for the full-disk tests and the full-disk
//	benchmark: an image file made with mkfs and mounted through a loop
//	device (ext4, xfs, btrfs), a size-limited tmpfs, or an overlay whose
//	writable layer lies on such a tmpfs (as a container's may), in a folder
//	of its own, and a filler file that takes the free space. Destroying the
//	object unmounts, detaches the loop device it attached and removes the
//	folder, also when a test fails half-way.
#ifndef MORVO_SCRATCH_FS_H
#define MORVO_SCRATCH_FS_H

#include <cstdint>
#include <string>
#include <vector>

namespace scratch_fs {

enum class FsKind { ext4, xfs, btrfs, tmpfs, overlay };

const char *fs_name(FsKind kind);

// The kinds by name ("ext4", ...); false for an unknown name.
bool fs_kind(const std::string &name, FsKind &kind);

// What make() came to.
enum class Made {
    mounted, // ready at mount_point()
    refused, // this machine does not let us mount (not root, no loop device,
             // the kernel lacks the file system): a reason to skip
    failed   // something that should have worked did not (mkfs failed)
};

class ScratchFs {
  public:
    ScratchFs() = default;
    ~ScratchFs();
    ScratchFs(const ScratchFs &) = delete;
    ScratchFs &operator=(const ScratchFs &) = delete;

    // Makes and mounts a file system of KIND of SIZE bytes (0: the least
    // size that suits the kind) in a new folder under ROOT whose name
    // starts with LABEL. why() tells what went wrong.
    Made make(FsKind kind, const std::string &root, const std::string &label, int64_t size = 0);

    // Unmounts, detaches and removes now; true when all of it worked.
    bool remove();

    const std::string &why() const { return why_; }
    const std::string &mount_point() const { return mount_point_; }
    std::string path(const std::string &name) const { return mount_point_ + "/" + name; }

  private:
    std::string folder_;      // holds the image and the mount point
    std::string image_;       // the image file, empty for tmpfs
    std::string loop_device_; // the loop device we attached, empty if none
    std::string mount_point_; // non-empty while mounted
    std::string under_;       // the tmpfs under an overlay, while mounted
    std::string why_;
};

// Grows the file PATH until the file system refuses: preallocated extents
// first (quick even on a large image), then writes of fewer and fewer
// bytes down to one, so that the disk is full to the last byte it gives
// to a file. Returns the bytes the file took, or -1 with errno when PATH
// cannot be opened.
int64_t fill_with(const std::string &path);

// Removes PATH and waits for the file system to give its space back (a
// copy-on-write file system frees it only when its transaction commits).
bool remove_filler(const std::string &path);

// Runs ARGV (the program found on PATH or in /sbin, /usr/sbin), waits and
// returns its exit status (128 + signal when killed, 127 when it cannot be
// run); OUTPUT receives its standard output and error.
int run_command(const std::vector<std::string> &argv, std::string *output = nullptr);

} // namespace scratch_fs

#endif
