// A logic file that reaches the window shell: the check must refuse it.
#include <nlohmann/json.hpp>
#include "server/install_layout.h"
#include "webview/window_shell.h"
