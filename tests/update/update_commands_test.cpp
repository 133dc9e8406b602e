// check_for_updates and install_update against a real HTTPS feed with packages signed by the real
// minisign tool, installing into a temporary installation. The shell is the recording test double,
// with the real updater built from the test's settings; its restart is recorded, not carried out.

#include "app/commands.h"
#include "support/log_capture.h"
#include "support/recording_app_handle.h"
#include "update/update_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

namespace belvarro::testing {
namespace {

using app::Reply;
using shell::updater::Environment;
using shell::updater::Updater;

class UpdatingAppHandle : public RecordingAppHandle {
public:
    nlohmann::json settings;
    Environment environment;

    Result<Updater> updater() const override { return Updater::build(settings, environment); }

    Status restart(const std::string& program) override {
        std::lock_guard g(m_restart_mutex);
        m_restarted = program;
        m_restart_changed.notify_all();
        return {};
    }

    std::optional<std::string> wait_for_restart(std::chrono::seconds bound = std::chrono::seconds(60)) {
        std::unique_lock g(m_restart_mutex);
        m_restart_changed.wait_for(g, bound, [&] { return m_restarted.has_value(); });
        return m_restarted;
    }

private:
    std::mutex m_restart_mutex;
    std::condition_variable m_restart_changed;
    std::optional<std::string> m_restarted;
};

class UpdateCommands : public ::testing::Test {
public:  // the case tables reach in
    UpdateWorld& world = UpdateWorld::get();
    Installation installation;
    UpdatingAppHandle app;
    LogCapture logs;

    void SetUp() override {
        app.environment.current_version = "0.1.3";
        app.environment.executable = installation.executable();
        app.environment.test_ca_file = world.ca_file;
    }

    // Serves `feed` as this test's own feed document and points the updater at it.
    void serve_feed(const std::string& feed) {
        const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json";
        write_text(world.site() / name, feed);
        app.settings = world.settings(name);
    }

    // A package of `version` signed by the trusted key, offered by this test's feed.
    fs::path offer(const std::string& version, const std::optional<std::string>& notes = "Faster toasts",
                   const std::string& query = "") {
        const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::path package = world.make_package(name, version);
        serve_feed(UpdateWorld::feed(version, notes, world.url(package.filename().string()) + query,
                                     world.sign(package, world.trusted_secret)));
        return package;
    }

    Reply check() { return runtime::block_on(m_runtime.executor(), app_check()); }
    runtime::Task<Reply> app_check() { co_return co_await app::check_for_updates(app); }

    // install_update, when it is expected to answer (it fails).
    Reply install() { return runtime::block_on(m_runtime.executor(), app_install()); }
    runtime::Task<Reply> app_install() { co_return co_await app::install_update(app); }

    std::vector<std::string> app_log() const { return logs.messages("app_lib"); }

    bool logged_at(log::Level level, const std::string& prefix) const {
        for (const auto& r : logs.records())
            if (r.target == "app_lib" && r.level == level && r.message.rfind(prefix, 0) == 0) return true;
        return false;
    }

    runtime::Runtime m_runtime{2};
};

TEST_F(UpdateCommands, NewerVersionWithNotesIsOfferedAsUpdateInfo) {
    offer("0.2.0", "Faster toasts");
    Reply reply = check();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->dump(), R"({"current_version":"0.1.3","new_version":"0.2.0","body":"Faster toasts"})");
    EXPECT_EQ(app_log(), std::vector<std::string>{"Update available: 0.1.3 -> 0.2.0"});
    installation.expect_untouched();
}

TEST_F(UpdateCommands, OfferWithoutNotesHasNullBody) {
    offer("0.1.4-rc.1+build.7", std::nullopt);
    Reply reply = check();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->dump(), R"({"current_version":"0.1.3","new_version":"0.1.4-rc.1+build.7","body":null})");
}

TEST_F(UpdateCommands, SameOrOlderVersionIsNothingOffered) {
    for (const std::string version : {"0.1.3", "0.1.3+rebuilt", "0.1.2", "0.1.3-rc.9", "0.0.9"}) {
        SCOPED_TRACE(version);
        logs.clear();
        offer(version);
        Reply checked = check();
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_TRUE(checked->is_null());
        EXPECT_EQ(app_log(), std::vector<std::string>{"No update available"});

        logs.clear();
        Reply installed = install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), "No update available");
        EXPECT_TRUE(app_log().empty()) << "install_update logs nothing when nothing is offered";
        installation.expect_untouched();
    }
}

// A feed that cannot be read: check logs the error and replies it, install replies the same text
// without logging it.
TEST_F(UpdateCommands, FeedFailuresAreReportedAlikeAndLoggedOnlyByTheCheck) {
    struct Case {
        std::string name;
        std::function<void(UpdateCommands&)> arrange;
        std::string expected;  // pattern of the error text
    };
    const std::vector<Case> cases = {
        {"unreachable",
         [](UpdateCommands& t) {
             t.app.settings = {{"endpoints", {"https://127.0.0.1:9/latest.json"}},
                               {"pubkey", t.world.trusted_pubkey_setting}};
         },
         "Failed to check for updates: request to https://127.0.0.1:9/latest.json failed: .+"},
        {"not found",
         [](UpdateCommands& t) { t.app.settings = t.world.settings("nowhere/latest.json"); },
         "Failed to check for updates: the server answered HTTP 404 for https://127.0.0.1:[0-9]+/nowhere/latest.json"},
        {"malformed", [](UpdateCommands& t) { t.serve_feed("{\"version\": \"0.2.0\", \"platforms\": "); },
         "Failed to check for updates: the update feed is not a JSON object"},
        {"bad version", [](UpdateCommands& t) { t.serve_feed(R"({"version": "two", "platforms": {}})"); },
         "Failed to check for updates: the update feed offers an invalid version \"two\""},
        {"no package for this platform",
         [](UpdateCommands& t) { t.serve_feed(R"({"version": "0.2.0", "platforms": {"plan9-mips": {"url": "https://x/y", "signature": "s"}}})"); },
         "Failed to check for updates: the update feed offers version 0.2.0 but no package for .+"},
        {"plain http package",
         [](UpdateCommands& t) {
             fs::path package = t.world.make_package("plain", "0.2.0");
             t.serve_feed(UpdateWorld::feed("0.2.0", std::nullopt, "http://127.0.0.1:9/plain.tar.gz",
                                            t.world.sign(package, t.world.trusted_secret)));
         },
         "Failed to check for updates: the update feed's package address http://127.0.0.1:9/plain.tar.gz is not an https:// address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        logs.clear();
        Reply checked = check();
        ASSERT_FALSE(checked);
        EXPECT_TRUE(std::regex_match(checked.error().message(), std::regex(c.expected))) << checked.error().message();
        EXPECT_TRUE(logged_at(log::Level::Error, checked.error().message()));

        logs.clear();
        Reply installed = install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), checked.error().message());
        EXPECT_TRUE(app_log().empty());
        installation.expect_untouched();
    }
}

TEST_F(UpdateCommands, UpdaterThatCannotBeBuiltIsReportedByBothCommands) {
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {{{"endpoints", {"http://127.0.0.1/latest.json"}}, {"pubkey", world.trusted_pubkey_setting}},
         "Failed to get updater: the updater endpoint http://127.0.0.1/latest.json is not an https:// address"},
        {{{"endpoints", {world.url("latest.json")}}, {"pubkey", "bm90IGEga2V5"}},
         "Failed to get updater: invalid public key: not a minisign key"},
        {{{"pubkey", world.trusted_pubkey_setting}}, "Failed to get updater: the updater has no endpoints"},
    };
    for (const auto& [settings, expected] : cases) {
        app.settings = settings;
        Reply checked = check();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), expected);
        Reply installed = install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), expected);
        EXPECT_TRUE(app_log().empty());
    }
}

// The progress lines count the bytes received so far; the total is the announced length.
void expect_progress(const std::vector<std::string>& log, uint64_t size, const std::string& total) {
    const std::regex line("Downloaded ([0-9]+) of (.+)");
    uint64_t last = 0;
    std::size_t pieces = 0;
    for (const auto& m : log) {
        std::smatch match;
        if (!std::regex_match(m, match, line)) continue;
        const uint64_t count = std::stoull(match[1]);
        EXPECT_GT(count, last);
        EXPECT_EQ(match[2], total);
        last = count;
        ++pieces;
    }
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(last, size);
}

TEST_F(UpdateCommands, InstallDownloadsVerifiesSwitchesAndRestartsIntoTheNewVersion) {
    fs::path package = offer("0.2.0");
    const uint64_t size = fs::file_size(package);
    runtime::spawn(m_runtime.executor(),
                   [](UpdateCommands& t) -> runtime::Task<void> {
                       Reply r = co_await app::install_update(t.app);
                       ADD_FAILURE() << "install_update answered: " << (r ? r->dump() : r.error().message());
                   }(*this),
                   "install_update");
    auto restarted = app.wait_for_restart();
    ASSERT_TRUE(restarted) << "no restart";
    EXPECT_EQ(*restarted, (fs::canonical(installation.prefix) / "current/belvarro").string());

    const auto log = app_log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.front(), "Installing update: 0.2.0");
    expect_progress(log, size, "Some(" + std::to_string(size) + ")");
    EXPECT_EQ(log[log.size() - 2], "Download finished, installing...");
    EXPECT_EQ(log.back(), "Update installed, restarting...");

    EXPECT_EQ(fs::read_symlink(installation.prefix / "current"), fs::path("versions/0.2.0"));
    EXPECT_EQ(read_text(installation.prefix / "current/belvarro"), "#!/bin/sh\necho belvarro 0.2.0\n");
    EXPECT_EQ(run_ok("sh " + shell_quote((installation.prefix / "bin/belvarro").string())), "belvarro 0.2.0\n");
    // The previous version stays, and the download is gone.
    EXPECT_EQ(Installation::entries(installation.prefix / "versions"), (std::set<std::string>{"0.1.3", "0.2.0"}));
    EXPECT_EQ(read_text(installation.prefix / "versions/0.1.3/belvarro"), "#!/bin/sh\necho belvarro 0.1.3\n");
    m_runtime.stop();
}

TEST_F(UpdateCommands, PackageWithoutLengthReportsNoneAsTotal) {
    fs::path package = offer("0.2.0", "notes", "?nolength");
    runtime::spawn(m_runtime.executor(),
                   [](UpdateCommands& t) -> runtime::Task<void> { (void)co_await app::install_update(t.app); }(*this),
                   "install_update");
    ASSERT_TRUE(app.wait_for_restart());
    expect_progress(app_log(), fs::file_size(package), "None");
    EXPECT_EQ(fs::read_symlink(installation.prefix / "current"), fs::path("versions/0.2.0"));
    m_runtime.stop();
}

// Each failed install answers "Failed to install update: " and the cause, and leaves the running
// version installed and selected with nothing of the new one behind.
TEST_F(UpdateCommands, FailedInstallsLeaveTheRunningVersionSelected) {
    struct Case {
        std::string name;
        std::function<void(UpdateCommands&)> arrange;
        std::string expected;  // pattern of the error text after the prefix
    };
    auto offer_signed = [](UpdateCommands& t, const fs::path& package, const std::string& signature,
                           const std::string& query = "") {
        t.serve_feed(UpdateWorld::feed("0.2.0", std::nullopt, t.world.url(package.filename().string()) + query, signature));
    };
    const std::vector<Case> cases = {
        {"truncated transfer",
         [&](UpdateCommands& t) {
             fs::path p = t.world.make_package("truncated", "0.2.0");
             offer_signed(t, p, t.world.sign(p, t.world.trusted_secret), "?truncate=20000");
         },
         "request to .+ failed: .+"},
        {"signed by another key",
         [&](UpdateCommands& t) {
             fs::path p = t.world.make_package("other-key", "0.2.0");
             offer_signed(t, p, t.world.sign(p, t.world.other_secret));
         },
         "the package is signed by another key \\(key id [1-9A-F][0-9A-F]{0,15}, expected [1-9A-F][0-9A-F]{0,15}\\)"},
        {"signature of other content",
         [&](UpdateCommands& t) {
             fs::path p = t.world.make_package("other-content", "0.2.0");
             fs::path decoy = t.world.make_package("decoy", "0.2.0-decoy");
             offer_signed(t, p, t.world.sign(decoy, t.world.trusted_secret));
         },
         "the package does not match its signature"},
        {"trusted comment altered",
         [&](UpdateCommands& t) {
             fs::path p = t.world.make_package("comment", "0.2.0");
             std::string sig = t.world.sign(p, t.world.trusted_secret);
             sig = std::regex_replace(sig, std::regex("trusted comment: .*"), "trusted comment: for every version");
             offer_signed(t, p, sig);
         },
         "the signature's trusted comment does not match its global signature"},
        {"signed package with a ../ entry",
         [&](UpdateCommands& t) {
             const fs::path folder = t.world.root / "escape/inner";
             write_text(folder / "belvarro", "#!/bin/sh\n");
             fs::permissions(folder / "belvarro", fs::perms(0755));
             write_text(folder / "../escaped.txt", "outside\n");
             const fs::path p = t.world.site() / "escape.tar";
             run_ok("tar -C " + shell_quote(folder.string()) + " -cf " + shell_quote(p.string()) +
                    " -P ./belvarro ../escaped.txt");
             offer_signed(t, p, t.world.sign(p, t.world.trusted_secret));
         },
         "the package holds an entry that leaves its folder: \\.\\./escaped\\.txt"},
        {"not a tar archive",
         [&](UpdateCommands& t) {
             const fs::path p = t.world.site() / "garbage.tar.gz";
             write_text(p, std::string(5000, 'x'));
             offer_signed(t, p, t.world.sign(p, t.world.trusted_secret));
         },
         "the package (is not a tar archive|cannot be read): .+"},
        {"package missing on the server",
         [&](UpdateCommands& t) {
             fs::path p = t.world.make_package("gone", "0.2.0");
             std::string sig = t.world.sign(p, t.world.trusted_secret);
             fs::remove(p);
             offer_signed(t, p, sig);
         },
         "the server answered HTTP 404 for .+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        logs.clear();
        Reply installed = install();
        ASSERT_FALSE(installed);
        const std::string prefix = "Failed to install update: ";
        ASSERT_EQ(installed.error().message().rfind(prefix, 0), 0u) << installed.error().message();
        EXPECT_TRUE(std::regex_match(installed.error().message().substr(prefix.size()), std::regex(c.expected)))
            << installed.error().message();
        ASSERT_FALSE(app_log().empty());
        EXPECT_EQ(app_log().front(), "Installing update: 0.2.0");
        EXPECT_FALSE(logs.contains("Update installed, restarting..."));
        EXPECT_FALSE(app.wait_for_restart(std::chrono::seconds(0)));
        installation.expect_untouched();
        EXPECT_FALSE(fs::exists(installation.prefix / "escaped.txt"));
        EXPECT_FALSE(fs::exists(installation.prefix / "versions/escaped.txt"));
    }
}

TEST_F(UpdateCommands, CopyThatIsNotInstalledRefusesToInstallAndTouchesNothing) {
    const fs::path build = installation.prefix / "build/src";
    write_text(build / "belvarro", "#!/bin/sh\n");
    app.environment.executable = build / "belvarro";
    offer("0.2.0");
    Reply installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              "Failed to install update: this copy of the program is not installed (it runs from " +
                  fs::canonical(build).string() + "); install it with scripts/install.sh to update it");
    EXPECT_EQ(Installation::entries(build), (std::set<std::string>{"belvarro"}));
}

}  // namespace
}  // namespace belvarro::testing
