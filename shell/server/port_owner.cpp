/*
 * Decides whether the listeners found on the server's port belong to this installation's server,
 * and builds the French message shown otherwise. A listener is ours only on this account, with at
 * least one holder, and with every holder the server program. The first listener failing that test
 * is described by who. who prefers a holder that is not the server program and filters its name
 * through shown_name.
 */
#include "server/port_owner.h"

#include <algorithm>

namespace molavestra {
namespace {

constexpr std::size_t kNameLength = 64;

// A process name chosen by whoever started it: printable ASCII only, cut short, so that
// it cannot pass for text of ours or spill over the page.
std::string shown_name(const std::string& name) {
  std::string shown;
  for (char c : name) {
    if (shown.size() == kNameLength) {
      shown += "...";
      break;
    }
    // Control bytes, non-ASCII bytes and both quote marks become '?'. A 65th character ends the
    // copy with "...".
    shown.push_back(c >= 0x20 && c < 0x7F && c != '\'' && c != '"' ? c : '?');
  }
  return shown;
}

bool is_ours(const PortListener& listener) {
  return listener.same_account && !listener.holders.empty() &&
         std::ranges::all_of(listener.holders, [](const ListenerHolder& h) { return h.is_server_program; });
}

// "python3, pid 4242", "frankenphp, pid 4242, autre compte", "programme d'un autre compte".
std::string who(const PortListener& listener) {
  if (listener.holders.empty()) return listener.same_account ? "programme inconnu" : "programme d'un autre compte";
  const auto stranger =
      std::ranges::find_if(listener.holders, [](const ListenerHolder& h) { return !h.is_server_program; });
  // Falls back to the first holder when every holder is the server program, as for our program
  // running under another account.
  const ListenerHolder& h = stranger != listener.holders.end() ? *stranger : listener.holders.front();
  std::string text = h.name.empty() ? std::string() : shown_name(h.name) + ", ";
  text += "pid " + std::to_string(h.pid);
  if (!listener.same_account) text += ", autre compte";
  return text;
}

}  // namespace

PortVerdict judge_port_listeners(const std::expected<std::vector<PortListener>, std::string>& listeners,
                                 std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  // A table that cannot be read is judged foreign, with its error folded into the message.
  if (!listeners) {
    return {PortHolder::foreign, "Impossible de verifier quel programme ecoute sur le port " + port_text + " (" +
                                     listeners.error() + ") : l'application ne lui est pas confiee."};
  }
  // No listener gives the default verdict: nobody holds the port.
  if (listeners->empty()) return {};
  const auto stranger = std::ranges::find_if(*listeners, [](const PortListener& l) { return !is_ours(l); });
  if (stranger == listeners->end()) return {PortHolder::ours, {}};
  return {PortHolder::foreign, "Le port " + port_text + " est occupe par un autre programme (" + who(*stranger) +
                                   ") : ce n'est pas le serveur de MolavestraViza, l'application ne lui est pas "
                                   "confiee. Fermez ce programme, ou faites-le fermer par l'administrateur du poste, "
                                   "puis cliquez sur 'Redemarrer le serveur'."};
}

}  // namespace molavestra
