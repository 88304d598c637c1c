#pragma once
// Names for a saved download that must not replace a file already there: the name
// itself, then "stem (1).ext", "stem (2).ext", ... as browsers number theirs.

#include <filesystem>

namespace molavestra {

// `name` for n == 0; otherwise n in brackets before the extension ("facture.pdf", 2 ->
// "facture (2).pdf"). A compound archive extension stays whole ("a.tar.gz" ->
// "a (1).tar.gz"); a name that is only a leading-dot name (".profile") or has no
// extension takes the number at its end.
std::filesystem::path numbered_file_name(const std::filesystem::path& name, unsigned n);

}  // namespace molavestra
