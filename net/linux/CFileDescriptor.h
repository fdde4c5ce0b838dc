// Owner of one Linux descriptor; closes it on destruction.
#pragma once

#include <unistd.h>

#include <utility>

// Ownership moves but is never copied: a move leaves -1 in the source, so its destructor closes
// nothing, while Get lends the number without giving it up.
class CFileDescriptor {
  public:
    explicit CFileDescriptor(int fd = -1) : m_fd(fd) {}
    ~CFileDescriptor() { Reset(); }
    CFileDescriptor(CFileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    CFileDescriptor& operator=(CFileDescriptor&& other) noexcept {
        if (this != &other) {
            Reset(std::exchange(other.m_fd, -1));
        }
        return *this;
    }
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;

    int Get() const { return m_fd; }
    bool IsValid() const { return m_fd >= 0; }
    // Closes the old descriptor before taking fd, so fd must not be the one already held.
    void Reset(int fd = -1) {
        // Descriptor 0 is valid and is closed too.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

  private:
    int m_fd;
};
