/*
 * Finds the user's folders, the host name and the running executable, and reads and writes whole
 * files through POSIX calls. Failed system calls are reported as Error values whose text is built
 * from the errno code, so that code has to be taken before any cleanup call can change it. Writing
 * goes through a temporary file that is renamed over the target, under a lock obtained for the
 * path.
 */
#include "platform/file_locks.h"
#include "platform/platform.h"
#include "platform/update_install.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace belvarro::platform {

namespace fs = std::filesystem;

namespace {

Error errno_error(int code) {
    return Error(system_error_text(code));
}

// XDG base directories must be absolute; a relative value is ignored, as the XDG rules say.
std::optional<fs::path> xdg_dir(const char* variable, const char* fallback_under_home) {
    // An unset, empty or relative variable falls through to HOME, and an unset or empty HOME to
    // the password database. With XDG_CONFIG_HOME=conf and HOME=/home/u the result is
    // /home/u/.config.
    const char* v = std::getenv(variable);
    if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
    const char* home = std::getenv("HOME");
    std::string home_dir;
    if (home && *home) {
        home_dir = home;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        home_dir = pw->pw_dir;
    } else {
        return std::nullopt;
    }
    return fs::path(home_dir) / fallback_under_home;
}

}  // namespace

std::string system_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

int last_error_code() {
    return errno;
}

std::FILE* open_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

Result<fs::path> roaming_app_data_dir() {
    auto dir = xdg_dir("XDG_CONFIG_HOME", ".config");
    if (!dir) return Error("the home folder is unknown");
    return *dir;
}

Result<fs::path> local_app_data_dir() {
    auto dir = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (!dir) return Error("the home folder is unknown");
    return *dir;
}

Result<std::string> host_name() {
    // Room for the longest name (HOST_NAME_MAX, 64 on Linux) and its terminating NUL: glibc
    // refuses a buffer that has no room for the NUL.
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf) != 0) return errno_error(errno);
    buf[HOST_NAME_MAX] = '\0';
    return std::string(buf);
}

Result<fs::path> running_executable_path() {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return errno_error(errno);
        // readlink adds no NUL and cuts a long path silently, so a result that fills the buffer
        // may be incomplete. With 4096 bytes, a return of 4096 leads to another try with 8192.
        if (static_cast<std::size_t>(n) < buf.size()) return fs::path(std::string(buf.data(), static_cast<std::size_t>(n)));
        buf.resize(buf.size() * 2);
    }
}

Result<std::string> executable_path() {
    auto running = running_executable_path();
    if (!running) return running.error();
    return stable_executable_path(*running).string();
}

Status create_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return errno_error(ec.value());
    // A path that exists but is no directory must not count as success.
    if (!fs::is_directory(dir, ec)) return errno_error(ENOTDIR);
    return {};
}

FileStatus file_status(const fs::path& path) {
    struct stat st;
    // stat follows links, so a dangling link is Missing. Other failures, such as a parent folder
    // that may not be searched, give Unknown, which must not be read as absence.
    if (::stat(path.c_str(), &st) == 0) return FileStatus::Exists;
    return errno == ENOENT ? FileStatus::Missing : FileStatus::Unknown;
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may overwrite errno, so the code is saved first.
            int code = errno;
            ::close(fd);
            return errno_error(code);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

Status write_file_atomic(const fs::path& path, const std::string& content, FileAccess access) {
    std::lock_guard lock(detail::file_lock(path));

    // A symbolic link stays a link: the file it points to is the one replaced.
    fs::path target = path;
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(target, ec); ++hops) {
        fs::path link = fs::read_symlink(target, ec);
        if (ec) break;
        // A relative link counts from the folder that holds it: /a/link pointing to b/c gives
        // /a/b/c. The limit of 40 hops ends a loop of links.
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";

    // A new file gets 0666 less the umask. Private forces 0600 even over an existing file with
    // wider access; otherwise a regular file keeps its permission bits.
    mode_t mode = 0666;
    bool keep_mode = false;
    struct stat st;
    if (access == FileAccess::Private) {
        mode = 0600;
        keep_mode = true;
    } else if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
        keep_mode = true;
    }

    static std::atomic<unsigned> counter{0};
    // The temporary file sits beside the target because rename cannot cross file systems. The
    // process id and counter keep names apart between processes and between calls, and O_EXCL
    // refuses a name already taken.
    fs::path temp = dir / ("." + target.filename().string() + ".tmp-" + std::to_string(getpid()) +
                           "-" + std::to_string(counter++));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errno_error(errno);

    auto fail = [&](int code) {
        ::close(fd);
        ::unlink(temp.c_str());
        return Status(errno_error(code));
    };
    // The umask also trims the mode given to open: 0664 under umask 022 would become 0644. fchmod
    // sets the exact bits before any content is written.
    if (keep_mode && ::fchmod(fd, mode) != 0) return fail(errno);
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        // write may take only part of the data, so the loop goes on from the first byte not yet
        // written.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The content must reach the disk before the rename, or a crash could leave the target name on
    // an incomplete file.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return errno_error(code);
    }
    // Readers opening the target see either the old file or the complete new one. Up to here a
    // failure leaves the old file untouched.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int code = errno;
        ::unlink(temp.c_str());
        return errno_error(code);
    }
    // Make the rename itself durable; a failure here does not undo the write.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace belvarro::platform
