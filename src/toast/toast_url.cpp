/*
 * Builds the toast and countdown URLs, the toast labels and the options their windows are created
 * with. The functions keep no state and depend only on their arguments. Caller-supplied text
 * passes through percent_encode on its way into a URL, and the finished URL then goes into one of
 * the option builders. image_debug stands apart and only formats text for the log.
 */
#include "toast/toast.h"

#include <fmt/format.h>

namespace belvarro::toast {

namespace {

// Spelled-out ranges keep the answer independent of the locale; bytes from 0x80 up fail, so every
// byte of a multi-byte character gets encoded.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Plain char may be signed, and a negative value shifted below would index before the
        // start of k_hex.
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High half first: the byte 0xC3 gives 12 and 3, hence %C3.
            out.push_back(k_hex[c >> 4]);
            out.push_back(k_hex[c & 0x0F]);
        }
    }
    return out;
}

std::string toast_label(uint32_t counter) {
    return fmt::format("{}{}", k_toast_label_prefix, counter);
}

std::string toast_url(std::string_view title, std::string_view message,
                      const std::optional<std::string>& image_path) {
    std::string url = "/toast?title=";
    url += percent_encode(title);
    url += "&message=";
    url += percent_encode(message);
    url += "&image=";
    // Only an absent path selects the default; a present but empty one leaves the value empty.
    url += image_path ? percent_encode(*image_path) : std::string(k_default_toast_image);
    return url;
}

std::string image_debug(const std::optional<std::string>& image_path) {
    if (!image_path) return "None";
    std::string out = "Some(\"";
    for (char ch : *image_path) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\")";
    return out;
}

shell::WindowOptions toast_window_options(const std::string& label, const std::string& url) {
    shell::WindowOptions o;
    o.label = label;
    o.url = url;
    o.title = "Notification";
    o.width = 100;
    o.height = 100;
    o.decorations = false;
    o.transparent = true;
    o.always_on_top = true;
    o.skip_taskbar = true;
    // Stays hidden at this provisional size until report_toast_size has set the real size and
    // shows it.
    o.visible = false;
    o.resizable = false;
    o.shadow = false;
    // Whatever the user types goes on to the window that has the focus.
    o.focusable = false;
    return o;
}

std::string countdown_url(std::string_view action, uint32_t duration) {
    // Encoded like the toast values: an "&" or "#" in the action must not add or cut query keys.
    // The view decodes its query values, so the action reaches it unchanged.
    return fmt::format("/countdown?action={}&duration={}", percent_encode(action),
                       percent_encode(std::to_string(duration)));
}

shell::WindowOptions countdown_window_options(const std::string& url) {
    shell::WindowOptions o;
    o.label = std::string(k_countdown_label);
    o.url = url;
    o.title = "Action Countdown";
    o.fullscreen = true;
    o.decorations = false;
    o.transparent = true;
    o.always_on_top = true;
    o.resizable = false;
    o.shadow = false;
    o.skip_taskbar = false;
    // Visible at once, as no size report follows; show_countdown_window only has to give it the
    // focus.
    o.visible = true;
    return o;
}

}  // namespace belvarro::toast
