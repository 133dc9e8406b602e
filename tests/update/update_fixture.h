#pragma once

// What the update tests run against, made once per test program in a temporary folder:
//  - a test CA and a certificate for 127.0.0.1 signed by it (openssl);
//  - two minisign key pairs made by the minisign tool (`minisign -G -W`): the trusted one, whose
//    public key the updater is configured with, and another one;
//  - a real HTTPS server on a free loopback port (https_server.py) serving the folder `site()`.
// Packages are tar archives made with the tar tool and signed with `minisign -S`; their program
// and interface module are real ELF files (stand_in_program.cpp, stand_in_module.cpp).
// An installation (prefix/versions/0.1.3/belvarro, prefix/current) stands for the running copy.

#include "shell/updater/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace belvarro::testing {

namespace fs = std::filesystem;

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a command line; fails the test with its output when it does not succeed.
inline std::string run_ok(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << command << "\n" << out;
    return out;
}

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// One entry of a package archive.
struct Entry {
    std::string path;
    mode_t type = AE_IFREG;
    mode_t perm = 0644;
    std::string content;  // file content, or the link target for links
    bool hardlink = false;
};

// A tar archive of `entries`, written with libarchive; gzip-compressed when `file` ends ".gz".
inline fs::path write_tar(const fs::path& file, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (file.extension() == ".gz") archive_write_add_filter_gzip(a);
    EXPECT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (e.hardlink) {
            archive_entry_set_hardlink(entry, e.content.c_str());
        } else if (e.type == AE_IFLNK) {
            archive_entry_set_symlink(entry, e.content.c_str());
        } else if (e.type == AE_IFREG) {
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        } else if (e.type == AE_IFCHR || e.type == AE_IFBLK) {
            archive_entry_set_rdev(entry, makedev(1, 3));
        }
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
        if (e.type == AE_IFREG && !e.hardlink && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return file;
}

// The stand-ins' bytes: a program that prints "belvarro <its folder's name>", and a module.
inline const std::string& stand_in_program() {
    static const std::string bytes = read_text(BELVARRO_STAND_IN_PROGRAM);
    return bytes;
}
inline const std::string& stand_in_module() {
    static const std::string bytes = read_text(BELVARRO_STAND_IN_MODULE);
    return bytes;
}

inline std::string base64(const std::string& text) {
    return run_ok("printf %s " + shell_quote(text) + " | base64 -w0");
}

class UpdateWorld {
public:
    static UpdateWorld& get() {
        static UpdateWorld world;
        return world;
    }

    fs::path root;
    uint16_t port = 0;
    fs::path ca_file;
    fs::path trusted_secret, other_secret;
    std::string trusted_pubkey_setting;  // base64 of the whole public-key file, as the build setting is

    fs::path site() const { return root / "site"; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + "/" + path;
    }

    // What release.sh signs into a package's trusted comment.
    static std::string comment_for(const std::string& version) {
        return "belvarro " + version + " " + shell::updater::platform_key();
    }

    // Signs `file` with a secret key, as the package of `version`; answers the text of the
    // .minisig file.
    std::string sign(const fs::path& file, const fs::path& secret, const std::string& extra_flags = "",
                     const std::string& version = "0.2.0") const {
        return sign_as(file, secret, comment_for(version), extra_flags);
    }
    std::string sign_as(const fs::path& file, const fs::path& secret, const std::string& comment,
                        const std::string& extra_flags = "") const {
        run_ok("minisign -S " + extra_flags + " -s " + shell_quote(secret.string()) + " -m " +
               shell_quote(file.string()) + " -t " + shell_quote(comment));
        return read_text(file.string() + ".minisig");
    }

    // A package of version `version` (a folder holding the program, its interface module and its
    // assets, `random_bytes` of them that do not compress) in the site.
    fs::path make_package(const std::string& name, const std::string& version,
                          std::size_t random_bytes = 300000) const {
        const fs::path folder = root / ("package-" + name);
        fs::remove_all(folder);
        write_text(folder / "belvarro", stand_in_program());
        fs::permissions(folder / "belvarro", fs::perms(0755));
        write_text(folder / "belvarro-ui.so", stand_in_module());
        write_text(folder / "assets/splash.html", "<html>" + version + "</html>\n");
        // Enough bytes that do not compress for several pieces.
        run_ok("head -c " + std::to_string(random_bytes) + " /dev/urandom > " +
               shell_quote((folder / "assets/data.bin").string()));
        const fs::path package = site() / (name + ".tar.gz");
        run_ok("tar -C " + shell_quote(folder.string()) + " -czf " + shell_quote(package.string()) + " .");
        return package;
    }

    // The feed document for one offered version (notes optional).
    static std::string feed(const std::string& version, const std::optional<std::string>& notes, const std::string& url,
                            const std::string& signature) {
        nlohmann::json doc = {{"version", version},
                              {"platforms", {{shell::updater::platform_key(), {{"url", url}, {"signature", signature}}}}}};
        if (notes) doc["notes"] = *notes;
        return doc.dump(2);
    }

    // The updater's settings for a feed of this server: its endpoint, the trusted key and the
    // test CA, as a build names them.
    nlohmann::json settings(const std::string& feed_path) const {
        return {{"endpoints", nlohmann::json::array({url(feed_path)})},
                {"pubkey", trusted_pubkey_setting},
                {"ca", read_text(ca_file)}};
    }

    // The lines of the server's request log naming `path` (each GET is logged, query included).
    std::size_t requests_for(const std::string& path) const {
        std::istringstream in(read_text(root / "requests.log"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (line == "/" + path) ++n;
        return n;
    }

private:
    UpdateWorld() {
        std::string pattern = (fs::temp_directory_path() / "belvarro-update-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        fs::create_directories(site());
        const std::string r = shell_quote(root.string());
        run_ok("cd " + r +
               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2"
               " -subj /CN=belvarro-test-ca -addext basicConstraints=critical,CA:TRUE"
               " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
               " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > server.ext"
               " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
               " -days 2 -extfile server.ext");
        ca_file = root / "ca.pem";
        trusted_secret = root / "trusted.key";
        other_secret = root / "other.key";
        run_ok("minisign -G -W -p " + shell_quote((root / "trusted.pub").string()) + " -s " +
               shell_quote(trusted_secret.string()));
        run_ok("minisign -G -W -p " + shell_quote((root / "other.pub").string()) + " -s " +
               shell_quote(other_secret.string()));
        trusted_pubkey_setting = base64(read_text(root / "trusted.pub"));
        start_server();
    }

    ~UpdateWorld() {
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void start_server() { m_server = start_server_of(site(), root / "requests.log", port); }

    pid_t m_server = -1;

public:
    // Another server of the same kind and certificate, on a port of its own (another origin),
    // for `dir`, logging into `log`. Answers its process; the caller ends it.
    pid_t start_server_of(const fs::path& dir, const fs::path& log, uint16_t& server_port) const {
        int out[2];
        if (::pipe(out) != 0) std::abort();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execl("/usr/bin/python3", "python3", BELVARRO_UPDATE_TEST_SERVER, dir.c_str(),
                    (root / "server.pem").c_str(), (root / "server.key").c_str(), log.c_str(), nullptr);
            std::_Exit(127);
        }
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        unsigned p = 0;
        if (std::fscanf(f, "PORT %u", &p) != 1) std::abort();  // the server did not start
        server_port = static_cast<uint16_t>(p);
        // The pipe stays open; the server prints nothing more.
        return pid;
    }
};

// A temporary installation of version 0.1.3, as scripts/install.sh lays it out.
class Installation {
public:
    Installation() {
        std::string pattern = (fs::temp_directory_path() / "belvarro-prefix-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        prefix = pattern;
        write_text(prefix / "versions/0.1.3/belvarro", "#!/bin/sh\necho belvarro 0.1.3\n");
        fs::permissions(prefix / "versions/0.1.3/belvarro", fs::perms(0755));
        write_text(prefix / "versions/0.1.3/belvarro-ui.so", "module 0.1.3\n");
        write_text(prefix / "versions/0.1.3/assets/splash.html", "<html>0.1.3</html>\n");
        fs::create_directory_symlink("versions/0.1.3", prefix / "current");
        write_text(prefix / "bin/belvarro", "#!/bin/sh\nexec \"" + prefix.string() + "/current/belvarro\" \"$@\"\n");
    }
    ~Installation() {
        std::error_code ec;
        fs::remove_all(prefix, ec);
    }

    fs::path executable() const { return prefix / "versions/0.1.3/belvarro"; }

    // The running version stays installed and selected, and nothing else was left behind.
    void expect_untouched() const {
        EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/0.1.3"));
        EXPECT_EQ(entries(prefix), (std::set<std::string>{"bin", "current", "versions"}));
        EXPECT_EQ(entries(prefix / "versions"), (std::set<std::string>{"0.1.3"}));
        EXPECT_EQ(read_text(prefix / "versions/0.1.3/belvarro"), "#!/bin/sh\necho belvarro 0.1.3\n");
    }

    static std::set<std::string> entries(const fs::path& dir) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    fs::path prefix;
};

// A copy of `installation` on a small file system of its own (tmpfs of `size`, e.g. "256k"), to
// fill the disk. `mounted` is false where mounting is not allowed (not root).
class SmallCopy {
public:
    SmallCopy(const Installation& installation, const std::string& size)
        : dir(installation.prefix.string() + "-small") {
        fs::create_directories(dir);
        mounted = std::system(("mount -t tmpfs -o size=" + size + " tmpfs " + shell_quote(dir.string()) +
                               " 2>/dev/null").c_str()) == 0;
        if (mounted) run_ok("cp -a " + shell_quote(installation.prefix.string()) + "/. " + shell_quote(dir.string()));
    }
    ~SmallCopy() {
        if (mounted) (void)std::system(("umount " + shell_quote(dir.string())).c_str());
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path dir;
    bool mounted = false;
};

}  // namespace belvarro::testing
