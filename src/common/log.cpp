#include "common/log.h"

#include "common/text.h"

#include <nlohmann/json.hpp>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace belvarro::log {

namespace {

// spdlog's own level names are lower case and say "warning"; the lines want ERROR, WARN, ...
class LevelFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO";
        switch (msg.level) {
            case spdlog::level::err:
            case spdlog::level::critical:
                name = "ERROR";
                break;
            case spdlog::level::warn:
                name = "WARN";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::trace:
                name = "TRACE";
                break;
            default:
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*');
    f->set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
    return f;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Error:
            return spdlog::level::err;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Info:
            return spdlog::level::info;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Trace:
            return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// The log file, kept to the size limit while it grows: the record that takes the file past the
// limit is the last one it gets; the file is then moved aside as the one previous file
// ("<name>.1", replacing an older one) and the next record begins the file anew, so the lines of
// this run are in the two files. Moving it right away, not at the next record, leaves no file past
// the limit behind at exit, which the next start's size test would delete. A write that fails (a
// full disk) closes the file; each later record opens it again, so logging resumes once writing
// works.
class BoundedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    BoundedFileSink(std::filesystem::path path, unsigned long long limit)
        : m_path(std::move(path)), m_previous(previous_log_path(m_path)), m_limit(limit) {}
    ~BoundedFileSink() override { close(); }

    // Opens the file for appending; false when it cannot be opened.
    bool start() {
        std::lock_guard lock(mutex_);
        return open(false);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (!m_file && !open(false)) return;  // the record is lost while the file cannot be opened
        if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size() ||
            std::fflush(m_file) != 0) {
            close();
            return;
        }
        m_size += line.size();
        if (m_size > m_limit) move_aside();
    }
    void flush_() override {
        if (m_file && std::fflush(m_file) != 0) close();
    }

private:
    // Appends to the file, or with `anew` empties it first.
    bool open(bool anew) {
        close();
        m_file = open_file(anew ? "wb" : "ab");
        if (!m_file) return false;
        std::fseek(m_file, 0, SEEK_END);
        const long at = std::ftell(m_file);
        m_size = at > 0 ? static_cast<unsigned long long>(at) : 0;
        // Past the limit already (it grew while this sink was closed): moved aside before use.
        if (m_size > m_limit) move_aside();
        return m_file != nullptr;
    }
    // The full file becomes the previous one and the file begins anew. When it cannot be moved
    // (the previous name is taken by a folder, say) it is emptied instead, so the bound holds; the
    // loss is said on standard error and as the new file's first record.
    void move_aside() {
        close();
        std::error_code ec;
        std::filesystem::rename(m_path, m_previous, ec);
        m_file = open_file("wb");
        m_size = 0;
        if (!ec) return;
        const std::string text = "Could not move the full log file to " + m_previous.string() + ": " +
                                 ec.message() + "; its records are lost and the file begins anew";
        spdlog::details::log_msg msg(spdlog::source_loc{}, k_app, spdlog::level::warn, text);
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        if (m_file && std::fwrite(line.data(), 1, line.size(), m_file) == line.size() && std::fflush(m_file) == 0) {
            m_size = line.size();
        }
    }
    std::FILE* open_file(const char* mode) const {
#ifdef _WIN32
        const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
        return _wfopen(m_path.c_str(), wide_mode.c_str());
#else
        return std::fopen(m_path.c_str(), mode);
#endif
    }
    void close() {
        if (m_file) std::fclose(m_file);
        m_file = nullptr;
        m_size = 0;
    }

    std::filesystem::path m_path;
    std::filesystem::path m_previous;
    unsigned long long m_limit;
    std::FILE* m_file = nullptr;
    unsigned long long m_size = 0;
};

// The observer with the number of its calls in flight, so that replacing it can wait for them.
struct ObserverSlot {
    Observer observer;
    void* user;
    int calls = 0;
};

// One logger per target, all writing through one distributing sink: standard output first, then
// the log file once it is open.
struct Facade {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
    std::shared_ptr<spdlog::sinks::sink> file;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::shared_ptr<ObserverSlot> observer;
    std::condition_variable observer_idle;
    // Shared with writers in flight, so that replacing the set never waits for them.
    std::shared_ptr<const std::vector<std::string>> secrets;

    Facade() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        out->set_formatter(make_formatter());
        sinks->add_sink(out);
    }

    std::shared_ptr<spdlog::logger> logger(std::string_view target) {
        auto it = loggers.find(target);
        if (it != loggers.end()) return it->second;
        auto l = std::make_shared<spdlog::logger>(std::string(target), sinks);
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        loggers.emplace(std::string(target), l);
        return l;
    }
};

Facade& facade() {
    static Facade* f = new Facade();  // never destroyed: records may be written during exit
    return *f;
}

// How a secret stands inside the double quotes of a JSON string and of a debug text (the same for
// most secrets; they differ in how they escape control characters).
void add_forms(const std::string& secret, std::vector<std::string>& out) {
    const std::string quoted = text::debug_quote(secret);
    out.push_back(quoted.substr(1, quoted.size() - 2));
    if (text::is_valid_utf8(secret)) {
        const std::string json = nlohmann::json(secret).dump();
        out.push_back(json.substr(1, json.size() - 2));
    }
}

// Whether the double quote at `at` opens or closes a text rather than standing escaped in one.
bool unescaped_quote(std::string_view message, std::size_t at) {
    std::size_t backslashes = 0;
    while (at > backslashes && message[at - 1 - backslashes] == '\\') ++backslashes;
    return backslashes % 2 == 0;
}

// A secret is masked where it is a value: a whole quoted text, as a configuration's JSON or debug
// text shows it ("password":"..." or password: Some("...")). Anywhere else the same characters are
// other text (a password "a" in "Application", "true" in a boolean, "1883" in a port) and stay.
std::string mask(std::string_view message, const std::vector<std::string>& forms) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end) inside the quotes
    for (const auto& form : forms) {
        for (auto at = message.find('"'); at != std::string_view::npos;
             at = message.find('"', at + 1)) {
            const std::size_t begin = at + 1, end = begin + form.size();
            if (end < message.size() && message[end] == '"' &&
                message.compare(begin, form.size(), form) == 0 && unescaped_quote(message, at) &&
                unescaped_quote(message, end)) {
                spans.emplace_back(begin, end);
            }
        }
    }
    if (spans.empty()) return std::string(message);
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(message.size());
    std::size_t done = 0;
    for (const auto& [begin, end] : spans) {
        if (begin < done) continue;  // one secret's form found inside another's
        out.append(message, done, begin - done);
        out += k_secret_mask;
        done = end;
    }
    out.append(message, done);
    return out;
}

std::shared_ptr<const std::vector<std::string>> current_secrets() {
    Facade& f = facade();
    std::lock_guard lock(f.mutex);
    return f.secrets;
}

}  // namespace

std::filesystem::path previous_log_path(const std::filesystem::path& path) {
    std::filesystem::path previous = path;
    previous += ".1";
    return previous;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

void write(Level level, std::string_view target, std::string_view message) {
    Facade& f = facade();
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<ObserverSlot> observer;
    std::shared_ptr<const std::vector<std::string>> secrets;
    {
        std::lock_guard lock(f.mutex);
        logger = f.logger(target);
        observer = f.observer;
        if (observer) ++observer->calls;
        secrets = f.secrets;
    }
    std::string masked;
    if (secrets) {
        masked = mask(message, *secrets);
        message = masked;
    }
    logger->log(to_spdlog(level), message);
    if (!observer) return;
    // The call runs outside the lock (an observer may log); `set_observer` waits for it to end.
    observer->observer(level, target, message, observer->user);
    std::lock_guard lock(f.mutex);
    if (--observer->calls == 0) f.observer_idle.notify_all();
}

void set_secrets(std::vector<std::string> secrets) {
    std::vector<std::string> forms;
    for (const auto& s : secrets) {
        if (!s.empty()) add_forms(s, forms);
    }
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    std::shared_ptr<const std::vector<std::string>> next;
    if (!forms.empty()) next = std::make_shared<const std::vector<std::string>>(std::move(forms));
    Facade& f = facade();
    std::lock_guard lock(f.mutex);
    f.secrets = std::move(next);
}

std::string mask_secrets(std::string_view message) {
    auto secrets = current_secrets();
    return secrets ? mask(message, *secrets) : std::string(message);
}

bool init_file_sink(const std::string& folder, const std::string& file_name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return false;
    fs::path path = fs::path(folder) / file_name;
    auto size = fs::file_size(path, ec);
    if (!ec && size > k_log_size_limit) {
        fs::remove(path, ec);
        if (ec) return false;
    }
    auto file = std::make_shared<BoundedFileSink>(path, k_log_size_limit);
    if (!file->start()) return false;
    file->set_formatter(make_formatter());
    Facade& f = facade();
    std::lock_guard lock(f.mutex);
    if (f.file) f.sinks->remove_sink(f.file);
    f.file = file;
    f.sinks->add_sink(file);
    return true;
}

bool init_default_file_sink(const std::string& local_app_data) {
    namespace fs = std::filesystem;
    fs::path folder = fs::path(local_app_data) / k_log_folder_identifier / "logs";
    return init_file_sink(folder.string(), std::string(k_log_file_name));
}

bool file_sink_open() {
    Facade& f = facade();
    std::lock_guard lock(f.mutex);
    return f.file != nullptr;
}

void close_file_sink() {
    Facade& f = facade();
    std::lock_guard lock(f.mutex);
    if (f.file) f.sinks->remove_sink(f.file);
    f.file.reset();
}

void set_observer(Observer observer, void* user) {
    auto next = observer ? std::make_shared<ObserverSlot>(ObserverSlot{observer, user}) : nullptr;
    Facade& f = facade();
    std::unique_lock lock(f.mutex);
    auto previous = std::exchange(f.observer, std::move(next));
    // Once this returns, nothing calls the previous observer any more, so its data may go.
    if (previous) f.observer_idle.wait(lock, [&] { return previous->calls == 0; });
}

}  // namespace belvarro::log
