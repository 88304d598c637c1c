#pragma once
// A folder held open, and the entries made, listed, flushed and removed through it.
// Working through the held folder rather than by path means that a symbolic link put
// in the place of a folder afterwards cannot send anything elsewhere; and no operation
// here follows a link found in the place of an entry, except where stated.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace molavestra {

class OpenFolder {
 public:
  struct Made;
  enum class Kind { absent, file, folder, link, other };

  // Opens an existing folder by path, following links: the caller trusts this path.
  static std::expected<OpenFolder, std::string> open(const std::filesystem::path& path);

  OpenFolder(OpenFolder&& other) noexcept : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder();

  // The path it was opened by (the parent's path and the name, for a sub-folder).
  const std::filesystem::path& path() const { return path_; }

  // The sub-folder `name`, made when missing (readable by the owner and the folder's
  // group only); a link or anything else in its place is refused.
  std::expected<Made, std::string> make_folder(const std::string& name) const;

  // A new sub-folder `name`, made here and now (any entry already there is a failure),
  // held as in use: until the returned folder is let go, remove_tree_unless_in_use
  // leaves it alone, in this process or another.
  std::expected<OpenFolder, std::string> make_folder_in_use(const std::string& name) const;

  // Removes the sub-folder `name` with everything in it, as remove_tree does, unless a
  // holder from make_folder_in_use has it: then nothing is touched and the answer is
  // false.
  std::expected<bool, std::string> remove_tree_unless_in_use(const std::string& name) const;

  // Gives the sub-folder `child` (held, from make_folder_in_use) the name `to` in this
  // folder, never replacing anything: false when `to` is taken. `child` stays held
  // and follows the new name.
  std::expected<bool, std::string> rename_held(OpenFolder& child, const std::string& to) const;

  // What the entry `name` is, without following a link.
  std::expected<Kind, std::string> kind(const std::string& name) const;

  // Copies the file at `source` into a new file `name` (read and write for the owner
  // and the folder's group, whatever the source's mode) and flushes it to disk. The
  // source is opened without following a link at its place and without waiting on a
  // pipe, and must be a plain file. Fails when any entry is already at `name`; a
  // partial copy is removed.
  std::expected<void, std::string> copy_file_in(const std::filesystem::path& source, const std::string& name) const;

  // Makes a new empty file `name` (mode as for copy_file_in); fails when any entry is
  // already there.
  std::expected<void, std::string> create_file(const std::string& name) const;

  // Flushes the content of the file `name` to disk (a link there is refused).
  std::expected<void, std::string> flush_file(const std::string& name) const;

  // Flushes this folder's entries (new, renamed or removed names) to disk.
  std::expected<void, std::string> flush() const;

  // Removes the entry `name` when it is not a folder (a link itself, never its target);
  // nothing there is a success.
  std::expected<void, std::string> remove_file(const std::string& name) const;

  // Removes the empty sub-folder `name`.
  std::expected<void, std::string> remove_folder(const std::string& name) const;

  // Removes the sub-folder `name` with everything in it; a link met on the way, or in
  // the place of `name`, is removed itself and never followed.
  std::expected<void, std::string> remove_tree(const std::string& name) const;

  // Names of the entries that are folders, following links to tell; entries that
  // cannot be read or examined are left out.
  std::expected<std::vector<std::string>, std::string> folder_names() const;

  // A path with no link in it that names this very folder now, for libraries that
  // open files by name; an error when no such path can be found.
  std::expected<std::filesystem::path, std::string> resolved_path() const;

  // Moving whole files between held folders (restores, copies kept off the machine).
  // A file is read only when it is a regular file reached without following a link,
  // and opening it never blocks (a FIFO in its place is refused, not waited on).

  // The existing sub-folder `name`; a link or anything else in its place is refused.
  std::expected<OpenFolder, std::string> open_folder(const std::string& name) const;

  // Names of the entries that are regular files (links are not followed nor listed).
  std::expected<std::vector<std::string>, std::string> file_names() const;

  // Size in bytes of the regular file `name`.
  std::expected<std::uint64_t, std::string> file_size(const std::string& name) const;

  // The first `limit` bytes of the regular file `name` (all of it when shorter).
  std::expected<std::string, std::string> read_file(const std::string& name, std::size_t limit) const;

  // Writes `bytes` into a new file `name` and flushes it; fails when any entry is there.
  std::expected<void, std::string> write_file(const std::string& name, std::string_view bytes) const;

  // Copies the regular file `from_name` of `from` into a new file `name` here and
  // flushes it. Fails when any entry is already there; a partial copy is removed.
  std::expected<void, std::string> copy_file_from(const OpenFolder& from, const std::string& from_name,
                                                  const std::string& name) const;

  // Renames the entry `name` (never what a link points to) to `to_name` in `to`, on the
  // same volume. With `replace`, an existing file there is replaced in one step;
  // without it, an existing entry makes it fail.
  std::expected<void, std::string> rename_entry(const std::string& name, const OpenFolder& to,
                                                const std::string& to_name, bool replace) const;

  // Gives the regular file `name` a second name `to_name` in `to` (same volume); fails
  // where the file system has no such links or an entry is already there.
  std::expected<void, std::string> link_file(const std::string& name, const OpenFolder& to,
                                             const std::string& to_name) const;

 private:
  OpenFolder(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
};

struct OpenFolder::Made {
  OpenFolder folder;
  bool made = false;  // false: the folder was already there
};

}  // namespace molavestra
