// Buffers for secrets (passwords, derived keys, plaintexts) that wipe their
// memory when they release it, on every path out of their owner's scope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moletrail {

void wipeMemory(void* data, std::size_t size);

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        wipeMemory(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>&) const {
        return true;
    }
};

// Also wiped when it grows: the old storage goes through deallocate().
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline SecureBytes secureBytesOf(std::string_view text) {
    return SecureBytes(text.begin(), text.end());
}

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Text that holds a secret: its bytes live in a SecureBytes (a std::string
// would keep a short secret inside the object, where no allocator wipes it).
class SecureString {
  public:
    SecureString() = default;
    explicit SecureString(std::string_view text) : bytes_(text.begin(), text.end()) {}
    std::string_view view() const { return textOf(bytes_); }
    bool empty() const { return bytes_.empty(); }
    bool operator==(std::string_view text) const { return view() == text; }

  private:
    SecureBytes bytes_;
};

// Wipes a string's characters when the scope that holds it ends.
class WipeOnExit {
  public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    ~WipeOnExit() { wipeMemory(text_.data(), text_.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

  private:
    std::string& text_;
};

}  // namespace moletrail
