#include "common/log.h"

#include "common/text.h"

#include <nlohmann/json.hpp>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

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

// One logger per target, all writing through one distributing sink: standard output first, then
// the log file once it is open.
struct Facade {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
    std::shared_ptr<spdlog::sinks::sink> file;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    Observer observer = nullptr;
    void* observer_user = nullptr;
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

// A secret as it is, plus the forms it takes inside a JSON string and inside a debug text, so that
// a record quoting a configuration (a page logging its form, say) is masked too.
void add_forms(const std::string& secret, std::vector<std::string>& out) {
    out.push_back(secret);
    const std::string quoted = text::debug_quote(secret);
    out.push_back(quoted.substr(1, quoted.size() - 2));
    if (text::is_valid_utf8(secret)) {
        const std::string json = nlohmann::json(secret).dump();
        out.push_back(json.substr(1, json.size() - 2));
    }
}

std::string mask(std::string_view message, const std::vector<std::string>& secrets) {
    std::vector<bool> covered(message.size(), false);
    bool any = false;
    for (const auto& secret : secrets) {
        // Every occurrence, overlapping ones included ("aa" twice in "aaa").
        for (auto at = message.find(secret); at != std::string_view::npos; at = message.find(secret, at + 1)) {
            std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                      covered.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), true);
            any = true;
        }
    }
    if (!any) return std::string(message);
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size();) {
        if (!covered[i]) {
            out += message[i++];
            continue;
        }
        out += k_secret_mask;
        while (i < message.size() && covered[i]) ++i;
    }
    return out;
}

std::shared_ptr<const std::vector<std::string>> current_secrets() {
    Facade& f = facade();
    std::lock_guard lock(f.mutex);
    return f.secrets;
}

}  // namespace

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
    Observer observer;
    void* user;
    std::shared_ptr<const std::vector<std::string>> secrets;
    {
        std::lock_guard lock(f.mutex);
        logger = f.logger(target);
        observer = f.observer;
        user = f.observer_user;
        secrets = f.secrets;
    }
    std::string masked;
    if (secrets) {
        masked = mask(message, *secrets);
        message = masked;
    }
    logger->log(to_spdlog(level), message);
    if (observer) observer(level, target, message, user);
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
    std::shared_ptr<spdlog::sinks::sink> file;
    try {
        file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
    } catch (const spdlog::spdlog_ex&) {
        return false;
    }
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

void close_file_sink() {
    Facade& f = facade();
    std::lock_guard lock(f.mutex);
    if (f.file) f.sinks->remove_sink(f.file);
    f.file.reset();
}

void set_observer(Observer observer, void* user) {
    Facade& f = facade();
    std::lock_guard lock(f.mutex);
    f.observer = observer;
    f.observer_user = user;
}

}  // namespace belvarro::log
