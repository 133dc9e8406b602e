#include "shell/updater/transfer.h"

#include "platform/network.h"
#include "platform/platform.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <system_error>

namespace belvarro::shell::updater {

namespace {

void global_init() {
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)done;
}

struct Sink {
    uint64_t max_bytes = 0;
    uint64_t received = 0;
    bool too_large = false;
    CURL* curl = nullptr;
    std::string* text = nullptr;  // fetch_text
    std::FILE* file = nullptr;    // download_file
    int write_error = 0;  // errno of a failed write, or -1 when it gave none
    const PieceCallback* on_piece = nullptr;
    // The deadline that follows from the length and the minimum rate.
    uint64_t min_rate = 0;
    std::chrono::seconds grace{0};
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool too_slow = false;
    // The windows since the start, each of which must carry `window_rate` bytes/s.
    uint64_t window_rate = 0;
    std::chrono::seconds window{0};
    std::chrono::steady_clock::time_point window_start = started;
    uint64_t window_bytes = 0;
    bool window_short = false;  // the transfer ended for a window that carried `window_bytes` only
    std::string location;  // of the last redirect answer
    bool redirect = false;  // the answer being received is a redirect: its body is not kept
};

bool is_redirect(long status) { return status >= 300 && status < 400; }

// Records where a redirect leads, to name it when it cannot be followed.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {  // a new answer begins
        long status = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos && line.size() >= space + 4)
            status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        sink->redirect = is_redirect(status);
        sink->location.clear();
    }
    constexpr std::string_view name = "location:";
    if (line.size() > name.size()) {
        bool match = true;
        for (std::size_t i = 0; i < name.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
        if (match) {
            line.remove_prefix(name.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
            sink->location = std::string(line);
        }
    }
    return length;
}

// Closes the windows that have ended by `now`; false when one of them carried less than the
// bound. Counted here, not by curl's low-speed limit: that one measures over the last few seconds
// and starts its count again whenever one such moment is fast, so a burst once a window would
// pass it at a fraction of the rate.
bool windows_hold(Sink& sink, std::chrono::steady_clock::time_point now) {
    if (!sink.window_rate || sink.window.count() <= 0) return true;
    while (now - sink.window_start >= sink.window) {
        if (sink.window_bytes < sink.window_rate * static_cast<uint64_t>(sink.window.count())) {
            sink.window_short = true;
            return false;
        }
        sink.window_start += sink.window;
        sink.window_bytes = 0;
    }
    return true;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* sink = static_cast<Sink*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (!windows_hold(*sink, now)) return 1;  // aborts the transfer
    if (!sink->min_rate) return 0;
    // What has arrived, not what the server announces: a length of 1 GiB sent at 2 bytes/s
    // would otherwise have 18 hours.
    const auto allowed = sink->grace + std::chrono::seconds(sink->received / sink->min_rate);
    if (now - sink->started > allowed) {
        sink->too_slow = true;
        return 1;
    }
    return 0;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t length = size * count;
    if (sink->redirect) return length;
    // Bytes count in the window they arrive in: a window that ended short is not made up later.
    if (!windows_hold(*sink, std::chrono::steady_clock::now())) return 0;
    if (sink->max_bytes && sink->received + length > sink->max_bytes) {
        sink->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    sink->received += length;
    sink->window_bytes += length;
    if (sink->text) sink->text->append(data, length);
    if (sink->file) {
        errno = 0;
        if (std::fwrite(data, 1, length, sink->file) != length) {
            sink->write_error = errno ? errno : -1;
            return 0;
        }
    }
    if (sink->on_piece && length > 0) {
        curl_off_t total = -1;
        curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        (*sink->on_piece)(length, total >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(total)) : std::nullopt);
    }
    return length;
}

// A host under .invalid never resolves: curl's own text for a failed lookup, without the lookup.
std::optional<std::string> reserved_host_error(const std::string& url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
    char* host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return std::nullopt;
    const std::string name = host;
    curl_free(host);
    if (!platform::is_reserved_invalid_host(name)) return std::nullopt;
    return "Could not resolve host: " + name;
}

Status perform_once(const std::string& url, const TransferOptions& options, Sink& sink, std::string& redirect_to) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error("could not start an HTTPS request");
    char error_text[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    sink.curl = c;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed here, one at a time, each checked for its origin first.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_certificates.empty()) {
        curl_blob blob{const_cast<char*>(options.ca_certificates.data()), options.ca_certificates.size(),
                       CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Belvarro-updater");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    // A stall: less than a byte a second (over curl's last few seconds) for the whole time.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    if (options.total_timeout.count() > 0) {
        // One bound for the whole transfer, redirects included.
        const auto left = options.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - sink.started);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left.count(), 1)));
    }
    if (options.max_bytes)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    if (options.min_rate || options.window_rate) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (is_redirect(status)) {
            const char* next = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
            if (!next) return Error("request to " + url + " failed: it answered HTTP " + std::to_string(status) +
                                    " without saying where to");
            redirect_to = next;
        }
        return {};
    }
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return Error(url + " is larger than the limit of " + std::to_string(options.max_bytes) + " bytes");
    if (sink.write_error)
        return Error("could not write the download to disk" +
                     (sink.write_error > 0 ? ": " + std::generic_category().message(sink.write_error) : std::string()));
    if (sink.window_short) {
        const std::string window = std::to_string(options.stall_timeout.count()) + " s";
        return Error("request to " + url + " failed: it sent only " + std::to_string(sink.window_bytes) + " bytes in " +
                     window + " (at least " + std::to_string(options.window_rate) + " bytes/s are needed over every " +
                     window + ")");
    }
    if (sink.too_slow)
        return Error("request to " + url + " failed: it did not finish in time (at least " +
                     std::to_string(options.min_rate) + " bytes/s are needed)");
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return Error("the server answered HTTP " + std::to_string(status) + " for " + url);
    }
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(rc);
    // The same failure reads the same each time: without the elapsed time curl puts in. The
    // pattern is made once: making one fills tables of the standard library's locale without a
    // lock, a data race when the transfers of several threads fail at once.
    static const std::regex elapsed(" after [0-9]+ (ms|milliseconds)");
    detail = std::regex_replace(detail, elapsed, "");
    return Error("request to " + url + " failed: " + detail);
}

constexpr int k_max_redirects = 5;

Status perform(const std::string& url, const TransferOptions& options, Sink& sink) {
    if (!is_https_url(url)) return Error("refusing " + url + ": only https:// addresses are used");
    // Redirects stay on this origin, so the first address's host is the only one to check.
    if (auto reserved = reserved_host_error(url)) return Error("request to " + url + " failed: " + *reserved);
    global_init();
    sink.max_bytes = options.max_bytes;
    sink.min_rate = options.min_rate;
    sink.grace = options.grace;
    sink.window_rate = options.window_rate;
    sink.window = options.stall_timeout;
    sink.started = std::chrono::steady_clock::now();
    sink.window_start = sink.started;
    // Whoever answers at the configured address may send the request on, but only within its
    // own origin: another host would choose what is offered.
    const std::string origin = origin_of(url);
    std::string at = url;
    for (int redirects = 0;; ++redirects) {
        std::string next;
        if (auto s = perform_once(at, options, sink, next); !s) return s;
        if (next.empty()) return {};
        if (!is_https_url(next))
            return Error("request to " + url + " failed: it redirects to " + next +
                         ", which is not an https:// address; only https:// addresses are followed");
        if (origin_of(next) != origin)
            return Error("request to " + url + " failed: it redirects to " + next + ", which is not on " + origin +
                         "; only addresses of the same origin are followed");
        if (redirects == k_max_redirects)
            return Error("request to " + url + " failed: more than " + std::to_string(k_max_redirects) + " redirects");
        at = std::move(next);
    }
}

}  // namespace

bool is_https_url(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    const char first = url[scheme.size()];
    return first != '/' && first != ':' && first != '?' && first != '#';
}

std::string origin_of(const std::string& url) {
    if (!is_https_url(url)) return {};
    constexpr std::size_t start = std::string_view("https://").size();
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    for (char& ch : authority) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A port is what follows the last colon, unless that colon is inside an IPv6 literal.
    const auto colon = authority.rfind(':');
    const auto bracket = authority.rfind(']');
    const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (!has_port) authority += ":443";
    else if (colon + 1 == authority.size()) authority += "443";
    return "https://" + authority;
}

Result<std::string> fetch_text(const std::string& url, const TransferOptions& options) {
    std::string text;
    Sink sink;
    sink.text = &text;
    if (auto s = perform(url, options, sink); !s) return s.error();
    return text;
}

Status download_file(const std::string& url, const std::filesystem::path& file, const TransferOptions& options,
                     const PieceCallback& on_piece) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(platform::open_file(file, "wb"), std::fclose);
    if (!out) return Error("could not create the download file " + file.string());
    Sink sink;
    sink.file = out.get();
    sink.on_piece = &on_piece;
    if (auto s = perform(url, options, sink); !s) return s;
    errno = 0;
    if (std::fflush(out.get()) != 0 || std::fclose(out.release()) != 0)
        return Error("could not write the download to disk" +
                     (errno ? ": " + std::generic_category().message(errno) : std::string()));
    return {};
}

}  // namespace belvarro::shell::updater
