#pragma once
// A console program's output: UTF-8 text to standard output or error. On a Windows
// console it goes as UTF-16 (WriteConsoleW), so accents show whatever the console's code
// page; redirected to a file or a pipe, and everywhere else, the UTF-8 bytes as they are.

#include <streambuf>
#include <string>
#include <string_view>

namespace molavestra {

enum class StandardStream { output, error };

// False when it could not all be written.
bool write_standard(StandardStream stream, std::string_view utf8);

// A stream buffer for std::cout / std::cerr that keeps the text until a flush and hands it
// to write_standard then, cut after a whole character.
class StandardStreamBuffer final : public std::streambuf {
 public:
  explicit StandardStreamBuffer(StandardStream stream) : stream_(stream) {}
  ~StandardStreamBuffer() override { sync(); }
  StandardStreamBuffer(const StandardStreamBuffer&) = delete;
  StandardStreamBuffer& operator=(const StandardStreamBuffer&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int sync() override;

 private:
  StandardStream stream_;
  std::string pending_;
};

}  // namespace molavestra
