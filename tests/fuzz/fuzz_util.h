// Shared by the fuzz targets: input bytes as a file the product can open.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// An anonymous in-memory file holding the bytes, reachable by path.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size)
    {
        m_Fd = memfd_create("veltra-fuzz", MFD_CLOEXEC);
        if (m_Fd < 0)
            std::abort();
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(m_Fd, data + done, size - done);
            if (n <= 0)
                std::abort();
            done += static_cast<size_t>(n);
        }
        m_Path = "/proc/self/fd/" + std::to_string(m_Fd);
    }
    ~MemoryFile() { close(m_Fd); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    const std::string& Path() const { return m_Path; }

private:
    int m_Fd = -1;
    std::string m_Path;
};
