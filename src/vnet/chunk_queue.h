// A bounded FIFO of chunks waiting in a router.
#pragma once

#include "vnet/chunk.h"

#include <deque>
#include <memory>
#include <shared_mutex>

namespace vnet {

class chunkQueue {
 public:
  // maxSize <= 0 means no limit.
  explicit chunkQueue(int maxSize) : maxSize_(maxSize) {}

  // Appends the chunk unless the queue holds maxSize chunks already.
  bool push(std::shared_ptr<Chunk> c);
  // The oldest chunk, or null.
  std::shared_ptr<Chunk> peek() const;
  std::shared_ptr<Chunk> pop();
  size_t size() const;

 private:
  std::deque<std::shared_ptr<Chunk>> chunks_;
  const int maxSize_;
  mutable std::shared_mutex mutex_;
};

}  // namespace vnet
