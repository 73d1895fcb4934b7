// The buffer a body is moved along in, one piece at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace fenra::bridge {

// The most one piece of a body moved along holds.
inline constexpr std::size_t copyChunk = 64 * 1024;

// A buffer of copyChunk bytes for moving a body along. Freed ones stay with their thread for
// the next request (a few of them), so that a request allocates none: a block this large would
// otherwise go through malloc's slow path every time.
class CopyBuffer {
 public:
  CopyBuffer() {
    auto& spare = spares();
    if (spare.empty()) {
      mem_.reset(new char[copyChunk]);
    } else {
      mem_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~CopyBuffer() {
    auto& spare = spares();
    if (mem_ && spare.size() < maxSpares) spare.push_back(std::move(mem_));
  }
  CopyBuffer(CopyBuffer&&) noexcept = default;
  CopyBuffer& operator=(CopyBuffer&&) = delete;

  char* data() const { return mem_.get(); }
  static constexpr std::size_t size() { return copyChunk; }

 private:
  static constexpr std::size_t maxSpares = 16;
  static std::vector<std::unique_ptr<char[]>>& spares() {
    static thread_local std::vector<std::unique_ptr<char[]>> s;
    return s;
  }
  std::unique_ptr<char[]> mem_;
};

}  // namespace fenra::bridge
