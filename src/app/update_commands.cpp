// check_for_updates and install_update, through the shell's "updater" plug-in. Both ask the feed
// anew on every call and keep nothing between calls.
//
// The updater's network work blocks; each command runs in a task of its own, so it holds one
// worker of the pool for its duration and leaves the others free.

#include "app/commands.h"
#include "common/log.h"

#include <cstdint>
#include <string>

namespace belvarro::app {

namespace {

// The total length as the progress lines show it: None, or Some(N).
std::string total_text(std::optional<uint64_t> total) {
    return total ? "Some(" + std::to_string(*total) + ")" : "None";
}

nlohmann::ordered_json update_info_json(const shell::updater::Update& update) {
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

}  // namespace

runtime::Task<Reply> check_for_updates(shell::AppHandle& app) {
    auto updater = app.updater();
    if (!updater) co_return Error("Failed to get updater: " + updater.error().message());

    auto offered = updater->check();
    if (!offered) {
        const std::string text = "Failed to check for updates: " + offered.error().message();
        log::error(log::k_app, "{}", text);
        co_return Error(text);
    }
    if (!*offered) {
        log::info(log::k_app, "No update available");
        co_return nlohmann::ordered_json(nullptr);
    }
    const shell::updater::Update& update = **offered;
    log::info(log::k_app, "Update available: {} -> {}", update.current_version, update.version);
    co_return update_info_json(update);
}

runtime::Task<Reply> install_update(shell::AppHandle& app) {
    auto updater = app.updater();
    if (!updater) co_return Error("Failed to get updater: " + updater.error().message());

    auto offered = updater->check();
    if (!offered) co_return Error("Failed to check for updates: " + offered.error().message());
    if (!*offered) co_return Error("No update available");
    const shell::updater::Update& update = **offered;

    log::info(log::k_app, "Installing update: {}", update.version);
    uint64_t downloaded = 0;
    auto installed = updater->download_and_install(
        update,
        [&downloaded](std::size_t length, std::optional<uint64_t> total) {
            downloaded += length;
            log::info(log::k_app, "Downloaded {} of {}", downloaded, total_text(total));
        },
        [] { log::info(log::k_app, "Download finished, installing..."); });
    if (!installed) co_return Error("Failed to install update: " + installed.error().message());

    log::info(log::k_app, "Update installed, restarting...");
    if (auto restarted = app.restart(installed->string()); !restarted) co_return restarted.error();
    co_await wait_for_the_end();
    co_return Error("the program did not restart");
}

}  // namespace belvarro::app
