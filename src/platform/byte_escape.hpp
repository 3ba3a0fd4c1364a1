// Debug rendering of byte strings: printable ASCII as is, quote and
// backslash escaped, everything else as \xHH. Debug forms of several
// components share it so that byte strings read the same everywhere.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::platform {

enum class HexCase { Lower, Upper };

void append_escaped_bytes(std::string& out, std::string_view bytes, HexCase hex_case);

}  // namespace quarvel::platform
