/*
 * Keeps a flash array as a memory-mapped file of fixed size. open must succeed before data() is
 * used, and the pointer is good only while the QFile lives. An existing file keeps its contents
 * but must have exactly the expected size.
 */
#include "sim/FlashFile.h"

#include <QFile>

#include <cstring>
#include <stdexcept>

namespace devsim {

namespace {
std::runtime_error fileError(const std::string& what, const std::string& path, const QFile& file)
{
    return std::runtime_error(what + " " + path + ": " + file.errorString().toStdString());
}
}  // namespace

FlashFile::FlashFile() = default;

// Closing the file unmaps it.
FlashFile::~FlashFile() = default;

bool FlashFile::open(const std::string& path, size_t size)
{
    file_ = std::make_unique<QFile>(QString::fromStdString(path));
    // Asked before opening, since opening creates the file. NewOnly then fails if another process
    // has created it in between.
    const bool created = !file_->exists();
    if (!file_->open(QIODevice::ReadWrite | (created ? QIODevice::NewOnly : QIODevice::ExistingOnly)))
        throw fileError("cannot open flash file", path, *file_);

    if (!created && size_t(file_->size()) != size)
        throw std::runtime_error("flash file " + path + " has " + std::to_string(file_->size()) +
                                 " bytes, expected " + std::to_string(size));
    // A new file is empty and needs its full length before it can be mapped.
    if (created && !file_->resize(qint64(size)))
        throw fileError("cannot size flash file", path, *file_);

    data_ = file_->map(0, qint64(size));
    if (!data_)
        throw fileError("cannot map flash file", path, *file_);
    size_ = size;
    if (created)
        std::memset(data_, 0xFF, size_);
    return created;
}

}  // namespace devsim
