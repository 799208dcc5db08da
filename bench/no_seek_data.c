/*
 * no_seek_data.c --
 *
 *	Preloaded into a process (LD_PRELOAD), makes lseek with SEEK_DATA or
 *	SEEK_HOLE fail with EINVAL, as on a platform or file system that
 *	cannot tell holes from data; every other lseek goes to the C library.
 *	The Tcl-level benchmark uses it to time the key scan of a sparse
 *	database without the hole skip, with the library itself unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

__attribute__((visibility("default"))) off_t lseek(int fd, off_t offset, int whence) {
    static off_t (*real)(int, off_t, int);
    if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        errno = EINVAL;
        return -1;
    }
    if (real == NULL)
        real = (off_t(*)(int, off_t, int))dlsym(RTLD_NEXT, "lseek");
    return real(fd, offset, whence);
}
