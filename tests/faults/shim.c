/*
 * An LD_PRELOAD shim that makes the EEPROM node misbehave the way a real
 * I2C EEPROM driver can: reads that fail (EIO from a bus error, ETIMEDOUT
 * from a chip that does not answer, ENXIO from a missing device), reads
 * interrupted by signals, and reads that deliver one byte at a time; and
 * writes that the target takes only in part, as a driver does past the end
 * of a chip it cannot tell the size of.
 *
 * Only descriptors opened on the path in IDPLATE_FAULT_PATH are touched;
 * every other file (the configuration file included) reads normally.
 *
 *   IDPLATE_FAULT_PATH     the node path, compared exactly
 *   IDPLATE_FAULT_READ     errno name for every read(2) of the node
 *   IDPLATE_FAULT_PREAD    errno name for every pread(2) of the node
 *   IDPLATE_FAULT_WRITE    errno name for every write(2) to the node
 *   IDPLATE_FAULT_EINTR    "1": every other read, pread or write of the
 *                          node fails with EINTR, starting with the first
 *   IDPLATE_FAULT_ONE_BYTE "1": reads and writes of the node move at most
 *                          one byte
 *   IDPLATE_FAULT_AFTER    the errors above start only once this many bytes
 *                          have been read or written through the
 *                          descriptor: a bus error in the middle of a
 *                          transfer; a write across that count is cut
 *                          short at it
 *   IDPLATE_FAULT_LOG      file to which the shim writes, at exit, how many
 *                          reads, preads and writes of the node it saw and
 *                          how many faults it injected, so a test can tell
 *                          that the shim was in the path at all
 *   IDPLATE_FAULT_TRACE    file to which the shim appends a line for every
 *                          fsync(2) or fdatasync(2) of any file
 *                          ("fsync PATH", PATH as it was opened), every
 *                          rename ("rename FROM TO") and every hard link
 *                          ("link FROM TO"), in the order they happen
 *
 * And a file that stands for an EEPROM node, a chip that does not keep what
 * it is given, and a file swapped under the program:
 *
 *   IDPLATE_FAULT_SYSFS    "1": fstatfs(2) and statfs(2) of the node
 *                          report sysfs's magic, so that a regular file of
 *                          the test's stands for an EEPROM node (written in
 *                          place, its size the chip's)
 *   IDPLATE_FAULT_DISCARD  "1": writes to the node take every byte and keep
 *                          none, as a write-protected chip does
 *   IDPLATE_FAULT_FLIP     a byte offset: the byte written there to the node
 *                          is stored with its lowest bit flipped, as by a
 *                          worn cell
 *   IDPLATE_FAULT_SWAP_PATH a path, compared exactly: right after the first
 *                          read(2) or pread(2) through a descriptor opened
 *                          on it, the shim renames IDPLATE_FAULT_SWAP_TO
 *                          over it (or, with IDPLATE_FAULT_SWAP_TO empty,
 *                          removes it), as another process may between a
 *                          program's check of a file and its write; once
 *                          per process
 *   IDPLATE_FAULT_SWAP_TO  what takes the path's place (a prepared
 *                          symbolic link, say)
 *   IDPLATE_FAULT_SWAP_AFTER "fsync": the swap comes instead right after the
 *                          first fsync(2) or fdatasync(2) of any file (a
 *                          ledger's commit), for a path where no file is
 *                          yet
 * And the writes in that trace, to tell a sync from what it must come
 * before:
 *
 *   IDPLATE_FAULT_TRACE_WRITES "1": the trace also gets a line for every
 *                          write(2), pwrite(2) and pwrite64 to a file
 *                          opened by name ("write PATH")
 *
 * And a network interface that changes under the program:
 *
 *   IDPLATE_FAULT_RENAME_INTERFACE  a name: right before the program sets
 *                          an interface's hardware address (SIOCSIFHWADDR),
 *                          the shim renames that interface to it, as udev or
 *                          an operator may between the program's finding the
 *                          interface and its setting the address; the
 *                          kernel then answers the program for a name it no
 *                          longer knows
 *
 * And a station's clock and its stop:
 *
 *   IDPLATE_FAULT_CLOCK_FILE  a file holding a number of seconds (negative
 *                          too) added to the time of day that time(2),
 *                          gettimeofday(2) and clock_gettime(2) of
 *                          CLOCK_REALTIME give; read again at every call, so
 *                          that a test moves the clock of a program that runs
 *   IDPLATE_FAULT_SIGNAL_ON_WRITE  an absolute path without links: at the
 *                          first write(2) to that file, or to a temporary
 *                          file beside it named after it ("PATH.tmp..."),
 *                          the shim sends SIGTERM to its own process, as an
 *                          operator's stop that comes while a board is
 *                          written
 */
/* Both the plain and the 64-bit entry points are defined below, so the
 * headers must not rename one to the other. */
#undef _FILE_OFFSET_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <net/if.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define MAX_TRACKED 64

/* Open descriptors of the node and the bytes read through each. */
static struct {
    int fd;
    unsigned long delivered;
} tracked[MAX_TRACKED];
static int ntracked;

static unsigned long reads, preads, writes, injected;
static unsigned long calls; /* reads, preads and writes of the node, for EINTR */

static int errno_named(const char* name)
{
    static const struct {
        const char* name;
        int code;
    } table[] = {
        {"EIO", EIO},       {"ETIMEDOUT", ETIMEDOUT}, {"ENXIO", ENXIO},
        {"EACCES", EACCES}, {"EREMOTEIO", EREMOTEIO}, {"EAGAIN", EAGAIN},
        {"ENOSPC", ENOSPC}, {"EFBIG", EFBIG},
    };
    if (!name || !*name)
        return 0;
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
        if (strcmp(name, table[i].name) == 0)
            return table[i].code;
    return atoi(name);
}

static int flag_set(const char* name)
{
    const char* v = getenv(name);
    return v && strcmp(v, "1") == 0;
}

static void* next_symbol(const char* name)
{
    void* sym = dlsym(RTLD_NEXT, name);
    if (!sym) {
        static const char msg[] = "fault shim: missing libc symbol\n";
        (void)!write(2, msg, sizeof msg - 1);
        abort();
    }
    return sym;
}

/* Looks up the next definition of a function; memcpy avoids converting an
 * object pointer to a function pointer, which ISO C does not define. */
#define REAL(type, name, sym)                                                                      \
    type name;                                                                                     \
    do {                                                                                           \
        void* p_ = next_symbol(sym);                                                               \
        memcpy(&name, &p_, sizeof name);                                                           \
    } while (0)

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*close_fn)(int);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*pread_fn)(int, void*, size_t, off64_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef int (*fsync_fn)(int);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned);
typedef int (*link_fn)(const char*, const char*);
typedef int (*linkat_fn)(int, const char*, int, const char*, int);

/* The path each descriptor was opened with, for the trace. */
#define MAX_NAMED 1024
static char* opened_as[MAX_NAMED];

static void trace(const char* what, const char* path, const char* to)
{
    const char* file = getenv("IDPLATE_FAULT_TRACE");
    if (!file || !*file)
        return;
    char line[8192];
    const int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, path ? path : "?", to ? " " : "",
                           to ? to : "");
    if (n < 0 || (size_t)n >= sizeof line)
        return;
    REAL(open_fn, real_open, "open");
    REAL(write_fn, real_write, "write");
    REAL(close_fn, real_close, "close");
    const int fd = real_open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    (void)!real_write(fd, line, (size_t)n);
    real_close(fd);
}

static void name_descriptor(int fd, const char* path)
{
    if (fd < 0 || fd >= MAX_NAMED || !getenv("IDPLATE_FAULT_TRACE"))
        return;
    free(opened_as[fd]);
    opened_as[fd] = path ? strdup(path) : NULL;
}

static int is_node(const char* path)
{
    const char* node = getenv("IDPLATE_FAULT_PATH");
    return path && node && strcmp(path, node) == 0;
}

static void track(int fd, const char* path)
{
    if (fd >= 0 && is_node(path) && ntracked < MAX_TRACKED) {
        tracked[ntracked].fd = fd;
        tracked[ntracked].delivered = 0;
        ++ntracked;
    }
}

/* The byte count of a descriptor of the node, or NULL for any other. */
static unsigned long* tracked_count(int fd)
{
    for (int i = 0; i < ntracked; ++i)
        if (tracked[i].fd == fd)
            return &tracked[i].delivered;
    return NULL;
}

static void untrack(int fd)
{
    for (int i = 0; i < ntracked; ++i)
        if (tracked[i].fd == fd) {
            tracked[i] = tracked[--ntracked];
            return;
        }
}

/* Decides the fate of one read or write of the node: -1 with errno set to
 * fail it, otherwise 0 with *count possibly reduced. */
static int before_transfer(const char* fault_var, unsigned long delivered, size_t* count)
{
    ++calls;
    const char* after = getenv("IDPLATE_FAULT_AFTER");
    const int code =
        delivered >= strtoul(after ? after : "0", NULL, 10) ? errno_named(getenv(fault_var)) : 0;
    if (flag_set("IDPLATE_FAULT_EINTR") && calls % 2 == 1) {
        ++injected;
        errno = EINTR;
        return -1;
    }
    if (code != 0) {
        ++injected;
        errno = code;
        return -1;
    }
    if (flag_set("IDPLATE_FAULT_ONE_BYTE") && *count > 1) {
        ++injected;
        *count = 1;
    }
    return 0;
}

/* A write that would cross IDPLATE_FAULT_AFTER stops at it, as a target
 * takes what fits and refuses the rest. */
static void cut_at_fault(unsigned long delivered, size_t* count)
{
    const char* after = getenv("IDPLATE_FAULT_AFTER");
    const unsigned long limit = strtoul(after ? after : "0", NULL, 10);
    if (getenv("IDPLATE_FAULT_WRITE") && delivered<limit&& * count> limit - delivered) {
        ++injected;
        *count = limit - delivered;
    }
}

/* --- A node that stands for sysfs, writes it does not keep, swaps -------- */

/* Descriptors opened on IDPLATE_FAULT_SWAP_PATH, and whether the swap has
 * been made. */
static int swap_fds[MAX_TRACKED];
static int nswap_fds;
static int swapped;

static void track_swap(int fd, const char* path)
{
    const char* swap = getenv("IDPLATE_FAULT_SWAP_PATH");
    if (fd >= 0 && path && swap && *swap && strcmp(path, swap) == 0 && nswap_fds < MAX_TRACKED)
        swap_fds[nswap_fds++] = fd;
}

static void untrack_swap(int fd)
{
    for (int i = 0; i < nswap_fds; ++i)
        if (swap_fds[i] == fd) {
            swap_fds[i] = swap_fds[--nswap_fds];
            return;
        }
}

static int swap_after_fsync(void)
{
    const char* after = getenv("IDPLATE_FAULT_SWAP_AFTER");
    return after && strcmp(after, "fsync") == 0;
}

/* Puts IDPLATE_FAULT_SWAP_TO in the swap path's place, or removes it; once. */
static void swap(void)
{
    const char* path = getenv("IDPLATE_FAULT_SWAP_PATH");
    if (swapped || !path || !*path)
        return;
    const int saved = errno;
    const char* to = getenv("IDPLATE_FAULT_SWAP_TO");
    swapped = 1;
    if (to && *to) {
        REAL(rename_fn, real_rename, "rename");
        (void)real_rename(to, path);
    } else {
        (void)unlink(path);
    }
    errno = saved;
}

/* After a read through fd: the swap, if fd is the first of the swap path's
 * descriptors to be read. */
static void swap_after_read(int fd)
{
    if (swapped || swap_after_fsync())
        return;
    for (int i = 0; i < nswap_fds; ++i)
        if (swap_fds[i] == fd) {
            swap();
            return;
        }
}

static int is_sysfs_node_fd(int fd)
{
    return flag_set("IDPLATE_FAULT_SYSFS") && tracked_count(fd) != NULL;
}

static int is_sysfs_node_path(const char* path)
{
    return flag_set("IDPLATE_FAULT_SYSFS") && is_node(path);
}

typedef int (*fstatfs_fn)(int, struct statfs*);
typedef int (*fstatfs64_fn)(int, struct statfs64*);
typedef int (*statfs_fn)(const char*, struct statfs*);
typedef int (*statfs64_fn)(const char*, struct statfs64*);

int fstatfs(int fd, struct statfs* buf)
{
    REAL(fstatfs_fn, real_fstatfs, "fstatfs");
    const int r = real_fstatfs(fd, buf);
    if (r == 0 && is_sysfs_node_fd(fd))
        buf->f_type = SYSFS_MAGIC;
    return r;
}

int fstatfs64(int fd, struct statfs64* buf)
{
    REAL(fstatfs64_fn, real_fstatfs64, "fstatfs64");
    const int r = real_fstatfs64(fd, buf);
    if (r == 0 && is_sysfs_node_fd(fd))
        buf->f_type = SYSFS_MAGIC;
    return r;
}

int statfs(const char* path, struct statfs* buf)
{
    REAL(statfs_fn, real_statfs, "statfs");
    const int r = real_statfs(path, buf);
    if (r == 0 && is_sysfs_node_path(path))
        buf->f_type = SYSFS_MAGIC;
    return r;
}

int statfs64(const char* path, struct statfs64* buf)
{
    REAL(statfs64_fn, real_statfs64, "statfs64");
    const int r = real_statfs64(path, buf);
    if (r == 0 && is_sysfs_node_path(path))
        buf->f_type = SYSFS_MAGIC;
    return r;
}

/* A write to the node that the chip does not keep as given: none of it
 * (IDPLATE_FAULT_DISCARD), or with one byte changed (IDPLATE_FAULT_FLIP);
 * -2 when the write goes out as it is. */
static ssize_t write_changed(int fd, const void* buf, size_t count, write_fn real_write)
{
    if (flag_set("IDPLATE_FAULT_DISCARD")) {
        ++injected;
        return (ssize_t)count;
    }
    const char* flip = getenv("IDPLATE_FAULT_FLIP");
    if (!flip || !*flip)
        return -2;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const unsigned long target = strtoul(flip, NULL, 10);
    if (at < 0 || target < (unsigned long)at || target >= (unsigned long)at + count)
        return -2;
    unsigned char* copy = malloc(count);
    if (!copy)
        return -2;
    memcpy(copy, buf, count);
    copy[target - (unsigned long)at] ^= 1;
    ++injected;
    const ssize_t n = real_write(fd, copy, count);
    free(copy);
    return n;
}

/* --- end of the sysfs stand-in ----------------------------------------- */

static int open_common(const char* sym, int dirfd, const char* path, int flags, va_list ap)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = (mode_t)va_arg(ap, int);
    int fd;
    if (dirfd == -1) {
        REAL(open_fn, real_open, sym);
        fd = real_open(path, flags, mode);
    } else {
        REAL(openat_fn, real_openat, sym);
        fd = real_openat(dirfd, path, flags, mode);
    }
    track(fd, path);
    track_swap(fd, path);
    name_descriptor(fd, path);
    return fd;
}

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = open_common("open", -1, path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = open_common("open64", -1, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = open_common("openat", dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int fd = open_common("openat64", dirfd, path, flags, ap);
    va_end(ap);
    return fd;
}

int close(int fd)
{
    REAL(close_fn, real_close, "close");
    untrack(fd);
    untrack_swap(fd);
    name_descriptor(fd, NULL);
    return real_close(fd);
}

ssize_t read(int fd, void* buf, size_t count)
{
    REAL(read_fn, real_read, "read");
    unsigned long* delivered = tracked_count(fd);
    if (!delivered) {
        const ssize_t n = real_read(fd, buf, count);
        swap_after_read(fd);
        return n;
    }
    ++reads;
    if (before_transfer("IDPLATE_FAULT_READ", *delivered, &count) != 0)
        return -1;
    const ssize_t n = real_read(fd, buf, count);
    if (n > 0)
        *delivered += (unsigned long)n;
    swap_after_read(fd);
    return n;
}

static ssize_t pread_common(const char* sym, int fd, void* buf, size_t count, off64_t offset)
{
    REAL(pread_fn, real_pread, sym);
    unsigned long* delivered = tracked_count(fd);
    if (!delivered) {
        const ssize_t n = real_pread(fd, buf, count, offset);
        swap_after_read(fd);
        return n;
    }
    ++preads;
    if (before_transfer("IDPLATE_FAULT_PREAD", *delivered, &count) != 0)
        return -1;
    const ssize_t n = real_pread(fd, buf, count, offset);
    if (n > 0)
        *delivered += (unsigned long)n;
    swap_after_read(fd);
    return n;
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset)
{
    return pread_common("pread", fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off64_t offset)
{
    return pread_common("pread64", fd, buf, count, offset);
}

/* IDPLATE_FAULT_SIGNAL_ON_WRITE: the stop sent at the first write to the
 * file named, found by the name the kernel gives the descriptor. */
static void stop_on_write(int fd)
{
    static int sent;
    const char* path = getenv("IDPLATE_FAULT_SIGNAL_ON_WRITE");
    if (!path || !*path || __atomic_load_n(&sent, __ATOMIC_RELAXED))
        return;
    char link[64], name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, name, sizeof name - 1);
    if (n <= 0)
        return;
    name[n] = '\0';
    const size_t length = strlen(path);
    if (strncmp(name, path, length) != 0 ||
        (name[length] != '\0' && strncmp(name + length, ".tmp", 4) != 0))
        return;
    if (!__atomic_exchange_n(&sent, 1, __ATOMIC_RELAXED))
        kill(getpid(), SIGTERM);
}
static void trace_write(int fd);

ssize_t write(int fd, const void* buf, size_t count)
{
    REAL(write_fn, real_write, "write");
    stop_on_write(fd);
    trace_write(fd);
    unsigned long* delivered = tracked_count(fd);
    if (!delivered)
        return real_write(fd, buf, count);
    ++writes;
    if (before_transfer("IDPLATE_FAULT_WRITE", *delivered, &count) != 0)
        return -1;
    cut_at_fault(*delivered, &count);
    ssize_t n = write_changed(fd, buf, count, real_write);
    if (n == -2)
        n = real_write(fd, buf, count);
    if (n > 0)
        *delivered += (unsigned long)n;
    return n;
}

static const char* name_of(int fd)
{
    return fd >= 0 && fd < MAX_NAMED ? opened_as[fd] : NULL;
}

int fsync(int fd)
{
    REAL(fsync_fn, real_fsync, "fsync");
    trace("fsync", name_of(fd), NULL);
    const int r = real_fsync(fd);
    if (swap_after_fsync())
        swap();
    return r;
}

int fdatasync(int fd)
{
    REAL(fsync_fn, real_fdatasync, "fdatasync");
    trace("fsync", name_of(fd), NULL);
    const int r = real_fdatasync(fd);
    if (swap_after_fsync())
        swap();
    return r;
}

int rename(const char* from, const char* to)
{
    REAL(rename_fn, real_rename, "rename");
    trace("rename", from, to);
    return real_rename(from, to);
}

int renameat(int fromdir, const char* from, int todir, const char* to)
{
    REAL(renameat_fn, real_renameat, "renameat");
    trace("rename", from, to);
    return real_renameat(fromdir, from, todir, to);
}

int renameat2(int fromdir, const char* from, int todir, const char* to, unsigned flags)
{
    REAL(renameat2_fn, real_renameat2, "renameat2");
    trace("rename", from, to);
    return real_renameat2(fromdir, from, todir, to, flags);
}

int link(const char* from, const char* to)
{
    REAL(link_fn, real_link, "link");
    trace("link", from, to);
    return real_link(from, to);
}

int linkat(int fromdir, const char* from, int todir, const char* to, int flags)
{
    REAL(linkat_fn, real_linkat, "linkat");
    trace("link", from, to);
    return real_linkat(fromdir, from, todir, to, flags);
}

/* IDPLATE_FAULT_TRACE_WRITES: the writes in the trace. Every file's, not
 * only the node's, and passed on unchanged. */
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off64_t);

static void trace_write(int fd)
{
    if (flag_set("IDPLATE_FAULT_TRACE_WRITES") && name_of(fd))
        trace("write", name_of(fd), NULL);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset)
{
    REAL(pwrite_fn, real_pwrite, "pwrite");
    trace_write(fd);
    return real_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset)
{
    REAL(pwrite_fn, real_pwrite64, "pwrite64");
    trace_write(fd);
    return real_pwrite64(fd, buf, count, offset);
}

typedef int (*ioctl_fn)(int, unsigned long, ...);

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    REAL(ioctl_fn, real_ioctl, "ioctl");
    const char* name = getenv("IDPLATE_FAULT_RENAME_INTERFACE");
    if (request == SIOCSIFHWADDR && name && *name && arg) {
        struct ifreq rename_request;
        memset(&rename_request, 0, sizeof rename_request);
        memcpy(rename_request.ifr_name, ((const struct ifreq*)arg)->ifr_name, IFNAMSIZ);
        strncpy(rename_request.ifr_newname, name, IFNAMSIZ - 1);
        (void)real_ioctl(fd, SIOCSIFNAME, &rename_request);
    }
    return real_ioctl(fd, request, arg);
}

/* IDPLATE_FAULT_CLOCK_FILE. The clock is read and the file opened by system
 * calls straight: dlsym, and the malloc it may call, would come back here
 * from a sanitizer's allocator, which reads the clock itself. */
static long clock_offset(void)
{
    const char* file = getenv("IDPLATE_FAULT_CLOCK_FILE");
    if (!file || !*file)
        return 0;
    const int fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32];
    const ssize_t n = (ssize_t)syscall(SYS_read, fd, text, sizeof text - 1);
    syscall(SYS_close, fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return strtol(text, NULL, 10);
}

int clock_gettime(clockid_t clock, struct timespec* ts)
{
    if (syscall(SYS_clock_gettime, clock, ts) != 0)
        return -1;
    if (clock == CLOCK_REALTIME)
        ts->tv_sec += clock_offset();
    return 0;
}

time_t time(time_t* out)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out)
        *out = now.tv_sec;
    return now.tv_sec;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = now.tv_nsec / 1000;
    if (tz)
        memset(tz, 0, sizeof(struct timezone));
    return 0;
}

__attribute__((destructor)) static void write_log(void)
{
    const char* path = getenv("IDPLATE_FAULT_LOG");
    if (!path || !*path)
        return;
    FILE* f = fopen(path, "w");
    if (!f)
        return;
    fprintf(f, "reads=%lu preads=%lu injected=%lu writes=%lu\n", reads, preads, injected, writes);
    fclose(f);
}
