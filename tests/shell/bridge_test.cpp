// The real shell under an X server: windows with real web views, the page bridge, the permission
// check, window events and the event loop's ends. Qt WebEngine starts once per process, so every
// scenario runs in a child process of this test binary, which reports what it saw as JSON.

// Qt's keyword macros would swallow AppHandle::emit.
#define QT_NO_KEYWORDS

#include "app-config/frontend.h"
#include "shell/builder.h"
#include "shell/context.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

    Context context = test_context();
    if (scenario == "navigate" || scenario == "bounds" || scenario == "drag" || scenario == "restart" ||
        scenario == "dialog")
        context.config.windows[0].options.url = "/?scenario=" + scenario;
    if (scenario == "tray") context.config.windows[0].options.url = "/?scenario=idle";
    std::thread worker;
    WindowPtr kept;  // used after the loop has ended

    Builder builder(std::move(context));
    builder.plugin_log().plugin_dialog().plugin_process();
    builder.setup([&](AppHandle& app) -> Status {
        shell_test::keep_loaded_libraries();  // the GL driver among them, loaded by now
        // A guard so a broken bridge ends the run instead of hanging it.
        std::thread([&app] {
            std::this_thread::sleep_for(std::chrono::seconds(90));
            app.exit(99);
        }).detach();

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
            worker = std::thread([] {
                // The icon docks at the top-left corner of the tray host (docked: the host's panel
                // holds a client window with a class); a left click opens its menu (one more
                // visible window of this process), whose last item is chosen from the keyboard.
                const std::string pid = std::to_string(getpid());
                const std::string script =
                    "docked() { for w in $(xdotool search --name '^panel$'); do"
                    "  xwininfo -id $w -tree | grep -qE '\\(\"[^\"]*\" \"[^\"]*\"\\)' && return 0; done; return 1; }; "
                    "shown() { xdotool search --onlyvisible --pid " + pid + " 2>/dev/null | wc -l; }; "
                    "i=0; until docked; do i=$((i+1)); [ $i -gt 600 ] && exit 1; sleep 0.05; done; "
                    "before=$(shown); xdotool mousemove 10 14 click 1; "
                    "i=0; while [ \"$(shown)\" -le \"$before\" ]; do i=$((i+1)); [ $i -gt 600 ] && exit 1; sleep 0.05; done; "
                    "xdotool key Up key Return";
                (void)std::system(script.c_str());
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
                // so wait until the asked-for place has held for half a second.
                for (int i = 0, held = 0; i < 60 && held < 5; ++i) {
                    auto p = main->outer_position();
                    held = (p.ok() && p->x == 100 && p->y == 100) ? held + 1 : 0;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                auto before = main->outer_position();
                if (!before.ok()) {
                    responder->resolve(json{{"error", before.error().message()}});
                    return;
                }
                // Slow, small steps: the system move starts only once the page has seen the
                // pointer move, and it must still be pressed by then.
                std::string cmd = "xdotool mousemove " + std::to_string(before->x + 300) + " " +
                                  std::to_string(before->y + 12) + " sleep 0.3 mousedown 1 sleep 0.3";
                for (int i = 0; i < 20; ++i) cmd += " mousemove_relative -- 6 5 sleep 0.1";
                cmd += " sleep 0.5 mouseup 1";
                const int rc = std::system(cmd.c_str());
                auto after = main->outer_position();
                for (int i = 0; i < 50 && after.ok() && after->x < before->x + 20; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    after = main->outer_position();
                }
                json out = {{"xdotool", rc}};
                if (before.ok()) out["before"] = {before->x, before->y};
                if (after.ok()) out["after"] = {after->x, after->y};
                responder->resolve(out);
            });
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
                worker = std::thread([&app] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    app.exit(0);
                });
            }
            return;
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
    auto result = builder.run(1, argv.data());
    if (worker.joinable()) worker.join();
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
    return finish(0);
}

// ----------------------------------------------------------------------------------------------
// Parent side: an X server for the children, a scratch home, one child per scenario.

class XServer : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("DISPLAY")) return;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawnp(&m_pid, "Xvfb", nullptr, nullptr, argv.data(), environ), 0)
            << "Xvfb is needed (Debian package xvfb)";
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);

        // A window manager, for what only a managed window does (a system move).
        if (std::system("command -v openbox >/dev/null && command -v xdotool >/dev/null") == 0) {
            char* wm_argv[] = {const_cast<char*>("openbox"), nullptr};
            if (posix_spawnp(&m_wm, "openbox", nullptr, nullptr, wm_argv, environ) == 0) {
                setenv("BELVARRO_SHELL_TEST_WM", "1", 1);
                // Give it the screen before the first window maps.
                for (int i = 0; i < 50 && std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window") != 0; ++i)
                    usleep(100000);
            }
            // A tray host at the top-left corner, for the tray icon.
            char* tray_argv[] = {const_cast<char*>("trayer"), const_cast<char*>("--edge"), const_cast<char*>("top"),
                                 const_cast<char*>("--align"), const_cast<char*>("left"),
                                 const_cast<char*>("--widthtype"), const_cast<char*>("request"),
                                 const_cast<char*>("--heighttype"), const_cast<char*>("pixel"),
                                 const_cast<char*>("--height"), const_cast<char*>("28"), nullptr};
            if (std::system("command -v trayer >/dev/null") == 0 &&
                posix_spawnp(&m_tray, "trayer", nullptr, nullptr, tray_argv, environ) == 0) {
                setenv("BELVARRO_SHELL_TEST_TRAY", "1", 1);
                for (int i = 0; i < 50 && std::system("xdotool search --class trayer >/dev/null 2>&1") != 0; ++i)
                    usleep(100000);
            }
        }
    }
    void TearDown() override {
        if (m_tray > 0) {
            kill(m_tray, SIGTERM);
            waitpid(m_tray, nullptr, 0);
        }
        if (m_wm > 0) {
            kill(m_wm, SIGTERM);
            waitpid(m_wm, nullptr, 0);
        }
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
    pid_t m_wm = -1;
    pid_t m_tray = -1;
};

struct ChildResult {
    int status = -1;
    json out;
    std::shared_ptr<void> scratch;  // removes the child's scratch home when the test is done
};

ChildResult run_child(const std::string& scenario) {
    const fs::path home = fs::temp_directory_path() / ("belvarro-shell-test-" + std::to_string(getpid()) + "-" + scenario);
    fs::remove_all(home);
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    const fs::path result = home / "result.json";

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
        env.push_back(v);
    }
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
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(result);
    if (in) r.out = json::parse(in, nullptr, false);
    r.out["home"] = home.string();
    return r;
}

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
    EXPECT_EQ(page["position"], json({{"x", 200}, {"y", 150}})) << page.dump(2);
    EXPECT_EQ(page["size"], json({{"width", 820}, {"height", 610}})) << page.dump(2);
}

TEST(ShellBridge, DragRegionMovesAFramelessWindow) {
    if (!std::getenv("BELVARRO_SHELL_TEST_WM")) GTEST_SKIP() << "needs openbox and xdotool";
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
    if (!std::getenv("BELVARRO_SHELL_TEST_TRAY")) GTEST_SKIP() << "needs trayer and xdotool";
    auto r = run_child("tray");
    ASSERT_EQ(r.status, 0) << r.out.dump(2);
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
    int lines = 0;
    for (int i = 0; i < 300 && lines < 2; ++i) {
        std::ifstream in(marker);
        std::string line;
        lines = 0;
        while (std::getline(in, line)) ++lines;
        if (lines < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(lines, 2);
}

TEST(ShellBridge, ShowingAWindowDoesNotTakeTheFocus) {
    if (!std::getenv("BELVARRO_SHELL_TEST_WM")) GTEST_SKIP() << "needs openbox";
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

}  // namespace

int main(int argc, char** argv) {
    if (const char* scenario = std::getenv("BELVARRO_SHELL_SCENARIO"))
        return run_scenario(scenario, std::getenv("BELVARRO_SHELL_RESULT"));
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new XServer);
    return RUN_ALL_TESTS();
}
