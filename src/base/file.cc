#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ostrel {

namespace {

constexpr const char* kNotRegular = "not a regular file";

std::string errnoText(int err) { return std::strerror(err); }

std::string dirName(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links to the file they finally name, which need not exist yet.
Result<std::string> resolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return Fail("cannot inspect " + path + ": " + errnoText(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail("cannot read link " + path + ": " + errnoText(errno));
    if (static_cast<size_t>(n) >= buf.size()) return Fail("cannot read link " + path + ": link changed while reading");
    std::string target(buf.data(), static_cast<size_t>(n));
    path = target.starts_with('/') ? target : dirName(path) + "/" + target;
  }
  return Fail("cannot resolve " + path + ": too many levels of symbolic links");
}

int syncFile(int fd) {
#ifdef __APPLE__
  // fsync on macOS leaves data in the drive's cache; F_FULLFSYNC flushes it.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return fsync(fd);
}

Status writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoText(errno));
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    struct stat st {};
    if (err == ENXIO && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(kNotRegular);  // a socket
    return Fail(errnoText(err));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return Fail(errnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(S_ISDIR(st.st_mode) ? errnoText(EISDIR) : std::string(kNotRegular));
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Fail(errnoText(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(content));
}

Status WriteFileAtomic(const std::string& path, std::string_view content) {
  auto target = resolveLinks(path);
  if (!target) return Fail(target.error());
  const std::string dir = dirName(*target);

  mode_t mode = 0600;
  struct stat existing {};
  bool exists = stat(target->c_str(), &existing) == 0;
  if (exists) {
    if (!S_ISREG(existing.st_mode)) return Fail(*target + " is not a regular file");
    mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Fail("cannot inspect " + *target + ": " + errnoText(errno));
  }

  std::string tmp = dir + "/." + baseName(*target) + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());  // created with mode 0600
  if (fd < 0) return Fail("cannot create a temporary file in " + dir + ": " + errnoText(errno));
  fcntl(fd, F_SETFD, FD_CLOEXEC);

  auto fail = [&](std::string message) -> Status {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return Fail(std::move(message));
  };

  if (fchmod(fd, mode) != 0) return fail("cannot set the mode of " + tmp + ": " + errnoText(errno));
  // Keeps the owner when someone with the right to do so (root) rewrites another user's file.
  if (exists && (existing.st_uid != geteuid() || existing.st_gid != getegid())) {
    [[maybe_unused]] int ignored = fchown(fd, existing.st_uid, existing.st_gid);
  }
  if (auto w = writeAll(fd, content); !w) return fail("cannot write " + tmp + ": " + w.error().message());
  if (syncFile(fd) != 0) return fail("cannot write " + tmp + ": " + errnoText(errno));
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return fail("cannot write " + tmp + ": " + errnoText(errno));
  if (rename(tmp.c_str(), target->c_str()) != 0) return fail("cannot replace " + *target + ": " + errnoText(errno));

  // Makes the rename itself durable; the new content is in place either way.
  if (int dfd = open(dir.c_str(), O_RDONLY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

}  // namespace ostrel
