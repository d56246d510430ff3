/* A directory served again through FUSE, as it is, except that a read gives
 * at most a few bytes at a time: as network and FUSE file systems may give
 * less than asked for before the end of a file. What a program copies from
 * it must still be whole.
 *
 *   short_reads DIRECTORY MOUNTPOINT      (SHORT_READS_MOST bytes per read,
 *                                          default 1000)
 *
 * Build: cc -O2 short_reads.c $(pkg-config --cflags --libs fuse3)
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

/* Descriptor of the served directory, opened by main before FUSE starts. Every callback reaches
   its path relative to it through the *at calls, with inside() turning "/a/b" into "a/b" and "/"
   into ".". */
static int g_root = -1;
/* The most bytes one read may return. main replaces it only when SHORT_READS_MOST parses to a
   positive number: "64" gives at most 64 bytes per read, while "0" or "abc" keep 1000. */
static size_t g_most = 1000;

/* A path of the mount as a path below the directory served: no leading '/'. */
static const char* inside(const char* path) { return path[1] == '\0' ? "." : path + 1; }

/* Turns a libc result into the FUSE convention. Any negative result becomes minus errno, read at
   once after the call. Any other result, a positive count included, becomes 0, so it suits only
   calls whose success value carries nothing. */
static int result(int r) { return r < 0 ? -errno : 0; }

static int sr_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  /* With an open file, fstat on its descriptor answers for that very file. Otherwise
     AT_SYMLINK_NOFOLLOW makes a symbolic link report itself rather than its target. */
  if (fi != NULL) return result(fstat((int)fi->fh, st));
  return result(fstatat(g_root, inside(path), st, AT_SYMLINK_NOFOLLOW));
}

static int sr_readlink(const char* path, char* buf, size_t size) {
  /* size - 1 keeps room for the terminator, which readlinkat does not write. A longer target is
     cut to size - 1 bytes, and size must be at least 1. */
  const ssize_t n = readlinkat(g_root, inside(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

static int sr_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  /* A fresh descriptor each call, because fdopendir takes it over and closedir closes it. The
     offset is ignored and fill gets offset 0, so the whole listing goes out in one pass. */
  const int fd = openat(g_root, inside(path), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return -errno;
  }
  for (struct dirent* e; (e = readdir(dir)) != NULL;) fill(buf, e->d_name, NULL, 0, 0);
  closedir(dir);
  return 0;
}

static int sr_open(const char* path, struct fuse_file_info* fi) {
  /* The program's flags minus O_NOFOLLOW. The descriptor lives in fi->fh for read, write, fsync
     and release. */
  const int fd = openat(g_root, inside(path), fi->flags & ~O_NOFOLLOW);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  fi->direct_io = 1; /* each read of the program reaches this one */
  return 0;
}

static int sr_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  /* The mode reaches the backing directory as given, since main cleared the umask. */
  const int fd = openat(g_root, inside(path), fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  fi->direct_io = 1;
  return 0;
}

static int sr_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)path;
  /* The capping that gives the program its purpose: with g_most 1000, a request for 4096 bytes
     gets at most 1000. Through direct_io, the reader sees that short count. */
  if (size > g_most) size = g_most;
  /* pread at the given offset, so reads on a shared descriptor never depend on a file position. */
  const ssize_t n = pread((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int sr_write(const char* path, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)path;
  /* Writes are not capped: only reads come back short. */
  const ssize_t n = pwrite((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int sr_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int sr_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  /* Without an open file there is no descriptor to flush, so success is reported. */
  if (fi == NULL) return 0;
  return result(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int sr_unlink(const char* path) { return result(unlinkat(g_root, inside(path), 0)); }
static int sr_rmdir(const char* path) { return result(unlinkat(g_root, inside(path), AT_REMOVEDIR)); }
static int sr_mkdir(const char* path, mode_t mode) { return result(mkdirat(g_root, inside(path), mode)); }
static int sr_symlink(const char* target, const char* path) { return result(symlinkat(target, g_root, inside(path))); }
static int sr_link(const char* from, const char* to) { return result(linkat(g_root, inside(from), g_root, inside(to), 0)); }

static int sr_rename(const char* from, const char* to, unsigned int flags) {
  /* Flags such as RENAME_NOREPLACE pass straight to renameat2, so a no-overwrite rename keeps its
     meaning through the mount. */
  return result(renameat2(g_root, inside(from), g_root, inside(to), flags));
}

static int sr_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (fi != NULL) return result(fchmod((int)fi->fh, mode));
  return result(fchmodat(g_root, inside(path), mode, 0));
}

static int sr_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (fi != NULL) return result(fchown((int)fi->fh, uid, gid));
  return result(fchownat(g_root, inside(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int sr_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (fi != NULL) return result(ftruncate((int)fi->fh, size));
  /* Truncation by path opens the file for writing, so it fails where this process may not write
     it. */
  const int fd = openat(g_root, inside(path), O_WRONLY);
  if (fd < 0) return -errno;
  const int r = result(ftruncate(fd, size));
  close(fd);
  return r;
}

static int sr_utimens(const char* path, const struct timespec times[2], struct fuse_file_info* fi) {
  if (fi != NULL) return result(futimens((int)fi->fh, times));
  return result(utimensat(g_root, inside(path), times, AT_SYMLINK_NOFOLLOW));
}

static int sr_statfs(const char* path, struct statvfs* st) {
  (void)path;
  /* The path is ignored: every statfs reports the file system holding the served directory. */
  return result(fstatvfs(g_root, st));
}

static const struct fuse_operations kOperations = {
    .getattr = sr_getattr,
    .readlink = sr_readlink,
    .mkdir = sr_mkdir,
    .unlink = sr_unlink,
    .rmdir = sr_rmdir,
    .symlink = sr_symlink,
    .rename = sr_rename,
    .link = sr_link,
    .chmod = sr_chmod,
    .chown = sr_chown,
    .truncate = sr_truncate,
    .open = sr_open,
    .read = sr_read,
    .write = sr_write,
    .statfs = sr_statfs,
    .release = sr_release,
    .fsync = sr_fsync,
    .readdir = sr_readdir,
    .create = sr_create,
    .utimens = sr_utimens,
};

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: short_reads DIRECTORY MOUNTPOINT\n");
    return 2;
  }
  const char* most = getenv("SHORT_READS_MOST");
  /* Only a positive number replaces the default; anything atoi reads as 0 or less keeps 1000. */
  if (most != NULL && atoi(most) > 0) g_most = (size_t)atoi(most);
  g_root = open(argv[1], O_RDONLY | O_DIRECTORY);
  if (g_root < 0) {
    perror(argv[1]);
    return 1;
  }
  /* Cleared so that modes passed to mkdir and create are not narrowed by this process. */
  umask(0);
  /* -f keeps it in the foreground. allow_other lets other users reach the mount, and
     default_permissions has the kernel check access from the reported modes. The count of 5 leaves
     out the trailing NULL. */
  char* args[] = {argv[0], "-f", "-o", "allow_other,default_permissions", argv[2], NULL};
  return fuse_main(5, args, &kOperations, NULL);
}
