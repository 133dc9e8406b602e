/*
 * Turns the update feed's JSON into an offer, and an accepted offer into an installed package. The
 * settings are validated once while the updater is built; after that its operations only read the
 * parsed endpoints, key and running version. A check produces a plain Update that the caller hands
 * back for installation, where its version and signature are parsed and tested again rather than
 * taken on trust. Cheap tests run before the download, and the whole file is verified before it is
 * installed.
 */
#include "shell/updater/updater.h"

#include "platform/update_install.h"

#include <system_error>

namespace belvarro::shell::updater {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The same text selects the feed's entry and ends the signed comment, so a changed spelling breaks
// both the lookup and the match with packages already signed.
const char* platform_key() {
#if defined(_WIN32)
    return "windows-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-x86_64";
#endif
}

Result<Feed> parse_feed(const std::string& text, const std::string& platform) {
    // The false turns exceptions off: malformed text gives a discarded value, which the next line
    // reports as an ordinary error.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("the update feed is not a JSON object");
    Feed feed;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string()) return Error("the update feed has no \"version\" text");
    feed.version = version->get<std::string>();
    if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
        if (!notes->is_string()) return Error("the update feed's \"notes\" is not a text");
        feed.notes = notes->get<std::string>();
    }
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return Error("the update feed has no \"platforms\" object");
    // A missing entry is no error here. It becomes one in check_endpoint only when the feed's
    // version is newer, so a feed without this platform still reads as "nothing offered" to an
    // up-to-date program.
    if (auto entry = platforms->find(platform); entry != platforms->end()) {
        if (!entry->is_object()) return Error("the update feed's entry for " + platform + " is not an object");
        auto url = entry->find("url");
        auto signature = entry->find("signature");
        if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
            return Error("the update feed's entry for " + platform + " needs \"url\" and \"signature\" texts");
        feed.package = Feed::Package{url->get<std::string>(), signature->get<std::string>()};
    }
    return feed;
}

Result<Updater> Updater::build(const json& settings, Environment environment) {
    if (!settings.is_object()) return Error("the updater has no settings");
    Updater u;
    auto endpoints = settings.find("endpoints");
    if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
        return Error("the updater has no endpoints");
    // One bad endpoint fails the whole build. The order is kept, since check tries them in it.
    for (const auto& e : *endpoints) {
        if (!e.is_string()) return Error("an updater endpoint is not a text");
        const std::string url = e.get<std::string>();
        if (!is_https_url(url)) return Error("the updater endpoint " + url + " is not an https:// address");
        u.m_endpoints.push_back(url);
    }
    auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string()) return Error("the updater has no public key");
    auto key = parse_public_key(pubkey->get<std::string>());
    if (!key) return key.error();
    u.m_key = *key;
    if (auto ca = settings.find("ca"); ca != settings.end() && !ca->is_null()) {
        if (!ca->is_string()) return Error("the updater's CA certificates are not a text");
        u.m_ca_certificates = ca->get<std::string>();
    }
    // Parsed before the environment is moved from below. The parsed form serves comparisons, the
    // original text stays in m_environment for messages.
    auto current = parse_version(environment.current_version);
    if (!current) return current.error().with_prefix("the running version is not valid: ");
    u.m_current = *current;
    u.m_environment = std::move(environment);
    return u;
}

TransferOptions Updater::transfer_options(uint64_t max_bytes) const {
    const Limits& limits = m_environment.limits;
    TransferOptions o;
    o.max_bytes = max_bytes;
    o.connect_timeout = limits.connect;
    o.stall_timeout = limits.stall;
    o.ca_certificates = m_ca_certificates;
    // The size limit also tells the two kinds of transfer apart: any value other than
    // k_max_feed_bytes gets the package rules. With the default limits, a package that has brought
    // 32 MiB may have taken 120 + 2048 = 2168 s, and each 60 s window must carry 245760 bytes.
    if (max_bytes == k_max_feed_bytes) {
        o.total_timeout = limits.feed_total;
    } else {
        o.min_rate = limits.package_min_rate;
        o.grace = limits.package_grace;
        o.window_rate = limits.package_window_rate;
    }
    return o;
}

namespace {

// What release.sh signs into the trusted comment of a package.
std::string signed_comment(const std::string& version) {
    // Compared as a whole string, for example "belvarro 1.2.3 linux-x86_64", so a package signed
    // for another version or platform does not match.
    return "belvarro " + version + " " + platform_key();
}

}  // namespace

Result<std::optional<Update>> Updater::check_endpoint(const std::string& endpoint) const {
    auto text = fetch_text(endpoint, transfer_options(k_max_feed_bytes));
    if (!text) return text.error();
    auto feed = parse_feed(*text, platform_key());
    if (!feed) return feed.error();
    auto offered = parse_version(feed->version);
    if (!offered) return offered.error().with_prefix("the update feed offers an ");
    // Equal precedence is no offer either: 1.2.3+b.7 is not newer than 1.2.3, while 1.2.3 is newer
    // than 1.2.3-rc.1. This returns before the package is looked at, so a faulty entry goes
    // unreported until the version is newer.
    if (*offered <= m_current) return std::optional<Update>();
    if (!feed->package) return Error("the update feed offers version " + feed->version + " but no package for " + platform_key());
    if (!is_https_url(feed->package->url))
        return Error("the update feed's package address " + feed->package->url + " is not an https:// address");
    // The package comes from where the feed does: a feed that names another host would let that
    // host choose which signed version is installed, or hold updates back.
    if (origin_of(feed->package->url) != origin_of(endpoint))
        return Error("the update feed's package address " + feed->package->url + " is not on the feed's origin " +
                     origin_of(endpoint));
    // Parsed only to reject a malformed signature early. The text itself travels in the Update,
    // and its comment and key are tested in download_and_install.
    if (auto sig = parse_signature(feed->package->signature); !sig)
        return sig.error().with_prefix("the update feed's package signature is not valid: ");
    Update update;
    update.current_version = m_environment.current_version;
    update.version = feed->version;
    update.notes = feed->notes;
    update.url = feed->package->url;
    update.signature = feed->package->signature;
    return std::optional<Update>(std::move(update));
}

Result<std::optional<Update>> Updater::check() const {
    // The endpoints are tried in order; the first one that answers decides.
    std::optional<Error> last;
    // "Nothing offered" is an answer too and ends the loop; a failed request or an unusable feed
    // moves on to the next endpoint.
    for (const auto& endpoint : m_endpoints) {
        auto answer = check_endpoint(endpoint);
        if (answer) return answer;
        last = answer.error();
    }
    // Set whenever this is reached: build refuses an empty endpoint list, and each pass either
    // returns or stores its error.
    return *last;
}

Result<fs::path> Updater::download_and_install(const Update& update, const ChunkCallback& on_chunk,
                                               const FinishCallback& on_finish) const {
    // A downgrade is never installed, whatever the caller hands in.
    auto offered = parse_version(update.version);
    if (!offered) return offered.error();
    if (*offered <= m_current)
        return Error("version " + update.version + " is not newer than the running " + m_environment.current_version);
    auto signature = parse_signature(update.signature);
    if (!signature) return signature.error();
    // The feed is not signed; what is installed is what the signature says. The comment is
    // authenticated with the package below, before anything of it is unpacked.
    if (signature->trusted_comment != signed_comment(offered->text))
        return Error("the package is signed as \"" + signature->trusted_comment + "\", not as \"" +
                     signed_comment(offered->text) + "\"");
    // A signature that cannot pass (another key, a form not verified) costs no download.
    if (auto signer = check_signer(m_key, *signature); !signer) return signer.error();

    // Located before the transfer, so a program without a recognised installation fails without
    // downloading anything.
    auto installation = platform::find_installation(m_environment.executable);
    if (!installation) return installation.error();
    auto file = platform::create_download_file(*installation, offered->text);
    if (!file) return file.error().with_prefix("could not prepare the download: ");
    // Removes the download on every return from here on, success included. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    struct RemoveFile {
        fs::path path;
        ~RemoveFile() {
            std::error_code ec;
            if (!path.empty()) fs::remove(path, ec);
        }
    } download{*file};

    // on_chunk runs on this thread inside the transfer, so a slow callback holds up receiving.
    // Both callbacks must be set, as calling an empty std::function throws.
    if (auto got = download_file(update.url, *file, transfer_options(k_max_package_bytes),
                                 [&](std::size_t length, std::optional<uint64_t> total) { on_chunk(length, total); });
        !got)
        return got.error();
    // Tells the caller that the file is completely written and closed, not that it is accepted:
    // verification or installation can still fail afterwards.
    on_finish();

    // Nothing is unpacked or run before the whole file has passed the signature check.
    if (auto verified = verify_file(m_key, *signature, *file); !verified) return verified.error();
    // Windows: the installer is started and this process ends in there; it returns only with an error.
    auto installed = platform::install_package(*installation, *file, offered->text, m_environment.install_limits);
    if (!installed) return installed.error();
    return *installed;
}

}  // namespace belvarro::shell::updater
