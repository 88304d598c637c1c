#include "storage/storage.h"

#include <system_error>

namespace molavestra {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMissingSeed =
    "Base initiale introuvable (htdocs/app/db/molavestra.db). Installation incomplete.";

}  // namespace

std::expected<void, std::string> prepare_storage(const InstallLayout& layout) {
  const LayoutEnvironment& env = layout.environment();
  std::error_code ec;
  fs::create_directories(layout.data_dir(), ec);
  if (ec) return std::unexpected("Creation du dossier data : " + ec.message());

  const fs::path database = layout.database_path();
  if (env.exists(database)) return {};  // never replace the practice's data

  auto bin = layout.bin_dir();
  if (!bin) return std::unexpected(std::string(kMissingSeed));
  auto root = InstallLayout::install_root(*bin);
  if (!root) return std::unexpected(std::string(kMissingSeed));
  const fs::path seed = InstallLayout::seed_database_path(*root);
  if (!env.exists(seed)) return std::unexpected(std::string(kMissingSeed));

  fs::copy_file(seed, database, fs::copy_options::none, ec);
  if (ec) return std::unexpected("Copie de la base seed : " + ec.message());
  // The copy has the seed's read-only-for-others mode; whoever may write the data
  // folder (the group of a machine's users) must be able to write the database too.
  const fs::perms folder = fs::status(layout.data_dir(), ec).permissions();
  if (!ec && (folder & fs::perms::group_write) != fs::perms::none) {
    // nofollow: a link put in its place meanwhile is left alone, never what it names.
    fs::permissions(database, fs::perms::group_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
  }
  return {};
}

}  // namespace molavestra
