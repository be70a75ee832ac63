// The files the gateway serves, built into the program (see embed/).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace server {

// The bytes of a built-in file by its path under web/ ("login.html",
// "app/index.html", "app/hello.wasm"), or nullopt when there is none. The
// bytes live for the whole run.
std::optional<std::string_view> WebFile(std::string_view path);

// The paths of every built-in file.
std::vector<std::string_view> WebFileNames();

}  // namespace server
