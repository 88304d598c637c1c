// A logic file that reaches the window shell: the check must refuse it.
#include "webview/window_shell.h"
#include <nlohmann/json.hpp>
#include "server/install_layout.h"
