#include "sim/FlashFile.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devsim {

namespace {
std::runtime_error fileError(const std::string& what, const std::string& path)
{
    return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}
}  // namespace

FlashFile::~FlashFile()
{
    if (data_)
        munmap(data_, size_);
    if (fd_ >= 0)
        ::close(fd_);
}

bool FlashFile::open(const std::string& path, size_t size)
{
    bool created = false;
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = true;
    }
    if (fd_ < 0)
        throw fileError("cannot open flash file", path);

    struct stat info {};
    if (fstat(fd_, &info) != 0)
        throw fileError("cannot stat flash file", path);
    if (!created && size_t(info.st_size) != size)
        throw std::runtime_error("flash file " + path + " has " + std::to_string(info.st_size) +
                                 " bytes, expected " + std::to_string(size));
    if (created && ftruncate(fd_, off_t(size)) != 0)
        throw fileError("cannot size flash file", path);

    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED)
        throw fileError("cannot map flash file", path);
    data_ = static_cast<uint8_t*>(mapped);
    size_ = size;
    if (created)
        std::memset(data_, 0xFF, size_);
    return created;
}

}  // namespace devsim
