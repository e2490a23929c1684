// Text of signal values as signal files hold them: up to 15 significant
// digits, the shortest of fixed and exponent notation ("%.15g", the form
// PennCNV's own tools print).
#include <cstdio>

#include "brantoc.h"

std::size_t format_signal_value(double value, char* out, std::size_t size) {
    int written = std::snprintf(out, size, "%.15g", value);
    if (written < 0) return 0;
    return static_cast<std::size_t>(written) < size ? static_cast<std::size_t>(written)
                                                    : size - 1;
}
