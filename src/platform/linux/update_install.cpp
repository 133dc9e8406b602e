#include "platform/library.h"
#include "platform/platform.h"
#include "platform/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <vector>

namespace belvarro::platform {

namespace fs = std::filesystem;

namespace {

Error os_error(const std::string& what, int code) { return Error(what + ": " + system_error_text(code)); }

// Removes a folder tree on every path out of install_package unless released.
struct RemoveOnFailure {
    fs::path path;
    ~RemoveOnFailure() {
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// An entry's path inside the version folder: relative, without "..", "./" prefixes dropped.
// Empty for the folder itself.
Result<std::string> entry_path(const std::string& raw) {
    if (raw.empty()) return Error("the package holds an entry without a name");
    if (raw.front() == '/') return Error("the package holds an entry with an absolute path: " + raw);
    std::string out;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('/', start);
        if (end == std::string::npos) end = raw.size();
        const std::string part = raw.substr(start, end - start);
        if (part == "..") return Error("the package holds an entry that leaves its folder: " + raw);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

Error link_outside(const std::string& link, const std::string& target) {
    return Error("the package holds a link that points outside its folder: " + link + " -> " + target);
}

// A symbolic link's target must stay inside the version folder: relative, and never climbing
// above the folder from the link's own place. A first, textual check; resolve_inside() below
// follows the links as the file system does.
Status check_link_target(const std::string& link, const std::string& target) {
    if (target.empty() || target.front() == '/') return link_outside(link, target);
    long depth = static_cast<long>(std::count(link.begin(), link.end(), '/'));  // the link's folder
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        const std::string part = target.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) return link_outside(link, target);
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return {};
}

std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Resolves `relative` (a path inside `root`, as written on disk so far) the way the kernel does:
// every link met on the way is followed, ".." after a link climbs from where the link leads. A
// name that does not exist (yet) is taken as a folder, as a later entry or the program could make
// it one. False when the walk ever leaves `root`, meets an absolute link or loops.
bool resolves_inside(const fs::path& root, const std::string& relative) {
    std::vector<std::string> at;  // the folders below root where the walk stands
    std::vector<std::string> todo = components(relative);
    std::reverse(todo.begin(), todo.end());  // a stack: the next component last
    int links = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        fs::path here = root;
        for (const auto& p : at) here /= p;
        here /= part;
        struct stat st {};
        if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++links > 40) return false;  // what the kernel would call a loop
            std::error_code ec;
            const std::string target = fs::read_symlink(here, ec).string();
            if (ec || target.empty() || target.front() == '/') return false;
            auto more = components(target);
            for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
            continue;
        }
        at.push_back(part);
    }
    return true;
}

// The error text of libarchive's writer, with the system's reason when it has one ("Write
// failed" alone does not say that the disk is full).
std::string write_error(archive* out) {
    std::string text = archive_error_string(out) ? archive_error_string(out) : "unknown error";
    const int code = archive_errno(out);
    if (code > 0) {
        const std::string reason = system_error_text(code);
        if (text.find(reason) == std::string::npos) text += ": " + reason;
    }
    return text;
}

// What the unpacking may still write: the limits, and the free space and inodes of the file
// system, less a reserve, so that a package that unpacks to more stops before the disk is full.
struct Budget {
    static constexpr uint64_t k_block = 4096;         // what an entry costs at least
    static constexpr uint64_t k_reserve = 16ull << 20;  // left free for everything else, at most
    static constexpr uint64_t k_reserve_inodes = 1024;

    uint64_t bytes = 0, entries = 0;
    uint64_t byte_limit = 0, entry_limit = 0;
    bool bytes_from_disk = false, entries_from_disk = false;
    fs::path where;

    static Result<Budget> of(const fs::path& dir, const InstallLimits& limits) {
        struct statvfs vfs {};
        if (::statvfs(dir.c_str(), &vfs) != 0) return os_error("could not read the free space of " + dir.string(), errno);
        Budget b;
        b.where = dir;
        b.byte_limit = limits.max_bytes;
        b.entry_limit = limits.max_entries;
        const uint64_t free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        // A twentieth of a small file system.
        const uint64_t reserve = std::min<uint64_t>(k_reserve, static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize / 20);
        const uint64_t room = free_bytes > reserve ? free_bytes - reserve : 0;
        if (room < b.byte_limit) {
            b.byte_limit = room;
            b.bytes_from_disk = true;
        }
        if (vfs.f_files != 0) {  // file systems without an inode count report 0
            const uint64_t inodes = vfs.f_favail > k_reserve_inodes ? vfs.f_favail - k_reserve_inodes : 0;
            if (inodes < b.entry_limit) {
                b.entry_limit = inodes;
                b.entries_from_disk = true;
            }
        }
        return b;
    }

    static uint64_t blocks(uint64_t size) { return (size + k_block - 1) / k_block * k_block; }

    Status add_entry() {
        if (++entries > entry_limit)
            return Error(entries_from_disk
                             ? "the package holds more entries than " + where.string() + " has room for (" +
                                   std::to_string(entry_limit) + ")"
                             : "the package holds more than " + std::to_string(entry_limit) + " entries");
        return add_bytes(k_block);
    }
    Status add_bytes(uint64_t more) {
        bytes += more;
        if (bytes > byte_limit)
            return Error(bytes_from_disk ? "the package unpacks to more than the " + std::to_string(byte_limit) +
                                               " bytes free in " + where.string()
                                         : "the package unpacks to more than " + std::to_string(byte_limit) + " bytes");
        return {};
    }
};

Status unpack(const fs::path& package, const fs::path& into, const InstallLimits& limits) {
    auto budget = Budget::of(into, limits);
    if (!budget) return budget.error();
    std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
    std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) return Error("could not start unpacking the package");
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
        return Error(std::string("the package is not a tar archive: ") + archive_error_string(in.get()));

    const std::string root = into.string() + "/";
    std::vector<std::pair<std::string, std::string>> links;  // each link and its target, to check at the end
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return Error(std::string("the package cannot be read: ") + archive_error_string(in.get()));
        const char* raw_name = archive_entry_pathname(entry);
        auto name = entry_path(raw_name ? raw_name : "");
        if (!name) return name.error();
        if (name->empty()) continue;  // the folder itself
        if (auto room = budget->add_entry(); !room) return room;
        // The declared size first: a file that does not fit is not begun.
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        const uint64_t declared_blocks = Budget::blocks(static_cast<uint64_t>(std::max<la_int64_t>(declared, 0)));
        if (auto room = budget->add_bytes(declared_blocks); !room) return room;

        const mode_t type = archive_entry_filetype(entry);
        if (const char* hard = archive_entry_hardlink(entry)) {
            auto target = entry_path(hard);
            if (target && target->empty()) return Error("the package holds a hard link to its folder: " + *name);
            // The target must be a file unpacked before, reached without passing through a link:
            // a link on the way could lead it to any file of the user's.
            bool inside = static_cast<bool>(target);
            if (inside) {
                fs::path at = into;
                for (const auto& part : components(*target)) {
                    at /= part;
                    struct stat st {};
                    if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
                        inside = false;
                        break;
                    }
                }
            }
            if (!inside)
                return Error("the package holds a hard link that points outside its folder: " + *name + " -> " + hard);
            archive_entry_set_hardlink(entry, (root + *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (auto ok = check_link_target(*name, target ? target : ""); !ok) return ok;
            links.emplace_back(*name, target);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            const char* kind = type == AE_IFCHR || type == AE_IFBLK ? "a device file"
                               : type == AE_IFIFO                  ? "a named pipe"
                               : type == AE_IFSOCK                 ? "a socket"
                                                                   : "an entry of unknown type";
            return Error(std::string("the package holds ") + kind + ": " + *name);
        }
        // No set-user-id, set-group-id or sticky bits, nothing writable by others. Folders stay
        // the owner's to write and enter, so that whatever is left of a failed unpack can be
        // removed.
        mode_t perm = archive_entry_perm(entry) & 0755;
        if (type == AE_IFDIR) perm |= 0700;
        archive_entry_set_perm(entry, perm);
        archive_entry_set_pathname(entry, (root + *name).c_str());

        if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
            return Error("could not unpack " + *name + ": " + write_error(out.get()));
        // A link is followed as the file system will, through the links unpacked before it.
        if (type == AE_IFLNK && !resolves_inside(into, *name)) return link_outside(*name, links.back().second);
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            uint64_t written = 0;  // the file's extent so far, holes included
            while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                const uint64_t end = static_cast<uint64_t>(offset) + size;
                if (end > written) {
                    const uint64_t grown = Budget::blocks(end) - Budget::blocks(written);
                    written = end;
                    if (Budget::blocks(end) > declared_blocks)
                        if (auto room = budget->add_bytes(grown); !room) return room;
                }
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return Error("could not unpack " + *name + ": " + write_error(out.get()));
            }
            if (rc != ARCHIVE_EOF)
                return Error("the package is damaged at " + *name + ": " + archive_error_string(in.get()));
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
            return Error("could not unpack " + *name + ": " + write_error(out.get()));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return Error("could not finish unpacking: " + write_error(out.get()));
    // Once everything is in place: a later entry may have made a name an earlier link passes
    // through into a link or a folder, which changes where that link leads.
    for (const auto& [link, target] : links)
        if (!resolves_inside(into, link)) return link_outside(link, target);
    return {};
}

Status sync_folder(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error("could not open " + dir.string(), errno);
    const int rc = ::fsync(fd);
    const int code = errno;
    ::close(fd);
    if (rc != 0) return os_error("could not flush " + dir.string(), code);
    return {};
}

}  // namespace

Result<fs::path> create_download_file(const Installation& installation, const std::string& version) {
    // A download, an unpack or a switch cut short by the process ending (a restart, a kill) leaves
    // its file, folder or link behind; one install runs at a time, so whatever is there now is
    // such a leftover.
    std::error_code ec;
    for (fs::directory_iterator it(installation.prefix / k_versions, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".download-") || name.starts_with(".unpack-") || name.starts_with(".replaced-")) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
    for (fs::directory_iterator it(installation.prefix, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        const std::string name = it->path().filename().string();
        if ((name.starts_with(".current-") || name.starts_with(".fallback-")) && it->is_symlink(ignored))
            fs::remove(it->path(), ignored);
    }
    std::string pattern = (installation.prefix / k_versions / (".download-" + version + "-XXXXXX")).string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return os_error("could not create a file for the download", errno);
    ::close(fd);
    return fs::path(pattern);
}

Result<fs::path> install_package(const Installation& installation, const fs::path& package,
                                 const std::string& version, const InstallLimits& limits) {
    if (version.empty() || version.find('/') != std::string::npos || version == "." || version == "..")
        return Error("invalid version folder name: " + version);
    std::error_code ec;
    const fs::path versions = fs::canonical(installation.prefix / k_versions, ec);
    if (ec) return os_error("could not open the installation's versions folder", ec.value());
    const fs::path target = versions / version;
    if (fs::equivalent(target, installation.version_dir, ec))
        return Error("version " + version + " is the one running");

    std::string staging_name = (versions / (".unpack-" + version + "-XXXXXX")).string();
    if (!::mkdtemp(staging_name.data())) return os_error("could not create a folder to unpack into", errno);
    RemoveOnFailure staging{staging_name};
    if (::chmod(staging_name.c_str(), 0755) != 0) return os_error("could not set up " + staging_name, errno);

    if (auto unpacked = unpack(package, staging.path, limits); !unpacked) return unpacked.error();
    const fs::path program = staging.path / installation.executable_name;
    if (!fs::is_regular_file(fs::symlink_status(program, ec)) || ::access(program.c_str(), X_OK) != 0)
        return Error("the package holds no program " + installation.executable_name);
    const fs::path module = staging.path / interface_module_name();
    if (!fs::is_regular_file(fs::symlink_status(module, ec)))
        return Error(std::string("the package holds no interface module ") + interface_module_name());
    // What a start checks before it runs anything of the version: a version that would not
    // start is never selected.
    if (limits.check_startable) {
        if (auto ok = check_program(program); !ok)
            return Error("the package's program would not start: " + ok.error().message());
        if (auto ok = check_library(module, k_interface_entry); !ok)
            return Error("the package's interface module would not load: " + ok.error().message());
    }

    // A folder of this version left from earlier makes way; it is not the running one.
    RemoveOnFailure replaced;
    if (fs::exists(fs::symlink_status(target, ec))) {
        std::string aside = (versions / (".replaced-" + version + "-XXXXXX")).string();
        if (!::mkdtemp(aside.data())) return os_error("could not make way for version " + version, errno);
        ::rmdir(aside.c_str());
        if (::rename(target.c_str(), aside.c_str()) != 0) return os_error("could not make way for version " + version, errno);
        replaced.path = aside;
    }
    if (::rename(staging.path.c_str(), target.c_str()) != 0) return os_error("could not put version " + version + " in place", errno);
    staging.path.clear();
    RemoveOnFailure new_version{target};
    if (auto s = sync_folder(versions); !s) return s.error();

    // Select it: a new link renamed over `current` in one step. The running version is kept as
    // the fallback first: should the new one still fail to start, its start selects that again.
    const fs::path prefix = fs::canonical(installation.prefix, ec);
    if (ec) return os_error("could not open the installation", ec.value());
    const fs::path fallback = prefix / k_fallback;
    const fs::path next_fallback = prefix / (".fallback-" + std::to_string(::getpid()));
    ::unlink(next_fallback.c_str());
    const std::string running = std::string(k_versions) + "/" + installation.version_dir.filename().string();
    if (::symlink(running.c_str(), next_fallback.c_str()) != 0 ||
        ::rename(next_fallback.c_str(), fallback.c_str()) != 0) {
        const int code = errno;
        ::unlink(next_fallback.c_str());
        return os_error("could not keep the running version as the fallback", code);
    }
    const fs::path next_link = prefix / (".current-" + std::to_string(::getpid()));
    ::unlink(next_link.c_str());
    const std::string link_target = std::string(k_versions) + "/" + version;
    if (::symlink(link_target.c_str(), next_link.c_str()) != 0) {
        const int code = errno;
        ::unlink(fallback.c_str());
        return os_error("could not link version " + version, code);
    }
    if (::rename(next_link.c_str(), (prefix / k_current).c_str()) != 0) {
        const int code = errno;
        ::unlink(next_link.c_str());
        ::unlink(fallback.c_str());
        return os_error("could not select version " + version, code);
    }
    new_version.path.clear();
    (void)sync_folder(prefix);
    return prefix / k_current / installation.executable_name;
}

}  // namespace belvarro::platform
