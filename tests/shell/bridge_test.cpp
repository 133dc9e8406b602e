// The real shell under an X server: windows with real web views, the page bridge, the permission
// check, window events and the event loop's ends. Qt WebEngine starts once per process, so every
// scenario runs in a child process of this test binary, which reports what it saw as JSON.

// Qt's keyword macros would swallow AppHandle::emit.
#define QT_NO_KEYWORDS

#include "app-config/frontend.h"
#include "held_wm.h"
#include "shell/builder.h"
#include "shell/context.h"
#include "shell/qt/shell_window.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Built with AddressSanitizer, whose leak check runs when each scenario's process ends.
#if defined(__SANITIZE_ADDRESS__)
#define BELVARRO_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BELVARRO_LEAK_CHECK 1
#endif
#endif

namespace belvarro::shell_test {
std::span<const shell::EmbeddedFile> site_files();
std::vector<std::string> site_script_hashes();
void keep_loaded_libraries();
}  // namespace belvarro::shell_test

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace belvarro;
using namespace belvarro::shell;
using namespace std::chrono_literals;

// How long a scenario may wait before its guard ends it through the shell, how long the loop
// then has to end before the guard ends the process, and how long the parent waits for the
// process at all. Each is far above what a scenario takes under AddressSanitizer on a busy
// machine, and below CTest's bound for the case.
constexpr auto k_scenario_bound = 90s;
constexpr auto k_scenario_end_bound = 15s;
constexpr auto k_child_bound = 150s;
constexpr int k_guard_exit = 98;  // the guard ended the process

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// Runs a shell command; the command bounds its own waits.
std::string command_output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        pclose(pipe);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// ----------------------------------------------------------------------------------------------
// Child side: one scenario, result written to $BELVARRO_SHELL_RESULT.

struct Recorder {
    std::mutex mutex;
    json out = json::object();
    void set(const std::string& key, json value) {
        std::lock_guard lock(mutex);
        out[key] = std::move(value);
    }
    void push(const std::string& key, json value) {
        std::lock_guard lock(mutex);
        out[key].push_back(std::move(value));
    }
};

// What the scenario waits for now, as lines in a file beside its result: the guard names the
// last one when it gives up, and so does the parent when the process does not end.
class Steps {
public:
    explicit Steps(fs::path path) : m_path(std::move(path)) {}
    void now(const std::string& what) {
        std::lock_guard lock(m_mutex);
        m_last = what;
        std::ofstream(m_path, std::ios::app) << what << "\n";
    }
    std::string last() const {
        std::lock_guard lock(m_mutex);
        return m_last;
    }

private:
    mutable std::mutex m_mutex;
    fs::path m_path;
    std::string m_last;
};

// Ends a scenario that has waited too long and records for what: through the shell first, as
// the program would end; if the event loop does not end then either, at once.
class Guard {
public:
    Guard(Recorder& rec, const Steps& steps, std::function<void()> write_result)
        : m_rec(rec), m_steps(steps), m_write_result(std::move(write_result)), m_thread([this] { watch(); }) {}
    ~Guard() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
            m_app = nullptr;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    // The shell to end, while its event loop runs; nullptr once it has ended.
    void attach(AppHandle* app) {
        std::lock_guard lock(m_mutex);
        m_app = app;
    }

private:
    void watch() {
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_for(lock, k_scenario_bound, [this] { return m_done; })) return;
        const std::string gave_up = "gave up after " + seconds_text(k_scenario_bound) + " waiting for " + m_steps.last();
        m_rec.set("gave_up", gave_up);
        if (m_app) m_app->exit(99);
        if (m_wake.wait_for(lock, k_scenario_end_bound, [this] { return m_done; })) return;
        m_rec.set("gave_up", gave_up + "; the event loop had not ended " + seconds_text(k_scenario_end_bound) +
                                 " after the guard asked it to");
        m_write_result();
        std::_Exit(k_guard_exit);
    }

    Recorder& m_rec;
    const Steps& m_steps;
    std::function<void()> m_write_result;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    AppHandle* m_app = nullptr;
    std::thread m_thread;  // last: starts once the rest is set
};

// Lost on purpose by the "leak" scenario, from a page call: the leak check must report it.
constexpr std::size_t k_leaked_bytes = 4111;
char* volatile g_leaked = nullptr;

const char* kind_name(WindowEvent::Kind k) {
    switch (k) {
    case WindowEvent::Kind::CloseRequested: return "close-requested";
    case WindowEvent::Kind::Destroyed: return "destroyed";
    case WindowEvent::Kind::Focused: return "focused";
    case WindowEvent::Kind::Moved: return "moved";
    case WindowEvent::Kind::Resized: return "resized";
    }
    return "?";
}

Context test_context() {
    Context c = app_config::build_app_context();
    c.assets = std::make_shared<const Assets>(shell_test::site_files(), shell_test::site_script_hashes());
    return c;
}

// Runs `fn` on the UI thread with the shell's widget of the window `label` and answers what it
// answers (a value-initialised one when there is no such window). Not on the UI thread.
template <typename F>
auto widget_of(const std::string& label, F fn) -> decltype(fn(std::declval<shell::qt::ShellWindow&>())) {
    decltype(fn(std::declval<shell::qt::ShellWindow&>())) result{};
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* w = dynamic_cast<shell::qt::ShellWindow*>(top); w && w->label() == label) {
                    result = fn(*w);
                    return;
                }
        },
        Qt::BlockingQueuedConnection);
    return result;
}

// The window reads (the pages' window commands make the same ones) while the window manager
// answers late, in the order it was asked, or refuses, or answers with other figures. Each read
// is noted under its step: where the window is as the reads say (outer place, inner size). Every
// wait has a bound of its own.
void geometry_under_held_wm(AppHandle& app, Recorder& rec, shell_test::HeldWm& wm,
                            shell_test::ConfigureReports& reports, const WindowPtr& main,
                            const std::function<json()>& resizes_heard) {
    using shell_test::Geometry;
    using Request = shell_test::HeldWm::Request;
    constexpr auto k_bound = 10s;
    // Outer place and inner size; without a frame the inner place and outer size are the same,
    // and all four are given when they are not.
    const auto read = [](const WindowPtr& w) -> json {
        auto p = w->outer_position();
        auto s = w->inner_size();
        auto outer_s = w->outer_size();
        // The inner place only the pages' command reads, from the widget.
        const auto inner_p = widget_of(w->label(), [](shell::qt::ShellWindow& sw) {
            return std::optional<PhysicalPosition>(sw.inner_position());
        });
        if (!p || !inner_p || !s || !outer_s) return "error";
        json r = {p->x, p->y, s->width, s->height};
        if (inner_p->x != p->x || inner_p->y != p->y || outer_s->width != s->width || outer_s->height != s->height)
            r = {r, {"inner place", inner_p->x, inner_p->y}, {"outer size", outer_s->width, outer_s->height}};
        return r;
    };
    const auto note = [&](const std::string& step, json value) { rec.push("reads", {step, std::move(value)}); };
    const auto gave_up = [&](const std::string& what) { rec.push("gave_up", "gave up after 10 s waiting for " + what); };
    // The request that asked for this size (the last of a set).
    const auto held_size = [&](int width, int height, const std::string& what) -> xcb_window_t {
        auto r = wm.wait_for([=](const Request& q) { return q.asked.width == width && q.asked.height == height; }, k_bound);
        if (!r) gave_up("the window manager to hold " + what);
        return r ? r->window : 0;
    };
    const auto held_place = [&](int x, int y, const std::string& what) {
        if (!wm.wait_for([=](const Request& q) { return (q.mask & XCB_CONFIG_WINDOW_X) && q.asked.x == x && q.asked.y == y; },
                         k_bound))
            gave_up("the window manager to hold " + what);
    };
    // Waits until Qt has taken a report of `g` on `window` made after the first `after` ones.
    const auto reported = [&](xcb_window_t window, std::size_t after, Geometry g, const std::string& what) {
        if (!reports.wait_for(window, after, [g](const Geometry& r) { return r == g; }, k_bound))
            gave_up("Qt to get the report of " + what);
    };
    const auto settles_at = [&](const WindowPtr& w, const json& want) {
        json now = read(w);
        for (auto end = std::chrono::steady_clock::now() + k_bound; now != want && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(20ms);
            now = read(w);
        }
        return now;
    };
    const auto last_heard = [&] {
        const json all = resizes_heard();
        return all.empty() ? json() : all.back();
    };
    const auto heard_settles_at = [&](const json& want) {
        json now = last_heard();
        for (auto end = std::chrono::steady_clock::now() + k_bound; now != want && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(20ms);
            now = last_heard();
        }
        return now;
    };
    const auto heard_since = [&](std::size_t mark) {
        const json all = resizes_heard();
        json since = json::array();
        for (std::size_t i = mark; i < all.size(); ++i) since.push_back(all[i]);
        return since;
    };

    // What the shell asked before now.
    wm.grant_all();

    // A toast: built hidden where Qt starts windows (the screen's corner), sized, which asks for
    // its place as well, placed and shown, as toasts are; the size's answer comes in last.
    WindowOptions o;
    o.label = "toast_1";
    o.url = "/?scenario=idle";
    o.width = 300;
    o.height = 100;
    o.decorations = false;
    o.skip_taskbar = true;
    o.always_on_top = true;
    o.focusable = false;
    o.visible = false;
    auto built = app.build_window(o);
    if (!built) {
        gave_up("toast_1 to be built: " + built.error().message());
        return;
    }
    const WindowPtr toast = *built;
    std::size_t before = reports.count();
    (void)toast->set_size({420, 100});
    (void)toast->set_position({800, 690});
    (void)toast->show();
    held_place(800, 690, "toast_1's place");
    const xcb_window_t toast_id = held_size(420, 100, "toast_1's size");
    wm.grant_while([](const Request& q) { return !((q.mask & XCB_CONFIG_WINDOW_X) && q.asked.x == 800); });
    reported(toast_id, before, {0, 0, 420, 100}, "toast_1's size at the corner");
    note("toast sized, placed and shown; the size's answer in", read(toast));
    wm.grant_all();
    reported(toast_id, before, {800, 690, 420, 100}, "toast_1's place");
    note("toast sized, placed and shown; every answer in", read(toast));

    // The main window placed and then sized: the place's answer (at the size before) comes in
    // after the size was asked.
    (void)main->show();
    wm.grant_all();
    before = reports.count();
    (void)main->set_position({40, 50});
    (void)main->set_size({850, 650});
    const xcb_window_t main_id = held_size(850, 650, "main's size");
    wm.grant_while([](const Request& q) { return q.asked.width != 850; });
    reported(main_id, before, {40, 50, 900, 700}, "main's place at the size before");
    note("main placed and sized; the place's answer in", read(main));
    wm.grant_all();
    reported(main_id, before, {40, 50, 850, 650}, "main's size");
    note("main placed and sized; every answer in", read(main));

    // Placed twice: the first place's answer comes in after the second was asked.
    before = reports.count();
    (void)main->set_position({300, 200});
    (void)main->set_position({310, 210});
    held_place(310, 210, "main's second place");
    wm.grant_while([](const Request& q) { return !((q.mask & XCB_CONFIG_WINDOW_X) && q.asked.x == 310); });
    reported(main_id, before, {300, 200, 850, 650}, "main's first place");
    note("main placed twice; the first place's answer in", read(main));
    wm.grant_all();
    reported(main_id, before, {310, 210, 850, 650}, "main's second place");
    note("main placed twice; every answer in", read(main));

    // Sized while an earlier place's answer stands in Qt's record: the size keeps the place asked last.
    before = reports.count();
    (void)main->set_position({500, 400});
    (void)main->set_position({520, 420});
    held_place(520, 420, "main's place");
    wm.grant_while([](const Request& q) { return !((q.mask & XCB_CONFIG_WINDOW_X) && q.asked.x == 520); });
    reported(main_id, before, {500, 400, 850, 650}, "main's earlier place");
    (void)main->set_size({860, 660});
    held_size(860, 660, "main's size");
    wm.grant_all();
    const auto server = wm.server_geometry(main_id);
    note("main sized after a late place; where the X server has it",
         server ? json{server->x, server->y, server->width, server->height} : json("gone"));
    if (server) reported(main_id, before, *server, "main's last geometry");
    note("main sized after a late place; every answer in", read(main));

    // A window manager that refuses a size, then one that gives another: that is what the reads
    // and the last resize the page hears say, after the bound at the latest, and the page never
    // hears of (so never saves) a size the window did not have.
    note("main sized after a late place; the last resize heard", heard_settles_at({860, 660}));
    std::size_t heard = resizes_heard().size();
    (void)main->set_size({870, 670});
    held_size(870, 670, "main's refused size");
    wm.refuse_all();
    note("main's size refused; the reads", settles_at(main, {520, 420, 860, 660}));
    note("main's size refused; the last resize heard", heard_settles_at({860, 660}));
    note("main's size refused; the sizes heard since it was set", heard_since(heard));
    heard = resizes_heard().size();
    (void)main->set_size({880, 680});
    held_size(880, 680, "main's changed size");
    wm.change_all({520, 420, 890, 690});
    note("main's size changed; the reads", settles_at(main, {520, 420, 890, 690}));
    note("main's size changed; the last resize heard", heard_settles_at({890, 690}));
    note("main's size changed; the sizes heard since it was set", heard_since(heard));

    // Placed and sized, the place's answer in at once and the size's later than that bound: once
    // it comes, it is what the reads say and what the page hears.
    before = reports.count();
    (void)main->set_position({530, 430});
    (void)main->set_size({900, 700});
    held_size(900, 700, "main's late size");
    wm.grant_while([](const Request& q) { return q.asked.width != 900; });
    reported(main_id, before, {530, 430, 890, 690}, "main's place at the size before");
    std::this_thread::sleep_for(7s);
    wm.grant_all();
    note("main's size answered late; the reads", settles_at(main, {530, 430, 900, 700}));
    note("main's size answered late; the last resize heard", heard_settles_at({900, 700}));
}

int run_scenario(const std::string& scenario, const std::string& result_path) {
    Recorder rec;
    auto finish = [&](int code) {
        std::lock_guard lock(rec.mutex);
        std::ofstream(result_path) << rec.out.dump(2);
        return code;
    };

    if (scenario == "restart") {
        // Each start leaves a line; the second start ends at once.
        const fs::path marker = fs::path(result_path).parent_path() / "starts.txt";
        const bool again = fs::exists(marker);
        std::ofstream(marker, std::ios::app) << getpid() << "\n";
        if (again) return 0;
    }

    Steps steps(result_path + ".steps");
    Guard guard(rec, steps, [&] { finish(k_guard_exit); });

    Context context = test_context();
    const bool page_driven = scenario == "navigate" || scenario == "bounds" || scenario == "drag" ||
                             scenario == "restart" || scenario == "dialog" || scenario == "leak";
    if (page_driven) context.config.windows[0].options.url = "/?scenario=" + scenario;
    // Scenarios that end the loop themselves get a page that reports nothing: the default page's
    // report ends the loop too, and on a loaded machine it can come before the scenario's own end.
    if (scenario == "tray" || scenario == "threads" || scenario == "exit-code" || scenario == "focus" ||
        scenario == "held-wm")
        context.config.windows[0].options.url = "/?scenario=idle";
    std::thread worker;
    WindowPtr kept;  // used after the loop has ended
    // Before the shell connects: the window manager has the screen when the first window is made.
    std::unique_ptr<shell_test::HeldWm> held_wm;
    shell_test::ConfigureReports reports;
    std::mutex heard_mutex;
    json resizes_heard = json::array();
    if (scenario == "held-wm") {
        held_wm = std::make_unique<shell_test::HeldWm>();
        if (!held_wm->problem().empty()) rec.set("wm_problem", held_wm->problem());
    }

    Builder builder(std::move(context));
    builder.plugin_log().plugin_dialog().plugin_process();
    builder.setup([&](AppHandle& app) -> Status {
        shell_test::keep_loaded_libraries();  // the GL driver among them, loaded by now
        guard.attach(&app);
        steps.now("the scenario's setup to return");

        auto main = app.get_window("main");
        rec.set("main_exists", main != nullptr);
        if (main) rec.set("main_visible", main->is_visible().ok() ? json(*main->is_visible()) : json("error"));
        rec.set("tray", app.tray_by_id("main-tray") != nullptr);
        rec.set("no_tray", app.tray_by_id("other") == nullptr);
        if (auto tray = app.tray_by_id("main-tray"))
            rec.set("tray_menu", tray->set_menu({{"show", "Show Window"}, {"quit", "Quit"}}).ok());
        auto splash = app.resolve_resource("assets/splash.html");
        rec.set("splash", splash.ok() ? json(*splash) : json(nullptr));
        rec.set("escape", app.resolve_resource("../etc/passwd").ok());
        auto monitor = app.primary_monitor();
        if (monitor.ok() && monitor->has_value())
            rec.set("monitor", {(*monitor)->size.width, (*monitor)->size.height, (*monitor)->scale_factor});
        if (auto all = app.available_monitors(); all.ok()) {
            json screens = json::array();
            for (const auto& m : *all) screens.push_back({m.position.x, m.position.y, m.size.width, m.size.height});
            rec.set("monitors", screens);
        }
        WindowOptions duplicate;
        duplicate.label = "main";
        auto again = app.build_window(duplicate);
        rec.set("duplicate_label", again.ok() ? json("built") : json(again.error().message()));

        if (scenario == "setup-fails") return Error("boom");
        if (scenario == "round-trip") {
            // Emitted before the page has loaded, so before it can listen: kept, in order, but the
            // one that is stale by the time the page listens is dropped instead.
            const auto now = std::chrono::steady_clock::now();
            (void)app.emit_kept("kept", {{"n", 0}}, now + std::chrono::milliseconds(1),
                                [&rec] { rec.push("dropped", 0); });
            for (int n = 1; n <= 2; ++n)
                (void)app.emit_kept("kept", {{"n", n}}, now + std::chrono::seconds(60),
                                    [&rec, n] { rec.push("dropped", n); });
        }
        if (scenario == "toast") {
            WindowOptions o;
            o.label = "toast_3";
            o.url = "/?scenario=toast";
            o.width = 300;
            o.height = 100;
            o.decorations = false;
            o.skip_taskbar = true;
            o.always_on_top = true;
            auto w = app.build_window(o);
            rec.set("toast_built", w.ok());
        }
        if (scenario == "last-window") {
            WindowOptions o;
            o.label = "splash";
            o.url = "file://" + app.resolve_resource("assets/splash.html").value();
            auto w = app.build_window(o);
            rec.set("splash_built", w.ok());
            (void)main->close();
            (void)(*w)->close();
        }
        if (scenario == "threads") {
            kept = main;
            worker = std::thread([&app, &rec, main] {
                // Off the UI thread: queries wait for it, requests are queued.
                auto m = app.primary_monitor();
                rec.set("thread_monitor", m.ok() && m->has_value());
                rec.set("thread_set_position", main->set_position({40, 50}).ok());
                rec.set("thread_set_size", main->set_size({850, 650}).ok());
                rec.set("thread_show", main->show().ok());
                // Queued requests run in order, so this query sees their effect.
                auto visible = main->is_visible();
                rec.set("thread_visible", visible.ok() && *visible);
                auto size = main->inner_size();
                if (size.ok()) rec.set("thread_size", {size->width, size->height});
                main->set_size({100, 100}).ok();
                auto small = main->inner_size();
                if (small.ok()) rec.set("thread_min_size", {small->width, small->height});
                app.exit(3);
            });
        }
        if (scenario == "held-wm" && held_wm->problem().empty()) {
            qApp->installNativeEventFilter(&reports);
            worker = std::thread([&app, &rec, &held_wm, &reports, main, &heard_mutex, &resizes_heard] {
                geometry_under_held_wm(app, rec, *held_wm, reports, main, [&] {
                    std::lock_guard lock(heard_mutex);
                    return resizes_heard;
                });
                app.exit(0);
            });
        }
        if (scenario == "tray") {
            auto tray = app.tray_by_id("main-tray");
            (void)tray->set_menu({{"show", "Show Window"}, {"quit", "Quit"}});
            tray->on_tray_icon_event([&rec](AppHandle&, const TrayIconEvent& e) {
                const char* button = e.button == MouseButton::Left    ? "left"
                                     : e.button == MouseButton::Right ? "right"
                                                                      : "middle";
                rec.push("tray_events",
                         {e.kind == TrayIconEvent::Kind::Click ? "click" : "double-click", button});
            });
            tray->on_menu_event([&rec](AppHandle& a, const std::string& id) {
                rec.push("menu", id);
                if (id == "quit") a.exit(0);
            });
            worker = std::thread([&rec] {
                // The icon docks at the top-left corner of the tray host (docked: the host's panel
                // holds a client window with a class, and it is mapped: a click before then is
                // lost, and its mapping would count as the menu); a left click opens its menu (one
                // more visible window of this process), whose last item is chosen from the keyboard.
                // Each wait has a bound of 30 s and each X client one of 5 s; the script prints
                // what it gave up waiting for.
                const std::string pid = std::to_string(getpid());
                const std::string script =
                    "x() { timeout 5 \"$@\"; }; "
                    "docked() { for w in $(x xdotool search --name '^panel$'); do"
                    "  for c in $(x xwininfo -id $w -tree | grep -E '\\(\"[^\"]*\" \"[^\"]*\"\\)' | awk '{print $1}'); do"
                    "    x xwininfo -id $c | grep -q 'Map State: IsViewable' && return 0; done; done; return 1; }; "
                    "shown() { x xdotool search --onlyvisible --pid " + pid + " 2>/dev/null | wc -l; }; "
                    "late() { [ $(date +%s) -ge $end ] && echo \"gave up after 30 s waiting for $1\"; }; "
                    "end=$(($(date +%s) + 30)); "
                    "until docked; do late 'the tray icon to dock in the tray host' && exit 1; sleep 0.05; done; "
                    "before=$(shown); x xdotool mousemove 10 14 click 1; "
                    "end=$(($(date +%s) + 30)); "
                    "while [ \"$(shown)\" -le \"$before\" ]; do late 'the tray menu to open on a left click' && exit 1; sleep 0.05; done; "
                    "x xdotool key Up key Return || echo 'xdotool could not choose the menu item'";
                if (std::string gave_up = command_output(script); !gave_up.empty()) rec.set("tray_driver", gave_up);
            });
        }
        if (scenario == "focus") {
            WindowOptions o;
            o.label = "toast_1";
            o.url = "/?scenario=idle";
            o.width = 300;
            o.height = 100;
            o.decorations = false;
            o.skip_taskbar = true;
            o.always_on_top = true;
            o.visible = false;
            (void)app.build_window(o);
            (void)main->show();
            (void)main->set_focus();
        }
        if (scenario == "exit-code") app.exit(7);
        if (scenario == "held-wm" && !held_wm->problem().empty()) app.exit(1);
        steps.now(scenario == "focus"         ? "the window manager to give main the focus"
                  : scenario == "tray"        ? "the tray icon's menu to be chosen from (quit)"
                  : scenario == "threads"     ? "the worker thread's queries and requests through the UI thread"
                  : scenario == "last-window" ? "the event loop to end once its last window has closed"
                  : scenario == "exit-code"   ? "the event loop to end with the code asked for"
                  : scenario == "toast"       ? "toast_3's page to report and close its window"
                  : scenario == "held-wm"     ? "the reads while the window manager holds its answers"
                                              : "the page's report (its own waits have bounds of their own)");
        return {};
    });
    builder.invoke_handler([&](AppHandle& app, Invocation inv) {
        rec.push("calls", {inv.window_label, inv.command});
        if (inv.command == "echo") inv.responder->resolve(inv.args);
        else if (inv.command == "ordered")
            inv.responder->resolve(nlohmann::ordered_json{{"zeta", 1}, {"alpha", {{"z", 1}, {"a", 2}}}, {"mid", 3}});
        else if (inv.command == "drop") return;  // dropped without an answer
        else if (inv.command == "twice") {
            inv.responder->resolve(1);
            inv.responder->resolve(2);
            inv.responder->reject("late");
        } else if (inv.command == "whoami") inv.responder->resolve(inv.window_label);
        else if (inv.command == "emit_ping") {
            inv.responder->resolve(nullptr);
            (void)app.emit_to("main", "not-listened", 1);
            (void)app.emit("ping", {{"n", 42}});
        } else if (inv.command == "asset_path") {
            inv.responder->resolve(std::string(BELVARRO_SHELL_TEST_SITE) + "/icons/128x128.png");
        } else if (inv.command == "answer_dialog" || inv.command == "cancel_dialog") {
            // Plays the user: finds the open file dialog and chooses a file or cancels.
            QFileDialog* dialog = nullptr;
            for (QWidget* w : QApplication::allWidgets())
                if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
            if (!dialog) {
                inv.responder->reject("no dialog open");
                return;
            }
            rec.set("dialog_filters", dialog->nameFilters().join(";").toStdString());
            rec.set("dialog_mode", dialog->fileMode() == QFileDialog::ExistingFile ? "one existing file" : "other");
            if (inv.command == "answer_dialog") {
                const QString path = QString::fromStdString(std::string(BELVARRO_SHELL_TEST_SITE) + "/page.html");
                // Goes to the file's folder and names the file, but leaves the file-name field
                // alone when it has the keyboard focus, which depends on how soon the window
                // manager has activated the dialog. So type the name there, as a user would.
                dialog->selectFile(path);
                if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"); name && name->text() != "page.html")
                    name->setText("page.html");
                if (dialog->selectedFiles() != QStringList{path}) {
                    inv.responder->reject("the dialog did not take the file: " +
                                          dialog->selectedFiles().join(';').toStdString());
                    return;
                }
                QPointer<QFileDialog> alive(dialog);
                static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept is protected
                if (alive && alive->isVisible()) {
                    inv.responder->reject("the dialog stayed open after choosing the file");
                    return;
                }
            } else {
                dialog->reject();
            }
            inv.responder->resolve(nullptr);
        } else if (inv.command == "move_me") {
            auto main = app.get_window("main");
            (void)main->show();
            (void)main->set_position({200, 150});
            (void)main->set_size({820, 610});
            inv.responder->resolve(nullptr);
        } else if (inv.command == "drag_me") {
            // Real pointer input through the X server and the window manager.
            auto main = app.get_window("main");
            (void)main->show();
            (void)main->set_position({100, 100});
            worker = std::thread([main, responder = inv.responder] {
                // Let the window manager place the window, then press on the strip wherever the
                // window is. The window manager may first put it at a place of its own choosing,
                // so wait (6 s at most) until the X server has had it at the asked-for place for
                // half a second (the reads answer that place as soon as it is asked); if it never
                // does, the drag starts from wherever the window is.
                json notes = json::array();
                const std::string id = std::to_string(widget_of("main", [](shell::qt::ShellWindow& w) {
                    return static_cast<unsigned long>(w.winId());
                }));
                const std::string where =
                    "timeout 5 xwininfo -id " + id +
                    " | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} END {print x\",\"y}'";
                const std::string inner = widget_of("main", [](shell::qt::ShellWindow& w) {
                    const auto in = w.inner_position(), out = w.outer_position();
                    return std::to_string(100 + in.x - out.x) + "," + std::to_string(100 + in.y - out.y);
                });
                int held = 0;
                for (int i = 0; i < 60 && held < 5; ++i) {
                    held = command_output(where) == inner ? held + 1 : 0;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                if (held < 5) notes.push_back("gave up after 6 s waiting for the window to hold at 100,100");
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                auto before = main->outer_position();
                if (!before.ok()) {
                    responder->resolve(json{{"error", before.error().message()}});
                    return;
                }
                // Slow, small steps: the system move starts only once the page has seen the
                // pointer move, and it must still be pressed by then.
                std::string cmd = "timeout 30 xdotool mousemove " + std::to_string(before->x + 300) + " " +
                                  std::to_string(before->y + 12) + " sleep 0.3 mousedown 1 sleep 0.3";
                for (int i = 0; i < 20; ++i) cmd += " mousemove_relative -- 6 5 sleep 0.1";
                cmd += " sleep 0.5 mouseup 1";
                const int rc = std::system(cmd.c_str());
                if (WIFEXITED(rc) && WEXITSTATUS(rc) == 124) notes.push_back("gave up after 30 s waiting for xdotool's drag");
                auto after = main->outer_position();
                for (int i = 0; i < 50 && after.ok() && after->x < before->x + 20; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    after = main->outer_position();
                }
                if (after.ok() && after->x < before->x + 20)
                    notes.push_back("gave up after 5 s waiting for the window to follow the drag");
                json out = {{"xdotool", rc}, {"notes", notes}};
                if (before.ok()) out["before"] = {before->x, before->y};
                if (after.ok()) out["after"] = {after->x, after->y};
                responder->resolve(out);
            });
        } else if (inv.command == "leak") {
            g_leaked = new char[k_leaked_bytes];
            g_leaked = nullptr;
            inv.responder->resolve(nullptr);
        } else if (inv.command == "report_early") {
            rec.set("page", inv.args);
            inv.responder->resolve(nullptr);
        } else if (inv.command == "report") {
            if (scenario != "toast") rec.set("page", inv.args);
            inv.responder->resolve(nullptr);
            if (scenario != "toast") app.exit(0);
        } else {
            inv.responder->reject("Command " + inv.command + " not found");
        }
    });
    builder.on_window_event([&](AppHandle& app, const std::string& label, const WindowEvent& e) {
        if (scenario == "focus" && e.kind == WindowEvent::Kind::Focused) {
            rec.push("focus", {label, e.focused});
            if (label == "main" && e.focused && !worker.joinable()) {
                // Main has the focus; a toast shown now must leave it there.
                (void)app.get_window("toast_1")->show();
                steps.now("1.5 s with toast_1 shown while main has the focus");
                worker = std::thread([&app] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    app.exit(0);
                });
            }
            return;
        }
        if (scenario == "held-wm" && label == "main" && e.kind == WindowEvent::Kind::Resized) {
            std::lock_guard lock(heard_mutex);
            resizes_heard.push_back({e.size.width, e.size.height});
        }
        if (e.kind == WindowEvent::Kind::Moved || e.kind == WindowEvent::Kind::Resized ||
            e.kind == WindowEvent::Kind::Focused)
            return;
        rec.push("events", {label, kind_name(e.kind)});
        if (scenario == "toast" && label == "toast_3" && e.kind == WindowEvent::Kind::Destroyed) {
            rec.set("after_destroy_lookup", app.get_window("toast_3") == nullptr);
            app.exit(0);
        }
    });

    std::vector<char*> argv = {const_cast<char*>("shell_bridge_test"), nullptr};
    steps.now("Qt to start (QApplication, Qt WebEngine, the GL driver)");
    auto result = builder.run(1, argv.data());
    guard.attach(nullptr);
    steps.now("the scenario's worker thread to end after the event loop");
    if (worker.joinable()) worker.join();
    steps.now("the calls after the event loop to answer");
    if (kept) {
        // The loop has ended: requests and queries answer an error, from any thread.
        Status show = kept->show();
        rec.set("after_run_show", show.ok() ? "ok" : show.error().message());
        std::thread([&rec, kept] {
            auto pos = kept->outer_position();
            rec.set("after_run_query", pos.ok() ? "ok" : pos.error().message());
        }).join();
    }
    if (result.ok()) rec.set("exit", *result);
    else rec.set("error", result.error().message());
    steps.now("the process to end (the shell's teardown, then the leak check where there is one)");
    return finish(0);
}

// ----------------------------------------------------------------------------------------------
// Parent side: an X server for the children, a scratch home, one child per scenario.

// Waits for a process to end, at most `bound`; false if it is still running then.
bool ended_within(pid_t pid, std::chrono::milliseconds bound, int& status) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Runs a shell condition (which bounds its own X clients) until it holds, at most `bound`.
bool holds_within(const std::string& condition, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::system(condition.c_str()) != 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Waits until a helper the parent started is up: `condition` holds while the helper still runs.
// What it was waiting for, and why it stopped, when it is not up; empty when it is.
std::string helper_problem(pid_t& pid, const char* name, const std::string& condition, const std::string& what,
                           std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return std::string(name) + " ended (" + status_text(status) + ") while the test waited for " + what;
        }
        if (std::system(condition.c_str()) == 0) return {};
        if (std::chrono::steady_clock::now() >= end)
            return "gave up after " + seconds_text(bound) + " waiting for " + what;
        std::this_thread::sleep_for(100ms);
    }
}

void stop(pid_t pid, const char* name) {
    if (pid <= 0) return;
    constexpr auto k_stop_bound = 10s;
    int status = 0;
    kill(pid, SIGTERM);
    if (ended_within(pid, k_stop_bound, status)) return;
    std::fprintf(stderr, "gave up after %s waiting for %s to end on SIGTERM; killed it\n",
                 seconds_text(k_stop_bound).c_str(), name);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// Starts an Xvfb of its own (1280 x 800) and answers its display number, or "" with `problem` set.
std::string start_xvfb(pid_t& pid, std::string& problem) {
    int fds[2];
    if (pipe(fds) != 0) {
        problem = "no pipe for Xvfb's display number";
        return {};
    }
    std::string fd = std::to_string(fds[1]);
    // -noreset: by default the server resets when its last client leaves, and a client whose
    // connection it has accepted but not yet set up is dropped then. A probe that leaves
    // while openbox connects is such a last client: openbox could not open the display.
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) {
        close(fds[0]);
        close(fds[1]);
        pid = -1;
        problem = "Xvfb is needed (Debian package xvfb)";
        return {};
    }
    close(fds[1]);
    // Xvfb writes its display number once it takes connections.
    constexpr auto k_xvfb_bound = 30s;
    std::string number;
    const auto end = std::chrono::steady_clock::now() + k_xvfb_bound;
    for (char c = 0; c != '\n';) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 || read(fds[0], &c, 1) != 1) break;
        if (c != '\n') number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        problem = "gave up after " + seconds_text(k_xvfb_bound) + " waiting for Xvfb to write its display number";
        return {};
    }
    constexpr auto k_connect_bound = 20s;
    if (!holds_within("DISPLAY=:" + number + " timeout 5 xprop -root >/dev/null 2>&1", k_connect_bound)) {
        problem = "gave up after " + seconds_text(k_connect_bound) + " waiting for Xvfb on :" + number +
                  " to take a connection";
        return {};
    }
    return number;
}

class XServer : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("DISPLAY")) return;
        std::string problem;
        const std::string number = start_xvfb(m_pid, problem);
        ASSERT_FALSE(number.empty()) << problem;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        constexpr auto k_helper_bound = 20s;

        // A window manager, for what only a managed window does (a system move), and a tray host.
        // Each is up once this server shows it (openbox on the root window, trayer's window) while
        // the process we started still runs: a probe alone can be fooled (xprop answers "no such
        // atom on any window" before anyone has named the atom). One that is installed but does
        // not come up fails the cases that need it, saying so; the others run.
        if (std::system("command -v openbox >/dev/null && command -v xdotool >/dev/null") == 0) {
            char* wm_argv[] = {const_cast<char*>("openbox"), nullptr};
            if (posix_spawnp(&m_wm, "openbox", nullptr, nullptr, wm_argv, environ) == 0) {
                // It has the screen, with the system move the shell asks it for, before the first
                // window maps.
                const std::string problem = helper_problem(
                    m_wm, "openbox",
                    "w=$(timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK _NET_SUPPORTED 2>/dev/null) && "
                    "printf %s \"$w\" | grep -q '_NET_SUPPORTING_WM_CHECK(WINDOW): window id # 0x' && "
                    "printf %s \"$w\" | grep -q '_NET_WM_MOVERESIZE'",
                    "openbox to take the screen on :" + number +
                        " (_NET_SUPPORTING_WM_CHECK and _NET_WM_MOVERESIZE in _NET_SUPPORTED on the root)",
                    k_helper_bound);
                if (problem.empty()) setenv("BELVARRO_SHELL_TEST_WM", "1", 1);
                else setenv("BELVARRO_SHELL_TEST_WM_PROBLEM", problem.c_str(), 1);
            }
            // A tray host at the top-left corner, for the tray icon.
            char* tray_argv[] = {const_cast<char*>("trayer"), const_cast<char*>("--edge"), const_cast<char*>("top"),
                                 const_cast<char*>("--align"), const_cast<char*>("left"),
                                 const_cast<char*>("--widthtype"), const_cast<char*>("request"),
                                 const_cast<char*>("--heighttype"), const_cast<char*>("pixel"),
                                 const_cast<char*>("--height"), const_cast<char*>("28"), nullptr};
            if (std::system("command -v trayer >/dev/null") == 0 &&
                posix_spawnp(&m_tray, "trayer", nullptr, nullptr, tray_argv, environ) == 0) {
                const std::string problem =
                    helper_problem(m_tray, "trayer", "timeout 5 xdotool search --class trayer >/dev/null 2>&1",
                                   "trayer's window to appear on :" + number, k_helper_bound);
                if (problem.empty()) setenv("BELVARRO_SHELL_TEST_TRAY", "1", 1);
                else setenv("BELVARRO_SHELL_TEST_TRAY_PROBLEM", problem.c_str(), 1);
            }
        }
        // Everything above answered on this server: ours still runs.
        int status = 0;
        ASSERT_NE(waitpid(m_pid, &status, WNOHANG), m_pid)
            << "Xvfb on :" << number << " ended (" << status_text(status) << ") while its helpers started";
    }
    void TearDown() override {
        stop(m_tray, "trayer");
        stop(m_wm, "openbox");
        stop(m_pid, "Xvfb");
    }

private:
    pid_t m_pid = -1;
    pid_t m_wm = -1;
    pid_t m_tray = -1;
};

struct ChildResult {
    int status = -1;  // the exit code; -1 when it did not exit
    int signal = 0;   // the signal that ended it, if one did
    json out;
    std::string log;                // its standard error, when asked for
    std::shared_ptr<void> scratch;  // removes the child's scratch home when the test is done
};

std::string last_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
}

// `display`: the X server the child uses, when not the one of this process.
ChildResult run_child(const std::string& scenario, bool keep_log = false, const std::string& display = {}) {
    const fs::path home = fs::temp_directory_path() / ("belvarro-shell-test-" + std::to_string(getpid()) + "-" + scenario);
    fs::remove_all(home);
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    const fs::path result = home / "result.json";
    const fs::path log = home / "stderr.txt";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
        if (!display.empty() && v.starts_with("DISPLAY=")) continue;
        env.push_back(v);
    }
    if (!display.empty()) env.push_back("DISPLAY=:" + display);
    // No session bus: the scenarios use no D-Bus service. Its address is given (where a user
    // session's bus would be, with nothing there) so that libdbus fails at once instead of
    // launching one: it forks from Qt's D-Bus thread to run dbus-launch, and under
    // AddressSanitizer that child can hang before its exec, on an allocator lock another thread
    // held at the fork; Qt's start then waits on it for ever.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "runtime/bus").string());
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "runtime").string());
    env.push_back("BELVARRO_SHELL_SCENARIO=" + scenario);
    env.push_back("BELVARRO_SHELL_RESULT=" + result.string());
    if (geteuid() == 0) env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv = {self.data(), nullptr};
    pid_t pid;
    ChildResult r;
    r.scratch = std::shared_ptr<void>(nullptr, [home](void*) {
        std::error_code ec;
        fs::remove_all(home, ec);
    });
    // In a process group of its own, with the web engine's processes it starts, so that one
    // that has to be ended leaves none of them behind (holding this test's output open).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keep_log) posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;
    int status = 0;
    const bool ended = ended_within(pid, k_child_bound, status);
    if (!ended) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == k_guard_exit) {
        kill(-pid, SIGKILL);  // its guard ended it; what it had started may still wait
    }
    r.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = ended && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::ifstream in(result);
    if (in) r.out = json::parse(in, nullptr, false);
    if (!r.out.is_object()) r.out = json::object();
    r.out["home"] = home.string();
    if (!ended)
        r.out["gave_up"] = "gave up after " + seconds_text(k_child_bound) +
                           " waiting for the scenario's process to end; it was waiting for " +
                           last_line(result.string() + ".steps");
    if (keep_log) {
        std::ifstream text(log);
        r.log.assign(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
    }
    return r;
}

// For the cases that need a helper of the X server: skipped where it is not installed, failed
// where it is but did not come up.
#define NEEDS_HELPER(variable, missing)                                       \
    do {                                                                      \
        if (const char* problem = std::getenv(variable "_PROBLEM")) FAIL() << problem; \
        if (!std::getenv(variable)) GTEST_SKIP() << missing;                  \
    } while (false)

bool has_event(const json& out, const std::string& label, const std::string& kind) {
    if (!out.contains("events")) return false;
    for (const auto& e : out["events"])
        if (e[0] == label && e[1] == kind) return true;
    return false;
}

TEST(ShellBridge, PageCallsGetOneReplyEachAndEventsArrive) {
    auto r = run_child("round-trip");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    const json& out = r.out;
    ASSERT_TRUE(out.contains("page")) << out.dump(2);
    const json& page = out["page"];
    ASSERT_FALSE(page.contains("failed")) << page.dump(2);

    EXPECT_EQ(out["exit"], 0);
    EXPECT_EQ(page["label"], "main");
    EXPECT_EQ(page["labelType"], "string");
    EXPECT_EQ(page["echo"], json({{"ok", true}, {"value", {{"text", "hi"}, {"n", 2}}}}));
    // An object reaches the page with its members in the order the reply held them.
    EXPECT_EQ(page["orderedKeys"], json({"zeta", "alpha", "mid"}));
    EXPECT_EQ(page["orderedInner"], json({"z", "a"}));
    EXPECT_EQ(page["version"], json({{"ok", true}, {"value", BELVARRO_PROJECT_VERSION}}));
    EXPECT_EQ(page["show"], json({{"ok", false}, {"error", "Command plugin:window|show not allowed by ACL"}}));
    // Granted but not carried out by this shell: an error, never a success.
    EXPECT_EQ(page["unimplemented"]["ok"], false);
    EXPECT_NE(page["unimplemented"]["error"].get<std::string>().find("plugin:path|join"), std::string::npos);
    EXPECT_EQ(page["dropped"], json({{"ok", false}, {"error", "no reply"}}));
    EXPECT_EQ(page["twice"], json({{"ok", true}, {"value", 1}}));
    EXPECT_EQ(page["otherWindow"]["ok"], false);
    EXPECT_EQ(page["size"]["ok"], true);
    EXPECT_TRUE(page["size"]["value"].contains("width"));
    EXPECT_NE(page["route"].get<std::string>().find("shell test page"), std::string::npos);
    EXPECT_GT(page["script"].get<int>(), 100);
    EXPECT_EQ(page["unlistenType"], "function");
    // Local files are not served to pages.
    EXPECT_EQ(page["assetImage"], "error");
    EXPECT_EQ(page["ownImage"], "loaded");
    EXPECT_EQ(page["event"], json({{"n", 42}}));
    // Kept for the page until it listened, then delivered in order before its listen call was
    // answered; the stale one never reached it.
    EXPECT_EQ(page["kept"], json({1, 2}));
    EXPECT_EQ(page["keptBeforeListenAnswered"], 2);
    EXPECT_EQ(out["dropped"], json::array({0}));

    // The shell's own commands never reach the program's handler.
    for (const auto& call : out["calls"]) {
        EXPECT_EQ(call[0], "main");
        EXPECT_FALSE(call[1].get<std::string>().starts_with("plugin:")) << call;
    }

    // Built from the context before setup ran: hidden main window, tray without a menu yet.
    EXPECT_EQ(out["main_exists"], true);
    EXPECT_EQ(out["main_visible"], false);
    EXPECT_EQ(out["tray"], true);
    EXPECT_EQ(out["no_tray"], true);
    EXPECT_EQ(out["tray_menu"], true);
    EXPECT_NE(out["duplicate_label"].get<std::string>().find("main"), std::string::npos);
    EXPECT_EQ(out["monitor"], json({1280, 800, 1.0}));
    EXPECT_EQ(out["monitors"], json::array({json({0, 0, 1280, 800})}));
    ASSERT_TRUE(out["splash"].is_string());
    EXPECT_TRUE(fs::exists(out["splash"].get<std::string>())) << out["splash"];
    EXPECT_EQ(out["escape"], false);

    // The log plug-in opened its file under the identifier's folder.
    EXPECT_TRUE(fs::exists(fs::path(out["home"].get<std::string>()) / "data/gg.quorvel.belvarro/logs/Belvarro.log"));
}

TEST(ShellBridge, ToastWindowClosesItselfAndIsRefusedWhatItsListLacks) {
    auto r = run_child("toast");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    const json& out = r.out;
    EXPECT_EQ(out["toast_built"], true);
    ASSERT_TRUE(out.contains("page")) << out.dump(2);
    const json& page = out["page"];
    EXPECT_EQ(page["label"], "toast_3");
    // The caller is the web view that sent the call, whatever the page claims.
    EXPECT_EQ(page["whoami"], json({{"ok", true}, {"value", "toast_3"}}));
    EXPECT_EQ(page["dialog"], json({{"ok", false}, {"error", "Command plugin:dialog|open not allowed by ACL"}}));
    EXPECT_EQ(page["log"], json({{"ok", false}, {"error", "Command plugin:log|log not allowed by ACL"}}));
    // plugin:window|close closed it: its close-requested, then destroyed.
    EXPECT_TRUE(has_event(out, "toast_3", "close-requested")) << out.dump(2);
    EXPECT_TRUE(has_event(out, "toast_3", "destroyed")) << out.dump(2);
    EXPECT_EQ(out["after_destroy_lookup"], true);
    EXPECT_EQ(out["exit"], 0);
}

TEST(ShellBridge, PagesStayOnTheProgramsOrigin) {
    auto r = run_child("navigate");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    ASSERT_TRUE(r.out.contains("page")) << r.out.dump(2);
    const std::string href = r.out["page"]["href"];
    EXPECT_TRUE(href.starts_with("belvarro://localhost/")) << href;
}

TEST(ShellBridge, PagesHearTheirWindowsMovesAndResizes) {
    auto r = run_child("bounds");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    ASSERT_TRUE(r.out.contains("page")) << r.out.dump(2);
    const json& page = r.out["page"];
    // Read back once the window manager has put the window where it was asked.
    EXPECT_EQ(page["position"], json({{"x", 200}, {"y", 150}})) << page.dump(2);
    EXPECT_EQ(page["size"], json({{"width", 820}, {"height", 610}})) << page.dump(2);
    // What the page heard last is where the window is: a bounds saver listening keeps the right bounds.
    EXPECT_EQ(page["heardMoved"], page["position"]) << page.dump(2);
    EXPECT_EQ(page["heardResized"], page["size"]) << page.dump(2);
}

TEST(ShellBridge, DragRegionMovesAFramelessWindow) {
    NEEDS_HELPER("BELVARRO_SHELL_TEST_WM", "needs openbox and xdotool");
    auto r = run_child("drag");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    ASSERT_TRUE(r.out.contains("page")) << r.out.dump(2);
    const json& page = r.out["page"];
    ASSERT_EQ(page["xdotool"], 0) << page.dump(2);
    ASSERT_TRUE(page.contains("before") && page.contains("after")) << page.dump(2);
    // Dragged right and down with the pointer (by how much depends on when the window manager
    // took over the motion; without the drag region it does not move at all).
    EXPECT_GT(page["after"][0].get<int>(), page["before"][0].get<int>() + 20) << page.dump(2);
    EXPECT_GT(page["after"][1].get<int>(), page["before"][1].get<int>() + 15) << page.dump(2);
}

TEST(ShellTray, LeftClickOpensTheMenuAndReportsTheClick) {
    NEEDS_HELPER("BELVARRO_SHELL_TEST_TRAY", "needs trayer and xdotool");
    auto r = run_child("tray");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    EXPECT_FALSE(r.out.contains("tray_driver")) << r.out.dump(2);
    EXPECT_EQ(r.out["exit"], 0) << r.out.dump(2);
    EXPECT_EQ(r.out["tray_events"], json::array({json::array({"click", "left"})})) << r.out.dump(2);
    EXPECT_EQ(r.out["menu"], json::array({"quit"})) << r.out.dump(2);
}

TEST(ShellRun, RestartStartsTheProgramAgainAfterItsLoopEnds) {
    auto r = run_child("restart");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    EXPECT_EQ(r.out["exit"], 0) << r.out.dump(2);
    EXPECT_FALSE(r.out.contains("page")) << "the restart call was answered: " << r.out.dump(2);
    // The second start is detached from us; wait for its line (a guard, not a timing check).
    const fs::path marker = fs::path(r.out["home"].get<std::string>()) / "starts.txt";
    constexpr auto k_restart_bound = 30s;
    const auto end = std::chrono::steady_clock::now() + k_restart_bound;
    int lines = 0;
    for (;;) {
        std::ifstream in(marker);
        std::string line;
        lines = 0;
        while (std::getline(in, line)) ++lines;
        if (lines >= 2 || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(lines, 2) << "gave up after " << seconds_text(k_restart_bound)
                        << " waiting for the second start to write its line in " << marker;
}

TEST(ShellBridge, ShowingAWindowDoesNotTakeTheFocus) {
    NEEDS_HELPER("BELVARRO_SHELL_TEST_WM", "needs openbox");
    auto r = run_child("focus");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    EXPECT_EQ(r.out["exit"], 0) << r.out.dump(2);
    ASSERT_TRUE(r.out.contains("focus")) << r.out.dump(2);
    EXPECT_EQ(r.out["focus"][0], json::array({"main", true})) << r.out.dump(2);
    for (const auto& f : r.out["focus"]) EXPECT_NE(f, json::array({"toast_1", true})) << r.out.dump(2);
}

TEST(ShellBridge, FileDialogAnswersThePathOrNull) {
    auto r = run_child("dialog");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    ASSERT_TRUE(r.out.contains("page")) << r.out.dump(2);
    const json& page = r.out["page"];
    ASSERT_FALSE(page.contains("failed")) << page.dump(2);
    EXPECT_EQ(page["chosen"], json({{"ok", true}, {"value", std::string(BELVARRO_SHELL_TEST_SITE) + "/page.html"}}));
    EXPECT_EQ(page["cancelled"], json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(r.out["dialog_filters"], "Audio (*.mp3 *.wav *.ogg *.flac *.m4a *.aac)");
    EXPECT_EQ(r.out["dialog_mode"], "one existing file");
}

TEST(ShellRun, FailedSetupEndsTheRunWithItsError) {
    auto r = run_child("setup-fails");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    EXPECT_EQ(r.out["error"], "boom");
    EXPECT_FALSE(r.out.contains("exit"));
}

TEST(ShellRun, LoopEndsWhenTheLastWindowHasClosed) {
    auto r = run_child("last-window");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    EXPECT_EQ(r.out["exit"], 0);
    for (const char* label : {"main", "splash"}) {
        EXPECT_TRUE(has_event(r.out, label, "close-requested")) << label;
        EXPECT_TRUE(has_event(r.out, label, "destroyed")) << label;
    }
}

TEST(ShellRun, ExitCodeIsWhatTheProgramAskedFor) {
    auto r = run_child("exit-code");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    EXPECT_EQ(r.out["exit"], 7);
}

TEST(ShellRun, WorkerThreadsQueryAndRequestThroughTheUiThread) {
    auto r = run_child("threads");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    const json& out = r.out;
    EXPECT_EQ(out["exit"], 3);
    EXPECT_EQ(out["thread_monitor"], true);
    EXPECT_EQ(out["thread_set_position"], true);
    EXPECT_EQ(out["thread_show"], true);
    EXPECT_EQ(out["thread_visible"], true);
    EXPECT_EQ(out["thread_size"], json({850, 650}));
    // The main window cannot be made smaller than 800 x 600.
    EXPECT_EQ(out["thread_min_size"], json({800, 600}));
    EXPECT_EQ(out["after_run_show"], "the shell's event loop has ended");
    EXPECT_EQ(out["after_run_query"], "the shell's event loop has ended");
}

// A window manager answering late: an answer to an earlier request must not take the place of
// what was asked since, and a refusal or other figures are what the reads say in the end. The
// child gets an X server of its own, whose window manager it is itself.
TEST(ShellGeometry, ReadsAfterASetAnswerItUntilTheWindowManagerAnswersItOrALaterOne) {
    pid_t xvfb = -1;
    std::string problem;
    const std::string display = start_xvfb(xvfb, problem);
    std::shared_ptr<void> server(nullptr, [xvfb](void*) { stop(xvfb, "Xvfb"); });
    ASSERT_FALSE(display.empty()) << problem;
    auto r = run_child("held-wm", false, display);
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
    const json& out = r.out;
    ASSERT_FALSE(out.contains("wm_problem")) << out.dump(2);
    EXPECT_FALSE(out.contains("gave_up")) << out.dump(2);
    EXPECT_EQ(out["exit"], 0) << out.dump(2);
    // Outer place and inner size, after each step.
    const std::vector<std::pair<std::string, json>> want = {
        {"toast sized, placed and shown; the size's answer in", {800, 690, 420, 100}},
        {"toast sized, placed and shown; every answer in", {800, 690, 420, 100}},
        {"main placed and sized; the place's answer in", {40, 50, 850, 650}},
        {"main placed and sized; every answer in", {40, 50, 850, 650}},
        {"main placed twice; the first place's answer in", {310, 210, 850, 650}},
        {"main placed twice; every answer in", {310, 210, 850, 650}},
        {"main sized after a late place; where the X server has it", {520, 420, 860, 660}},
        {"main sized after a late place; every answer in", {520, 420, 860, 660}},
        {"main sized after a late place; the last resize heard", {860, 660}},
        {"main's size refused; the reads", {520, 420, 860, 660}},
        {"main's size refused; the last resize heard", {860, 660}},
        {"main's size refused; the sizes heard since it was set", json::array()},
        {"main's size changed; the reads", {520, 420, 890, 690}},
        {"main's size changed; the last resize heard", {890, 690}},
        {"main's size changed; the sizes heard since it was set", json::array({{890, 690}})},
        {"main's size answered late; the reads", {530, 430, 900, 700}},
        {"main's size answered late; the last resize heard", {900, 700}},
    };
    ASSERT_TRUE(out.contains("reads")) << out.dump(2);
    std::map<std::string, json> reads;
    for (const auto& step : out["reads"]) reads[step[0].get<std::string>()] = step[1];
    for (const auto& [step, value] : want) {
        ASSERT_TRUE(reads.contains(step)) << step << "\n" << out.dump(2);
        EXPECT_EQ(reads[step], value) << step;
    }
}

#ifdef BELVARRO_LEAK_CHECK
// The leak check of a scenario's process still reports memory the program loses, with the GL
// driver and everything else the shell loads in that process: the one block lost on purpose in a
// page call, and nothing else.
TEST(ShellLeakCheck, MemoryLostInAPageCallIsReported) {
    auto r = run_child("leak", /*keep_log=*/true);
    ASSERT_FALSE(r.out.contains("gave_up")) << r.out.dump(2) << r.log;
    ASSERT_TRUE(r.out.contains("page")) << r.out.dump(2) << r.log;
    EXPECT_EQ(r.out["exit"], 0) << r.out.dump(2);
    EXPECT_FALSE(r.status == 0 && r.signal == 0) << "the process ended as if nothing leaked\n" << r.log;
    EXPECT_NE(r.log.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos)
        << "no leak report (is detect_leaks=0 in ASAN_OPTIONS?)\n" << r.log;
    const std::string ours = "Direct leak of " + std::to_string(k_leaked_bytes) + " byte(s) in 1 object(s)";
    EXPECT_NE(r.log.find(ours), std::string::npos) << r.log;
    const std::string only_ours =
        "SUMMARY: AddressSanitizer: " + std::to_string(k_leaked_bytes) + " byte(s) leaked in 1 allocation(s).";
    EXPECT_NE(r.log.find(only_ours), std::string::npos) << r.log;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (const char* scenario = std::getenv("BELVARRO_SHELL_SCENARIO"))
        return run_scenario(scenario, std::getenv("BELVARRO_SHELL_RESULT"));
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new XServer);
    return RUN_ALL_TESTS();
}
