// The file primitives where only a POSIX system sets the scene: FIFOs and symbolic
// links planted under the names of the diagnostics' files (the data root is shared by
// every account of the practice).
#include "platform/file_access.h"
#include "temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

// What lies under the name: a FIFO with or without a process holding its other end,
// or a link to another file.
enum class Planted { fifo, fifo_with_reader, fifo_with_writer, link };

struct Scene {
  test::TempDir tmp;
  fs::path name = tmp / "frankenphp.log";
  fs::path other = tmp / "someone-elses.txt";
  int peer = -1;

  explicit Scene(Planted planted) {
    test::write_file(other, "secret line\n");
    if (planted == Planted::link) {
      fs::create_symlink(other, name);
      return;
    }
    EXPECT_EQ(::mkfifo(name.c_str(), 0600), 0);
    // A reader first: a FIFO opened for writing alone waits for one.
    if (planted == Planted::fifo_with_reader || planted == Planted::fifo_with_writer) {
      peer = ::open(name.c_str(), O_RDONLY | O_NONBLOCK);
    }
    if (planted == Planted::fifo_with_writer) {
      const int writer = ::open(name.c_str(), O_WRONLY | O_NONBLOCK);
      ::close(peer);
      peer = writer;
    }
  }
  ~Scene() {
    if (peer >= 0) ::close(peer);
  }
};

const std::pair<Planted, const char*> kScenes[] = {
    {Planted::fifo, "FIFO"},
    {Planted::fifo_with_reader, "FIFO with a reader"},
    {Planted::fifo_with_writer, "FIFO with a writer that never writes"},
    {Planted::link, "link to another file"},
};

TEST(FileAccessPlanted, ReadingRefusesAnythingButAPlainFileAtOnce) {
  for (const auto& [planted, name] : kScenes) {
    SCOPED_TRACE(name);
    Scene scene(planted);
    EXPECT_FALSE(ReadOnlyFile::open(scene.name));
  }
}

TEST(FileAccessPlanted, WritingRefusesAnythingButAPlainFileAndTouchesNothing) {
  for (const auto& [planted, name] : kScenes) {
    SCOPED_TRACE(name);
    Scene scene(planted);
    EXPECT_FALSE(write_file_refusing_link(scene.name, "ok"));
    EXPECT_EQ(test::read_file(scene.other), "secret line\n");
    if (planted == Planted::fifo_with_reader) {
      char byte = 0;
      EXPECT_EQ(::read(scene.peer, &byte, 1), 0) << "nothing was written into the FIFO";
    }
  }
}

TEST(FileAccessPlanted, APlainFileIsStillReadAndWrittenBlocking) {
  test::TempDir tmp;
  ASSERT_TRUE(write_file_refusing_link(tmp / "file", "ok"));
  auto opened = ReadOnlyFile::open(tmp / "file");
  ASSERT_TRUE(opened) << opened.error();
  char buffer[4] = {};
  auto n = opened->read(buffer, sizeof buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "ok");
}

}  // namespace
}  // namespace molavestra
