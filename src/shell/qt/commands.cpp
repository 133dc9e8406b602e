/*
 * Carries out the commands that pages send to the shell. run_shell_command looks the key up in a
 * table that is built once, bundles the application, the calling window, the arguments and the
 * responder into a Call, and runs the handler it found. Handlers answer through the responder:
 * most do so before they return, the file dialog once the user has finished, and a restart that
 * goes ahead is left unanswered here. Commands for a window pass through targets_caller first.
 * start_log_plugin stands apart and opens the log file.
 */
#include "shell/qt/commands.h"

#include "common/log.h"
#include "shell/qt/desktop.h"
#include "shell/qt/shell_app.h"
#include "shell/qt/shell_window.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QWebEngineView>

#include <functional>
#include <map>

namespace belvarro::shell::qt {

namespace {

using json = nlohmann::json;

// What a handler gets to work with. All members are references that hold only while
// run_shell_command is running, so a handler that answers later must copy the responder, as
// dialog_open does.
struct Call {
    ShellApp& app;
    ShellWindow& window;
    const json& args;
    const std::shared_ptr<Responder>& responder;
};

using Command = std::function<void(Call&)>;

json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }

// Window commands act on the calling window only; a page cannot steer another window.
bool targets_caller(Call& c) {
    // A missing or null label means the calling window. Any other value must be that window's own
    // label as text. On false the call has already been rejected, so the handler just returns
    // without answering again.
    auto it = c.args.find("label");
    if (it == c.args.end() || it->is_null()) return true;
    if (it->is_string() && it->get<std::string>() == c.window.label()) return true;
    c.responder->reject("Window commands act only on the calling window");
    return false;
}

// Wraps a function that reads something from the window into a command: its return value becomes
// the answer.
template <typename F>
Command window_query(F f) {
    return [f](Call& c) {
        if (targets_caller(c)) c.responder->resolve(f(c.window));
    };
}

// Wraps a function that changes the window into a command. The function runs before the answer
// goes out, and the answer is null whatever the function achieved.
template <typename F>
Command window_request(F f) {
    return [f](Call& c) {
        if (!targets_caller(c)) return;
        f(c.window);
        c.responder->resolve(nullptr);
    };
}

// {"value": {"Physical": {...}}} or {"value": {"Logical": {...}}}; a bare {x, y} or
// {width, height} value counts as physical.
bool read_value(const json& args, const char* a, const char* b, double& out_a, double& out_b,
                bool& logical) {
    // With a and b as "x" and "y", {"value": {"Logical": {"x": 10, "y": 20}}} gives 10, 20 and
    // logical true. On false the two numbers may be left unset, so callers must reject without
    // reading them.
    auto it = args.find("value");
    if (it == args.end() || !it->is_object()) return false;
    const json* v = &*it;
    logical = false;
    if (v->contains("Physical")) v = &(*v)["Physical"];
    else if (v->contains("Logical")) {
        v = &(*v)["Logical"];
        logical = true;
    }
    // The type is tested before get<double>(), so text or null in place of a number makes the call
    // fail here instead of throwing.
    if (!v->is_object() || !v->contains(a) || !v->contains(b) || !(*v)[a].is_number() ||
        !(*v)[b].is_number())
        return false;
    out_a = (*v)[a].get<double>();
    out_b = (*v)[b].get<double>();
    return true;
}

// Gives empty text for a missing key as well as for a value that is not text. Callers that need
// the argument therefore test for empty.
std::string text_arg(const json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Builds the dialog from the options, shows it and returns at once. The page gets its answer from
// the handler of the finished signal, long after this call has ended.
void dialog_open(Call& c) {
    // The options may come nested under "options" or directly as the arguments.
    json options = c.args.contains("options") && c.args["options"].is_object() ? c.args["options"] : c.args;
    const bool multiple = options.value("multiple", false);
    const bool directory = options.value("directory", false);
    QStringList filters;
    // Turns each filter into Qt's form: name "Images" with extensions "png" and "jpg" becomes
    // "Images (*.png *.jpg)". A filter left without any text extension is dropped, because it
    // would match nothing.
    if (auto it = options.find("filters"); it != options.end() && it->is_array()) {
        for (const auto& f : *it) {
            if (!f.is_object()) continue;
            QStringList patterns;
            if (auto e = f.find("extensions"); e != f.end() && e->is_array())
                for (const auto& ext : *e)
                    if (ext.is_string()) patterns << "*." + QString::fromStdString(ext.get<std::string>());
            const QString name = QString::fromStdString(f.value("name", std::string()));
            if (!patterns.isEmpty()) filters << QStringLiteral("%1 (%2)").arg(name, patterns.join(' '));
        }
    }
    // The dialog deletes itself after closing, so no pointer to it is kept beyond the handler
    // below. Its parent is the calling window, which also makes it modal to that window only.
    auto* dialog = new QFileDialog(&c.window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QString::fromStdString(options.value("title", std::string())));
    const std::string start = options.value("defaultPath", std::string());
    if (!start.empty()) dialog->setDirectory(QString::fromStdString(start));
    // In folder mode the file mode does not depend on `multiple`: one folder is chosen. The answer
    // still takes the form that `multiple` asks for, so it is then a list with one entry.
    if (directory) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    if (!filters.isEmpty()) dialog->setNameFilters(filters);
    // A copy of the shared pointer keeps the responder alive until the user is done; the Call is
    // gone by then.
    std::shared_ptr<Responder> responder = c.responder;
    // Cancelling answers null, so a page can tell it from a choice. Otherwise the answer is a list
    // of paths with `multiple` and a single path as text without it.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, responder, multiple](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result != QDialog::Accepted || files.isEmpty()) {
            responder->resolve(nullptr);
            return;
        }
        if (multiple) {
            json out = json::array();
            for (const auto& f : files) out.push_back(f.toStdString());
            responder->resolve(out);
        } else {
            responder->resolve(files.front().toStdString());
        }
    });
    dialog->open();  // window-modal, without a nested event loop
}

// The program file is tested before the restart is handed over, so a file that is missing or
// cannot be executed is answered with an error while this process is still running.
void process_restart(Call& c) {
    const QString program = QCoreApplication::applicationFilePath();
    if (!QFileInfo(program).isExecutable()) {
        c.responder->reject("Failed to restart: " + program.toStdString() + " is not executable");
        return;
    }
    // The call is not answered: the program ends and starts anew.
    c.app.restart(c.responder);
}

// Writes one message from a page to the program's log. A level that is missing or not an integer
// counts as Info, while an integer outside 1 to 5 is rejected and nothing is written.
void log_record(Call& c) {
    log::Level level = log::Level::Info;
    const json& l = c.args.contains("level") ? c.args["level"] : json();
    if (l.is_number_integer()) {
        switch (l.get<int>()) {
        case 1: level = log::Level::Trace; break;
        case 2: level = log::Level::Debug; break;
        case 3: level = log::Level::Info; break;
        case 4: level = log::Level::Warn; break;
        case 5: level = log::Level::Error; break;
        default: c.responder->reject("invalid log level"); return;
        }
    }
    // The label in the source name tells the windows apart: a window labelled "main" logs as
    // "webview:main". A missing message is written as empty text.
    log::write(level, "webview:" + c.window.label(), text_arg(c.args, "message"));
    c.responder->resolve(nullptr);
}

// The table is filled on the first call and not changed afterwards; C++ runs the initialisation of
// a local static once even if threads race for it. Keys must match exactly, including the
// "plugin:" prefix and the bar.
const std::map<std::string, Command>& commands() {
    static const std::map<std::string, Command> table = [] {
        std::map<std::string, Command> t;
        // app
        t["plugin:app|version"] = [](Call& c) {
            c.responder->resolve(c.app.context().package_info.version.to_string());
        };
        t["plugin:app|name"] = [](Call& c) { c.responder->resolve(c.app.context().package_info.name); };
        t["plugin:app|identifier"] = [](Call& c) {
            c.responder->resolve(c.app.context().config.identifier);
        };
        // qVersion() is the version of the Qt library loaded at run time, not the one the program
        // was built with.
        t["plugin:app|shell_version"] = [](Call& c) { c.responder->resolve(std::string(qVersion())); };

        // event
        t["plugin:event|listen"] = [](Call& c) {
            const std::string event = text_arg(c.args, "event");
            auto h = c.args.find("handler");
            if (event.empty() || h == c.args.end() || !h->is_number_integer()) {
                c.responder->reject("listen needs `event` (text) and `handler` (number)");
                return;
            }
            // The page's handler number also serves as the listener's id. After listening with
            // handler 7 the page gets 7 back, and passes it as `eventId` to stop listening.
            c.window.add_listener(h->get<int>(), event);
            c.responder->resolve(h->get<int>());
        };
        // The answer is null and does not tell whether a listener with that id existed.
        t["plugin:event|unlisten"] = [](Call& c) {
            auto h = c.args.find("eventId");
            if (h == c.args.end() || !h->is_number_integer()) {
                c.responder->reject("unlisten needs `eventId` (number)");
                return;
            }
            c.window.remove_listener(h->get<int>());
            c.responder->resolve(nullptr);
        };
        t["plugin:event|emit"] = [](Call& c) {
            const std::string event = text_arg(c.args, "event");
            if (event.empty()) {
                c.responder->reject("emit needs `event` (text)");
                return;
            }
            // A null target pointer means that no single window is named; emit_to passes a label
            // in its place. A missing payload is sent as null.
            c.app.deliver_event(event, c.args.value("payload", json()), nullptr);
            c.responder->resolve(nullptr);
        };
        t["plugin:event|emit_to"] = [](Call& c) {
            const std::string event = text_arg(c.args, "event");
            std::string target;
            // The target may be plain text or an object with a "label": "main" and {"label":
            // "main"} mean the same. Any other form leaves the target empty and is rejected below.
            if (auto it = c.args.find("target"); it != c.args.end()) {
                if (it->is_string()) target = it->get<std::string>();
                else if (it->is_object()) target = text_arg(*it, "label");
            }
            if (event.empty() || target.empty()) {
                c.responder->reject("emit_to needs `target` and `event`");
                return;
            }
            c.app.deliver_event(event, c.args.value("payload", json()), &target);
            c.responder->resolve(nullptr);
        };

        // window: requests
        t["plugin:window|close"] = window_request([](ShellWindow& w) {
            // After this reply has gone out, so the page sees its answer.
            QPointer<ShellWindow> p(&w);
            // The queued call runs only when control is back in the event loop. The QPointer turns
            // null if the window is destroyed before that.
            QMetaObject::invokeMethod(&w, [p] { if (p) p->request_close(); }, Qt::QueuedConnection);
        });
        // The flag is added to the present state rather than replacing it, so a maximized window
        // is still maximized when it is restored.
        t["plugin:window|minimize"] = window_request(
            [](ShellWindow& w) { w.setWindowState(w.windowState() | Qt::WindowMinimized); });
        // One handler serves both keys, so the two commands cannot drift apart.
        auto toggle = window_request([](ShellWindow& w) { w.toggle_maximize(); });
        t["plugin:window|toggle_maximize"] = toggle;
        t["plugin:window|internal_toggle_maximize"] = toggle;
        t["plugin:window|set_position"] = [](Call& c) {
            if (!targets_caller(c)) return;
            double x, y;
            bool logical;
            if (!read_value(c.args, "x", "y", x, y, logical)) {
                c.responder->reject("set_position needs `value` with `x` and `y`");
                return;
            }
            // Logical values are multiplied by the window's scale, physical ones are taken as they
            // are. At scale 1.5 a logical x of 101 gives 151.5, and the cast cuts it to 151.
            const double s = logical ? c.window.scale() : 1.0;
            c.window.set_physical_position({static_cast<int32_t>(x * s), static_cast<int32_t>(y * s)});
            c.responder->resolve(nullptr);
        };
        t["plugin:window|set_size"] = [](Call& c) {
            if (!targets_caller(c)) return;
            double wd, ht;
            bool logical;
            // Negative sizes are refused here because converting a negative double to an unsigned
            // integer is undefined. Zero is let through.
            if (!read_value(c.args, "width", "height", wd, ht, logical) || wd < 0 || ht < 0) {
                c.responder->reject("set_size needs `value` with `width` and `height`");
                return;
            }
            const double s = logical ? c.window.scale() : 1.0;
            c.window.set_physical_size({static_cast<uint32_t>(wd * s), static_cast<uint32_t>(ht * s)});
            c.responder->resolve(nullptr);
        };

        // window: queries
        t["plugin:window|outer_position"] =
            window_query([](ShellWindow& w) { return position_json(w.outer_position()); });
        t["plugin:window|inner_position"] =
            window_query([](ShellWindow& w) { return position_json(w.inner_position()); });
        t["plugin:window|inner_size"] = window_query([](ShellWindow& w) { return size_json(w.inner_size()); });
        t["plugin:window|outer_size"] = window_query([](ShellWindow& w) { return size_json(w.outer_size()); });
        t["plugin:window|scale_factor"] = window_query([](ShellWindow& w) { return json(w.scale()); });
        t["plugin:window|is_fullscreen"] = window_query([](ShellWindow& w) { return json(w.isFullScreen()); });
        t["plugin:window|is_minimized"] = window_query([](ShellWindow& w) { return json(w.isMinimized()); });
        t["plugin:window|is_maximized"] = window_query([](ShellWindow& w) { return json(w.isMaximized()); });
        t["plugin:window|is_focused"] = window_query([](ShellWindow& w) { return json(w.isActiveWindow()); });
        // This query and those for resizable, maximizable, minimizable and closable answer from
        // the window's options, whereas the state queries above ask the Qt widget.
        t["plugin:window|is_decorated"] =
            window_query([](ShellWindow& w) { return json(w.options().decorations); });
        t["plugin:window|is_resizable"] =
            window_query([](ShellWindow& w) { return json(w.options().resizable); });
        t["plugin:window|is_maximizable"] =
            window_query([](ShellWindow& w) { return json(w.options().maximizable); });
        t["plugin:window|is_minimizable"] =
            window_query([](ShellWindow& w) { return json(w.options().minimizable); });
        t["plugin:window|is_closable"] = window_query([](ShellWindow& w) { return json(w.options().closable); });
        t["plugin:window|is_visible"] = window_query([](ShellWindow& w) { return json(w.isVisible()); });
        t["plugin:window|is_enabled"] = window_query([](ShellWindow& w) { return json(w.isEnabled()); });
        t["plugin:window|is_always_on_top"] = window_query(
            [](ShellWindow& w) { return json(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint)); });
        t["plugin:window|title"] =
            window_query([](ShellWindow& w) { return json(w.windowTitle().toStdString()); });
        // Answers null when the window has no monitor.
        t["plugin:window|current_monitor"] = window_query([](ShellWindow& w) {
            auto m = w.monitor();
            return m ? desktop::monitor_json(*m) : json();
        });
        // This and the next three queries concern the desktop or the whole application, so they do
        // not look at a label. Without a primary screen the answer is null.
        t["plugin:window|primary_monitor"] = [](Call& c) {
            const QScreen* s = QGuiApplication::primaryScreen();
            c.responder->resolve(s ? desktop::monitor_json(desktop::monitor_of(*s)) : json());
        };
        t["plugin:window|available_monitors"] = [](Call& c) {
            json out = json::array();
            for (const QScreen* s : QGuiApplication::screens()) out.push_back(desktop::monitor_json(desktop::monitor_of(*s)));
            c.responder->resolve(out);
        };
        t["plugin:window|cursor_position"] = [](Call& c) {
            // Qt gives the cursor in device-independent pixels. to_native turns that into
            // window-system pixels, and from_native then measures from the primary monitor's
            // corner, the same system the window positions use.
            const PhysicalPosition p = desktop::from_native(desktop::to_native(QCursor::pos()));
            c.responder->resolve(json{{"x", p.x}, {"y", p.y}});
        };
        t["plugin:window|get_all_windows"] = [](Call& c) {
            json out = json::array();
            for (ShellWindow* w : c.app.widgets()) out.push_back(w->label());
            c.responder->resolve(out);
        };

        // webview: one web view per window, with the window's label
        t["plugin:webview|get_all_webviews"] = [](Call& c) {
            json out = json::array();
            for (ShellWindow* w : c.app.widgets())
                out.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
            c.responder->resolve(out);
        };
        // The view's corner is taken relative to its window, not to the desktop, then scaled and
        // cut to whole pixels: 30 at scale 1.25 is 37.5 and gives 37.
        t["plugin:webview|webview_position"] = window_query([](ShellWindow& w) {
            const double s = w.scale();
            const QPoint p = w.view().mapTo(&w, QPoint(0, 0));
            return json{{"x", static_cast<int>(p.x() * s)}, {"y", static_cast<int>(p.y() * s)}};
        });
        t["plugin:webview|webview_size"] = window_query([](ShellWindow& w) {
            const double s = w.scale();
            return json{{"width", static_cast<int>(w.view().width() * s)},
                        {"height", static_cast<int>(w.view().height() * s)}};
        });

        // plug-ins (answered only when registered, see run_shell_command)
        t["plugin:dialog|open"] = dialog_open;
        t["plugin:process|restart"] = process_restart;
        // The answer is handed over before the exit is requested, since afterwards there may be no
        // page left to receive it. A missing code means 0.
        t["plugin:process|exit"] = [](Call& c) {
            const int code = c.args.value("code", 0);
            c.responder->resolve(nullptr);
            c.app.exit(code);
        };
        t["plugin:log|log"] = log_record;
        return t;
    }();
    return table;
}

}  // namespace

void run_shell_command(ShellApp& app, ShellWindow& caller, const std::string& key,
                       const nlohmann::json& args, const std::shared_ptr<Responder>& responder) {
    // The table holds the plug-in commands whether or not the plug-in is registered, so
    // registration is tested here. "plugin:log|log" without the log plug-in gets the same error as
    // an unknown key. The app, event, window and webview commands need no registration.
    const Plugins& p = app.plugins();
    const bool plugin_missing = (key.starts_with("plugin:dialog|") && !p.dialog) ||
                                (key.starts_with("plugin:process|") && !p.process) ||
                                (key.starts_with("plugin:log|") && !p.log);
    auto it = commands().find(key);
    if (plugin_missing || it == commands().end()) {
        responder->reject("Command " + key + " is not available in this shell");
        return;
    }
    // The Call lives on this stack frame and borrows the arguments, so nothing in it may be kept
    // after the handler returns.
    Call call{app, caller, args, responder};
    it->second(call);
}

void start_log_plugin(const Context& context) {
    // The executable opens the log before it starts the link; the size test runs once.
    if (log::file_sink_open()) return;
    // The generic location carries no application name, so the identifier is added by hand:
    // "org.example.app" gives a folder ending in "org.example.app/logs". A file that cannot be
    // opened only causes a warning, and the program goes on.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString folder = QDir(base).filePath(QString::fromStdString(context.config.identifier) + "/logs");
    if (!log::init_file_sink(folder.toStdString(), context.config.product_name + ".log"))
        log::warn(k_target, "The log file could not be opened in {}", folder.toStdString());
}

}  // namespace belvarro::shell::qt
