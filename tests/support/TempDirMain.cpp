// Test entry that runs in a fresh temporary directory, so log.txt never lands in the source
// or build tree and every test process starts its own log.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace {

// A new directory of our own under the system's temporary folder (mkdtemp is POSIX only).
std::filesystem::path makeFreshDirectory()
{
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error)
        return {};
    std::random_device seed;
    std::mt19937_64 random(seed());
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "kelvane-test-";
        for (int i = 0; i < 6; ++i)
            name += letters[random() % (sizeof letters - 1)];
        const std::filesystem::path candidate = base / name;
        if (std::filesystem::create_directory(candidate, error))
            return candidate;
    }
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path directory = makeFreshDirectory();
    std::error_code error;
    if (!directory.empty())
        std::filesystem::current_path(directory, error);
    if (directory.empty() || error) {
        std::fprintf(stderr, "temporary directory: cannot make or enter one\n");
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // A failed run keeps its directory (and log.txt) for inspection; the process leaves it first
    // (Windows cannot remove a process's current directory).
    if (result == 0) {
        std::filesystem::current_path(directory.parent_path(), error);
        std::filesystem::remove_all(directory, error);
    }
    return result;
}
