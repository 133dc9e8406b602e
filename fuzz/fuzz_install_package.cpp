// The install step of a self-update: a package (a tar archive) unpacked into a new version folder
// of a real installation in a temporary folder, through install_package. Whatever the package
// holds, nothing outside the new version's folder changes but the `current` link, no link in it
// points out of it, and a refused package leaves the installation exactly as it was.
//
// The input describes the archive, one entry a line ("f name<TAB>content", "x" for an executable
// file, "d name", "l name<TAB>target" for a symbolic link, "h name<TAB>target" for a hard link),
// with "V version" choosing the version folder; or, after a first line "raw", it is the package
// itself.

#include "fuzz_common.h"

#include "platform/library.h"
#include "platform/update_install.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace belvarro;
namespace fs = std::filesystem;

namespace {

const char* k_running = "1.0.0";

struct Node {
    char kind;  // f, d, l, o(ther)
    std::string content;  // a file's bytes, a link's target
    nlink_t links;
    mode_t mode;
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything under `root`, links not followed.
Tree snapshot(const fs::path& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
        Node node{'o', {}, st.st_nlink, st.st_mode};
        if (S_ISREG(st.st_mode)) {
            node.kind = 'f';
            node.content = read_all(it->path());
        } else if (S_ISDIR(st.st_mode)) {
            node.kind = 'd';
            node.links = 0;  // changes with the folders made inside
        } else if (S_ISLNK(st.st_mode)) {
            node.kind = 'l';
            node.content = fs::read_symlink(it->path()).string();
        }
        tree[it->path().lexically_relative(root).string()] = node;
    }
    return tree;
}

void write_file(const fs::path& p, std::string_view content, fs::perms perms) {
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    fs::permissions(p, perms);
}

struct Place {
    fs::path base;  // holds the installation and a folder beside it
    platform::Installation installation;
    fs::path package;
    Tree clean;

    Place() {
        base = fs::temp_directory_path() / ("belvarro-fuzz-install-" + std::to_string(::getpid()));
        fs::remove_all(base);
        const fs::path prefix = base / "prefix";
        const fs::path running = prefix / platform::k_versions / k_running;
        fs::create_directories(running);
        fs::create_directories(prefix / "bin");
        fs::create_directories(base / "beside");
        write_file(running / "belvarro", "#!/bin/sh\n", fs::perms(0755));
        write_file(running / platform::interface_module_name(), "module", fs::perms(0644));
        write_file(base / "beside" / "kept", "kept", fs::perms(0644));
        fs::create_symlink(std::string(platform::k_versions) + "/" + k_running, prefix / platform::k_current);
        installation = {prefix, running, "belvarro"};
        package = base / "package.tar";
        clean = snapshot(base);
    }
    ~Place() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    // Back to the installation as it was made.
    void reset() {
        const fs::path versions = installation.prefix / platform::k_versions;
        for (const auto& entry : fs::directory_iterator(versions)) {
            if (entry.path().filename() != k_running) fs::remove_all(entry.path());
        }
        const fs::path link = installation.prefix / platform::k_current;
        fs::remove(link);
        fs::create_symlink(std::string(platform::k_versions) + "/" + k_running, link);
        fs::remove(installation.prefix / platform::k_fallback);
        fs::remove(package);
    }
};

Place& place() {
    static Place p;
    return p;
}

// Writes the archive the lines describe; answers the version folder's name.
std::string write_package(std::string_view input, const fs::path& file) {
    std::string version = "2.0.0";
    std::unique_ptr<archive, int (*)(archive*)> out(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(out.get());
    FUZZ_CHECK(archive_write_open_filename(out.get(), file.c_str()) == ARCHIVE_OK);
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (line.size() < 2 || line[1] != ' ') continue;
        const std::string_view rest = line.substr(2);
        if (line[0] == 'V') {
            version = std::string(rest);
            continue;
        }
        const std::size_t tab = rest.find('\t');
        const std::string name(rest.substr(0, tab));
        const std::string value(tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1));
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), name.c_str());
        switch (line[0]) {
            case 'f':
            case 'x':
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_perm(entry.get(), line[0] == 'x' ? 0755 : 0644);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(value.size()));
                break;
            case 'd':
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                archive_entry_set_perm(entry.get(), 0755);
                break;
            case 'l':
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_perm(entry.get(), 0777);
                archive_entry_set_symlink(entry.get(), value.c_str());
                break;
            case 'h':
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_perm(entry.get(), 0644);
                archive_entry_set_hardlink(entry.get(), value.c_str());
                break;
            default:
                continue;
        }
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK) continue;
        if ((line[0] == 'f' || line[0] == 'x') && !value.empty())
            archive_write_data(out.get(), value.data(), value.size());
    }
    archive_write_close(out.get());
    return version;
}

// Whether `target`, read from a link at `link` (both relative to the version folder), stays in it.
bool inside(const std::string& link, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    const fs::path resolved = (fs::path("root") / link).parent_path() / target;
    const std::string normal = resolved.lexically_normal().string();
    return normal == "root" || normal == "root/" || normal.rfind("root/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Place& p = place();
    std::string version = "2.0.0";
    if (input.rfind("raw\n", 0) == 0) {
        write_file(p.package, input.substr(4), fs::perms(0644));
    } else {
        version = write_package(input, p.package);
    }
    // The packages hold texts, not a program and a module that could start: that check is left out.
    platform::InstallLimits limits;
    limits.check_startable = false;
    auto installed = platform::install_package(p.installation, p.package, version, limits);
    fs::remove(p.package);
    Tree after = snapshot(p.base);
    Tree expected = p.clean;

    if (!installed) {
        FUZZ_CHECK(!installed.error().message().empty());
        FUZZ_CHECK(after == expected);
        p.reset();
        return 0;
    }

    // Accepted: one new folder beside the running version, selected; nothing else changed.
    FUZZ_CHECK(version != k_running && version.find('/') == std::string::npos && version != "." && version != "..");
    const std::string folder = std::string("prefix/") + platform::k_versions + "/" + version;
    FUZZ_CHECK(*installed == p.installation.prefix / platform::k_current / "belvarro");
    FUZZ_CHECK(after.at("prefix/current").content == std::string(platform::k_versions) + "/" + version);
    // The running version is kept to go back to.
    FUZZ_CHECK(after.at(std::string("prefix/") + platform::k_fallback).content ==
               std::string(platform::k_versions) + "/" + k_running);
    after.erase(std::string("prefix/") + platform::k_fallback);
    FUZZ_CHECK(after.at(folder).kind == 'd');
    FUZZ_CHECK(after.at(folder + "/belvarro").kind == 'f');
    FUZZ_CHECK(after.at(folder + "/" + platform::interface_module_name()).kind == 'f');
    for (auto it = after.begin(); it != after.end();) {
        if (it->first.rfind(folder + "/", 0) != 0) {
            ++it;
            continue;
        }
        const std::string name = it->first.substr(folder.size() + 1);
        const Node& node = it->second;
        FUZZ_CHECK(node.kind != 'o');
        FUZZ_CHECK((node.mode & 07022) == 0 || node.kind == 'l');
        if (node.kind == 'l') FUZZ_CHECK(inside(name, node.content));
        it = after.erase(it);
    }
    after.erase(folder);
    after.erase("prefix/current");
    expected.erase("prefix/current");
    FUZZ_CHECK(after == expected);
    p.reset();
    return 0;
}
