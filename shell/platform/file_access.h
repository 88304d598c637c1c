#pragma once
// Single files by path, for the diagnostics: existence, the write probe, and reading
// a log that the server may be writing meanwhile.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace molavestra {

// True when a metadata query on the path succeeds (file or folder, links followed);
// any failure counts as missing.
bool path_exists(const std::filesystem::path& path);

// Creates `path` (or empties the file there) and writes `bytes` into it. A link in its
// place is refused, never followed: neither it nor its target is touched; so is
// anything else that is not a plain file (a FIFO), without waiting. A write that fails
// leaves the file there.
std::expected<void, std::string> write_file_refusing_link(const std::filesystem::path& path, std::string_view bytes);

// A plain file open for reading; others may go on writing it. A folder, a link (never
// followed) and anything else that is not a plain file (a FIFO) are refused at once.
class ReadOnlyFile {
 public:
  static std::expected<ReadOnlyFile, std::string> open(const std::filesystem::path& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // The next bytes, up to `size`; 0 at the end of the file.
  std::expected<std::size_t, std::string> read(char* into, std::size_t size);

  // Up to `size` bytes at `offset`, fewer only at the end of the file; the position
  // of read() is not used.
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset, char* into, std::size_t size);

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit ReadOnlyFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kNone;
};

}  // namespace molavestra
