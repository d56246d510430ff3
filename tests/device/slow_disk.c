/* A USB stick or SD card in a file: serves one image file, disk.img, through
 * FUSE, for a loop device to sit on and a file system on that. Writes and
 * flushes cost what they cost on a cheap stick, and every write and flush
 * that reaches it can be logged in order, so that the device as it stood at
 * each flush can be built again.
 *
 *   slow_disk BACKING MOUNTPOINT
 *
 * Environment:
 *   SLOW_DISK_MBPS      bytes written per second, in megabytes (default 20)
 *   SLOW_DISK_WRITE_US  cost of each write request, in microseconds (200)
 *   SLOW_DISK_FLUSH_MS  cost of each flush, in milliseconds (30)
 *   SLOW_DISK_LOG       a file to log every write and flush to
 *
 * Files under MOUNTPOINT:
 *   disk.img  the device
 *   stats     "writes W\nbytes B\nflushes F\n", what reached the device
 *   costs     write "on" or "off" to it to turn the costs on or off (they
 *             start on): a test lays out its collection fast, then measures
 *
 * The log, all numbers little-endian: "DEVLOG01", then one record for each
 * write (kind 'W', offset, length, then the bytes) and each flush (kind 'F',
 * offset 0, length 0), in the order they reached the device:
 *   u8 kind, u64 offset, u32 length
 * The device as of flush k is the backing file as it was when the log began,
 * with every write before the k-th flush applied in order. The log is never
 * synced: it is the instrument's, not the device's.
 *
 * Build: cc -O2 slow_disk.c $(pkg-config --cflags --libs fuse3)
 */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int g_backing = -1;
static int g_log = -1;
static double g_mbps = 20, g_write_us = 200, g_flush_ms = 30;
static int g_costs = 1;
static unsigned long long g_writes, g_bytes, g_flushes;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

static void wait_for(double seconds) {
  if (seconds <= 0) return;
  struct timespec t;
  t.tv_sec = (time_t)seconds;
  t.tv_nsec = (long)((seconds - (double)t.tv_sec) * 1e9);
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

/* Writes all of |n| bytes at |p| to the log; on failure, logging stops and
 * the stats say so, as a rebuild from it cannot be trusted. */
static int g_log_failed;
static void log_bytes(const void* p, size_t n) {
  const char* c = p;
  while (g_log >= 0 && !g_log_failed && n > 0) {
    ssize_t put = write(g_log, c, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      g_log_failed = 1;
      return;
    }
    c += put;
    n -= (size_t)put;
  }
}

static void log_record(char kind, uint64_t offset, uint32_t length, const void* data) {
  unsigned char head[13];
  head[0] = (unsigned char)kind;
  for (int i = 0; i < 8; ++i) head[1 + i] = (unsigned char)(offset >> (8 * i));
  for (int i = 0; i < 4; ++i) head[9 + i] = (unsigned char)(length >> (8 * i));
  log_bytes(head, sizeof head);
  if (length > 0) log_bytes(data, length);
}

static int is(const char* path, const char* name) { return strcmp(path, name) == 0; }

static int sd_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (is(path, "/")) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (is(path, "/stats")) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = 4096;
  } else if (is(path, "/costs")) {
    st->st_mode = S_IFREG | 0200;
    st->st_nlink = 1;
  } else if (is(path, "/disk.img")) {
    struct stat b;
    if (fstat(g_backing, &b) != 0) return -errno;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = b.st_size;
    st->st_blocks = b.st_blocks;
  } else {
    return -ENOENT;
  }
  return 0;
}

static int sd_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  if (!is(path, "/")) return -ENOENT;
  const char* names[] = {".", "..", "disk.img", "stats", "costs"};
  for (size_t i = 0; i < sizeof names / sizeof *names; ++i) fill(buf, names[i], NULL, 0, 0);
  return 0;
}

static int sd_open(const char* path, struct fuse_file_info* fi) {
  if (!is(path, "/disk.img") && !is(path, "/stats") && !is(path, "/costs")) return -ENOENT;
  fi->direct_io = 1; /* every request reaches the device, none a cache */
  return 0;
}

static int sd_read(const char* path, char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  (void)fi;
  if (is(path, "/stats")) {
    char text[256];
    pthread_mutex_lock(&g_lock);
    int len = snprintf(text, sizeof text, "writes %llu\nbytes %llu\nflushes %llu\nlog_failed %d\n", g_writes, g_bytes,
                       g_flushes, g_log_failed);
    pthread_mutex_unlock(&g_lock);
    if (off >= len) return 0;
    if ((size_t)(len - off) < n) n = (size_t)(len - off);
    memcpy(buf, text + off, n);
    return (int)n;
  }
  if (!is(path, "/disk.img")) return -EACCES;
  ssize_t got = pread(g_backing, buf, n, off);
  return got < 0 ? -errno : (int)got;
}

static int sd_write(const char* path, const char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  (void)fi;
  if (is(path, "/costs")) {
    g_costs = n >= 2 && memcmp(buf, "on", 2) == 0;
    return (int)n;
  }
  if (!is(path, "/disk.img")) return -EACCES;
  pthread_mutex_lock(&g_lock);
  ssize_t put = pwrite(g_backing, buf, n, off);
  if (put > 0) {
    log_record('W', (uint64_t)off, (uint32_t)put, buf);
    g_writes++;
    g_bytes += (unsigned long long)put;
  }
  const int costs = g_costs;
  pthread_mutex_unlock(&g_lock);
  if (put < 0) return -errno;
  if (costs) wait_for(g_write_us / 1e6 + (double)put / (g_mbps * 1e6));
  return (int)put;
}

static int sd_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)datasync;
  (void)fi;
  if (!is(path, "/disk.img")) return 0;
  pthread_mutex_lock(&g_lock);
  g_flushes++;
  log_record('F', 0, 0, NULL);
  const int costs = g_costs;
  pthread_mutex_unlock(&g_lock);
  if (costs) wait_for(g_flush_ms / 1e3);
  return 0;
}

static int sd_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  (void)fi;
  if (is(path, "/costs")) return 0;
  if (!is(path, "/disk.img")) return -EACCES;
  return ftruncate(g_backing, size) == 0 ? 0 : -errno;
}

static const struct fuse_operations kOperations = {
    .getattr = sd_getattr,
    .readdir = sd_readdir,
    .open = sd_open,
    .read = sd_read,
    .write = sd_write,
    .fsync = sd_fsync,
    .truncate = sd_truncate,
};

static double number_of(const char* name, double fallback) {
  const char* text = getenv(name);
  return text != NULL && *text != '\0' ? atof(text) : fallback;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: slow_disk BACKING MOUNTPOINT\n");
    return 2;
  }
  g_mbps = number_of("SLOW_DISK_MBPS", g_mbps);
  g_write_us = number_of("SLOW_DISK_WRITE_US", g_write_us);
  g_flush_ms = number_of("SLOW_DISK_FLUSH_MS", g_flush_ms);
  g_backing = open(argv[1], O_RDWR | O_CLOEXEC);
  if (g_backing < 0) {
    perror(argv[1]);
    return 1;
  }
  const char* log = getenv("SLOW_DISK_LOG");
  if (log != NULL && *log != '\0') {
    g_log = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_log < 0) {
      perror(log);
      return 1;
    }
    log_bytes("DEVLOG01", 8);
  }
  /* One thread, so that the log holds the requests in the order they were
   * served; the device may be reached by anyone (root mounts on it). */
  char* args[] = {argv[0], "-s", "-f", "-o", "allow_other", argv[2], NULL};
  const int status = fuse_main(6, args, &kOperations, NULL);
  if (g_log >= 0) close(g_log);
  return status;
}
