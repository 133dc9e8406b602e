// Watches the top-level X windows of one process (by _NET_WM_PID) and prints a line whenever one
// becomes visible or stops being so:
//
//   mapped 0x<window> <width>x<height> <unix time in ms>
//   visible 0x<window> <width>x<height> <unix time in ms> <window title>
//   hidden 0x<window> <unix time in ms>
//
// "Mapped" is the first poll that finds the window viewable, painted or not, so mapped → visible
// is the time the window took to draw its first frame. "Visible" means mapped, viewable and
// painted: the window's pixels are no longer all one value (an X server started with -br shows an
// unpainted window as plain black); "hidden", no longer viewable. The same test serves the
// program and the bare baseline.
// Pixels are read through MIT-SHM where the server has it, so a poll costs a memory copy rather
// than a socket transfer. On SIGTERM or SIGINT it prints
//
//   stats polls=<n> period_ms=<mean time between polls>
//
// and exits: the mean period is the resolution of every time it printed.
//
//   xwatch <pid> [interval ms, default 4]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Windows vanish between a query and a read: such errors are expected and ignored.
int ignore_error(Display*, XErrorEvent*) { return 0; }

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

long window_pid(Display* dpy, Window w, Atom pid_atom) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        if (type == XA_CARDINAL && format == 32 && count == 1) pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

// One shared-memory image of one window's size (XShmGetImage reads as much as the image holds).
struct ShmImage {
    Display* dpy = nullptr;
    XImage* image = nullptr;
    XShmSegmentInfo info{};
    Visual* visual = nullptr;
    int depth = 0;

    void release() {
        if (!image) return;
        XShmDetach(dpy, &info);
        XDestroyImage(image);
        shmdt(info.shmaddr);
        shmctl(info.shmid, IPC_RMID, nullptr);
        image = nullptr;
    }

    bool fit(Visual* v, int d, int width, int height) {
        if (image && visual == v && depth == d && image->width == width && image->height == height) return true;
        release();
        visual = v;
        depth = d;
        image = XShmCreateImage(dpy, v, static_cast<unsigned>(d), ZPixmap, nullptr, &info, static_cast<unsigned>(width),
                                static_cast<unsigned>(height));
        if (!image) return false;
        info.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
        if (info.shmid < 0) {
            XDestroyImage(image);
            image = nullptr;
            return false;
        }
        info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
        info.readOnly = False;
        XShmAttach(dpy, &info);
        XSync(dpy, False);
        shmctl(info.shmid, IPC_RMID, nullptr);  // freed once both sides detach
        return true;
    }
};

bool uniform(XImage* img, int width, int height) {
    const unsigned long first = XGetPixel(img, 0, 0);
    // Every second pixel each way: a page's first paint is never finer than that.
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2)
            if (XGetPixel(img, x, y) != first) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: xwatch <pid> [interval ms]\n");
        return 2;
    }
    const long pid = std::atol(argv[1]);
    const int interval_ms = argc > 2 ? std::atoi(argv[2]) : 4;
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "xwatch: cannot open display\n");
        return 1;
    }
    XSetErrorHandler(ignore_error);
    const bool have_shm = XShmQueryExtension(dpy);
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    const Window root = DefaultRootWindow(dpy);
    const int screen_w = DisplayWidth(dpy, DefaultScreen(dpy));
    const int screen_h = DisplayHeight(dpy, DefaultScreen(dpy));
    std::map<Window, ShmImage> images;  // per window, so windows of other sizes keep theirs

    std::map<Window, long> owner;  // pid per window seen, so each is asked once
    std::set<Window> shown, mapped;
    long polls = 0;
    const double started = now_ms();
    std::printf("ready %.3f shm=%d\n", started, have_shm ? 1 : 0);
    std::fflush(stdout);

    while (!g_stop) {
        Window parent, root_ret, *children = nullptr;
        unsigned int count = 0;
        std::set<Window> present, in_tree;
        if (XQueryTree(dpy, root, &root_ret, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count; ++i) {
                const Window w = children[i];
                in_tree.insert(w);
                auto known = owner.find(w);
                // Asked again while unset: the property may come just after the window.
                if (known == owner.end()) known = owner.emplace(w, -1).first;
                if (known->second == -1) known->second = window_pid(dpy, w, pid_atom);
                if (known->second != pid) continue;
                XWindowAttributes a;
                if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) {
                    mapped.erase(w);
                    continue;
                }
                if (mapped.insert(w).second) {
                    std::printf("mapped 0x%lx %dx%d %.3f\n", w, a.width, a.height, now_ms());
                    std::fflush(stdout);
                }
                // Painted once, it stays visible while mapped: reading a window on every poll
                // (4 MB a time for a full-screen one) would keep the X server busy and slow
                // every program it serves.
                if (shown.count(w)) {
                    present.insert(w);
                    continue;
                }
                // Only the part on screen can be read.
                const int x0 = std::max(0, a.x), y0 = std::max(0, a.y);
                const int x1 = std::min(screen_w, a.x + a.width), y1 = std::min(screen_h, a.y + a.height);
                if (x1 <= x0 || y1 <= y0) continue;
                const int w_px = x1 - x0, h_px = y1 - y0;
                bool painted = false;
                ShmImage& shm = images.try_emplace(w, ShmImage{dpy}).first->second;
                if (have_shm && shm.fit(a.visual, a.depth, w_px, h_px)) {
                    if (XShmGetImage(dpy, w, shm.image, x0 - a.x, y0 - a.y, AllPlanes))
                        painted = !uniform(shm.image, w_px, h_px);
                } else if (XImage* img = XGetImage(dpy, w, x0 - a.x, y0 - a.y, static_cast<unsigned>(w_px),
                                                   static_cast<unsigned>(h_px), AllPlanes, ZPixmap)) {
                    painted = !uniform(img, w_px, h_px);
                    XDestroyImage(img);
                }
                if (!painted) continue;
                present.insert(w);
                if (shown.insert(w).second) {
                    const double t = now_ms();
                    char* name = nullptr;
                    XFetchName(dpy, w, &name);
                    std::printf("visible 0x%lx %dx%d %.3f %s\n", w, a.width, a.height, t, name ? name : "");
                    std::fflush(stdout);
                    if (name) XFree(name);
                }
            }
            if (children) XFree(children);
        }
        for (auto it = shown.begin(); it != shown.end();) {
            if (present.count(*it)) {
                ++it;
                continue;
            }
            std::printf("hidden 0x%lx %.3f\n", *it, now_ms());
            std::fflush(stdout);
            it = shown.erase(it);
        }
        // Windows gone from the tree are forgotten (X reuses ids).
        std::erase_if(owner, [&](const auto& entry) { return !in_tree.count(entry.first); });
        std::erase_if(mapped, [&](Window w) { return !in_tree.count(w); });
        for (auto it = images.begin(); it != images.end();) {
            if (in_tree.count(it->first)) {
                ++it;
                continue;
            }
            it->second.release();
            it = images.erase(it);
        }
        ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    const double period = polls ? (now_ms() - started) / static_cast<double>(polls) : 0.0;
    std::printf("stats polls=%ld period_ms=%.2f\n", polls, period);
    std::fflush(stdout);
    for (auto& [window, image] : images) image.release();
    XCloseDisplay(dpy);
    return 0;
}
