// The update feed document (docs/update-feed.md) as the updater reads it, and what it reads next
// from an accepted feed: the offered version and the package's signature text.

#include "fuzz_common.h"

#include "shell/updater/minisign.h"
#include "shell/updater/semver.h"
#include "shell/updater/updater.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace belvarro::shell::updater;
using nlohmann::json;

namespace {

bool same(const Feed& a, const Feed& b) {
    if (a.version != b.version || a.notes != b.notes || a.package.has_value() != b.package.has_value()) return false;
    return !a.package || (a.package->url == b.package->url && a.package->signature == b.package->signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string platform = platform_key();
    auto feed = parse_feed(text, platform);
    const json doc = json::parse(text, nullptr, false);
    if (!feed) {
        FUZZ_CHECK(feed.error().message().rfind("the update feed", 0) == 0);
        return 0;
    }

    // Accepted: what was read is what the document says.
    FUZZ_CHECK(doc.is_object());
    FUZZ_CHECK(doc.at("version").get<std::string>() == feed->version);
    if (!doc.contains("notes") || doc["notes"].is_null()) {
        FUZZ_CHECK(!feed->notes);
    } else {
        FUZZ_CHECK(doc["notes"].is_string() && feed->notes == doc["notes"].get<std::string>());
    }
    const auto& platforms = doc.at("platforms");
    FUZZ_CHECK(platforms.contains(platform) == feed->package.has_value());
    if (feed->package) {
        FUZZ_CHECK(platforms.at(platform).at("url").get<std::string>() == feed->package->url);
        FUZZ_CHECK(platforms.at(platform).at("signature").get<std::string>() == feed->package->signature);
    }

    // A feed written from what was read reads back the same, under any platform key of its own.
    json written = {{"version", feed->version}, {"platforms", json::object()}};
    if (feed->notes) written["notes"] = *feed->notes;
    if (feed->package) {
        written["platforms"][platform] = {{"url", feed->package->url}, {"signature", feed->package->signature}};
    }
    auto again = parse_feed(written.dump(), platform);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(same(*again, *feed));

    // What the updater reads next; each refuses with its own message or reads a value.
    if (auto version = parse_version(feed->version)) FUZZ_CHECK(version->text == feed->version);
    if (feed->package) {
        auto signature = parse_signature(feed->package->signature);
        if (!signature) FUZZ_CHECK(signature.error().message().rfind("invalid signature: ", 0) == 0);
    }
    return 0;
}
