#pragma once
// The two small operations most check lines are built from.

#include "diagnostic/verification.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace molavestra {

inline constexpr const char* kDetailIntrouvable = "Fichier ou dossier introuvable";
inline constexpr const char* kWriteProbeName = ".molavestra_write_probe";

struct Presence {
  Verification ligne;
  std::optional<std::string> erreur;  // "{libelle} introuvable : {chemin}" when asked for and missing
};

// The path as shown to the user.
std::string chemin_texte(const std::filesystem::path& chemin);

// Existence of a file or folder, links followed; any failure counts as missing.
bool chemin_existe(const std::filesystem::path& chemin);

Presence verifier_presence(std::string_view libelle, const std::filesystem::path& chemin, bool avec_erreur);

// True when a file could be created and written in `dossier` (created first when missing).
bool tester_ecriture(const std::filesystem::path& dossier);

}  // namespace molavestra
