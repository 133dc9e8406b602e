// check_for_updates and install_update against a real HTTPS feed with packages signed by the real
// minisign tool, installing into a temporary installation. The shell is the recording test double,
// with the real updater built from the test's settings; its restart is recorded, not carried out.

#include "app/commands.h"
#include "support/log_capture.h"
#include "support/recording_app_handle.h"
#include "update/update_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

namespace belvarro::testing {
namespace {

using app::Reply;
using shell::updater::Environment;
using shell::updater::Updater;

// The double builds a fresh updater from its two public fields at each call, so a test steers the
// commands by changing these fields first. They have no lock, so they must not change while a
// command may be reading them. Only the recorded restart crosses threads under a lock, from a run
// time worker to the waiting test.
class UpdatingAppHandle : public RecordingAppHandle {
public:
    nlohmann::json settings;
    Environment environment;

    // A configuration that build refuses comes back as the error of this Result, which is how the
    // tests of unusable settings reach both commands.
    Result<Updater> updater() const override { return Updater::build(settings, environment); }

    // Reports success at once without replacing the process, so the test can go on to look at the
    // log and the installed files. A second restart would overwrite the program recorded by the
    // first.
    Status restart(const std::string& program) override {
        std::lock_guard g(m_restart_mutex);
        m_restarted = program;
        m_restart_changed.notify_all();
        return {};
    }

    // Gives the recorded program, or nothing once the bound has passed. The predicate is looked at
    // before any waiting, so a bound of zero seconds is a plain poll. The record is not cleared by
    // reading it: after one restart, later calls in the same test return the same program at once.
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

// Records the replies of commands spawned on the test's run time.
struct Replies {
    // Guards the vector while commands may still add to it. Tests read the vector directly only
    // after wait_for has seen the last reply they expect.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Reply> replies;

    // Notifies while the lock is still held. Some tests keep this object on their stack, and a
    // waiter that saw the new reply before the notification could return and destroy the condition
    // variable that is about to be used.
    void add(Reply r) {
        std::lock_guard g(mutex);
        replies.push_back(std::move(r));
        changed.notify_all();
    }
    std::size_t count() {
        std::lock_guard g(mutex);
        return replies.size();
    }
    // Here n is the total since construction, not the number of further replies. False means that
    // the bound passed with fewer than n.
    bool wait_for(std::size_t n, std::chrono::seconds bound = std::chrono::seconds(120)) {
        std::unique_lock g(mutex);
        return changed.wait_for(g, bound, [&] { return replies.size() >= n; });
    }
};

// GoogleTest makes a new fixture for each test, so the installation, the restart record and the
// captured log start fresh. The world is only a reference, and what is written to its site can
// meet files of other tests; feeds and packages made through the helpers therefore carry the
// test's name.
class UpdateCommands : public ::testing::Test {
public:  // the case tables reach in
    UpdateWorld& world = UpdateWorld::get();
    Installation installation;
    UpdatingAppHandle app;
    LogCapture logs;

    // The running version is 0.1.3, the one the installation holds, so offers in the tests are
    // newer or older relative to that. The executable's path is what ties the updater to this
    // temporary installation.
    void SetUp() override {
        app.environment.current_version = "0.1.3";
        app.environment.executable = installation.executable();
    }

    // Serves `feed` as this test's own feed document and points the updater at it.
    void serve_feed(const std::string& feed) {
        // A second call in the same test writes to the same file name, so the feed served last is
        // the one in force. Tables of cases rely on this and arrange each case just before running
        // it.
        const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json";
        write_text(world.site() / name, feed);
        app.settings = world.settings(name);
    }

    // A package of `version` signed by the trusted key, offered by this test's feed.
    fs::path offer(const std::string& version, const std::optional<std::string>& notes = "Faster toasts",
                   const std::string& query = "") {
        const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::path package = world.make_package(name, version);
        // The query is put after the package's address in the feed, which lets a test choose how
        // the server sends the package, as with "?nolength". The version goes to the signature as
        // well as to the feed, because an install is refused when the two disagree.
        serve_feed(UpdateWorld::feed(version, notes, world.url(package.filename().string()) + query,
                                     world.sign(package, world.trusted_secret, "", version)));
        return package;
    }

    // Blocks the test's own thread until the reply is there, while the command runs on the run
    // time's workers.
    Reply check() { return runtime::block_on(m_runtime.executor(), app_check()); }
    runtime::Task<Reply> app_check() { co_return co_await app::check_for_updates(app); }

    // install_update, when it is expected to answer (it fails). An install that went through and
    // asked for the restart is an error here, not a wait for ever.
    Reply install() {
        // Shared with the coroutine, because the loop below can leave while the command has not
        // ended. A local object would then be gone when a late reply is added.
        auto done = std::make_shared<Replies>();
        // The fixture and the replies are passed as parameters, not captured. A coroutine keeps
        // its parameters in its own frame, but captures stay in the lambda object, which is
        // destroyed at the end of this statement while the coroutine may still be running.
        runtime::spawn(m_runtime.executor(),
                       [](UpdateCommands& t, std::shared_ptr<Replies> out) -> runtime::Task<void> {
                           out->add(co_await app::install_update(t.app));
                       }(*this, done),
                       "install_update");
        // Each round waits up to a second for a reply, then polls for a restart without waiting. A
        // restart recorded earlier in the same test would also end the loop, so this helper is for
        // tests that have had none.
        for (;;) {
            if (done->wait_for(1, std::chrono::seconds(1))) return done->replies.front();
            if (app.wait_for_restart(std::chrono::seconds(0))) return Error("install_update installed and restarted");
        }
    }

    // Keeps only the messages of the commands' own log target, so tests can compare the complete
    // list without lines from other parts of the program getting in.
    std::vector<std::string> app_log() const { return logs.messages("app_lib"); }

    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that does not scan the message. Records are read here instead of app_log because the level
    // counts too.
    bool logged_at(log::Level level, const std::string& prefix) const {
        for (const auto& r : logs.records())
            if (r.target == "app_lib" && r.level == level && r.message.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // Declared last and so destroyed first, before the app, the log and the installation that
    // spawned coroutines refer to. The two workers matter to the slow feed test, which puts more
    // checks under way than there are threads.
    runtime::Runtime m_runtime{2};
};

TEST_F(UpdateCommands, NewerVersionWithNotesIsOfferedAsUpdateInfo) {
    offer("0.2.0", "Faster toasts");
    Reply reply = check();
    ASSERT_TRUE(reply) << reply.error().message();
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(reply->dump(), R"({"current_version":"0.1.3","new_version":"0.2.0","body":"Faster toasts"})");
    EXPECT_EQ(app_log(), std::vector<std::string>{"Update available: 0.1.3 -> 0.2.0"});
    installation.expect_untouched();
}

TEST_F(UpdateCommands, OfferWithoutNotesHasNullBody) {
    // A pre-release of 0.1.4 still ranks above 0.1.3, so it is offered, and its suffixes must
    // reach the reply unchanged. Missing notes give a null body, not a missing key.
    offer("0.1.4-rc.1+build.7", std::nullopt);
    Reply reply = check();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->dump(), R"({"current_version":"0.1.3","new_version":"0.1.4-rc.1+build.7","body":null})");
}

TEST_F(UpdateCommands, SameOrOlderVersionIsNothingOffered) {
    // Equal, equal apart from build metadata, an older patch, a pre-release of the running
    // version, and an older minor version. Build metadata does not count in the ordering, and
    // 0.1.3-rc.9 ranks below 0.1.3, so none of the five is newer.
    for (const std::string version : {"0.1.3", "0.1.3+rebuilt", "0.1.2", "0.1.3-rc.9", "0.0.9"}) {
        SCOPED_TRACE(version);
        logs.clear();
        offer(version);
        Reply checked = check();
        ASSERT_TRUE(checked) << checked.error().message();
        // For the check, having nothing to offer is a success with a null value. The same state is
        // an error for install_update below, since it was asked to do something it cannot do.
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
        // A function and not ready-made settings, because cases that serve a feed write to one
        // file name. Arranging them while the table is built would leave only the last feed in
        // place.
        std::function<void(UpdateCommands&)> arrange;
        std::string expected;  // pattern of the error text
    };
    const std::vector<Case> cases = {
        {"unreachable",
         [](UpdateCommands& t) {
             // The key is a valid one, so the updater can be built and the failure comes from the
             // request itself. The reason after "failed:" is left open in the pattern.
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
        // Not the form of a version folder (install.sh refuses it too), and shown as "vv0.2.0".
        {"version with a v", [](UpdateCommands& t) { t.offer("v0.2.0"); },
         "Failed to check for updates: the update feed offers an invalid version \"v0.2.0\""},
        {"feed redirected to a plain address",
         [](UpdateCommands& t) {
             t.app.settings = t.world.settings("latest.json?redirect=http://127.0.0.1:9/latest.json");
         },
         "Failed to check for updates: request to https://127.0.0.1:[0-9]+/latest.json\\?redirect=http://127.0.0.1:9/"
         "latest.json failed: it redirects to http://127.0.0.1:9/latest.json, which is not an https:// address; only "
         "https:// addresses are followed"},
        {"no package for this platform",
         [](UpdateCommands& t) { t.serve_feed(R"({"version": "0.2.0", "platforms": {"plan9-mips": {"url": "https://x/y", "signature": "s"}}})"); },
         "Failed to check for updates: the update feed offers version 0.2.0 but no package for .+"},
        {"plain http package",
         [](UpdateCommands& t) {
             // The package is real and correctly signed, which leaves its plain http address as
             // the only ground for refusing it.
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
        // The whole message has to match, not a part of it, so extra text before or after the
        // expected error fails too.
        EXPECT_TRUE(std::regex_match(checked.error().message(), std::regex(c.expected))) << checked.error().message();
        EXPECT_TRUE(logged_at(log::Level::Error, checked.error().message()));

        // Without this the error logged by the check would still be in the capture, and the empty
        // log expected after the install would prove nothing.
        logs.clear();
        Reply installed = install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), checked.error().message());
        EXPECT_TRUE(app_log().empty());
        installation.expect_untouched();
    }
}

TEST_F(UpdateCommands, UpdaterThatCannotBeBuiltIsReportedByBothCommands) {
    // Each entry breaks one thing: an endpoint that is not https, a key that is not a minisign
    // key, and no endpoints. The parts that are present besides are valid, so the error can be put
    // down to that one thing.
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
        // The log is not cleared between commands or cases, so this covers both commands and the
        // cases before. Unlike a feed that cannot be read, an updater that cannot be built is not
        // logged by the check either.
        EXPECT_TRUE(app_log().empty());
    }
}

// The progress lines count the bytes received so far; the total is the announced length.
void expect_progress(const std::vector<std::string>& log, uint64_t size, const std::string& total) {
    // Lines of another form are skipped, so callers can hand over the complete log. The total is
    // compared as text: "Some(" and the size and ")" when the length was announced, "None" when it
    // was not.
    const std::regex line("Downloaded ([0-9]+) of (.+)");
    uint64_t last = 0;
    std::size_t pieces = 0;
    for (const auto& m : log) {
        std::smatch match;
        if (!std::regex_match(m, match, line)) continue;
        const uint64_t count = std::stoull(match[1]);
        // Strictly greater, so a repeated count is a failure too, and so is a first line that
        // reports zero bytes.
        EXPECT_GT(count, last);
        EXPECT_EQ(match[2], total);
        last = count;
        ++pieces;
    }
    // A single line at the end would satisfy the other checks, but would not show progress while
    // the download was under way.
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
    // The restart goes through the "current" link, not the version folder, so it starts whatever
    // version was just selected. The prefix is resolved first because the reported path has its
    // links resolved.
    EXPECT_EQ(*restarted, (fs::canonical(installation.prefix) / "current/belvarro").string());

    const auto log = app_log();
    // The opening line, at least one progress line and the two closing lines. This has to stop the
    // test when it fails, since the log is indexed from its end below.
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.front(), "Installing update: 0.2.0");
    expect_progress(log, size, "Some(" + std::to_string(size) + ")");
    EXPECT_EQ(log[log.size() - 2], "Download finished, installing...");
    EXPECT_EQ(log.back(), "Update installed, restarting...");

    // read_symlink gives the link's own text without following it, so this also checks that the
    // target is written relative to the prefix.
    EXPECT_EQ(fs::read_symlink(installation.prefix / "current"), fs::path("versions/0.2.0"));
    EXPECT_EQ(read_text(installation.prefix / "current/belvarro"), stand_in_program());
    EXPECT_EQ(run_ok("sh " + shell_quote((installation.prefix / "bin/belvarro").string())), "belvarro 0.2.0\n");
    // The previous version stays, and the download is gone.
    EXPECT_EQ(Installation::entries(installation.prefix / "versions"), (std::set<std::string>{"0.1.3", "0.2.0"}));
    EXPECT_EQ(read_text(installation.prefix / "versions/0.1.3/belvarro"), "#!/bin/sh\necho belvarro 0.1.3\n");
    // The install command does not answer after asking for the restart, and its coroutine still
    // refers to this fixture. The run time is therefore stopped before the test returns.
    m_runtime.stop();
}

TEST_F(UpdateCommands, PackageWithoutLengthReportsNoneAsTotal) {
    fs::path package = offer("0.2.0", "notes", "?nolength");
    runtime::spawn(m_runtime.executor(),
                   [](UpdateCommands& t) -> runtime::Task<void> { (void)co_await app::install_update(t.app); }(*this),
                   "install_update");
    ASSERT_TRUE(app.wait_for_restart());
    // The server announces no length here, so the final count is checked against the package file
    // on disk.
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
    // The feed offers 0.2.0 whatever the package holds or is signed as. Each case can then go
    // wrong in its own way, not by being too old to be offered.
    auto offer_signed = [](UpdateCommands& t, const fs::path& package, const std::string& signature,
                           const std::string& query = "") {
        t.serve_feed(UpdateWorld::feed("0.2.0", std::nullopt, t.world.url(package.filename().string()) + query, signature));
    };
    const std::vector<Case> cases = {
        {"truncated transfer",
         [&](UpdateCommands& t) {
             // The package is some 300 kB and the server breaks off after 20000 bytes, so the
             // connection ends well before the announced length.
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
             // The decoy is signed with the trusted key, so the key id is the expected one and the
             // failure comes from comparing the signature with the content.
             fs::path decoy = t.world.make_package("decoy", "0.2.0-decoy");
             offer_signed(t, p, t.world.sign(decoy, t.world.trusted_secret));
         },
         "the package does not match its signature"},
        {"trusted comment altered to name the offered version",
         [&](UpdateCommands& t) {
             fs::path p = t.world.make_package("comment", "0.1.2");
             std::string sig = t.world.sign(p, t.world.trusted_secret, "", "0.1.2");
             // The dot does not match a line break, so only the comment's own line changes. The
             // signature over the package still fits; what fails is the global signature, which
             // covers the trusted comment.
             sig = std::regex_replace(sig, std::regex("trusted comment: .*"),
                                      "trusted comment: " + UpdateWorld::comment_for("0.2.0"));
             offer_signed(t, p, sig);
         },
         "the signature's trusted comment does not match its global signature"},
        {"signed link chain that leads out of the version folder",
         [&](UpdateCommands& t) {
             const fs::path folder = t.world.root / "chain";
             // Creating a link throws when its name is already taken, so a folder left from before
             // has to go first.
             fs::remove_all(folder);
             write_text(folder / "belvarro", "#!/bin/sh\n");
             fs::permissions(folder / "belvarro", fs::perms(0755));
             write_text(folder / "belvarro-ui.so", "module\n");
             fs::create_symlink(".", folder / "t");
             // Read as text, t/t/../.. goes two folders down and two up and stays inside. But t is
             // a link to its own folder, so t/t is still the version folder, and the two ".."
             // climb two levels above it. A check that only tidies up the text would let it pass.
             fs::create_symlink("t/t/../..", folder / "s");
             const fs::path p = t.world.site() / "chain.tar";
             run_ok("tar -C " + shell_quote(folder.string()) + " -cf " + shell_quote(p.string()) +
                    " belvarro belvarro-ui.so t s");
             offer_signed(t, p, t.world.sign(p, t.world.trusted_secret));
         },
         "the package holds a link that points outside its folder: s -> t/t/\\.\\./\\.\\."},
        {"signed package with a ../ entry",
         [&](UpdateCommands& t) {
             const fs::path folder = t.world.root / "escape/inner";
             write_text(folder / "belvarro", "#!/bin/sh\n");
             fs::permissions(folder / "belvarro", fs::perms(0755));
             write_text(folder / "../escaped.txt", "outside\n");
             const fs::path p = t.world.site() / "escape.tar";
             // The -P option keeps tar from stripping the leading "../" from the member name,
             // without which the archive would hold no escaping entry.
             run_ok("tar -C " + shell_quote(folder.string()) + " -cf " + shell_quote(p.string()) +
                    " -P ./belvarro ../escaped.txt");
             offer_signed(t, p, t.world.sign(p, t.world.trusted_secret));
         },
         "the package holds an entry that leaves its folder: \\.\\./escaped\\.txt"},
        {"not a tar archive",
         [&](UpdateCommands& t) {
             const fs::path p = t.world.site() / "garbage.tar.gz";
             // Signed with the trusted key, so the install gets past the signature and fails on
             // reading the archive. The pattern allows for failing either on opening it or on
             // reading its entries.
             write_text(p, std::string(5000, 'x'));
             offer_signed(t, p, t.world.sign(p, t.world.trusted_secret));
         },
         "the package (is not a tar archive|cannot be read): .+"},
        {"package missing on the server",
         [&](UpdateCommands& t) {
             fs::path p = t.world.make_package("gone", "0.2.0");
             std::string sig = t.world.sign(p, t.world.trusted_secret);
             // Removed only after signing, because the signature is made from the file and the
             // feed needs one.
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
        // Stops here when the prefix is missing, since the substr below relies on the message
        // being at least that long. It also catches the error that install() returns when an
        // update went through.
        ASSERT_EQ(installed.error().message().rfind(prefix, 0), 0u) << installed.error().message();
        EXPECT_TRUE(std::regex_match(installed.error().message().substr(prefix.size()), std::regex(c.expected)))
            << installed.error().message();
        ASSERT_FALSE(app_log().empty());
        EXPECT_EQ(app_log().front(), "Installing update: 0.2.0");
        EXPECT_FALSE(logs.contains("Update installed, restarting..."));
        EXPECT_FALSE(app.wait_for_restart(std::chrono::seconds(0)));
        installation.expect_untouched();
        // An entry named ../escaped.txt would land in one of these two places, depending on how
        // deep the folder is that it was unpacked into.
        EXPECT_FALSE(fs::exists(installation.prefix / "escaped.txt"));
        EXPECT_FALSE(fs::exists(installation.prefix / "versions/escaped.txt"));
    }
}

TEST_F(UpdateCommands, CopyThatIsNotInstalledRefusesToInstallAndTouchesNothing) {
    // The build folder lies inside the installation's prefix but not under versions/, so being
    // somewhere below the prefix is not enough to count as installed.
    const fs::path build = installation.prefix / "build/src";
    write_text(build / "belvarro", "#!/bin/sh\n");
    app.environment.executable = build / "belvarro";
    offer("0.2.0");
    Reply installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              "Failed to install update: this copy of the program is not installed (it runs from " +
                  fs::canonical(build).string() + "); install it with scripts/install.sh to update it");
    // The only entry is still the program itself, so no download or unpacked folder was put beside
    // it.
    EXPECT_EQ(Installation::entries(build), (std::set<std::string>{"belvarro"}));
}

// The feed is not signed: a correctly signed older package offered as a newer version, or one
// signed for another platform, is refused before anything of it is unpacked.
TEST_F(UpdateCommands, PackageIsInstalledOnlyAsTheVersionAndPlatformItsSignatureNames) {
    // A release of 0.1.2 made by release.sh, offered by a lying feed as 0.2.0.
    const fs::path build = world.root / "release-build-0.1.2";
    fs::remove_all(build);
    write_text(build / "src/belvarro", "#!/bin/sh\necho belvarro 0.1.2\n");
    fs::permissions(build / "src/belvarro", fs::perms(0755));
    write_text(build / "src/belvarro-ui.so", "module 0.1.2\n");
    write_text(build / "src/assets/splash.html", "<html>0.1.2</html>\n");
    const fs::path out = world.site() / "release-0.1.2";
    // Runs the real release script, so the first case also ties the trusted comment the script
    // writes to the form the updater expects.
    run_ok("bash " + shell_quote(BELVARRO_RELEASE_SCRIPT) + " --build " + shell_quote(build.string()) +
           " --secret-key " + shell_quote(world.trusted_secret.string()) + " --base-url " + world.url("release-0.1.2") +
           " --out " + shell_quote(out.string()) + " --version 0.1.2");
    const fs::path released = out / "belvarro-0.1.2-linux-x86_64.tar.gz";

    struct Case {
        std::string name;
        fs::path package;
        std::string signature;
        // The exact trusted comment, which the error message has to quote.
        std::string signed_as;
    };
    const fs::path by_hand = world.make_package("by-hand", "0.1.2");
    // The signatures are valid, so the comment alone decides. It is compared as exact text:
    // 0.2.0+b1 ranks equal to 0.2.0 as a version, yet is refused.
    const std::vector<Case> cases = {
        {"release.sh, older version", released, read_text(released.string() + ".minisig"), "belvarro 0.1.2 linux-x86_64"},
        {"by hand, older version", by_hand, world.sign_as(by_hand, world.trusted_secret, "belvarro 0.1.2 linux-x86_64"),
         "belvarro 0.1.2 linux-x86_64"},
        {"by hand, other platform", by_hand,
         world.sign_as(by_hand, world.trusted_secret, "belvarro 0.2.0 windows-x86_64"), "belvarro 0.2.0 windows-x86_64"},
        {"by hand, the same version with a build suffix", by_hand,
         world.sign_as(by_hand, world.trusted_secret, "belvarro 0.2.0+b1 linux-x86_64"), "belvarro 0.2.0+b1 linux-x86_64"},
        {"by hand, the tool's own comment", by_hand,
         world.sign_as(by_hand, world.trusted_secret, "timestamp:1765000000\tfile:by-hand.tar.gz"),
         "timestamp:1765000000\tfile:by-hand.tar.gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // The address is taken relative to the site because the released package lies in a
        // subfolder; its file name alone would lead to a 404.
        serve_feed(UpdateWorld::feed("0.2.0", std::nullopt,
                                     world.url(fs::relative(c.package, world.site()).string()), c.signature));
        Reply installed = install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), "Failed to install update: the package is signed as \"" + c.signed_as +
                                                   "\", not as \"belvarro 0.2.0 linux-x86_64\"");
        EXPECT_FALSE(app.wait_for_restart(std::chrono::seconds(0)));
        installation.expect_untouched();
    }
}

// Feeds that trickle (a byte every 200 ms) hold no worker of the run time: with checks of four
// such feeds under way on a pool of two, other commands answer. The checks of one feed are one
// request, whose answer (its time limit) every one of them gets.
TEST_F(UpdateCommands, SlowFeedsHoldNoWorkerAndEachIsAskedOnceForAllChecksUnderWay) {
    const std::string name = "slow-feed.json";
    // Spaces after the document keep it valid JSON and make it long. At a byte every 200 ms the
    // 200 spaces alone take 40 seconds, so the limit of six seconds set below comes first.
    write_text(world.site() / name, UpdateWorld::feed("0.2.0", std::nullopt, world.url("x.tar.gz"), "sig") +
                                        std::string(200, ' '));
    app.environment.limits.feed_total = std::chrono::seconds(6);
    auto feed = [&](int i) { return name + "?trickle=1,200&feed=" + std::to_string(i); };
    Replies replies;
    for (int i = 0; i < 8; ++i) {
        UpdatingAppHandle* handle = new UpdatingAppHandle;  // one per check: each has its feed
        // Eight checks over four addresses: checks 0 and 4 share feed 0, checks 1 and 5 share feed
        // 1, and so on. The number in the query makes the addresses distinct although one file is
        // behind them.
        handle->settings = world.settings(feed(i % 4));
        handle->environment = app.environment;
        // The coroutine takes ownership of its handle, which then lives as long as the check that
        // uses it.
        runtime::spawn(m_runtime.executor(),
                       [](std::unique_ptr<UpdatingAppHandle> h, Replies& out) -> runtime::Task<void> {
                           out.add(co_await app::check_for_updates(*h));
                       }(std::unique_ptr<UpdatingAppHandle>(handle), replies),
                       "check_for_updates");
    }
    Reply settings = runtime::block_on(m_runtime.executor(), []() -> runtime::Task<Reply> {
        co_return co_await app::get_app_settings();
    }());
    EXPECT_TRUE(settings) << settings.error().message();
    // No check can have ended this early, so a reply already here would mean that the settings had
    // to wait for a worker.
    EXPECT_EQ(replies.count(), 0u) << "get_app_settings waited for the checks";

    ASSERT_TRUE(replies.wait_for(8));
    for (const auto& r : replies.replies) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(std::regex_match(r.error().message(),
                                     std::regex("Failed to check for updates: request to .+ failed: .*[Tt]imed? ?out.*")))
            << r.error().message();
    }
    // Two checks were started for each address, so a count of one shows that the second joined the
    // request under way.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(world.requests_for(feed(i)), 1u) << feed(i);
    installation.expect_untouched();
}

// A package trickled far below the minimum rate ends at the time its length allows; meanwhile
// other commands answer and a second install is refused. Nothing is switched or left behind.
TEST_F(UpdateCommands, SlowPackageEndsAtItsTimeLimitAndASecondInstallIsRefused) {
    offer("0.2.0", "notes", "?trickle=512,100");  // 5 kB/s for some 300 kB
    // At this rate some 300 kB would take about 3 seconds, and the grace adds five. At 512 bytes
    // every 100 ms the package needs about a minute, so the limit comes long before the end. The
    // 102400 in the expected error is this value.
    app.environment.limits.package_min_rate = 100 * 1024;
    app.environment.limits.package_grace = std::chrono::seconds(5);
    Replies first;
    runtime::spawn(m_runtime.executor(),
                   [](UpdateCommands& t, Replies& out) -> runtime::Task<void> {
                       out.add(co_await app::install_update(t.app));
                   }(*this, first),
                   "install_update");
    // The download is under way once its first progress line is written.
    for (int i = 0; i < 600 && !logged_at(log::Level::Info, "Downloaded "); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above gives up after 600 waits of 50 ms, about 30 seconds; this tells a download
    // that never began from one under way.
    ASSERT_TRUE(logged_at(log::Level::Info, "Downloaded "));
    ASSERT_EQ(first.count(), 0u);

    Reply second = install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "An update is already being installed");
    // Only installing is exclusive: a check is still answered while the first install is
    // downloading.
    Reply checked = check();
    EXPECT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(first.count(), 0u) << "the second install or the check waited for the first install";

    ASSERT_TRUE(first.wait_for(1));
    ASSERT_FALSE(first.replies[0]);
    EXPECT_TRUE(std::regex_match(first.replies[0].error().message(),
                                 std::regex("Failed to install update: request to .+ failed: it did not finish in time "
                                            "\\(at least 102400 bytes/s are needed\\)")))
        << first.replies[0].error().message();
    EXPECT_FALSE(app.wait_for_restart(std::chrono::seconds(0)));
    installation.expect_untouched();

    // Once it has ended, an install can run again.
    app.environment.limits = {};
    // Uses the same feed and package names again, now without the trickle, so this install gets
    // the package at full speed. It would be refused if the failed install had left its mark of
    // being under way.
    offer("0.2.0");
    runtime::spawn(m_runtime.executor(),
                   [](UpdateCommands& t) -> runtime::Task<void> { (void)co_await app::install_update(t.app); }(*this),
                   "install_update");
    ASSERT_TRUE(app.wait_for_restart());
    m_runtime.stop();
}

// Progress lines come at most a few a second however small the pieces, and the last one, with the
// whole length, is always written.
TEST_F(UpdateCommands, ProgressLinesAreFewASecondAndTheLastIsWritten) {
    // About 300 pieces of 1024 bytes, 5 ms apart, so a line for each piece would go far beyond the
    // bound checked below.
    fs::path package = offer("0.2.0", "notes", "?trickle=1024,5");
    const uint64_t size = fs::file_size(package);
    const auto started = std::chrono::steady_clock::now();
    runtime::spawn(m_runtime.executor(),
                   [](UpdateCommands& t) -> runtime::Task<void> { (void)co_await app::install_update(t.app); }(*this),
                   "install_update");
    ASSERT_TRUE(app.wait_for_restart());
    // Covers the whole install and not just the download, which can only make the bound looser.
    // For example, 1.6 seconds hold six whole quarter seconds, which with the two extra lines
    // allows eight.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto log = app_log();
    const auto lines =
        std::count_if(log.begin(), log.end(), [](const std::string& m) { return m.rfind("Downloaded ", 0) == 0; });
    expect_progress(log, size, "Some(" + std::to_string(size) + ")");
    // One line per quarter second at most, besides the first and the last.
    EXPECT_LE(lines, elapsed / std::chrono::milliseconds(250) + 2) << lines << " lines";
    m_runtime.stop();
}

// What a download or an unpack cut short by the process ending left in versions/ is removed
// before the next download.
TEST_F(UpdateCommands, LeftoversOfAnInterruptedDownloadAreRemovedBeforeTheNext) {
    // The leftovers differ on purpose: a large file, an empty one of another version, and a folder
    // of a half-finished unpack. The exact list of entries checked at the end leaves room for none
    // of them.
    write_text(installation.prefix / "versions/.download-0.2.0-Ab12Cd", std::string(3 << 20, 'x'));
    write_text(installation.prefix / "versions/.download-0.1.9-Zz99Yy", "");
    write_text(installation.prefix / "versions/.unpack-0.2.0-Qq11Ww/belvarro", "half");
    offer("0.2.0");
    runtime::spawn(m_runtime.executor(),
                   [](UpdateCommands& t) -> runtime::Task<void> { (void)co_await app::install_update(t.app); }(*this),
                   "install_update");
    ASSERT_TRUE(app.wait_for_restart());
    EXPECT_EQ(Installation::entries(installation.prefix / "versions"), (std::set<std::string>{"0.1.3", "0.2.0"}));
    m_runtime.stop();
}

// A full disk is named as such, and the running version stays selected.
TEST_F(UpdateCommands, FullDiskDuringTheDownloadNamesTheCause) {
    // The file system of 160k holds the copied installation but not the package of some 300 kB, so
    // writing fails partway through the download.
    SmallCopy copy(installation, "160k");
    if (!copy.mounted) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    const fs::path& small = copy.dir;
    // The updater finds the installation from the path of the running program, so this moves the
    // install onto the small file system.
    app.environment.executable = small / "versions/0.1.3/belvarro";
    offer("0.2.0");  // some 300 kB
    Reply installed = install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "Failed to install update: could not write the download to disk: No space left on device");
    EXPECT_EQ(fs::read_symlink(small / "current"), fs::path("versions/0.1.3"));
    // The partly written download has to be gone as well, or it would go on filling the disk that
    // was already full.
    EXPECT_EQ(Installation::entries(small / "versions"), (std::set<std::string>{"0.1.3"}));
}

}  // namespace
}  // namespace belvarro::testing
