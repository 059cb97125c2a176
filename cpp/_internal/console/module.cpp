// kestrix._internal.console: every line the system writes to the user's console.
#include "_internal/console/console.hpp"
#include "runtime/pybind.hpp"

PYBIND11_MODULE(console, m) {
    m.doc() = "Console output: safe_print, the news printers, the service status line and the progress banner.";
    kx::console::g_module.bind(m);
    // safe_print, the colours, _is_tty, _colour_printer, the six printers, colorama.
    kx::console::add_news(m);
    // _SESSION_RE, _TRAINER_RE, extract_trainer_id, _status_colour, service_info.
    kx::console::add_service(m);
    // time, timedelta, BannerDisplay.
    kx::console::add_banner(m);
}
