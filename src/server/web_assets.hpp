// The files the gateway serves, built into the program (see embed/).
#pragma once

#include <optional>
#include <string_view>

namespace server {

// The bytes of a built-in file by its path under web/ ("login.html",
// "app/index.html", "app/hello.wasm"), or nullopt when there is none. The
// bytes live for the whole run.
std::optional<std::string_view> webFile(std::string_view path);

}  // namespace server
