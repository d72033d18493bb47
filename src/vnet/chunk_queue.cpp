/*
 * A FIFO guarded by one mutex: push and pop hold it exclusively, while peek and size share it.
 */
#include "vnet/chunk_queue.h"

#include <mutex>

namespace vnet {

bool chunkQueue::push(std::shared_ptr<Chunk> c) {
  std::unique_lock lock(mutex_);
  // The sign test comes first, because a limit of 0 would otherwise refuse every chunk.
  if (maxSize_ > 0 && chunks_.size() >= static_cast<size_t>(maxSize_)) return false;
  chunks_.push_back(std::move(c));
  return true;
}

std::shared_ptr<Chunk> chunkQueue::peek() const {
  std::shared_lock lock(mutex_);
  return chunks_.empty() ? nullptr : chunks_.front();
}

std::shared_ptr<Chunk> chunkQueue::pop() {
  std::unique_lock lock(mutex_);
  if (chunks_.empty()) return nullptr;
  auto c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

size_t chunkQueue::size() const {
  std::shared_lock lock(mutex_);
  return chunks_.size();
}

}  // namespace vnet
