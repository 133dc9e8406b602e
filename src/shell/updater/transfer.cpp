#include "shell/updater/transfer.h"

#include "platform/platform.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <regex>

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
    bool write_failed = false;
    const PieceCallback* on_piece = nullptr;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t length = size * count;
    if (sink->max_bytes && sink->received + length > sink->max_bytes) {
        sink->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    sink->received += length;
    if (sink->text) sink->text->append(data, length);
    if (sink->file && std::fwrite(data, 1, length, sink->file) != length) {
        sink->write_failed = true;
        return 0;
    }
    if (sink->on_piece && length > 0) {
        curl_off_t total = -1;
        curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        (*sink->on_piece)(length, total >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(total)) : std::nullopt);
    }
    return length;
}

Status perform(const std::string& url, const TransferOptions& options, Sink& sink) {
    if (!is_https_url(url)) return Error("refusing " + url + ": only https:// addresses are used");
#ifndef BELVARRO_UPDATE_TESTING
    if (options.test_ca_file) return Error("this build does not accept an extra CA file");
#endif
    global_init();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return Error("could not start an HTTPS request");
    char error_text[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    sink.curl = c;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef BELVARRO_UPDATE_TESTING
    if (options.test_ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.test_ca_file->string().c_str());
#endif
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Belvarro-updater");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count()));
    if (options.max_bytes)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    sink.max_bytes = options.max_bytes;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return {};
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return Error(url + " is larger than the limit of " + std::to_string(options.max_bytes) + " bytes");
    if (sink.write_failed) return Error("could not write the download to disk");
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return Error("the server answered HTTP " + std::to_string(status) + " for " + url);
    }
    std::string detail = error_text[0] ? error_text : curl_easy_strerror(rc);
    // The same failure reads the same each time: without the elapsed time curl puts in.
    detail = std::regex_replace(detail, std::regex(" after [0-9]+ ms"), "");
    return Error("request to " + url + " failed: " + detail);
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
    if (std::fflush(out.get()) != 0 || std::fclose(out.release()) != 0)
        return Error("could not write the download to disk");
    return {};
}

}  // namespace belvarro::shell::updater
