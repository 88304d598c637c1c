#pragma once
// The last lines of the server log, as the report shows them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace molavestra {

inline constexpr std::size_t kLogTailLines = 40;

bool est_utf8_valide(std::string_view bytes);

// Lines end at "\n"; a "\r" right before it goes with it; no empty line after a final "\n".
std::vector<std::string> decouper_lignes(std::string_view texte);

// At most the last `max_lignes` lines of the file, oldest first; empty when the file
// is missing, unreadable or not valid UTF-8 throughout.
std::vector<std::string> lire_fin_log(const std::filesystem::path& fichier, std::size_t max_lignes = kLogTailLines);

}  // namespace molavestra
