/*
 * Parses, validates, writes and reads the two settings files that give a PC its network role: the
 * main-PC file (actif, port, adresse) and the workstation file (adresse, empreinte). The parse_*
 * functions check user input and return French messages; the *_text functions write text that the
 * matching parser reads back. read_settings loads either file and treats an absent file as no
 * settings. The write functions and read_network_role keep a PC from being an active main PC and a
 * workstation at once: each write checks the other file first, and reading a PC set up as both is
 * an error.
 */
#include "network/network_settings.h"

#include "platform/utf8_path.h"
#include "storage/settings_file.h"

#include <array>
#include <cctype>
#include <charconv>

namespace molavestra {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::size_t kFingerprintDigits = 64;

// ASCII digits only, so std::isdigit's locale does not matter here.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Decimal digits only: "+1", " 1" or "1e3" are not numbers a person means here.
std::optional<unsigned> small_number(std::string_view text, unsigned max) {
  // More than 5 characters is refused before conversion, which bounds the value below 100000;
  // leading zeros pass here, e.g. "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > max) return std::nullopt;
  return value;
}

// A host name as DNS and mDNS know it: dot-separated labels of letters, digits and
// hyphens, none starting or ending with a hyphen.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    name = name.substr(dot + 1);
  }
}

// The path in the message is the data root joined with the file name, so the user sees which file
// is at fault.
std::string read_failure(std::string_view what, const InstallLayout& layout, std::string_view file,
                         const std::string& why) {
  const auto shown = layout.program_data_root() / path_from_utf8(file);
  return std::string(what) + " illisibles (" + utf8_from_path(shown) + ") : " + why;
}

// A settings file of the data root: absent is none; unreadable or not understood is the
// French message naming the file.
template <typename Settings>
std::expected<std::optional<Settings>, std::string> read_settings(
    const InstallLayout& layout, std::string_view file, std::string_view what,
    std::expected<Settings, std::string> (*parse)(std::string_view)) {
  // Three outcomes: a read error or a parse error gives the message naming the file, and an absent
  // file gives an empty optional rather than an error.
  const std::string name(file);
  auto text = read_root_file(layout, name);
  if (!text) return std::unexpected(read_failure(what, layout, name, text.error()));
  if (!*text) return std::optional<Settings>();
  auto settings = parse(**text);
  if (!settings) return std::unexpected(read_failure(what, layout, name, settings.error()));
  return std::optional<Settings>(std::move(*settings));
}

}  // namespace

// The port is always written, even the default, so parse_main_pc_address reads the same port back.
std::string WorkstationSettings::address() const {
  return std::string(kHttps) + host + ":" + std::to_string(port) + "/";
}

std::expected<std::uint16_t, std::string> parse_network_port(std::string_view given) {
  const auto value = small_number(given, 65535);
  // 0 is refused like text that is not a number, so the valid range is 1 to 65535.
  if (!value || *value == 0) {
    return std::unexpected("Port invalide : " + in_quotes(given) + " (un nombre de 1 a 65535 attendu).");
  }
  return static_cast<std::uint16_t>(*value);
}

std::expected<std::string, std::string> parse_listen_address(std::string_view given) {
  auto refuse = [&] { return std::unexpected("Adresse IPv4 invalide : " + in_quotes(given) + "."); };
  std::array<unsigned, 4> parts{};
  std::string_view rest = given;
  // Exactly four parts are required: a dot must follow each of the first three and none the
  // fourth. "1.2.3" fails at the third part and "1.2.3.4.5" at the fourth.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto dot = rest.find('.');
    const bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) return refuse();
    const std::string_view part = rest.substr(0, dot);
    // A leading zero reads as octal to some tools: refused rather than guessed.
    if (part.size() > 1 && part.front() == '0') return refuse();
    const auto value = small_number(part, 255);
    if (!value || part.size() > 3) return refuse();
    parts[i] = *value;
    rest = last ? std::string_view() : rest.substr(dot + 1);
  }
  const bool any = parts == std::array<unsigned, 4>{0, 0, 0, 0};
  const bool broadcast = parts == std::array<unsigned, 4>{255, 255, 255, 255};
  if (any || broadcast || parts[0] >= 224) {
    return std::unexpected("Adresse IPv4 invalide : " + in_quotes(given) + " (l'adresse d'un seul PC est attendue).");
  }
  // Rebuilt from the numbers; since leading zeros were refused, this matches the accepted text.
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
         std::to_string(parts[3]);
}

std::expected<WorkstationSettings, std::string> parse_main_pc_address(std::string_view given) {
  auto refuse = [&] {
    return std::unexpected("Adresse du PC principal invalide : " + in_quotes(given) +
                           " (attendu : https://<nom>:<port>/, par exemple https://accueil.local:5443/).");
  };
  std::string text(given);
  for (std::size_t i = 0; i < kHttps.size() && i < text.size(); ++i) text[i] = lower(text[i]);
  if (!text.starts_with(kHttps)) return refuse();
  std::string_view rest = std::string_view(text).substr(kHttps.size());
  // At most one trailing slash is dropped; a second slash is then caught by the character check.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  // Only the host and the port: a path, a query or a user name is not an address of a PC.
  if (rest.find_first_of("/?#@[]") != std::string_view::npos) return refuse();
  WorkstationSettings settings;
  // Without a colon, the port keeps the WorkstationSettings default. With one, everything after it
  // must be a port: "accueil.local:5443" gives port 5443, and "a:b:c" is refused.
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos) {
    auto port = parse_network_port(rest.substr(colon + 1));
    if (!port) return refuse();
    settings.port = *port;
    rest = rest.substr(0, colon);
  }
  if (!is_host_name(rest)) return refuse();
  for (char c : rest) settings.host.push_back(lower(c));
  return settings;
}

std::expected<std::string, std::string> parse_fingerprint(std::string_view given) {
  std::string hex;
  for (char c : given) {
    if (c == ' ' || c == ':') continue;
    // A 65th digit is refused at once, with the same message as a bad character.
    if (!is_hex(c) || hex.size() == kFingerprintDigits) {
      return std::unexpected(std::string(
          "Empreinte invalide : 64 chiffres hexadecimaux attendus (les espaces et les deux-points sont permis)."));
    }
    hex.push_back(c);
  }
  if (hex.size() != kFingerprintDigits) {
    return std::unexpected("Empreinte invalide : 64 chiffres hexadecimaux attendus, " + std::to_string(hex.size()) +
                           " donnes.");
  }
  // Stored in grouped uppercase form, so two spellings of the same fingerprint are saved the same
  // way.
  return group_fingerprint(hex);
}

std::string group_fingerprint(std::string_view hex) {
  std::string grouped;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // A space before every fourth character except the first, uppercased, e.g. "abcd1234" gives
    // "ABCD 1234"; the input is not checked here.
    if (i > 0 && i % 4 == 0) grouped.push_back(' ');
    grouped.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
  }
  return grouped;
}

std::expected<MainPcSettings, std::string> parse_main_pc_settings(std::string_view text) {
  auto lines = split_settings_lines(text);
  if (!lines) return std::unexpected(lines.error());
  MainPcSettings settings;
  // Keys may repeat and the last line wins; keys that are not present keep the MainPcSettings
  // defaults.
  for (const SettingsLine& line : *lines) {
    const std::string where = settings_line_prefix(line);
    if (line.key == "actif") {
      if (line.value != "oui" && line.value != "non") {
        return std::unexpected(where + "\"oui\" ou \"non\" attendu pour actif, pas " + in_quotes(line.value));
      }
      settings.active = line.value == "oui";
    } else if (line.key == "port") {
      auto port = parse_network_port(line.value);
      if (!port) return std::unexpected(where + port.error());
      settings.port = *port;
    } else if (line.key == "adresse") {
      // An empty adresse clears an address given earlier, so the server falls back to the detected
      // local IP.
      if (line.value.empty()) {
        settings.address.reset();
        continue;
      }
      auto address = parse_listen_address(line.value);
      if (!address) return std::unexpected(where + address.error());
      settings.address = *address;
    } else {
      return std::unexpected(where + "cle inconnue " + in_quotes(line.key));
    }
  }
  return settings;
}

std::string main_pc_settings_text(const MainPcSettings& settings) {
  std::string text = "# Reseau du cabinet : ce PC est le PC principal (molavestra-ctl reseau).\n";
  text += std::string("actif=") + (settings.active ? "oui" : "non") + "\n";
  text += "port=" + std::to_string(settings.port) + "\n";
  // The address line is written only when one is set, so the file reads back with no address.
  if (settings.address) text += "adresse=" + *settings.address + "\n";
  return text;
}

std::expected<WorkstationSettings, std::string> parse_workstation_settings(std::string_view text) {
  auto lines = split_settings_lines(text);
  if (!lines) return std::unexpected(lines.error());
  // Both keys are required, in any order. The fingerprint is attached only after the loop because
  // each adresse line yields a fresh WorkstationSettings.
  std::optional<WorkstationSettings> address;
  std::optional<std::string> fingerprint;
  for (const SettingsLine& line : *lines) {
    const std::string where = settings_line_prefix(line);
    if (line.key == "adresse") {
      auto parsed = parse_main_pc_address(line.value);
      if (!parsed) return std::unexpected(where + parsed.error());
      address = *parsed;
    } else if (line.key == "empreinte") {
      auto parsed = parse_fingerprint(line.value);
      if (!parsed) return std::unexpected(where + parsed.error());
      fingerprint = *parsed;
    } else {
      return std::unexpected(where + "cle inconnue " + in_quotes(line.key));
    }
  }
  if (!address) return std::unexpected(std::string("cle \"adresse\" manquante"));
  if (!fingerprint) return std::unexpected(std::string("cle \"empreinte\" manquante"));
  address->fingerprint = *fingerprint;
  return *address;
}

std::string workstation_settings_text(const WorkstationSettings& settings) {
  std::string text = "# Ce PC est un poste de travail du cabinet (molavestra-ctl poste).\n";
  text += "adresse=" + settings.address() + "\n";
  text += "empreinte=" + settings.fingerprint + "\n";
  return text;
}

std::expected<std::optional<MainPcSettings>, std::string> read_main_pc_settings(const InstallLayout& layout) {
  return read_settings(layout, kMainPcSettingsFile, "Reglages du reseau", parse_main_pc_settings);
}

std::expected<std::optional<WorkstationSettings>, std::string> read_workstation_settings(const InstallLayout& layout) {
  return read_settings(layout, kWorkstationSettingsFile, "Reglages du poste", parse_workstation_settings);
}

std::expected<void, std::string> write_main_pc_settings(const InstallLayout& layout, const MainPcSettings& settings) {
  // The workstation file is checked only when activating; saving an inactive main-PC setting never
  // conflicts and never reads the other file.
  if (settings.active) {
    auto workstation = read_workstation_settings(layout);
    if (!workstation) return std::unexpected(workstation.error());
    if (*workstation) {
      return std::unexpected(
          "Ce PC est un poste de travail (" + (*workstation)->address() +
          ") : un PC est soit le PC principal, soit un poste. Faire d'abord \"molavestra-ctl poste quitter\".");
    }
  }
  auto written = replace_root_file(layout, std::string(kMainPcSettingsFile), main_pc_settings_text(settings));
  if (!written) return std::unexpected("Enregistrement des reglages du reseau : " + written.error());
  return {};
}

std::expected<void, std::string> write_workstation_settings(const InstallLayout& layout,
                                                            const WorkstationSettings& settings) {
  auto main_pc = read_main_pc_settings(layout);
  if (!main_pc) return std::unexpected(main_pc.error());
  // A main-PC file that exists but is inactive does not block joining as a workstation.
  if (*main_pc && (*main_pc)->active) {
    return std::unexpected(
        std::string("Ce PC est le PC principal du cabinet : un PC est soit le PC principal, soit un poste. "
                    "Faire d'abord \"molavestra-ctl reseau desactiver\"."));
  }
  auto written = replace_root_file(layout, std::string(kWorkstationSettingsFile), workstation_settings_text(settings));
  if (!written) return std::unexpected("Enregistrement des reglages du poste : " + written.error());
  return {};
}

std::expected<void, std::string> remove_workstation_settings(const InstallLayout& layout) {
  auto removed = remove_root_file(layout, std::string(kWorkstationSettingsFile));
  if (!removed) return std::unexpected("Suppression des reglages du poste : " + removed.error());
  return {};
}

// A read error in either file stops here, and so does being set up as both. An inactive main-PC
// file with no workstation file gives a standalone PC.
std::expected<NetworkRole, std::string> read_network_role(const InstallLayout& layout) {
  auto main_pc = read_main_pc_settings(layout);
  if (!main_pc) return std::unexpected(main_pc.error());
  auto workstation = read_workstation_settings(layout);
  if (!workstation) return std::unexpected(workstation.error());
  const bool is_main = *main_pc && (*main_pc)->active;
  if (is_main && *workstation) {
    return std::unexpected("Ce PC est regle comme PC principal (" + std::string(kMainPcSettingsFile) +
                           ") et comme poste (" + std::string(kWorkstationSettingsFile) +
                           ") : un PC est l'un ou l'autre. Faire \"molavestra-ctl reseau desactiver\" "
                           "ou \"molavestra-ctl poste quitter\".");
  }
  if (is_main) return NetworkRole(**main_pc);
  if (*workstation) return NetworkRole(**workstation);
  return NetworkRole(StandalonePc{});
}

}  // namespace molavestra
