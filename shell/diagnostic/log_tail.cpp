#include "diagnostic/log_tail.h"

#include "platform/file_access.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace molavestra {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    lines.emplace_back(text.substr(start, length));
    start = end + 1;
  }
  return lines;
}

namespace {

// Offset of the last "\n" among the first `size` bytes, or `size` when there is none.
// 16 bytes at a time (vector registers where the machine has them): a long line must
// not cost a byte loop more than its read.
std::size_t last_newline(const char* bytes, std::size_t size) {
  using Bytes16 = unsigned char __attribute__((vector_size(16)));
  std::size_t end = size;
  while (end >= 16) {
    Bytes16 v;
    std::memcpy(&v, bytes + end - 16, sizeof v);
    const auto hits = v == '\n';
    std::uint64_t halves[2];
    std::memcpy(halves, &hits, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
    end -= 16;
  }
  for (std::size_t i = end; i > 0; --i) {
    if (bytes[i - 1] == '\n') return i - 1;
  }
  return size;
}

}  // namespace

std::vector<std::string> read_log_tail(const std::filesystem::path& file, std::size_t max_lines) {
  // Plain reads: a folder or an I/O error under this name must give an empty tail,
  // not an exception.
  auto opened = ReadOnlyFile::open(file);
  if (!opened || max_lines == 0) return {};
  ReadOnlyFile& log = *opened;

  // One pass through a fixed block: the whole file is checked as UTF-8, and only the
  // offsets where the last lines start are remembered (a ring of max_lines + 1), so
  // memory stays the same whatever the size of the log.
  const std::size_t capacity = max_lines + 1;
  std::vector<std::uint64_t> starts;  // ring: start number k lives at k % capacity
  std::uint64_t start_count = 0;
  auto push_start = [&](std::uint64_t offset) {
    if (starts.size() < capacity) {
      starts.push_back(offset);
    } else {
      starts[start_count % capacity] = offset;
    }
    ++start_count;
  };
  std::vector<std::uint64_t> found;  // this block's last line starts, newest first

  const auto block = std::make_unique<char[]>(kLogReadBlock);
  Utf8Checker checker;
  std::uint64_t total = 0;
  for (;;) {
    const auto n = log.read(block.get(), kLogReadBlock);
    if (!n) return {};
    if (*n == 0) break;
    const std::string_view bytes(block.get(), *n);
    checker.feed(bytes);
    if (!checker.valid_so_far()) return {};
    if (total == 0) push_start(0);
    // Older line starts of this block would fall out of the ring anyway: look for the
    // newest ones only, from the end.
    found.clear();
    for (std::size_t pos = bytes.size(); pos > 0 && found.size() < capacity;) {
      const std::size_t nl = last_newline(bytes.data(), pos);
      if (nl == pos) break;
      pos = nl;
      found.push_back(total + pos + 1);
    }
    for (auto it = found.rbegin(); it != found.rend(); ++it) push_start(*it);
    total += bytes.size();
  }
  if (!checker.valid()) return {};

  // A final "\n" starts no line.
  std::uint64_t lines = start_count;
  if (lines > 0 && starts[(lines - 1) % capacity] == total) --lines;
  if (lines == 0) return {};
  const std::uint64_t first = lines - std::min<std::uint64_t>(lines, max_lines);
  const std::uint64_t tail_start = starts[first % capacity];

  // Read the tail again; the server may have emptied or rewritten the log meanwhile,
  // so what comes back is checked once more.
  std::string tail(static_cast<std::size_t>(total - tail_start), '\0');
  const auto got = log.read_at(tail_start, tail.data(), tail.size());
  if (!got) return {};
  tail.resize(*got);
  if (!is_valid_utf8(tail)) return {};
  return split_lines(tail);
}

}  // namespace molavestra
