// settings.hpp: the package's on/off settings read from the environment.
#pragma once

#include <cctype>
#include <cstdlib>
#include <string>

namespace kx {

// True when the environment variable `name` turns its feature off: "0", "false", "no" or "off",
// in any case, blanks ignored. Unset, or any other value, leaves the feature on.
inline bool setting_off(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return false;
    std::string value;
    for (const char* c = raw; *c; ++c)
        if (!std::isspace(static_cast<unsigned char>(*c)))
            value += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return value == "0" || value == "false" || value == "no" || value == "off";
}

}  // namespace kx
