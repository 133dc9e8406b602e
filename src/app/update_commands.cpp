// check_for_updates and install_update, through the shell's "updater" plug-in. Both ask the feed
// anew on every call and keep nothing between calls.
//
// The updater's network work blocks; it runs on threads of its own, so a slow or hostile server
// holds no worker of the run time and every other command and the link go on meanwhile. One check
// of a feed runs at a time (a check asked for meanwhile gets the running one's answer), and one
// install at a time.

#include "app/commands.h"
#include "common/log.h"
#include "runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace belvarro::app {

namespace {

using shell::updater::Update;
using shell::updater::Updater;
using CheckResult = Result<std::optional<Update>>;

// The total length as the progress lines show it: None, or Some(N).
std::string total_text(std::optional<uint64_t> total) {
    return total ? "Some(" + std::to_string(*total) + ")" : "None";
}

nlohmann::ordered_json update_info_json(const Update& update) {
    nlohmann::ordered_json info;
    info["current_version"] = update.current_version;
    info["new_version"] = update.version;
    info["body"] = update.notes ? nlohmann::ordered_json(*update.notes) : nlohmann::ordered_json(nullptr);
    return info;
}

// Never completes: the program is restarting and the page goes with it.
runtime::Task<void> wait_for_the_end() {
    for (;;) co_await runtime::sleep(std::chrono::hours(24));
}

// The answer of work done on a thread of its own. That thread touches only this state, which it
// shares, and never the run time: a slow transfer can outlive the run time (the program ending,
// a test's fixture), and a hand-over into a run time being torn down would use freed memory.
template <typename T>
struct Answer {
    std::mutex mutex;
    std::optional<T> value;

    void set(T v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
    }
};

// How often a waiting task looks for its answer; it holds no worker in between.
constexpr auto k_answer_poll = std::chrono::milliseconds(20);

template <typename T>
runtime::Task<T> wait_for(std::shared_ptr<Answer<T>> answer) {
    for (;;) {
        std::optional<T> got;
        {
            std::lock_guard lock(answer->mutex);
            got = answer->value;
        }
        if (got) co_return std::move(*got);
        co_await runtime::sleep(k_answer_poll);
    }
}

template <typename T, typename Work>
T run_guarded(Work& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

// Starts `body` on a thread of its own; the error when the system gives no thread.
template <typename Body>
Status start_thread(Body body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::exception& e) {
        return Error(std::string("could not start a thread for the update: ") + e.what());
    }
}

// Runs `work` on a thread of its own; the awaiting task holds no worker while it runs.
template <typename T, typename Work>
runtime::Task<T> on_own_thread(Work work) {
    auto answer = std::make_shared<Answer<T>>();
    if (auto started = start_thread([work = std::move(work), answer]() mutable { answer->set(run_guarded<T>(work)); });
        !started)
        co_return started.error();
    co_return co_await wait_for(answer);
}

// The checks under way, by feed: a check asked for meanwhile waits for the running one's answer.
struct RunningChecks {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Answer<CheckResult>>> checks;
};
RunningChecks& running_checks() {
    static auto* checks = new RunningChecks;  // outlives the threads still answering at exit
    return *checks;
}

runtime::Task<CheckResult> check_once(const Updater& updater) {
    std::string feed;
    for (const auto& endpoint : updater.endpoints()) feed += endpoint + '\n';
    std::shared_ptr<Answer<CheckResult>> answer;
    {
        RunningChecks& running = running_checks();
        std::lock_guard lock(running.mutex);
        auto& slot = running.checks[feed];
        if (!slot) {
            slot = std::make_shared<Answer<CheckResult>>();
            auto started = start_thread([updater, feed, answer = slot] {
                auto check = [&] { return updater.check(); };
                CheckResult result = run_guarded<CheckResult>(check);
                RunningChecks& running = running_checks();
                std::lock_guard lock(running.mutex);
                answer->set(std::move(result));
                running.checks.erase(feed);
            });
            if (!started) {
                // Nobody would ever answer the checks that wait on this slot.
                running.checks.erase(feed);
                co_return started.error();
            }
        }
        answer = slot;
    }
    co_return co_await wait_for(answer);
}

std::atomic<bool> g_installing{false};

// The progress lines of one download: at most a few a second, the last one always.
struct Progress {
    static constexpr std::chrono::milliseconds k_every{250};
    uint64_t downloaded = 0;
    std::optional<uint64_t> total;
    std::chrono::steady_clock::time_point last_line{};
    bool unwritten = false;

    void piece(std::size_t length, std::optional<uint64_t> announced) {
        downloaded += length;
        total = announced;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_line >= k_every || (total && downloaded >= *total)) {
            last_line = now;
            write();
        } else {
            unwritten = true;
        }
    }
    void flush() {
        if (unwritten) write();
    }
    void write() {
        unwritten = false;
        log::info(log::k_app, "Downloaded {} of {}", downloaded, total_text(total));
    }
};

}  // namespace

runtime::Task<Reply> check_for_updates(shell::AppHandle& app) {
    auto updater = app.updater();
    if (!updater) co_return Error("Failed to get updater: " + updater.error().message());

    auto offered = co_await check_once(*updater);
    if (!offered) {
        const std::string text = "Failed to check for updates: " + offered.error().message();
        log::error(log::k_app, "{}", text);
        co_return Error(text);
    }
    if (!*offered) {
        log::info(log::k_app, "No update available");
        co_return nlohmann::ordered_json(nullptr);
    }
    const Update& update = **offered;
    log::info(log::k_app, "Update available: {} -> {}", update.current_version, update.version);
    co_return update_info_json(update);
}

runtime::Task<Reply> install_update(shell::AppHandle& app) {
    auto updater = app.updater();
    if (!updater) co_return Error("Failed to get updater: " + updater.error().message());
    if (g_installing.exchange(true)) co_return Error("An update is already being installed");
    // Held until this command ends: after a restart or exit was asked for, that is when the
    // program ends.
    struct EndInstall {
        ~EndInstall() { g_installing = false; }
    } end_install;

    auto offered = co_await check_once(*updater);
    if (!offered) co_return Error("Failed to check for updates: " + offered.error().message());
    if (!*offered) co_return Error("No update available");
    const Update update = **offered;

    log::info(log::k_app, "Installing update: {}", update.version);
    auto progress = std::make_shared<Progress>();
    // Named, not built inside the co_await: g++ 12 would destroy it twice there.
    auto work = [updater = *updater, update, progress] {
        return updater.download_and_install(
            update, [progress](std::size_t length, std::optional<uint64_t> total) { progress->piece(length, total); },
            [progress] {
                progress->flush();
                log::info(log::k_app, "Download finished, installing...");
            });
    };
    auto installed = co_await on_own_thread<Result<std::filesystem::path>>(std::move(work));
    progress->flush();  // a download that failed midway
    if (!installed) co_return Error("Failed to install update: " + installed.error().message());

    log::info(log::k_app, "Update installed, restarting...");
    if (auto restarted = app.restart(installed->string()); !restarted) co_return restarted.error();
    co_await wait_for_the_end();
    co_return Error("the program did not restart");
}

}  // namespace belvarro::app
