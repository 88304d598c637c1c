#pragma once
// Whether what listens on the server's port is this installation's server. Any account
// of the machine can open a listener there before the server does: its pages must
// never be shown as the practice application, nor a stop or a start be called a
// success while it holds the port.

#include "platform/process_control.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace molavestra {

enum class PortHolder { nobody, ours, foreign };

struct PortVerdict {
  PortHolder holder = PortHolder::nobody;
  std::string problem;  // for `foreign`: the problem in the user's words

  bool operator==(const PortVerdict&) const = default;
};

// The listeners seen on `port` judged. Ours only when every one belongs to this account
// and is held by processes that are all the server program, at least one seen: the
// account is what another one cannot feign, the program tells our server from this
// account's other programs. A listener nobody can be seen holding, or a table that
// cannot be read, is not ours either.
PortVerdict judge_port_listeners(const std::expected<std::vector<PortListener>, std::string>& listeners,
                                 std::uint16_t port);

}  // namespace molavestra
