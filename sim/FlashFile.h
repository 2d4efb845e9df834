#pragma once
// A flash array that lives in a file: every store goes straight into a shared
// mapping, so a killed process leaves exactly the bytes it had written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class QFile;

namespace devsim {

class FlashFile {
public:
    FlashFile();
    FlashFile(const FlashFile&) = delete;
    FlashFile& operator=(const FlashFile&) = delete;
    ~FlashFile();

    // Creates the file erased (0xFF) when missing; throws std::runtime_error with a readable reason.
    // Returns whether the file was created.
    bool open(const std::string& path, size_t size);

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    std::unique_ptr<QFile> file_;
};

}  // namespace devsim
