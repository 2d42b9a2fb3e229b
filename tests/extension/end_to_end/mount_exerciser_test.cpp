// A random-operation exerciser of the folder, as fsx does it: thousands of writes, appends,
// truncations, reopenings and reads (plain and through mmap) on a few files, each read
// checked against a model held in memory; at the end the service holds the model.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include "extension/end_to_end/mount_fixture.h"

namespace kestro::extension::testing {
namespace {

TEST_F(MountEndToEnd, RandomOperationsReadBackAsTheModelAndEndAtTheService) {
  ASSERT_NO_FATAL_FAILURE(start_mounted());
  constexpr int kFiles = 3;
  constexpr int kOperations = 3000;
  constexpr std::size_t kMaxSize = 256 * 1024;
  std::mt19937 random(20261216);  // a fixed seed: a failure happens again the same way
  std::vector<std::string> model(kFiles);
  std::vector<int> fds(kFiles, -1);
  auto path_of = [&](int f) { return at("Acme/Engineering/fsx" + std::to_string(f) + ".bin"); };
  auto open_file = [&](int f, int flags) {
    fds[f] = ::open(path_of(f).c_str(), flags | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(fds[f], 0) << std::strerror(errno);
  };
  for (int f = 0; f < kFiles; ++f) ASSERT_NO_FATAL_FAILURE(open_file(f, O_CREAT | O_TRUNC));
  auto pick = [&](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound)(random);
  };
  for (int op = 0; op < kOperations; ++op) {
    const int f = static_cast<int>(pick(kFiles - 1));
    std::string& data = model[f];
    const std::string where = "operation " + std::to_string(op) + " on file " + std::to_string(f);
    switch (pick(9)) {
      case 0:
      case 1:
      case 2: {  // a write somewhere, perhaps past the end (a hole of zeros)
        const std::size_t offset = pick(std::min(kMaxSize, data.size() + 4096));
        std::string bytes(1 + pick(8192), static_cast<char>('A' + op % 26));
        ASSERT_EQ(::pwrite(fds[f], bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()))
            << where;
        if (data.size() < offset + bytes.size()) data.resize(offset + bytes.size(), '\0');
        data.replace(offset, bytes.size(), bytes);
        break;
      }
      case 3: {  // an append through a second descriptor
        const int fd = ::open(path_of(f).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0) << where;
        std::string bytes(1 + pick(2000), 'z');
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(::close(fd), 0) << where;
        data += bytes;
        break;
      }
      case 4: {  // a truncation, shorter or longer
        const std::size_t size = pick(std::min(kMaxSize, data.size() + 8192));
        ASSERT_EQ(::ftruncate(fds[f], static_cast<off_t>(size)), 0) << where;
        data.resize(size, '\0');
        break;
      }
      case 5: {  // closed and opened again
        ASSERT_EQ(::close(fds[f]), 0) << where;
        ASSERT_NO_FATAL_FAILURE(open_file(f, 0));
        break;
      }
      case 6:
      case 7: {  // a read of a random range
        const std::size_t offset = pick(data.size());
        const std::size_t wanted = pick(16384);
        std::string got(wanted, '\0');
        const ssize_t n = ::pread(fds[f], got.data(), got.size(), static_cast<off_t>(offset));
        ASSERT_GE(n, 0) << where;
        got.resize(static_cast<std::size_t>(n));
        ASSERT_EQ(got, data.substr(offset, wanted)) << where;
        break;
      }
      case 8: {  // a read through mmap of a fresh descriptor
        if (data.empty()) break;
        const int fd = ::open(path_of(f).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << where;
        void* mapped = ::mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(mapped, MAP_FAILED) << where << ": " << std::strerror(errno);
        const bool same = std::string_view(static_cast<const char*>(mapped), data.size()) == data;
        ::munmap(mapped, data.size());
        ::close(fd);
        ASSERT_TRUE(same) << where;
        break;
      }
      default: {  // the size as stat shows it
        struct stat st {};
        ASSERT_EQ(::stat(path_of(f).c_str(), &st), 0) << where;
        ASSERT_EQ(static_cast<std::size_t>(st.st_size), data.size()) << where;
      }
    }
  }
  for (int f = 0; f < kFiles; ++f) ASSERT_EQ(::close(fds[f]), 0);
  for (int f = 0; f < kFiles; ++f)
    ASSERT_NO_FATAL_FAILURE(settle_contents("fsx" + std::to_string(f) + ".bin", model[f]));
}

}  // namespace
}  // namespace kestro::extension::testing
