#pragma once
// The two small operations most check lines are built from.

#include "diagnostic/verification.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace molavestra {

inline constexpr const char* kMissingPathDetail = "Fichier ou dossier introuvable";
inline constexpr const char* kWriteProbeName = ".molavestra_write_probe";

struct Presence {
  Verification line;
  std::optional<std::string> error;  // "{libelle} introuvable : {chemin}" when asked for and missing
};

// The path as shown to the user.
std::string path_text(const std::filesystem::path& chemin);

Presence verifier_presence(std::string_view libelle, const std::filesystem::path& chemin, bool avec_erreur);

// True when a file could be created and written in `dossier` (created first when missing).
bool tester_ecriture(const std::filesystem::path& dossier);

}  // namespace molavestra
