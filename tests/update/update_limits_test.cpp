// The self-update's bounds: against what whoever runs the feed or the package host can do without
// the signing key (trickle, redirect elsewhere, send signatures that cannot pass), and against a
// faulty release signed with the key (a package that unpacks to too much, folders nobody may
// enter, a version that cannot start). Real HTTPS server, real minisign, real files; the disk
// cases on small file systems of their own. Every failure leaves the running version selected and
// nothing behind in versions/.

#include "app/commands.h"
#include "platform/library.h"
#include "platform/update_install.h"
#include "support/recording_app_handle.h"
#include "update/update_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <elf.h>
#include <link.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <tuple>

namespace belvarro::testing {
namespace {

using namespace shell::updater;

std::string test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

const Entry& program_entry() {
    static const Entry e{"belvarro", AE_IFREG, 0755, stand_in_program()};
    return e;
}
const Entry& module_entry() {
    static const Entry e{"belvarro-ui.so", AE_IFREG, 0755, stand_in_module()};
    return e;
}

class UpdateLimits : public ::testing::Test {
protected:
    UpdateWorld& world = UpdateWorld::get();
    Installation installation;
    Environment environment{"0.1.3", installation.executable(), {}, {}};

    Updater updater(const std::string& feed = "unused.json") const {
        auto u = Updater::build(world.settings(feed), environment);
        EXPECT_TRUE(u) << u.error().message();
        return *u;
    }

    // The offer of 0.2.0 as check() would make it, for a package at `url` with `signature`.
    static Update offer(const std::string& url, const std::string& signature) {
        return Update{"0.1.3", "0.2.0", std::nullopt, url, signature};
    }

    // download_and_install on a thread of its own, waited for at most `bound`; nothing when it
    // has not answered by then. A thread that answered is joined, so that it has ended (its TLS
    // library's thread state included) before the process does.
    std::optional<Result<fs::path>> install_within(const Update& update, std::chrono::seconds bound) const {
        struct Outcome {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<Result<fs::path>> result;
        };
        auto out = std::make_shared<Outcome>();
        std::thread thread([out, u = updater(), update] {
            auto r = u.download_and_install(update, [](std::size_t, std::optional<uint64_t>) {}, [] {});
            std::lock_guard g(out->mutex);
            out->result = std::move(r);
            out->done.notify_all();
        });
        std::optional<Result<fs::path>> result;
        {
            std::unique_lock g(out->mutex);
            out->done.wait_for(g, bound, [&] { return out->result.has_value(); });
            result = out->result;
        }
        if (result) thread.join();
        else thread.detach();
        return result;
    }

    // An install that is expected to fail, within a minute.
    std::string failed_install(const Update& update) const {
        auto result = install_within(update, std::chrono::seconds(60));
        if (!result) return "no answer within 60 s";
        if (*result) return "installed";
        return result->error().message();
    }
};

// A package whose server announces its length but sends 10 bytes/s ends soon, whatever length
// it announced: the rate that arrives decides, on average once the grace has passed, and over
// every window (so that a fast start buys no time to trickle after it).
TEST_F(UpdateLimits, TrickledPackageEndsByTheRateThatArrives) {
    const fs::path package = world.make_package(test_name(), "0.2.0");  // some 300 kB
    const std::string signature = world.sign(package, world.trusted_secret);
    struct Case {
        std::string name;
        Limits limits;
        std::string expected;  // pattern after "request to <url> failed: "
    };
    Limits average, window;
    average.package_min_rate = 1024;
    average.package_grace = std::chrono::seconds(2);
    window.package_min_rate = 0;
    window.stall = std::chrono::seconds(2);
    window.package_window_rate = 1024;
    const std::vector<Case> cases = {
        {"average", average, "it did not finish in time \\(at least 1024 bytes/s are needed\\)"},
        {"window", window, "it sent only [0-9]+ bytes in 2 s \\(at least 1024 bytes/s are needed over every 2 s\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        environment.limits = c.limits;
        auto result = install_within(offer(world.url(package.filename().string()) + "?trickle=1,100", signature),
                                     std::chrono::seconds(30));
        ASSERT_TRUE(result) << "the transfer was still running after 30 s";
        ASSERT_FALSE(*result);
        EXPECT_TRUE(std::regex_match(result->error().message(), std::regex("request to .+ failed: " + c.expected)))
            << result->error().message();
        installation.expect_untouched();
    }
}

// A package sent fast at first and then in bursts ends at the first window that carried too
// little: what arrived before buys no time to trickle after it. Each burst is, for the few
// seconds curl measures its speed over, above the rate, so a count that restarts on a fast
// moment never ends it; the average bound, at its defaults, would grant the fast start minutes.
TEST_F(UpdateLimits, FastStartBuysNoTimeToTrickleAfterIt) {
    const fs::path package = world.make_package(test_name(), "0.2.0", 4 << 20);
    const std::string signature = world.sign(package, world.trusted_secret);
    // Windows of 10 s that must carry 160 KiB each; 3 MB at once, then 96 KiB every 9 s.
    environment.limits.stall = std::chrono::seconds(10);
    environment.limits.package_window_rate = 16 * 1024;
    const auto started = std::chrono::steady_clock::now();
    auto result = install_within(offer(world.url(package.filename().string()) + "?burst=3000000,98304,9000", signature),
                                 std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result) << "the transfer was still running after 60 s";
    ASSERT_FALSE(*result) << "installed";
    EXPECT_TRUE(std::regex_match(result->error().message(),
                                 std::regex("request to .+ failed: it sent only [0-9]+ bytes in 10 s \\(at least 16384 "
                                            "bytes/s are needed over every 10 s\\)")))
        << result->error().message();
    // The fast part fills the first window; the window after it is the short one.
    EXPECT_LT(took, std::chrono::seconds(30)) << "ended after " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
    installation.expect_untouched();
}

// The feed and its package come from the configured origin: a redirect to another one, or a
// package named on another one, fails, and that origin is never asked.
TEST_F(UpdateLimits, FeedAndPackageComeFromTheConfiguredOriginOnly) {
    uint16_t other_port = 0;
    const fs::path other_log = world.root / (test_name() + "-other.log");
    struct Stop {  // the other server ends on every way out of the test
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } other{world.start_server_of(world.site(), other_log, other_port)};
    const std::string other_origin = "https://127.0.0.1:" + std::to_string(other_port);
    const std::string origin = "https://127.0.0.1:" + std::to_string(world.port);

    const fs::path package = world.make_package(test_name(), "0.2.0");
    const std::string signature = world.sign(package, world.trusted_secret);
    const std::string feed_name = test_name() + ".json";
    write_text(world.site() / feed_name,
               UpdateWorld::feed("0.2.0", std::nullopt, world.url(package.filename().string()), signature));
    const std::string elsewhere_feed = test_name() + "-elsewhere.json";
    write_text(world.site() / elsewhere_feed,
               UpdateWorld::feed("0.2.0", std::nullopt, other_origin + "/" + package.filename().string(), signature));

    const std::vector<std::tuple<std::string, std::string, std::string>> checks = {
        {"feed redirected to another origin", feed_name + "?redirect=" + other_origin + "/" + feed_name,
         "request to " + origin + "/" + feed_name + "\\?redirect=" + other_origin + "/" + feed_name +
             " failed: it redirects to " + other_origin + "/" + feed_name + ", which is not on " + origin +
             "; only addresses of the same origin are followed"},
        {"package named on another origin", elsewhere_feed,
         "the update feed's package address " + other_origin + "/" + package.filename().string() +
             " is not on the feed's origin " + origin},
    };
    for (const auto& [name, feed, expected] : checks) {
        SCOPED_TRACE(name);
        auto checked = updater(feed).check();
        ASSERT_FALSE(checked) << "offered";
        EXPECT_TRUE(std::regex_match(checked.error().message(), std::regex(expected))) << checked.error().message();
    }

    const std::string package_elsewhere = other_origin + "/" + package.filename().string();
    EXPECT_EQ(failed_install(offer(world.url(package.filename().string()) + "?redirect=" + package_elsewhere, signature)),
              "request to " + world.url(package.filename().string()) + "?redirect=" + package_elsewhere +
                  " failed: it redirects to " + package_elsewhere + ", which is not on " + origin +
                  "; only addresses of the same origin are followed");
    installation.expect_untouched();
    EXPECT_EQ(read_text(other_log), "") << "the other origin was asked";

    // Within the origin a redirect is followed.
    auto moved = updater(test_name() + "-moved.json?redirect=" + world.url(feed_name)).check();
    ASSERT_TRUE(moved) << moved.error().message();
    ASSERT_TRUE(*moved);
    EXPECT_EQ((*moved)->version, "0.2.0");
}

// A signature that cannot pass is refused before the package is fetched: by another key, in the
// legacy form (whose check needs the whole package in memory), or with a trusted comment that is
// not the offered version's, blanks included.
TEST_F(UpdateLimits, SignaturesThatCannotPassCostNoDownload) {
    struct Case {
        std::string name;
        std::function<std::string(const fs::path&)> sign;
        std::string expected;  // pattern
    };
    const std::vector<Case> cases = {
        {"other-key", [&](const fs::path& p) { return world.sign(p, world.other_secret); },
         "the package is signed by another key \\(key id [0-9A-F]+, expected [0-9A-F]+\\)"},
        {"legacy", [&](const fs::path& p) { return world.sign(p, world.trusted_secret, "-l"); },
         "the package's signature is in minisign's legacy form \\(Ed\\), which is not accepted; it must be "
         "signed prehashed \\(ED, minisign's default\\)"},
        {"blanks", [&](const fs::path& p) { return world.sign_as(p, world.trusted_secret, UpdateWorld::comment_for("0.2.0") + "  "); },
         "the package is signed as \"belvarro 0\\.2\\.0 [a-z0-9_-]+  \", not as \"belvarro 0\\.2\\.0 [a-z0-9_-]+\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path package = world.make_package(test_name() + "-" + c.name, "0.2.0");
        const std::string error = failed_install(offer(world.url(package.filename().string()), c.sign(package)));
        EXPECT_TRUE(std::regex_match(error, std::regex(c.expected))) << error;
        EXPECT_EQ(world.requests_for(package.filename().string()), 0u) << "the package was downloaded";
        installation.expect_untouched();
    }
}

// What the download leaves when the process ends midway, at any step of the install, is removed
// before the next download, and the install goes through.
TEST_F(UpdateLimits, LeftoversOfEveryInterruptedStepAreRemovedBeforeTheNextDownload) {
    fs::create_directory_symlink("versions/0.2.0", installation.prefix / ".current-4242");
    fs::create_directory_symlink("versions/0.1.3", installation.prefix / ".fallback-4242");
    write_text(installation.prefix / "versions/.replaced-0.2.0-Ab12Cd/belvarro", "old");
    write_text(installation.prefix / "versions/.unpack-0.2.0-Qq11Ww/belvarro", "half");
    const fs::path package = world.make_package(test_name(), "0.2.0");
    auto result = install_within(offer(world.url(package.filename().string()), world.sign(package, world.trusted_secret)),
                                 std::chrono::seconds(60));
    ASSERT_TRUE(result) << "no answer within 60 s";
    ASSERT_TRUE(*result) << result->error().message();
    EXPECT_EQ(Installation::entries(installation.prefix / "versions"), (std::set<std::string>{"0.1.3", "0.2.0"}));
    EXPECT_EQ(Installation::entries(installation.prefix),
              (std::set<std::string>{"bin", "current", "versions", ".fallback"}));
}

// A signed package whose new version could not start is never selected: its program and module
// must pass the start's own checks.
TEST_F(UpdateLimits, VersionThatCouldNotStartIsNotSelected) {
    const fs::path packages = world.root / test_name();
    fs::create_directories(packages);
    const std::string module_error = "the package's interface module would not load: could not load .+/belvarro-ui\\.so: ";
    const std::string program_error = "the package's program would not start: could not start .+/belvarro: ";
    const std::vector<std::tuple<std::string, std::vector<Entry>, std::string>> cases = {
        {"module not a library", {program_entry(), {"belvarro-ui.so", AE_IFREG, 0644, "module 0.2.0\n"}},
         module_error + "not a library \\(no ELF header\\)"},
        {"module truncated", {program_entry(), {"belvarro-ui.so", AE_IFREG, 0644, stand_in_module().substr(0, 2000)}},
         module_error + "the file is truncated .+"},
        {"module without the entry", {program_entry(), {"belvarro-ui.so", AE_IFREG, 0755, stand_in_program()}},
         "the package's interface module would not load: .+/belvarro-ui\\.so has no belvarro_run_interface .+"},
        {"empty program", {{"belvarro", AE_IFREG, 0755, ""}, module_entry()}, program_error + "the file is empty"},
        {"script for a program", {{"belvarro", AE_IFREG, 0755, "#!/bin/sh\necho 0.2.0\n"}, module_entry()},
         program_error + "not a program \\(no ELF header\\)"},
        {"program is a module", {{"belvarro", AE_IFREG, 0755, stand_in_module().substr(0, 3000)}, module_entry()},
         program_error + "the file is truncated .+"},
    };
    auto inst = platform::find_installation(installation.executable());
    ASSERT_TRUE(inst) << inst.error().message();
    for (const auto& [name, entries, expected] : cases) {
        SCOPED_TRACE(name);
        auto exe = platform::install_package(*inst, write_tar(packages / "package.tar.gz", entries), "0.2.0");
        ASSERT_FALSE(exe) << "selected";
        EXPECT_TRUE(std::regex_match(exe.error().message(), std::regex(expected))) << exe.error().message();
        installation.expect_untouched();
    }
}

// A built ELF file's bytes, changed as a faulty build or a crafted file would have them. Reads
// through the program headers and the dynamic section, as the loader does.
class ElfBytes {
public:
    explicit ElfBytes(std::string bytes) : m_bytes(std::move(bytes)) {}
    const std::string& bytes() const { return m_bytes; }

    template <typename T>
    T get(std::uint64_t at) const {
        T value{};
        if (at + sizeof value > m_bytes.size()) ADD_FAILURE() << "no room for " << sizeof value << " bytes at " << at;
        else std::memcpy(&value, m_bytes.data() + at, sizeof value);
        return value;
    }
    template <typename T>
    void put(std::uint64_t at, const T& value) {
        if (at + sizeof value > m_bytes.size()) m_bytes.resize(at + sizeof value);
        std::memcpy(m_bytes.data() + at, &value, sizeof value);
    }

    ElfW(Ehdr) header() const { return get<ElfW(Ehdr)>(0); }
    std::uint64_t segment_at(std::size_t i) const { return header().e_phoff + i * sizeof(ElfW(Phdr)); }
    ElfW(Phdr) segment(std::size_t i) const { return get<ElfW(Phdr)>(segment_at(i)); }
    // The index of the first program header of `type`.
    std::size_t first(std::uint32_t type) const {
        for (std::size_t i = 0; i < header().e_phnum; ++i)
            if (segment(i).p_type == type) return i;
        ADD_FAILURE() << "no program header of type " << type;
        return 0;
    }
    std::uint64_t offset_of(std::uint64_t address) const {
        for (std::size_t i = 0; i < header().e_phnum; ++i) {
            const auto p = segment(i);
            if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz)
                return address - p.p_vaddr + p.p_offset;
        }
        ADD_FAILURE() << "no load segment holds the address " << address;
        return 0;
    }
    std::uint64_t address_of(std::uint64_t offset) const {
        for (std::size_t i = 0; i < header().e_phnum; ++i) {
            const auto p = segment(i);
            if (p.p_type == PT_LOAD && offset >= p.p_offset && offset - p.p_offset < p.p_filesz)
                return offset - p.p_offset + p.p_vaddr;
        }
        ADD_FAILURE() << "no load segment holds the offset " << offset;
        return 0;
    }
    // The value of the first dynamic entry `tag`.
    std::uint64_t dynamic(std::int64_t tag) const {
        const auto d = segment(first(PT_DYNAMIC));
        for (std::uint64_t at = d.p_offset; at + sizeof(ElfW(Dyn)) <= d.p_offset + d.p_filesz; at += sizeof(ElfW(Dyn))) {
            const auto entry = get<ElfW(Dyn)>(at);
            if (entry.d_tag == tag) return entry.d_un.d_val;
            if (entry.d_tag == DT_NULL) break;
        }
        ADD_FAILURE() << "no dynamic entry " << tag;
        return 0;
    }
    // Where the dynamic string `text` is, from the start of the string table.
    std::uint64_t string(const std::string& text) const {
        const std::uint64_t table = offset_of(dynamic(DT_STRTAB));
        const std::uint64_t end = table + dynamic(DT_STRSZ);
        for (auto at = m_bytes.find(text + '\0', table); at != std::string::npos && at < end;
             at = m_bytes.find(text + '\0', at + 1)) {
            if (at == table || m_bytes[at - 1] == '\0') return at - table;
        }
        ADD_FAILURE() << "no dynamic string " << text;
        return 0;
    }
    // The file offsets of the version need (Verneed) that asks for `version`, and of its entry
    // (Vernaux) for it.
    std::pair<std::uint64_t, std::uint64_t> version_need(const std::string& version) const {
        const std::uint64_t name = string(version);
        std::uint64_t at = offset_of(dynamic(DT_VERNEED));
        for (std::uint64_t i = 0; i < dynamic(DT_VERNEEDNUM); ++i) {
            const auto need = get<ElfW(Verneed)>(at);
            std::uint64_t aux_at = at + need.vn_aux;
            for (unsigned j = 0; j < need.vn_cnt; ++j) {
                const auto aux = get<ElfW(Vernaux)>(aux_at);
                if (aux.vna_name == name) return {at, aux_at};
                aux_at += aux.vna_next;
            }
            at += need.vn_next;
        }
        ADD_FAILURE() << "no need of version " << version;
        return {0, 0};
    }
    // Every `from` in the file as `to`, of the same length.
    void replace_all(const std::string& from, const std::string& to) {
        EXPECT_EQ(from.size(), to.size());
        std::size_t count = 0;
        for (auto at = m_bytes.find(from); at != std::string::npos; at = m_bytes.find(from, at + to.size()), ++count)
            m_bytes.replace(at, to.size(), to);
        EXPECT_GT(count, 0u) << "no " << from << " in the file";
    }

private:
    std::string m_bytes;
};

// The ELF file with its dynamic section replaced by one of DT_NEEDED entries only, `count` for each
// of `names` in turn, in a load segment added at its end (in place of its first note's header).
std::string with_needed_names(const std::string& program, const std::vector<std::string>& names, std::size_t count) {
    ElfBytes p(program);
    std::uint64_t end_address = 0;
    for (std::size_t i = 0; i < p.header().e_phnum; ++i) {
        const auto s = p.segment(i);
        if (s.p_type == PT_LOAD) end_address = std::max<std::uint64_t>(end_address, s.p_vaddr + s.p_memsz);
    }
    const std::uint64_t page = 0x1000;
    const std::uint64_t region = (p.bytes().size() + page - 1) / page * page;
    const std::uint64_t address = (end_address + page - 1) / page * page;
    std::string tail;
    std::vector<std::uint64_t> at_name;
    for (const auto& name : names) {
        at_name.push_back(tail.size());
        tail += name + '\0';
    }
    const std::uint64_t strings = tail.size();
    tail.resize((tail.size() + 7) / 8 * 8, '\0');
    const std::uint64_t table = region + tail.size();
    std::string bytes = p.bytes();
    bytes.resize(region, '\0');
    bytes += tail;
    p = ElfBytes(bytes);
    std::uint64_t at = table;
    for (const auto name : at_name)
        for (std::size_t i = 0; i < count; ++i, at += sizeof(ElfW(Dyn))) p.put(at, ElfW(Dyn){DT_NEEDED, {name}});
    p.put(at, ElfW(Dyn){DT_STRTAB, {address}});
    p.put(at += sizeof(ElfW(Dyn)), ElfW(Dyn){DT_STRSZ, {strings}});
    p.put(at += sizeof(ElfW(Dyn)), ElfW(Dyn){DT_NULL, {0}});
    at += sizeof(ElfW(Dyn));
    const std::uint64_t size = at - region;
    ElfW(Phdr) load{};
    load.p_type = PT_LOAD;
    load.p_flags = PF_R;
    load.p_offset = region;
    load.p_vaddr = load.p_paddr = address;
    load.p_filesz = load.p_memsz = size;
    load.p_align = page;
    p.put(p.segment_at(p.first(PT_NOTE)), load);
    auto dynamic = p.segment(p.first(PT_DYNAMIC));
    dynamic.p_offset = table;
    dynamic.p_vaddr = dynamic.p_paddr = address + (table - region);
    dynamic.p_filesz = dynamic.p_memsz = at - table;
    p.put(p.segment_at(p.first(PT_DYNAMIC)), dynamic);
    return p.bytes();
}

// A name of libupdate_gone.so's length for this test process alone (`tag` and three characters
// of its id), so that what one run puts in the system's folders or cache is no other run's.
std::string library_name_of_this_run(char tag) {
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = "libupdate_";
    name += tag;
    for (unsigned id = static_cast<unsigned>(::getpid()), i = 0; i < 3; ++i, id /= 36) name += digits[id % 36];
    return name + ".so";
}

// While it lives, `file` is in place with `bytes` (its folder made when missing), and removed
// after, with the folder it made.
struct FileInPlace {
    fs::path file;
    bool made_folder = false;
    FileInPlace(fs::path where, const std::string& bytes) : file(std::move(where)) {
        made_folder = !fs::exists(file.parent_path());
        write_text(file, bytes);
        fs::permissions(file, fs::perms(0755));
    }
    ~FileInPlace() {
        std::error_code ec;
        fs::remove(file, ec);
        if (made_folder) fs::remove(file.parent_path(), ec);
    }
};

// While it lives, the system's loader cache (/etc/ld.so.cache) also holds the libraries of
// `folder`, as a folder of ld.so.conf.d would put them there (ldconfig, links left as they are);
// rebuilt without it after. Test runs that change the cache take turns (a lock in /tmp).
struct FolderInLoaderCache {
    fs::path folder;
    int lock = -1;
    explicit FolderInLoaderCache(fs::path f) : folder(std::move(f)) {
        lock = ::open("/tmp/belvarro-test-loader-cache.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        run_ok("ldconfig -X " + shell_quote(folder.string()));
    }
    ~FolderInLoaderCache() {
        std::error_code ec;
        fs::remove_all(folder, ec);
        run_ok("ldconfig -X");
        if (lock >= 0) ::close(lock);
    }
};

// A signed package whose program the loader of this machine would refuse is never selected: the
// restarted program would die in the loader before any code of it could go back. Each layout is
// also run as it is, to show that the loader does refuse it (or start it); nothing of the new
// program is run by the check. Programs beyond what the check reads are refused as such, at once.
TEST_F(UpdateLimits, ProgramThatCannotLoadHereIsNotSelected) {
    const fs::path laid_out = world.root / (test_name() + "-laid-out");
    const std::string needs_beside_bytes = read_text(BELVARRO_NEEDS_BESIDE_PROGRAM);
    const Entry needs_gone{"belvarro", AE_IFREG, 0755, read_text(BELVARRO_NEEDS_GONE_PROGRAM)};
    const Entry needs_beside{"belvarro", AE_IFREG, 0755, needs_beside_bytes};
    const Entry beside{"libupdate_beside.so", AE_IFREG, 0755, read_text(BELVARRO_BESIDE_LIBRARY)};
    const Entry beside_old{"libupdate_beside.so", AE_IFREG, 0755, read_text(BELVARRO_BESIDE_OLD_LIBRARY)};
    const Entry gone{"libupdate_gone.so", AE_IFREG, 0755, read_text(BELVARRO_GONE_LIBRARY)};
    // The stand-in with a loader that no machine has, in place of its own.
    std::string elsewhere = stand_in_program();
    const auto interpreter = elsewhere.find("/ld-linux");
    ASSERT_NE(interpreter, std::string::npos) << "the stand-in program names no loader";
    elsewhere.replace(interpreter, 9, "/ld-gone-");
    const Entry other_loader{"belvarro", AE_IFREG, 0755, elsewhere};

    // Asking for BELVARRO_BESIDE_2 by its name with another hash.
    ElfBytes other_hash(needs_beside_bytes);
    const auto [version_file, version] = other_hash.version_need("BELVARRO_BESIDE_2");
    auto asked = other_hash.get<ElfW(Vernaux)>(version);
    asked.vna_hash ^= 1;
    other_hash.put(version, asked);
    // Asking for it of a library named as the version, which nothing loads.
    ElfBytes other_file(needs_beside_bytes);
    auto need = other_file.get<ElfW(Verneed)>(version_file);
    need.vn_file = static_cast<decltype(need.vn_file)>(other_file.string("BELVARRO_BESIDE_2"));
    other_file.put(version_file, need);
    // The loader's name running on past its NUL into the bytes after it.
    ElfBytes unended(stand_in_program());
    auto name = unended.segment(unended.first(PT_INTERP));
    while (unended.bytes().at(name.p_offset + name.p_filesz - 1) == '\0') ++name.p_filesz;
    unended.put(unended.segment_at(unended.first(PT_INTERP)), name);
    // A second loader's name after its own (in place of its first note's header), naming nothing.
    ElfBytes second_loader(stand_in_program());
    ElfW(Phdr) second{};
    second.p_type = PT_INTERP;
    second.p_flags = PF_R;
    second.p_offset = second_loader.offset_of(second_loader.dynamic(DT_STRTAB)) + second_loader.string("__libc_start_main");
    second.p_vaddr = second.p_paddr = second_loader.address_of(second.p_offset);
    second.p_filesz = second.p_memsz = std::strlen("__libc_start_main") + 1;
    second.p_align = 1;
    second_loader.put(second_loader.segment_at(second_loader.first(PT_NOTE)), second);
    // libupdate_gone.so under a name of this run, for the system's folders and cache.
    const std::string lib64_name = library_name_of_this_run('l'), cached_name = library_name_of_this_run('c');
    auto renamed = [](const std::string& bytes, const std::string& to) {
        ElfBytes e(bytes);
        e.replace_all("libupdate_gone.so", to);
        return e.bytes();
    };
    const fs::path cached_folder = world.root / (test_name() + "-cached");
    // Five libraries that each need themselves 1024 times, by a path of nearly 4 KB ($ORIGIN and
    // "./" over and over): each name within the bounds, 20 MB of them in all.
    auto in_itself_over_and_over = [] {
        std::vector<Entry> entries{module_entry()};
        std::vector<std::string> paths;
        for (int i = 0; i < 5; ++i) {
            const std::string file = "libupdate_self" + std::to_string(i) + ".so";
            std::string path = "$ORIGIN/";
            while (path.size() < 4000) path += "./";
            paths.push_back(path + file);
            entries.push_back({file, AE_IFREG, 0755, with_needed_names(read_text(BELVARRO_GONE_LIBRARY), {paths.back()}, 1024)});
        }
        entries.push_back({"belvarro", AE_IFREG, 0755, with_needed_names(stand_in_program(), paths, 1)});
        return entries;
    };
    const std::string cannot = "the package's program would not start: could not start .+/belvarro: ";
    const std::string unchecked = "the package's program would not start: the program .+/belvarro cannot be checked: ";
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::string expected;  // pattern of the refusal; empty: it installs and starts
        std::function<std::shared_ptr<void>()> around = {};  // what the system holds while it runs
    };
    const std::vector<Case> cases = {
        {"a library that is nowhere", {needs_gone, module_entry()},
         cannot + "it needs libupdate_gone\\.so, which is not on this machine"},
        {"a library the package leaves out", {needs_beside, module_entry()},
         cannot + "it needs libupdate_beside\\.so, which is not on this machine"},
        {"a library that a library of the package needs", {needs_beside, beside, module_entry()},
         cannot + "it needs libupdate_gone\\.so \\(for .+/libupdate_beside\\.so\\), which is not on this machine"},
        {"a version its library does not have", {needs_beside, beside_old, module_entry()},
         cannot + "it needs version BELVARRO_BESIDE_2 of libupdate_beside\\.so, which .+/libupdate_beside\\.so does "
                  "not have"},
        {"a version its library has only by name", {{"belvarro", AE_IFREG, 0755, other_hash.bytes()}, beside, gone, module_entry()},
         cannot + "it needs version BELVARRO_BESIDE_2 of libupdate_beside\\.so, which .+/libupdate_beside\\.so does "
                  "not have"},
        {"versions of a library it does not load", {{"belvarro", AE_IFREG, 0755, other_file.bytes()}, beside, gone, module_entry()},
         cannot + "it asks for versions of BELVARRO_BESIDE_2, which is none of the libraries it loads"},
        {"a loader that is nowhere", {other_loader, module_entry()},
         cannot + "its loader /.+/ld-gone-.+ is not on this machine"},
        {"a loader's name without its NUL", {{"belvarro", AE_IFREG, 0755, unended.bytes()}, module_entry()},
         cannot + "its loader's name does not end in a NUL byte, which the system refuses"},
        {"a library in the program's place", {{"belvarro", AE_IFREG, 0755, stand_in_module()}, module_entry()},
         cannot + "it names no loader \\(PT_INTERP\\), which only a program linked statically may do"},
        {"a library only in /usr/lib64", {{"belvarro", AE_IFREG, 0755, renamed(needs_gone.content, lib64_name)}, module_entry()},
         cannot + "it needs " + std::regex_replace(lib64_name, std::regex("\\."), "\\.") + ", which is not on this machine",
         [&] { return std::make_shared<FileInPlace>("/usr/lib64/" + lib64_name, renamed(gone.content, lib64_name)); }},
        {"40000 libraries named by one name of 100 KB",
         {{"belvarro", AE_IFREG, 0755, with_needed_names(stand_in_program(), {std::string(100000, 'a')}, 40000)},
          module_entry()},
         unchecked + "it needs more than 1024 libraries"},
        {"a library's name of 100 KB",
         {{"belvarro", AE_IFREG, 0755, with_needed_names(stand_in_program(), {std::string(100000, 'a')}, 10)},
          module_entry()},
         unchecked + "it names a library, run path or version longer than 4096 bytes"},
        {"libraries that need themselves by names of 20 MB in all", in_itself_over_and_over(),
         unchecked + ".+/libupdate_self4\\.so takes the names of the libraries, run paths and versions past 16 MiB in "
                     "all"},
        {"libraries of its own beside it", {needs_beside, beside, gone, module_entry()}, ""},
        {"a second loader's name after its own", {{"belvarro", AE_IFREG, 0755, second_loader.bytes()}, module_entry()}, ""},
        {"a program linked statically", {{"belvarro", AE_IFREG, 0755, read_text(BELVARRO_STATIC_PROGRAM)}, module_entry()}, ""},
        {"a library of a folder the loader's cache adds, for one that keeps the system's out",
         {needs_beside, {"libupdate_beside.so", AE_IFREG, 0755, renamed(read_text(BELVARRO_BESIDE_NODEFLIB_LIBRARY), cached_name)},
          module_entry()},
         "",
         [&] {
             write_text(cached_folder / cached_name, renamed(gone.content, cached_name));
             return std::make_shared<FolderInLoaderCache>(cached_folder);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held = c.around ? c.around() : nullptr;
        // What the loader makes of it, run in a folder of its own.
        fs::remove_all(laid_out);
        for (const auto& e : c.entries) {
            write_text(laid_out / e.path, e.content);
            fs::permissions(laid_out / e.path, fs::perms(e.perm));
        }
        const int status = std::system((shell_quote((laid_out / "belvarro").string()) + " >/dev/null 2>&1").c_str());
        EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.expected.empty()) << "the loader disagrees: " << status;

        // Signed, served and installed as a release is.
        Installation fresh;
        environment.executable = fresh.executable();
        const fs::path package = write_tar(world.site() / (test_name() + ".tar.gz"), c.entries);
        auto installed = install_within(offer(world.url(package.filename().string()), world.sign(package, world.trusted_secret)),
                                        std::chrono::seconds(60));
        ASSERT_TRUE(installed) << "no answer within 60 s";
        const auto& exe = *installed;
        if (c.expected.empty()) {
            if (!exe) {
                ADD_FAILURE() << "refused: " << exe.error().message();
                continue;
            }
            EXPECT_EQ(fs::read_symlink(fresh.prefix / "current"), fs::path("versions/0.2.0"));
            EXPECT_EQ(run_ok(shell_quote(exe->string())), "belvarro 0.2.0\n");
            continue;
        }
        if (exe) {
            ADD_FAILURE() << "selected";
            continue;
        }
        EXPECT_TRUE(std::regex_match(exe.error().message(), std::regex(c.expected))) << exe.error().message().substr(0, 2000);
        fresh.expect_untouched();
    }
}

// The libraries are found where the system's loader finds them: for the test program itself and
// for a program whose libraries lie beside it, each name needed and the file the loader lists
// for it (LD_TRACE_LOADED_OBJECTS, on programs of this build only).
TEST(ProgramLibraries, AreFoundWhereTheSystemsLoaderFindsThem) {
    const fs::path folder = fs::temp_directory_path() / ("belvarro-libraries-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    for (const auto& [from, to] : {std::pair{BELVARRO_NEEDS_BESIDE_PROGRAM, "belvarro"},
                                   std::pair{BELVARRO_BESIDE_LIBRARY, "libupdate_beside.so"},
                                   std::pair{BELVARRO_GONE_LIBRARY, "libupdate_gone.so"}})
        fs::copy_file(from, folder / to, fs::copy_options::overwrite_existing);
    for (const fs::path& program : {fs::read_symlink("/proc/self/exe"), folder / "belvarro"}) {
        SCOPED_TRACE(program.string());
        std::map<std::string, std::string> listed;
        std::istringstream lines(run_ok("env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 " + shell_quote(program.string())));
        const std::regex line("\\s*(\\S+) => (.+?)( \\(0x[0-9a-f]+\\))?");
        for (std::string text; std::getline(lines, text);) {
            std::smatch m;
            if (std::regex_match(text, m, line)) listed[m[1]] = m[2];
        }
        ASSERT_FALSE(listed.empty());
        auto found = platform::program_libraries(program);
        ASSERT_TRUE(found) << found.error().message();
        std::map<std::string, std::string> ours;
        for (const auto& library : *found) ours[library.name] = library.file.string();
        EXPECT_EQ(ours, listed);
    }
    fs::remove_all(folder);
}

// The system's folders searched are the loader's own, as it lists them itself.
TEST(ProgramLibraries, SystemFoldersAreTheLoadersOwn) {
    ElfBytes self(read_text(fs::read_symlink("/proc/self/exe")));
    const auto interpreter = self.segment(self.first(PT_INTERP));
    const std::string loader = self.bytes().substr(interpreter.p_offset, interpreter.p_filesz - 1);
    std::istringstream lines(run_ok(shell_quote(loader) + " --help"));
    std::vector<std::string> listed;
    const std::regex line("\\s*(/\\S*) \\(system search path\\)");
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) listed.push_back(m[1]);
    }
    ASSERT_FALSE(listed.empty()) << loader << " --help lists no system search path";
    EXPECT_EQ(platform::loader_system_folders(), listed);
}

// Over every program of this machine's bin and sbin folders that the system's loader starts: the
// check refuses the same programs as the loader and finds the same file for each library. The
// loader lists them as it does for `ld.so --list`, loading without running anything; started by
// the kernel (LD_TRACE_LOADED_OBJECTS), as a start is: `ld.so --list` takes $ORIGIN from the
// path it is given, a start from the program's real folder (the Java tools are links to theirs).
TEST(ProgramLibraries, AgreeWithTheSystemsLoaderOnThisMachinesPrograms) {
    ElfBytes self(read_text(fs::read_symlink("/proc/self/exe")));
    const auto interpreter = self.segment(self.first(PT_INTERP));
    const std::string loader = self.bytes().substr(interpreter.p_offset, interpreter.p_filesz - 1);
    const std::regex line("\\s*(\\S+) => (.+?)( \\(0x[0-9a-f]+\\))?");
    std::size_t compared = 0, refused = 0;
    for (const char* folder : {"/usr/bin", "/usr/sbin"}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            std::error_code ec;
            struct stat st {};
            if (!entry.is_regular_file(ec) || ::access(entry.path().c_str(), X_OK) != 0 || ::stat(entry.path().c_str(), &st) != 0)
                continue;
            // A set-id program starts in the loader's secure mode, which would run it rather than list.
            if (st.st_mode & (S_ISUID | S_ISGID)) continue;
            std::string start(64, '\0');
            std::ifstream(entry.path(), std::ios::binary).read(start.data(), 64);
            if (start.compare(0, 4, "\x7f" "ELF") != 0) continue;
            // Programs of this machine's loader only: ld.so --list runs any other (a static one).
            const ElfBytes program(read_text(entry.path()));
            bool ours = false;
            for (std::size_t i = 0; i < program.header().e_phnum; ++i) {
                const auto s = program.segment(i);
                if (s.p_type != PT_INTERP) continue;
                ours = program.bytes().compare(s.p_offset, loader.size() + 1, loader.c_str(), loader.size() + 1) == 0;
                break;
            }
            if (!ours) continue;
            SCOPED_TRACE(entry.path().string());
            std::string out;
            FILE* p = ::popen(("env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 " + shell_quote(entry.path().string()) +
                               " 2>&1").c_str(), "r");
            ASSERT_NE(p, nullptr);
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            const int status = ::pclose(p);
            std::map<std::string, std::string> listed;
            bool missing = false;
            std::istringstream lines(out);
            for (std::string text; std::getline(lines, text);) {
                std::smatch m;
                if (!std::regex_match(text, m, line)) continue;
                if (m[2] == "not found") missing = true;
                else listed[m[1]] = m[2];
            }
            auto found = platform::program_libraries(entry.path());
            if (status != 0 || missing) {
                ++refused;
                EXPECT_FALSE(found) << "the loader refuses it:\n" << out;
                continue;
            }
            ++compared;
            ASSERT_TRUE(found) << found.error().message() << "\nthe loader lists:\n" << out;
            std::map<std::string, std::string> ours_found;
            for (const auto& library : *found) ours_found[library.name] = library.file.string();
            EXPECT_EQ(ours_found, listed);
        }
    }
    std::printf("compared %zu programs with the loader, %zu of them refused by it\n", compared + refused, refused);
    EXPECT_GT(compared, 0u);
}

// The check reads a program nobody vouches for yet: any cut of it, or any byte of its headers and
// dynamic tables changed, gives an answer, never a read outside the file (run under the
// sanitizers).
TEST(ProgramLibraries, AnyCutOrDamagedByteIsAnAnswerNotACrash) {
    const fs::path folder = fs::temp_directory_path() / ("belvarro-damaged-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    fs::copy_file(BELVARRO_BESIDE_LIBRARY, folder / "libupdate_beside.so", fs::copy_options::overwrite_existing);
    fs::copy_file(BELVARRO_GONE_LIBRARY, folder / "libupdate_gone.so", fs::copy_options::overwrite_existing);
    const std::string program = read_text(BELVARRO_SMALL_PROGRAM);
    const fs::path file = folder / "belvarro";
    auto write_program = [&](const std::string& bytes) {
        write_text(file, bytes);
        fs::permissions(file, fs::perms(0755));
    };
    std::size_t refused = 0;
    for (std::size_t cut = 1; cut < program.size(); cut += 127) {
        write_program(program.substr(0, cut));
        refused += platform::check_program(file) ? 0 : 1;
    }
    EXPECT_GT(refused, 0u);

    // The first load segment (headers, loader name, symbol, text and version tables) and the
    // dynamic section, of a program whose libraries are few and small.
    ElfW(Ehdr) header;
    ASSERT_GT(program.size(), sizeof header);
    std::memcpy(&header, program.data(), sizeof header);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        ASSERT_LE(header.e_phoff + (i + 1) * sizeof segment, program.size());
        std::memcpy(&segment, program.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if ((segment.p_type == PT_LOAD && ranges.empty()) || segment.p_type == PT_DYNAMIC)
            ranges.emplace_back(segment.p_offset, std::min<std::size_t>(segment.p_offset + segment.p_filesz, program.size()));
    }
    ASSERT_EQ(ranges.size(), 2u);
    write_program(program);
    ASSERT_TRUE(platform::check_program(file));
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [begin, end] : ranges) {
        for (std::size_t at = begin; at < end; ++at) {
            out.seekp(static_cast<std::streamoff>(at)).put(static_cast<char>(program[at] ^ 0xA5)).flush();
            (void)platform::check_program(file);
            out.seekp(static_cast<std::streamoff>(at)).put(program[at]).flush();
        }
    }
    out.close();
    fs::remove_all(folder);
}

// Folders of mode 000 stay the owner's to enter and write, so that nothing of a package is ever
// out of its own program's (and user's) reach.
TEST_F(UpdateLimits, UnpackedFoldersStayTheOwnersToWrite) {
    const fs::path packages = world.root / test_name();
    fs::create_directories(packages);
    auto inst = platform::find_installation(installation.executable());
    ASSERT_TRUE(inst);
    auto exe = platform::install_package(
        *inst,
        write_tar(packages / "package.tar.gz", {program_entry(), module_entry(), {"locked", AE_IFDIR, 0000, ""},
                                                {"locked/inner", AE_IFDIR, 0000, ""},
                                                {"locked/inner/file.txt", AE_IFREG, 0644, "x"}}),
        "0.2.0");
    ASSERT_TRUE(exe) << exe.error().message();
    for (const std::string folder : {"locked", "locked/inner"}) {
        struct stat st {};
        ASSERT_EQ(::stat((installation.prefix / "versions/0.2.0" / folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0700, 0700u) << folder << " has mode " << std::oct << (st.st_mode & 07777);
    }
}

// As a user other than root (who may enter any folder), a failed unpack of a package with folders
// of mode 000 leaves nothing: what was unpacked can be removed. Run in a process started afresh,
// whose child takes another user's identity for the install.
TEST(UpdateUnpack, FailedUnpackWithLockedFoldersLeavesNothingForAnotherUser) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        int code = 0;
        {
            Installation installation;
            const fs::path package = installation.prefix / "package.tar.gz";
            write_tar(package, {program_entry(), module_entry(), {"locked", AE_IFDIR, 0000, ""},
                                {"locked/inner", AE_IFDIR, 0000, ""}, {"locked/inner/file.txt", AE_IFREG, 0644, "x"},
                                {"pipe", AE_IFIFO, 0644, ""}});
            if (std::system(("chown -R 65534:65534 " + shell_quote(installation.prefix.string())).c_str()) != 0)
                std::_Exit(10);
            const pid_t child = ::fork();
            if (child == 0) {
                if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) std::_Exit(11);
                auto inst = platform::find_installation(installation.executable());
                if (!inst) std::_Exit(12);
                auto exe = platform::install_package(*inst, package, "0.2.0");
                if (exe) std::_Exit(13);
                std::set<std::string> names;
                for (const auto& e : fs::directory_iterator(installation.prefix / "versions"))
                    names.insert(e.path().filename().string());
                if (names != std::set<std::string>{"0.1.3"}) {
                    for (const auto& n : names) std::fprintf(stderr, "left in versions/: %s\n", n.c_str());
                    std::error_code ec;
                    for (const auto& n : names)
                        if (n != "0.1.3" && fs::remove_all(installation.prefix / "versions" / n, ec) == static_cast<std::uintmax_t>(-1))
                            std::fprintf(stderr, "and it cannot be removed: %s\n", ec.message().c_str());
                    std::_Exit(14);
                }
                std::_Exit(0);
            }
            int status = -1;
            ::waitpid(child, &status, 0);
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        }  // removed as root
        std::_Exit(code);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// What a package may unpack to is bounded: by the limits, and by the free space and inodes of
// the file system, checked before anything is written. It stops there with the reason and leaves
// nothing behind; the disk is never filled.
TEST_F(UpdateLimits, PackageThatUnpacksToTooMuchStopsAtTheBound) {
    const fs::path packages = world.root / test_name();
    fs::create_directories(packages);
    std::vector<Entry> many = {program_entry(), module_entry()};
    for (int i = 0; i < 3000; ++i) many.push_back({"assets/e" + std::to_string(i), AE_IFREG, 0644, ""});
    const std::vector<Entry> bomb = {program_entry(), module_entry(),
                                     {"assets/zeros.bin", AE_IFREG, 0644, std::string(16 << 20, '\0')}};
    struct Case {
        std::string name;
        std::string file_system;  // tmpfs options
        std::vector<Entry> entries;
        platform::InstallLimits limits;
        std::string expected;  // pattern
    };
    platform::InstallLimits few_bytes, few_entries;
    few_bytes.max_bytes = 1 << 20;
    few_entries.max_entries = 1000;
    const std::vector<Case> cases = {
        {"bomb on a small disk", "4m", bomb, {}, "the package unpacks to more than the [0-9]+ bytes free in .+"},
        {"many entries on a disk of few inodes", "64m,nr_inodes=2000", many, {},
         "the package holds more entries than .+ has room for \\([0-9]+\\)"},
        {"bomb over the byte limit", "64m", bomb, few_bytes, "the package unpacks to more than 1048576 bytes"},
        {"many entries over the entry limit", "64m", many, few_entries, "the package holds more than 1000 entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallCopy copy(installation, c.file_system);
        ASSERT_TRUE(copy.mounted) << "cannot mount a tmpfs here (the tests run as root)";
        auto inst = platform::find_installation(copy.dir / "versions/0.1.3/belvarro");
        ASSERT_TRUE(inst) << inst.error().message();
        struct statvfs before {};
        ::statvfs(copy.dir.c_str(), &before);
        auto exe = platform::install_package(*inst, write_tar(packages / "package.tar.gz", c.entries), "0.2.0", c.limits);
        ASSERT_FALSE(exe) << "installed";
        EXPECT_TRUE(std::regex_match(exe.error().message(), std::regex(c.expected))) << exe.error().message();
        EXPECT_EQ(fs::read_symlink(copy.dir / "current"), fs::path("versions/0.1.3"));
        EXPECT_EQ(Installation::entries(copy.dir / "versions"), (std::set<std::string>{"0.1.3"}));
        EXPECT_EQ(Installation::entries(copy.dir), (std::set<std::string>{"bin", "current", "versions"}));
        struct statvfs after {};
        ::statvfs(copy.dir.c_str(), &after);
        EXPECT_EQ(after.f_bavail, before.f_bavail) << "blocks stayed in use";
    }
}

// A check whose thread the system refuses answers that error, and so does every later check:
// none waits for an answer nobody will give. The refusal is real: a process of its own (started
// afresh, as threads are made in it), as another user, with no room for one more thread
// (RLIMIT_NPROC). No server is asked: the refusal comes first.
TEST(UpdateThreads, CheckWithoutAThreadAnswersTheError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A public key of a pair made for this test; nothing is signed with it.
    const std::string pubkey =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUE3NEEwRkU2NkU4NTlBQwpSV1NzV2VobS9xQjBxcEVzekt6"
        "UlNtMElRZFNEL2dBNm5QRlY0c1NhRHlsNmMzSUxCVmpZL0FyYgo=";
    auto body = [&] {
        class Handle : public RecordingAppHandle {
        public:
            nlohmann::json settings;
            Environment environment{"0.1.3", "/nonexistent/belvarro", {}, {}};
            Result<Updater> updater() const override { return Updater::build(settings, environment); }
        } app;
        app.settings = {{"endpoints", {"https://127.0.0.1:9/latest.json"}}, {"pubkey", pubkey}};
        runtime::Runtime rt{1};
        // Every task of the user counts, so with a limit of one no thread can be made.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            std::fprintf(stderr, "cannot become another user\n");
            std::_Exit(10);
        }
        const rlimit one{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(11);
        for (int round = 1; round <= 2; ++round) {
            struct Box {
                std::mutex mutex;
                std::condition_variable done;
                std::optional<app::Reply> reply;
            };
            auto box = std::make_shared<Box>();
            runtime::spawn(rt.executor(),
                           [](Handle& h, std::shared_ptr<Box> out) -> runtime::Task<void> {
                               app::Reply r = Error("no reply");
                               try {
                                   r = co_await app::check_for_updates(h);
                               } catch (const std::exception& e) {
                                   r = Error(std::string("threw: ") + e.what());
                               }
                               std::lock_guard g(out->mutex);
                               out->reply = std::move(r);
                               out->done.notify_all();
                           }(app, box),
                           "check_for_updates");
            std::unique_lock g(box->mutex);
            if (!box->done.wait_for(g, std::chrono::seconds(10), [&] { return box->reply.has_value(); })) {
                std::fprintf(stderr, "check %d gave no answer within 10 s\n", round);
                std::_Exit(20 + round);
            }
            const std::string expected = "Failed to check for updates: could not start a thread for the update: ";
            if (*box->reply || box->reply->error().message().rfind(expected, 0) != 0) {
                std::fprintf(stderr, "check %d answered: %s\n", round,
                             *box->reply ? box->reply->value().dump().c_str() : box->reply->error().message().c_str());
                std::_Exit(30 + round);
            }
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace belvarro::testing
